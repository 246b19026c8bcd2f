/*
 * Parses the installer's command line with popt and publishes the result as named option strings.
 * GetOptionTable is the one list of options; BuildTable turns it into popt's form, and Parse maps
 * the returned slots back to names. Values are gathered locally and stored only when the whole
 * line is valid, so a failed Parse leaves the earlier options in place. Clear undoes what the last
 * successful Parse stored.
 */
#include "Application/CommandLine.h"

#include <map>

#include <popt.h>

#include "Application/InstallLocation.h"

namespace CommandLine {

namespace {

constexpr int kPatchListSlot = 19;

std::vector<std::string>& PatchList() {
    static std::vector<std::string> list;
    return list;
}

// Names set by the last successful Parse, which lets Clear blank exactly those.
std::vector<std::string>& StoredNames() {
    static std::vector<std::string> names;
    return names;
}

// Every option takes an optional value; popt hands each one back by its slot.
std::vector<poptOption> BuildTable() {
    std::vector<poptOption> table;
    for (const Option& option : GetOptionTable()) {
        // The slot is what poptGetNextOpt returns, so it must be above 0 and unique: Parse stops
        // at values of 0 or less and looks the option up by slot.
        table.push_back({option.name, '\0', POPT_ARG_STRING | POPT_ARGFLAG_OPTIONAL | POPT_ARGFLAG_ONEDASH, nullptr,
                         option.slot, nullptr, nullptr});
    }
    table.push_back(POPT_TABLEEND);
    return table;
}

}  // namespace

const std::vector<Option>& GetOptionTable() {
    static const std::vector<Option> table = {
        {"path", 1},
        {"tomes", 23},
        {"conditions", 5},
        {"errors", 6},
        {"nondestructive", 7},
        {"forceincremental", 9},
        {"externalpatchcmd", 10},
        {"externallocalizationxml", 11},
        {"externalproductdataxml", 12},
        {"externalproductvariantxml", 13},
        {"locale", 14},
        {"weaksignaturecheck", 15},
        {"destination", 16},
        {"skippostlaunch", 17},
        {"nopatchnotes", 18},
        {"hiddenProcessing", 20},
        {"hiddenPort", 21},
        {"toolsPatching", 22},
        {"patchlist", kPatchListSlot},
        {"noverify", 8},
        {"passthroughparams", 24},
        {"optout", 25},
        {"xml", 26},
        {"channelToken", 27},
    };
    return table;
}

bool Parse(int argc, const char* const* argv, std::string& error) {
    const std::vector<poptOption> table = BuildTable();
    // popt skips the first entry as the program name, and the caller's argv comes without one.
    std::vector<const char*> arguments = {"Installer"};
    for (int i = 0; i < argc; ++i)
        arguments.push_back(argv[i]);
    // The context keeps pointers into table and arguments, so both must outlive poptFreeContext.
    poptContext context = poptGetContext("Installer", int(arguments.size()), arguments.data(), table.data(), 0);
    std::map<std::string, std::string> values;
    std::vector<std::string> patchList;
    int code = 0;
    while ((code = poptGetNextOpt(context)) > 0) {
        const char* value = poptGetOptArg(context);
        // An option given without a value counts as "1". popt hands over an allocated string,
        // freed here once copied.
        std::string text = value ? value : "1";
        free(const_cast<char*>(value));
        for (const Option& option : GetOptionTable()) {
            if (option.slot != code)
                continue;
            if (code == kPatchListSlot)
                patchList.push_back(text);
            // A repeated option keeps its last value, but the patch list collects each one: a then
            // b gives the list a, b and the option value b.
            values[option.name] = text;
        }
    }
    // -1 is popt's normal end of options; lower codes are errors. The message is built before the
    // context is freed because it uses text the context holds.
    if (code < -1) {
        error = std::string(poptStrerror(code)) + ": " + poptBadOption(context, 0);
    } else if (const char* extra = poptPeekArg(context)) {
        error = std::string("unexpected argument: ") + extra;
    }
    poptFreeContext(context);
    // The text decides the result, so error must be empty on entry.
    if (!error.empty())
        return false;
    // Removes options of an earlier Parse that the new command line does not repeat.
    Clear();
    for (const auto& [name, value] : values) {
        SetOptionString(name.c_str(), value);
        StoredNames().push_back(name);
    }
    PatchList() = std::move(patchList);
    return true;
}

const std::vector<std::string>& GetPatchList() {
    return PatchList();
}

void Clear() {
    for (const std::string& name : StoredNames())
        SetOptionString(name.c_str(), std::string());
    StoredNames().clear();
    PatchList().clear();
}

}  // namespace CommandLine
