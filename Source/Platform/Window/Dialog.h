#pragma once
// Dialogs from templates, on the stand-in's windows.
//
// A template is the in-memory DLGTEMPLATE of Windows (header, then one DLGITEMTEMPLATE per
// control, each DWORD-aligned); sizes are dialog units of the template's font. The font of
// DS_SETFONT ("MS Shell Dlg" 8 pt) gives the base units: its average letter width and its
// height. A program's numbered templates are registered with the instance they belong to, as
// the resource section holds them on Windows.
//
// The dialog window's procedure calls the dialog procedure first; when that answers FALSE it
// does the default: WM_CLOSE becomes an IDCANCEL command, the background is the button face.
// A modal dialog runs its own message loop on the calling thread, with its owner disabled,
// until EndDialog; a WM_QUIT ends the loop and is posted again.
#include "Platform/Window/Controls.h"
#include "Platform/Resource/Resource.h"
#include "Platform/Window/Window.h"

typedef INT_PTR (*DLGPROC)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

#pragma pack(push, 2)
typedef struct {
    DWORD style;
    DWORD dwExtendedStyle;
    WORD cdit;
    short x;
    short y;
    short cx;
    short cy;
} DLGTEMPLATE;
typedef struct {
    DWORD style;
    DWORD dwExtendedStyle;
    short x;
    short y;
    short cx;
    short cy;
    WORD id;
} DLGITEMTEMPLATE;
#pragma pack(pop)
typedef const DLGTEMPLATE* LPCDLGTEMPLATEW;

#define DS_SETFONT 0x40u
#define DS_MODALFRAME 0x80u
#define DS_CENTER 0x0800u
#define DS_SHELLFONT (DS_SETFONT | 0x0008u)

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC (DWLP_MSGRESULT + int(sizeof(LRESULT)))
#define DWLP_USER (DWLP_DLGPROC + int(sizeof(DLGPROC)))
#define DLGWINDOWEXTRA 30

#define DM_GETDEFID (WM_USER + 0)
#define DM_SETDEFID (WM_USER + 1)
#define DC_HASDEFID 0x534B

#define WC_DIALOG MAKEINTATOM(0x8002)

#define WM_DEVICECHANGE 0x0219u
#define DBT_DEVICEARRIVAL 0x8000u
#define DBT_DEVICEREMOVECOMPLETE 0x8004u
#define DBT_DEVTYP_VOLUME 0x00000002u
#define DBTF_MEDIA 0x0001u
typedef struct _DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
} DEV_BROADCAST_HDR;
typedef struct _DEV_BROADCAST_VOLUME {
    DWORD dbcv_size;
    DWORD dbcv_devicetype;
    DWORD dbcv_reserved;
    DWORD dbcv_unitmask;
    WORD dbcv_flags;
} DEV_BROADCAST_VOLUME;

#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_ESCAPE 0x1B

// What WM_GETMINMAXINFO asks a top-level window to fill in.
typedef struct tagMINMAXINFO {
    POINT ptReserved;
    POINT ptMaxSize;
    POINT ptMaxPosition;
    POINT ptMinTrackSize;
    POINT ptMaxTrackSize;
} MINMAXINFO;

HWND CreateDialogIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner, DLGPROC procedure,
                                LPARAM parameter);
INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner, DLGPROC procedure,
                                LPARAM parameter);
// The template registered for the instance under the number; ERROR_RESOURCE_NAME_NOT_FOUND
// without one.
HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC procedure, LPARAM parameter);
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC procedure, LPARAM parameter);
// Ends a modal dialog's loop with the result and hides it; a modeless one is only hidden.
BOOL EndDialog(HWND dialog, INT_PTR result);
// Keyboard handling of a dialog: Tab moves the focus to the next WS_TABSTOP control, Enter
// clicks the default button (DM_GETDEFID, else IDOK), Escape sends IDCANCEL. TRUE when the
// message was the dialog's (it is then handled); FALSE for other windows' messages.
BOOL IsDialogMessageW(HWND dialog, LPMSG message);
INT_PTR DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int size);
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
// Dialog units of the dialog's font to pixels.
BOOL MapDialogRect(HWND dialog, RECT* rect);
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous);
int MulDiv(int number, int numerator, int denominator);

// Message boxes: a dialog of the text and the buttons the type asks for, modal.
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_ICONERROR 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define MB_DEFBUTTON2 0x00000100u
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// The system's icons: IDI_APPLICATION and the message box's four, drawn by the stand-in (shared,
// never to be destroyed). ExtractIconW finds no icons in the stand-in's system files: null.
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)
#define IDI_ERROR MAKEINTRESOURCEW(32513)
#define IDI_QUESTION MAKEINTRESOURCEW(32514)
#define IDI_WARNING MAKEINTRESOURCEW(32515)
#define IDI_INFORMATION MAKEINTRESOURCEW(32516)
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
HICON ExtractIconW(HINSTANCE instance, LPCWSTR file, UINT index);

// Whether a key is down now (the high bit), as the last input injected or shown says.
SHORT GetAsyncKeyState(int key);

namespace Platform {

// Registers a numbered template of a program (the bytes are copied), as its resources hold it.
void RegisterDialogTemplate(HINSTANCE instance, WORD id, const void* dialogTemplate, size_t size);
// The dialog units of a font named in a template: (horizontal, vertical) in pixels per 4 and 8
// units.
SIZE DialogBaseUnits(LPCWSTR face, WORD pointSize);

}  // namespace Platform
