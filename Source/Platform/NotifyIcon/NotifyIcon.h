#pragma once
// Notification-area icons (Shell_NotifyIconW). Every call is recorded in the system call log
// (Com.h) and the icons are kept per window and identifier. Where a display exists, each icon is
// shown as a small window at the screen's bottom right, with its balloon's title and text while
// one is up; a click on it is the balloon's click, and the balloon's time running out is its
// timeout, both told to the icon's window with its callback message. Those windows belong to a
// thread of the stand-in's own, as the notification area belongs to the shell.
#include "Platform/Gdi/Gdi.h"
#include "Platform/Window/Window.h"

#define NIM_ADD 0x00000000u
#define NIM_MODIFY 0x00000001u
#define NIM_DELETE 0x00000002u
#define NIM_SETFOCUS 0x00000003u
#define NIM_SETVERSION 0x00000004u

#define NIF_MESSAGE 0x00000001u
#define NIF_ICON 0x00000002u
#define NIF_TIP 0x00000004u
#define NIF_STATE 0x00000008u
#define NIF_INFO 0x00000010u

#define NIIF_NONE 0x00000000u
#define NIIF_INFO 0x00000001u
#define NIIF_WARNING 0x00000002u
#define NIIF_ERROR 0x00000003u

#define NOTIFYICON_VERSION 3
#define NIN_BALLOONSHOW (WM_USER + 2)
#define NIN_BALLOONHIDE (WM_USER + 3)
#define NIN_BALLOONTIMEOUT (WM_USER + 4)
#define NIN_BALLOONUSERCLICK (WM_USER + 5)

typedef struct _NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    union {
        UINT uTimeout;
        UINT uVersion;
    };
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
} NOTIFYICONDATAW, *PNOTIFYICONDATAW;

// FALSE for NIM_ADD of an icon the window has under that identifier, and for the other
// messages of one it has not.
BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);

namespace Platform {
// The window that shows the icon (null: none, or no display).
HWND NotifyIconWindow(HWND owner, UINT id);
// Forgets every icon and ends the icons' thread (tests, and before a display is closed).
void RemoveNotifyIcons();
}  // namespace Platform
