#pragma once
// The shell's special folders as the install script's locations name them.
#include <string>

// The user's Start Menu programs folder as the system returns it, without a trailing separator.
std::string GetProgramsFolder();
// Each ends in '\'; empty when the system cannot give the folder.
std::string GetDesktopFolder();  // all users' on Windows NT systems
std::string GetMyDocumentsFolder();
std::string GetLocalAppDataFolder();
std::string GetCommonAppDataFolder();
std::string GetProgramFilesFolder();
// The all-users (or the user's) programs folder followed by the product's Start Menu folder
// (StartMenuFolderName, else ProductName) and '\'.
std::string GetCommonStartMenuGroupFolder();
std::string GetUserStartMenuGroupFolder();
