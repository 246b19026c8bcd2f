#pragma once
// The installer's notification-area icon on the main window, with its end-of-install balloon.
// Its clicks and time-out come back to the main window as WM_INSTALLER_TRAYNOTIFY.
#include <string>

// Shows the balloon (texts in UTF-8) unless one of the installer's own windows is in the
// foreground, where the user sees the install end anyway. Only on Windows 2000 or later, and
// only while the main window exists.
void ShowTrayBalloon(const std::string& title, const std::string& message);
// Takes the icon away (the same conditions).
void RemoveTrayIcon();
