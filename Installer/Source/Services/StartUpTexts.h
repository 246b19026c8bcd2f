#pragma once
// The texts the installer shows before its localization table is loaded (a refused command line,
// a data archive that cannot be opened), built into the program in every language it speaks. The
// language is chosen once, at the start: the locale the command line names, else the user's own.
#include <string>
#include <vector>

namespace StartUpTexts {

enum Id : int {
    kUnableToStartUp,
    kOK,
    kCommandLineRefused,  // %s: the reason
    kOptions,
    kFileOrFolderValue,
    kNumberValue,
    kAnyValue,
    kMayRepeat,
    kNeedsFileOrFolder,        // %s: the option's name
    kNeedsAbsoluteFolder,      // %s: the value given
    kFolderWindowsCannotMake,  // %s: the folder's name
    kNeedsNumber,              // %s %s: the option's name, the value given
    kUnknownOption,            // %s: the argument
    kUnreadableOption,         // %s: the argument
    kUnexpectedArgument,       // %s: the argument
    kFileNotLoaded,            // %s: the file's name
    kNoPatchFile,
    kStreamingFailed,
    kAnotherInstallerRunning,
    kIdCount
};

// Chooses the texts' language by a locale code, compared without regard to case; an empty or
// unknown code chooses the user's locale (GetUserLocaleCode). Until then the texts are American
// English. Called on the UI thread before any other thread starts.
void SelectLocale(const std::string& code);
// The locale code whose texts are shown.
std::string GetSelectedLocale();
// Every locale code the built-in texts know.
std::vector<std::string> GetLocaleCodes();

// The text in the chosen language.
const char* Get(Id id);
// The text of id (an Id) used as a printf format; an int, as what comes before the arguments
// must not be promoted.
std::string Format(int id, ...);

}  // namespace StartUpTexts
