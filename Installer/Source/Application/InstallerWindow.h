#pragma once
// The installer's one hidden main window: the target of every call that a worker thread makes
// onto the UI thread, and the window whose message loop drives each start-up cycle. It is never
// shown. Also the single-instance check.
#include <cstdint>
#include <string>

#include "Platform/Queue/Message.h"
#include "Platform/Core/Types.h"

constexpr UINT WM_INSTALLER_MEDIA_REQUEST = WM_APP + 1;
constexpr UINT WM_INSTALLER_UI_CALL = WM_APP + 3;
constexpr UINT WM_INSTALLER_TRAYNOTIFY = WM_APP + 4;

using UICallFunction = uintptr_t (*)(uintptr_t argument);

// "(Halvorix Entertainment) {ApplicationName} Installer" (or {DisplayProductName} or
// {ProductName}, the first that the product data defines), expanded; empty when none is.
std::string GetSingleInstanceName();

// As the window system's header has it; that header's GDI codes include ERROR, which the
// installer's status levels also name.
typedef HANDLE HICON;

// The installer's icons, made on first use: those of "Installer.ico" where the installer finds
// its data files, else the first icon of the bootstrap program, else the system's application
// icon. Shared, never destroyed.
struct InstallerIcons {
    HICON large;
    HICON small;
};
const InstallerIcons& GetInstallerIcon();
// Gives a window of the installer (its dialogs) the installer's icons.
void SetInstallerIcon(HWND window);

void SetInstanceHandle(HINSTANCE instance);
HINSTANCE GetInstanceHandle();
// Registers the class (named by the single-instance name, "InstallerWindow" without one) and
// creates the window; false, with the reason in error, when either fails.
bool CreateMainWindow(std::string& error);
HWND GetMainWindow();
// The owner of the prompts: the progress dialog's window while it exists, else the main window.
HWND GetPromptOwner();
// The process that owns the main window, 0 while there is none.
DWORD GetMainWindowProcessId();
void DestroyMainWindow();  // at the end of the process
LRESULT InstallerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// GetMessageW until WM_QUIT. False when the message wait failed. The keyboard of the registered
// modeless dialogs is handled as dialogs handle it (IsDialogMessageW).
bool RunMessageLoop();
void RegisterModelessDialog(HWND dialog);
void UnregisterModelessDialog(HWND dialog);

// Calls function(argument) on the UI thread, after every call posted before it: with wait the
// caller waits for it and gets its result, else it returns 0 at once. Called on the UI thread
// itself, or while there is no main window, the function runs at once on the calling thread.
// A waiting call must not come from a thread the UI thread is waiting for.
uintptr_t RunOnUIThread(UICallFunction function, uintptr_t argument, bool wait);
void PostCloseToMainWindow();
// Starts a named core thread and lets it go.
bool StartDetachedThread(uint32_t (*procedure)(void*), void* argument, const char* name);

// Once per process: true when another installer of the same product runs. The name is shared
// across processes; the answer comes once the other's window was looked for (at most 40 tries,
// 250 ms apart).
bool IsAnotherInstanceRunning();
void ResetSingleInstanceCheck();  // releases the name; for the next run of a test

// Asks whether to restart Windows now (Yes/No, over the prompt owner) and restarts on Yes. A run
// that has no one to ask (hidden, logging into "errors", no display) reports the text as a
// message and does not restart: a machine is never restarted without its user's answer.
void AskForRestart(const std::string& text);
// Enables the shutdown privilege and asks for the restart; false when either is refused.
bool RestartWindows();
