#pragma once
// The shell's special folders as the install script's locations name them.
#include <string>

// The user's Start Menu programs folder as the system returns it, without a trailing separator.
std::string GetProgramsFolder();
// Each ends in '\'; empty when the system cannot give the folder (never a lone separator, which
// would name the root of the current drive).
std::string GetDesktopFolder();  // all users' on Windows NT systems, else (or failing that) the user's
std::string GetMyDocumentsFolder();
std::string GetLocalAppDataFolder();
std::string GetCommonAppDataFolder();
// "C:\Program Files\" when the system cannot give it; before Windows NT the first drive from C: on
// that has the folder.
std::string GetProgramFilesFolder();
// The all-users (or the user's) programs folder followed by the product's Start Menu folder
// (StartMenuFolderName, else ProductName) and '\'.
std::string GetCommonStartMenuGroupFolder();
std::string GetUserStartMenuGroupFolder();
