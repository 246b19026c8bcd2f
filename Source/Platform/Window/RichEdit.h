#pragma once
// The rich edit 2.0 control ("RichEdit20W") of the stand-in: text in runs of colour, a selection
// and caret, insertion at the caret, word-wrapped lines that scroll by line, and a background
// colour. Paragraphs end in '\r', as rich edit keeps them ("\r\n" and "\n" given become '\r').
// The insertion colour is the default colour, or the one EM_SETCHARFORMAT gave an empty
// selection, until the selection moves. EM_GETOLEINTERFACE gives the control's IRichEditOle:
// objects inserted through it stand in the text as one character each (U+FFFC), drawn there.
// EM_SETRECT's rectangle gives the first line's top (its other sides are not used); a null one
// puts it back at the client area's top.
#include "Platform/Window/Controls.h"

#define EM_GETSEL 0x00B0u
#define EM_SETSEL 0x00B1u
#define EM_SETRECT 0x00B3u
#define EM_SCROLL 0x00B5u
#define EM_LINESCROLL 0x00B6u
#define EM_GETLINECOUNT 0x00BAu
#define EM_GETFIRSTVISIBLELINE 0x00CEu
#define EM_EXGETSEL (WM_USER + 52)
#define EM_EXSETSEL (WM_USER + 55)
#define EM_GETCHARFORMAT (WM_USER + 58)
#define EM_GETOLEINTERFACE (WM_USER + 60)
#define EM_SETBKGNDCOLOR (WM_USER + 67)
#define EM_SETCHARFORMAT (WM_USER + 68)
#define EM_SETTEXTEX (WM_USER + 97)

#define ES_AUTOVSCROLL 0x0040u

// Notices to the parent (WM_COMMAND): the text is about to be shown anew, the view scrolled.
#define EN_UPDATE 0x0400u
#define EN_VSCROLL 0x0602u

#define SCF_DEFAULT 0x0000u
#define SCF_SELECTION 0x0001u
#define SCF_ALL 0x0004u
#define CFM_COLOR 0x40000000u
#define CFE_AUTOCOLOR 0x40000000u

#define ST_DEFAULT 0x0000u
#define ST_KEEPUNDO 0x0001u
#define ST_SELECTION 0x0002u
#define CP_UTF16 1200u

typedef struct _charrange {
    LONG cpMin;
    LONG cpMax;
} CHARRANGE;

typedef struct _settextex {
    DWORD flags;
    UINT codepage;
} SETTEXTEX;

typedef struct _charformat2w {
    UINT cbSize;
    DWORD dwMask;
    DWORD dwEffects;
    LONG yHeight;
    LONG yOffset;
    COLORREF crTextColor;
    BYTE bCharSet;
    BYTE bPitchAndFamily;
    WCHAR szFaceName[32];
    WORD wWeight;
    SHORT sSpacing;
    COLORREF crBackColor;
    DWORD lcid;
    DWORD dwReserved;
    SHORT sStyle;
    WORD wKerning;
    BYTE bUnderlineType;
    BYTE bAnimation;
    BYTE bRevAuthor;
    BYTE bUnderlineColor;
} CHARFORMAT2W;

namespace Platform {
LRESULT RichEditMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
}  // namespace Platform
