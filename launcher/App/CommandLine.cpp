/*
 * Turns the launcher's arguments into stored options, a game file or an error text, and builds
 * arguments for programs started later. Parsing fills one process-wide state; the getters hand out
 * copies of it under its mutex, and MakeOptionArgument reads it through GetOption to write an
 * option back in a form the parser accepts. Parsing must therefore come before the getters, which
 * otherwise return empty strings.
 */
#include "App/CommandLine.h"

#include <popt.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "System/Process/Process.h"
#include "System/String/String.h"

namespace Launcher {

namespace {

struct Option {
    const char* name;
    int index;
    const char* value;  // what the option takes, for the usage text
};

// The index is both the code popt returns for the option and its key in the options map. It must
// be above zero, as the parse loop stops at the first code that is not.
const Option kOptions[] = {{"patchpath", kOptionPatchPath, "<folder>"},
                           {"dmlpath", kOptionDmlPath, "<folder>"},
                           {"forceshowui", kOptionForceShowUi, "1"},
                           {"launchtarget", kOptionLaunchTarget, "<program>"},
                           {"stream", kOptionStream, "<value>"}};

struct CommandLineState {
    std::mutex lock;
    std::map<int, std::string> options;
    std::string gameFile;
    std::string gameArguments;
};

CommandLineState& State() {
    static CommandLineState state;
    return state;
}

bool IsGameFile(const std::string& argument) {
    const char* extension = String::FindExtension(argument.c_str());
    return String::EqualsNoCase(extension, "km2replay") || String::EqualsNoCase(extension, "km2save") ||
           String::EqualsNoCase(extension, "km2map");
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& arguments, std::string& error) {
    CommandLineState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    error.clear();
    // Only a lone argument can be a game file. With "a.km2save" and "--stream=x" the size is 2, so
    // popt takes over and the file ends up as an unexpected argument.
    if (arguments.size() == 1 && IsGameFile(arguments[0])) {
        state.gameFile = arguments[0];
        return true;
    }
    std::vector<poptOption> table;
    for (const Option& option : kOptions) {
        table.push_back({option.name, '\0', POPT_ARG_STRING | POPT_ARGFLAG_OPTIONAL | POPT_ARGFLAG_ONEDASH, nullptr,
                         option.index, nullptr, nullptr});
    }
    table.push_back(POPT_TABLEEND);
    std::vector<const char*> argv = {"Launcher"};
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    poptContext context = poptGetContext("Launcher", int(argv.size()), argv.data(), table.data(), 0);
    int code = 0;
    while ((code = poptGetNextOpt(context)) > 0) {
        // The table gives popt no variable to fill, so the value is fetched here as an allocated
        // copy that the caller must free. It is null when the option came without one; a repeated
        // option overwrites the earlier value.
        const char* value = poptGetOptArg(context);
        state.options[code] = value ? value : "1";
        std::free(const_cast<char*>(value));
    }
    // popt ends a complete run with -1, so only lower codes are errors. The text is built before
    // poptFreeContext because the strings it takes may belong to the context.
    if (code < -1)
        error = std::string(poptStrerror(code)) + ": " + poptBadOption(context, 0);
    else if (const char* extra = poptPeekArg(context))
        error = std::string("unexpected argument: ") + extra;
    poptFreeContext(context);
    return error.empty();
}

std::string CommandLineUsage() {
    std::string usage = "Launcher [a .km2save, .km2replay or .km2map file]\nLauncher [options]\n";
    for (const Option& option : kOptions)
        usage += std::string("  --") + option.name + "=" + option.value + "\n";
    return usage;
}

bool ParseProcessCommandLine(std::string& error) {
    System::Utf8Arguments arguments;
    std::vector<std::string> list;
    if (System::GetUtf8Arguments(&arguments)) {
        // Index 0 is the program name, which ParseCommandLine supplies itself as the first entry
        // for popt.
        for (int index = 1; index < arguments.count; ++index)
            list.push_back(arguments.values[index]);
    }
    return ParseCommandLine(list, error);
}

std::string GetOption(int index) {
    CommandLineState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    const auto found = state.options.find(index);
    return found == state.options.end() ? std::string() : found->second;
}

std::string GetGameFile() {
    CommandLineState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.gameFile;
}

void AddGameArgument(const std::string& text) {
    CommandLineState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.gameArguments.empty())
        state.gameArguments += ' ';
    state.gameArguments += text;
}

std::string GetGameArguments() {
    CommandLineState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.gameArguments;
}

void MakeOptionArgument(std::string& out, int index, const char* name) {
    const std::string value = GetOption(index);
    if (value.empty())
        return;
    if (!out.empty())
        out += ' ';
    out += std::string("--") + name + "=" + QuoteValue(value);
}

std::string QuoteValue(const std::string& value) {
    const std::string quoted = Process::QuoteArgument(value);
    if (!quoted.empty() && quoted[0] == '"')
        return quoted;
    // Nothing in it needed quotes: only backslashes at its end would reach the closing quote.
    const size_t kept = value.find_last_not_of('\\') + 1;
    return '"' + value + std::string(value.size() - kept, '\\') + '"';
}

void ResetCommandLine() {
    CommandLineState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.options.clear();
    state.gameFile.clear();
    state.gameArguments.clear();
}

}  // namespace Launcher
