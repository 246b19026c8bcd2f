#pragma once
// The launcher's command line: a single game file (".km2replay", ".km2save", ".km2map"), or the
// string options below; and the extra arguments collected for the game.
#include <string>
#include <vector>

namespace Launcher {

enum : int {
    kOptionPatchPath = 1,
    kOptionDmlPath = 2,
    kOptionForceShowUi = 3,
    kOptionLaunchTarget = 5,
    kOptionStream = 6
};

// The arguments after the program name. False (with the reason) when the option parser refused
// them; the options read before the fault are kept.
bool ParseCommandLine(const std::vector<std::string>& arguments, std::string& error);
// What the launcher takes on its command line, one line each, for a refused one's message.
std::string CommandLineUsage();
// The process's own arguments.
bool ParseProcessCommandLine(std::string& error);
// "" when unset. An option given without a value holds "1".
std::string GetOption(int index);
std::string GetGameFile();

// Appends after one blank when there are arguments already.
void AddGameArgument(const std::string& text);
std::string GetGameArguments();

// Appends "--<name>=\"<value>\"" (after one blank when out is not empty) when the option is set.
// The value is quoted by the command-line rules, so that nothing in it can start an argument of
// its own.
void MakeOptionArgument(std::string& out, int index, const char* name);
// The value in double quotes by the Windows command-line rules: it reads back as one piece of an
// argument, whatever quotes, blanks and backslashes it holds.
std::string QuoteValue(const std::string& value);

// Forgets the options, the game file and the game arguments (tests).
void ResetCommandLine();

}  // namespace Launcher
