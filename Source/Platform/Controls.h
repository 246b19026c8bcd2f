/*
 * Constants and two plain structures only, with nothing to call: styles combine into a control's
 * window style, messages are sent to the control, and the remaining values travel inside those
 * messages or their notifications.
 */
#pragma once
// Messages and styles of the predefined control classes (Window.h registers the classes).
#include "Platform/Window.h"

// Button kinds are numbers, not independent bits: BS_OWNERDRAW (0x0B) also contains the bits of
// BS_AUTOCHECKBOX (0x03), so compare the whole kind.
#define BS_PUSHBUTTON 0x00000000u
#define BS_CHECKBOX 0x00000002u
#define BS_AUTOCHECKBOX 0x00000003u
#define BS_RADIOBUTTON 0x00000004u
#define BS_OWNERDRAW 0x0000000Bu
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BM_GETSTATE 0x00F2u
#define BM_SETSTATE 0x00F3u
#define BST_UNCHECKED 0
#define BST_CHECKED 1
// A bit beside the check state, so a pushed and checked button reads 4 | 1 = 5.
#define BST_PUSHED 0x0004
#define BN_CLICKED 0
#define ODT_BUTTON 4
#define ODA_DRAWENTIRE 0x0001u
#define ODS_SELECTED 0x0001u
#define ODS_DISABLED 0x0004u
#define ODS_FOCUS 0x0010u

#define SS_LEFT 0x00000000u
#define SS_CENTER 0x00000001u
#define SS_RIGHT 0x00000002u
#define SS_BITMAP 0x0000000Eu
#define SS_NOTIFY 0x00000100u
#define SS_PATHELLIPSIS 0x00008000u
#define SS_ENDELLIPSIS 0x00004000u

#define ES_MULTILINE 0x0004u
#define ES_READONLY 0x0800u

#define PBM_SETRANGE (WM_USER + 1)
#define PBM_SETPOS (WM_USER + 2)
#define PBM_DELTAPOS (WM_USER + 3)
#define PBM_SETRANGE32 (WM_USER + 6)
#define PBM_GETRANGE (WM_USER + 7)
#define PBM_GETPOS (WM_USER + 8)
typedef struct {
    int iLow;
    int iHigh;
} PBRANGE;

#define SBS_HORZ 0x0000u
#define SBS_VERT 0x0001u
#define SB_LINEUP 0
#define SB_LINEDOWN 1
#define SB_PAGEUP 2
#define SB_PAGEDOWN 3
#define SB_THUMBPOSITION 4
#define SB_THUMBTRACK 5
#define SB_ENDSCROLL 8
#define SBM_SETPOS 0x00E0u
#define SBM_GETPOS 0x00E1u
#define SBM_SETRANGE 0x00E2u
#define SBM_SETSCROLLINFO 0x00E9u
#define SBM_GETSCROLLINFO 0x00EAu
#define SIF_RANGE 0x0001u
#define SIF_PAGE 0x0002u
#define SIF_POS 0x0004u
#define SIF_TRACKPOS 0x0010u
// Range, page, position and track position together: 1 | 2 | 4 | 0x10 = 0x17.
#define SIF_ALL 0x0017u
typedef struct tagSCROLLINFO {
    UINT cbSize;
    // SIF_ bits that select which of the fields below take part in the call.
    UINT fMask;
    int nMin;
    int nMax;
    UINT nPage;
    int nPos;
    int nTrackPos;
} SCROLLINFO;
