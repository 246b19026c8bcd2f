// The window system's headers first: their GDI region codes include ERROR, which the
// installer's status levels also name.
#include "Platform/Window/Dialog.h"
#include "Platform/NotifyIcon/NotifyIcon.h"
#include "Platform/Process/Process.h"
#undef ERROR

#include "Application/TrayIcon.h"

#include <algorithm>

#include "Application/InstallerWindow.h"
#include "Services/TextUtils.h"
#include "Services/WindowsIntegration.h"

namespace {

constexpr UINT kIconId = 0;
constexpr UINT kBalloonTimeout = 30000;

// The text cut to the field, always terminated.
template <size_t N>
void CopyField(WCHAR (&field)[N], const std::string& text) {
    // The field's size is counted in UTF-16 units, so the text is converted before it is measured.
    // One unit is kept for the terminator: a field of 64 takes at most 63.
    const std::u16string wide = Utf8ToWide(text);
    const size_t length = std::min(wide.size(), N - 1);
    std::copy_n(wide.data(), length, field);
    field[length] = 0;
}

// Compares process ids rather than window handles, so a dialog of the installer counts as well as
// its main window. With no foreground window the answer is false.
bool IsInstallerInForeground() {
    HWND foreground = GetForegroundWindow();
    DWORD process = 0;
    return foreground && GetWindowThreadProcessId(foreground, &process) && process == GetCurrentProcessId();
}

// Window and id together identify the icon to the shell, so adding and removing must both build
// their data here.
NOTIFYICONDATAW IconData(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = kIconId;
    return data;
}

}  // namespace

void ShowTrayBalloon(const std::string& title, const std::string& message) {
    HWND window = GetMainWindow();
    if (!IsWindows2000OrLater() || !window || IsInstallerInForeground())
        return;
    NOTIFYICONDATAW data = IconData(window);
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_INFO;
    data.uCallbackMessage = WM_INSTALLER_TRAYNOTIFY;
    data.hIcon = GetInstallerIcon().small;
    CopyField(data.szTip, title);
    CopyField(data.szInfoTitle, title);
    CopyField(data.szInfo, message);
    data.uTimeout = kBalloonTimeout;
    data.dwInfoFlags = NIIF_INFO;
    (void)Shell_NotifyIconW(NIM_ADD, &data);
    // The version applies to an icon that already exists, so it is set after the add. It decides
    // how the shell reports clicks to the callback message.
    data.uVersion = NOTIFYICON_VERSION;
    (void)Shell_NotifyIconW(NIM_SETVERSION, &data);
}

void RemoveTrayIcon() {
    HWND window = GetMainWindow();
    if (!IsWindows2000OrLater() || !window)
        return;
    NOTIFYICONDATAW data = IconData(window);
    (void)Shell_NotifyIconW(NIM_DELETE, &data);
}
