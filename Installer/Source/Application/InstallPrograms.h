#pragma once
// The programs the installer starts itself: the C runtime package as a run begins, the repair
// tool after a failed install, and the program an install names to run once the installer ends.
// Each comes from the installer's own signed data, unpacked into its temporary folder, or from
// an install folder, never through a link or junction below that folder; its arguments reach it
// quoted by the command-line rules, whatever blanks or quotes they hold.
#include <string>
#include <vector>

namespace InstallPrograms {

// True when the program is a file below the folder, named without "." or ".." levels and
// reached through no link or junction below the folder.
bool IsProgramInFolder(const std::string& program, const std::string& folder);

// The arguments of the launch-on-shutdown program: the "passthroughparams" text with every
// double quote removed, split at blanks and tabs as a command line without quotes is.
std::vector<std::string> PassThroughArguments(const std::string& text);

// The program the install named, when it lies in one of the folders that installs of this
// process committed: authorised in the firewall as "Halvorix Launcher" and started with the
// "passthroughparams" arguments. A program elsewhere is refused; a refused or failed start
// shows "{CouldntOpenFile%s}" under "{UnableToLoadData}". Nothing to do for an empty path.
void StartLaunchOnShutdown(const std::string& program, const std::vector<std::string>& committedFolders);

// The repair tool of an install folder: "Repair.exe" in it, when IsProgramInFolder holds;
// else empty.
std::string FindRepairProgram(const std::string& installFolder);
// Starts it without waiting; false when it could not be started.
bool StartRepairProgram(const std::string& program);

// The runtime package "vcredist_x86.exe" unpacked from the installer's data into its temporary
// folder and started there on a thread of its own, with its fixed quiet-install arguments; the
// run does not wait for it. Nothing starts when the data holds no package.
void StartRuntimePackage();
// Waits until the thread that starts the package has ended (before the temporary folder goes).
void WaitForRuntimePackage();

}  // namespace InstallPrograms
