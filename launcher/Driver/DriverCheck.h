#pragma once
// The video driver check: at every start a thread identifies the first video adapter and its
// driver, fetches the driver rule table (or keeps the cached one when the database says it is
// unchanged) and applies the first rule that matches: a code handed to the game, or a warning
// shown once per driver from which the user may open the driver's download page.
//
// The warning is a message box of the UI thread: the check posts it to a hidden window that
// DriverWarningWindow made there and waits for the answer, so the thread that waits for the
// verdict must handle its messages meanwhile (WaitForDriverVerdict does).
#include <string>

#include "Platform/Core/Types.h"

namespace Launcher {

// The thread procedure; always signals the event at its end.
unsigned CheckSystemStatus(HANDLE verdictEvent);

// "Support/driverinfo.txt" brought up to date from the driver database: the new table, the
// cached one when the database answers "not modified", else empty.
std::string UpdateDriverInfoFile();
// The address of the driver database; empty (the default) takes the translated one.
void SetDriverDatabaseAddress(const std::string& address);

// Makes the hidden window on the calling (UI) thread; Close takes it away.
bool OpenDriverWarningWindow();
void CloseDriverWarningWindow();

// Remembers the event that the check signals; WaitForDriverVerdict returns once it was, handling
// the thread's messages meanwhile (at once when no check was started).
void ExpectDriverVerdict(HANDLE verdictEvent);
void WaitForDriverVerdict();

// Opens the address in the browser that handles "http", the address as one argument; false for
// anything but an http or https address.
bool OpenDriverDownloadPage(const std::string& address);

}  // namespace Launcher
