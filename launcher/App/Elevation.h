#pragma once
// Starting the launcher again with administrator rights, and the single-instance mutex that the
// elevated launcher must be able to take.
#include <string>

namespace Launcher {

// "Halvorix Launcher - <product code>", created owned. True only when this process made it.
bool CreateSingleInstanceMutex(const std::string& productCode);
void CloseSingleInstanceMutex();
// With UAC: gives the mutex up and starts the launcher elevated; else "LauncherNeedsAdmin".
bool RequestElevation();
bool RelaunchElevated();
// The parameters of the elevated start: "--patchpath", "--dmlpath" and "--forceshowui" when
// set, each value quoted by the command-line rules.
std::string BuildElevatedParameters();

}  // namespace Launcher
