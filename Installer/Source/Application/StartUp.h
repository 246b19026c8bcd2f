#pragma once
// The installer's entry: start-up (the command line, the data archive, the symbol tables, the
// single-instance check), the hidden main window, the cycle's work and its message loop, and the
// shutdown that starts the program to run afterwards and removes the temporary folder.
#include <string>

// Exit codes of the program.
constexpr int kExitSucceeded = 0;
constexpr int kExitFailed = 1;   // the install failed or was stopped; nothing is changed (or, when its
                                 // registrations could not be written, the next start finishes it)
constexpr int kExitStartUp = 2;  // start-up failed: the options, the data or the window

// Connects the engine's install log, the medium's cancel and the progress posts to the
// installer's own.
void ConnectInstallerServices();
// The command line, read once before anything else: false, with the reason and the options
// shown, when it cannot be used; nothing is written then but the message log it names.
bool ReadCommandLine(int argc, const char* const* argv);
// One start-up: false ends the program (the reason has been shown).
bool InitInstaller();
void RunInstaller();
void ShutdownInstaller();
// The product's "UIRequiredSpace" against the free space of the temporary folder's drive: false,
// with the message shown, when that is not more.
bool CheckRequiredSpace();
// The whole program: cycles of start-up, work and message loop, then the shutdown.
int InstallerMain(int argc, const char* const* argv);
// The exit code of the run that ended: the install's outcome, or with "optout" the legacy
// patch's (succeeded when every locale was done).
int InstallerExitCode(bool startedUp);

// The journal of the commit and the staging note of a run under way, in the user's local
// application data: one per product, so a killed run is recovered by the next start.
std::string GetCommitJournalPath();
