#include "Services/CommandLine.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

#include <popt.h>

#include "Services/InstallLocation.h"
#include "Services/StartUpTexts.h"

namespace CommandLine {

namespace {

constexpr int kPatchListSlot = 19;

std::vector<std::string>& PatchList() {
    static std::vector<std::string> list;
    return list;
}

std::vector<std::string>& StoredNames() {
    static std::vector<std::string> names;
    return names;
}

// Every option takes an optional value; popt hands each one back by its slot.
std::vector<poptOption> BuildTable() {
    std::vector<poptOption> table;
    for (const Option& option : GetOptionTable()) {
        table.push_back({option.name, '\0', POPT_ARG_STRING | POPT_ARGFLAG_OPTIONAL | POPT_ARGFLAG_ONEDASH, nullptr,
                         option.slot, nullptr, nullptr});
    }
    table.push_back(POPT_TABLEEND);
    return table;
}

// Options whose value names a file or folder: given, they must name one.
const std::set<std::string>& PathOptions() {
    static const std::set<std::string> names = {"path",
                                                "tomes",
                                                "errors",
                                                "destination",
                                                "patchlist",
                                                "externalpatchcmd",
                                                "externallocalizationxml",
                                                "externalproductdataxml",
                                                "externalproductvariantxml",
                                                "optout"};
    return names;
}

bool IsNumber(const std::string& text) {
    char* end = nullptr;
    (void)strtol(text.c_str(), &end, 0);  // as start-up reads them: 0x hexadecimal, 0 octal
    return !text.empty() && end != nullptr && *end == '\0';
}

bool IsAbsoluteFolder(const std::string& path) {
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    const bool drive =
        path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && separator(path[2]);
    return drive || (!path.empty() && separator(path[0]));  // a share, or a host path
}

// A name of the path that ends in a dot or a blank, or empty. Windows drops those from a folder
// it makes but keeps them in a path that goes on below it, so an install there would land in one
// folder and be registered, logged and started in another that does not exist.
std::string NameWindowsCannotMake(const std::string& path) {
    size_t start = 0;
    for (;;) {
        const size_t end = path.find_first_of("\\/", start);
        const std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (name != "." && name != ".." && !name.empty() && (name.back() == '.' || name.back() == ' '))
            return name;
        if (end == std::string::npos)
            return std::string();
        start = end + 1;
    }
}

// Why the command line is refused, told once its language is chosen.
struct Refusal {
    StartUpTexts::Id reason = StartUpTexts::kIdCount;
    std::string first;
    std::string second;

    bool IsSet() const { return reason != StartUpTexts::kIdCount; }
    std::string Text() const { return StartUpTexts::Format(reason, first.c_str(), second.c_str()); }
};

// What is wrong with an option's value (given is false for an option without "="), if anything.
Refusal CheckValue(const std::string& name, bool given, const std::string& value) {
    if (PathOptions().count(name) && (!given || value.empty()))
        return {StartUpTexts::kNeedsFileOrFolder, name, ""};
    if (name == "destination" && !IsAbsoluteFolder(value))
        return {StartUpTexts::kNeedsAbsoluteFolder, value, ""};
    if (name == "destination" && !NameWindowsCannotMake(value).empty())
        return {StartUpTexts::kFolderWindowsCannotMake, NameWindowsCannotMake(value), ""};
    if ((name == "hiddenProcessing" || name == "hiddenPort") && given && !IsNumber(value))
        return {StartUpTexts::kNeedsNumber, name, value};
    return {};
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
    };
    return table;
}

std::string Usage() {
    std::string text = std::string(StartUpTexts::Get(StartUpTexts::kOptions)) + "\n";
    for (const Option& option : GetOptionTable()) {
        const std::string name = option.name;
        const StartUpTexts::Id value = PathOptions().count(name) ? StartUpTexts::kFileOrFolderValue
                                       : name == "hiddenProcessing" || name == "hiddenPort" ? StartUpTexts::kNumberValue
                                                                                            : StartUpTexts::kAnyValue;
        text += "  --" + name + StartUpTexts::Get(value) +
                (name == "patchlist" ? StartUpTexts::Get(StartUpTexts::kMayRepeat) : "") + "\n";
    }
    return text;
}

bool Parse(int argc, const char* const* argv, std::string& error) {
    const std::vector<poptOption> table = BuildTable();
    std::vector<const char*> arguments = {"Installer"};
    for (int i = 0; i < argc; ++i)
        arguments.push_back(argv[i]);
    poptContext context = poptGetContext("Installer", int(arguments.size()), arguments.data(), table.data(), 0);
    std::map<std::string, std::string> values;
    std::vector<std::string> patchList;
    std::string messageLog;  // a usable "errors" value, which a refusal still writes to
    Refusal refusal;
    int code = 0;
    while ((code = poptGetNextOpt(context)) > 0) {
        const char* value = poptGetOptArg(context);
        const std::string text = value ? value : "1";
        for (const Option& option : GetOptionTable()) {
            if (option.slot != code)
                continue;
            const Refusal wrong = CheckValue(option.name, value != nullptr, text);
            if (!refusal.IsSet())
                refusal = wrong;
            if (!wrong.IsSet() && std::string(option.name) == "errors")
                messageLog = text;
            if (code == kPatchListSlot)
                patchList.push_back(text);
            values[option.name] = text;
        }
        free(const_cast<char*>(value));
    }
    if (!refusal.IsSet() && code < -1)
        refusal = {code == POPT_ERROR_BADOPT ? StartUpTexts::kUnknownOption : StartUpTexts::kUnreadableOption,
                   poptBadOption(context, 0), ""};
    const char* extra = poptPeekArg(context);
    if (!refusal.IsSet() && extra)
        refusal = {StartUpTexts::kUnexpectedArgument, extra, ""};
    poptFreeContext(context);
    Clear();
    // The locale asked for, when it can be read, is the language of the texts from here on; a
    // refusal is told in it too.
    StartUpTexts::SelectLocale(values.count("locale") ? values["locale"] : std::string());
    error = refusal.IsSet() ? refusal.Text() : std::string();
    if (!error.empty()) {
        if (!messageLog.empty()) {
            SetOptionString("errors", messageLog);
            StoredNames().push_back("errors");
        }
        return false;
    }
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
