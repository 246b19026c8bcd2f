/*
 * Gives callers and control windows one shared set of numbers and structures to exchange through
 * window messages; there is no executable code here. Style bits shape a control when it is
 * created, the BM_, STM_, PBM_, SBM_, HDM_ and LVM_ messages work on it afterwards, and clicks or
 * custom drawing are reported back to the parent. The scroll, header and list structures carry a
 * mask that says which fields count, so the mask has to be set along with the data. The values
 * follow Win32, so they cannot be renumbered freely.
 */
#pragma once
// Messages and styles of the predefined control classes (Window.h registers the classes).
#include "Platform/Window/Window.h"

// The button types from here to BS_OWNERDRAW are numbers in the low four bits, not flags.
// BS_AUTOCHECKBOX (3) is not BS_DEFPUSHBUTTON with BS_CHECKBOX, so compare style & 0x0F with one
// value.
#define BS_PUSHBUTTON 0x00000000u
#define BS_DEFPUSHBUTTON 0x00000001u
#define BS_CHECKBOX 0x00000002u
#define BS_AUTOCHECKBOX 0x00000003u
#define BS_RADIOBUTTON 0x00000004u
#define BS_OWNERDRAW 0x0000000Bu
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BM_GETSTATE 0x00F2u
#define BM_SETSTATE 0x00F3u
#define BM_SETSTYLE 0x00F4u
#define BM_CLICK 0x00F5u
#define BST_UNCHECKED 0
#define BST_CHECKED 1
// A bit apart from the check values 0 and 1, so one state can hold both: 0x0005 is checked and
// pushed.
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
#define SS_ICON 0x00000003u
#define SS_BITMAP 0x0000000Eu
#define STM_SETICON 0x0170u
#define STM_GETICON 0x0171u
#define SS_NOTIFY 0x00000100u
#define SS_PATHELLIPSIS 0x00008000u
#define SS_ENDELLIPSIS 0x00004000u

#define ES_MULTILINE 0x0004u
#define ES_READONLY 0x0800u

// Numbers from WM_USER up are private to a window class. The same number sent to a window of
// another class can mean something else.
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
// The four flags above together: 0x0001 + 0x0002 + 0x0004 + 0x0010 = 0x0017.
#define SIF_ALL 0x0017u
typedef struct tagSCROLLINFO {
    // The caller sets this to the size of the structure before sending it.
    UINT cbSize;
    UINT fMask;
    int nMin;
    int nMax;
    UINT nPage;
    int nPos;
    int nTrackPos;
} SCROLLINFO;

// Header controls (SysHeader32).
#define HDI_WIDTH 0x0001u
#define HDI_TEXT 0x0002u
#define HDI_FORMAT 0x0004u
#define HDI_LPARAM 0x0008u
#define HDF_LEFT 0x0000
#define HDF_RIGHT 0x0001
#define HDF_CENTER 0x0002
#define HDM_GETITEMCOUNT 0x1200u
#define HDM_GETITEMRECT 0x1207u
#define HDM_INSERTITEMW 0x120Au
#define HDM_GETITEMW 0x120Bu
#define HDM_SETITEMW 0x120Cu
typedef struct _HDITEMW {
    UINT mask;
    int cxy;
    // When an item is read, this is the caller's buffer and cchTextMax its size in characters, not
    // bytes.
    LPWSTR pszText;
    HBITMAP hbm;
    int cchTextMax;
    int fmt;
    LPARAM lParam;
    int iImage;
    int iOrder;
    UINT type;
    void* pvFilter;
    UINT state;
} HDITEMW;

// List views (SysListView32) in report view: columns, items with sub-item texts and states,
// and colours. The header is a child of the list with control id 0.
#define LVS_REPORT 0x0001u
#define LVS_SHOWSELALWAYS 0x0008u
#define LVS_OWNERDRAWFIXED 0x0400u
#define LVCF_FMT 0x0001u
#define LVCF_WIDTH 0x0002u
#define LVCF_TEXT 0x0004u
#define LVCFMT_LEFT 0x0000
#define LVCFMT_RIGHT 0x0001
#define LVCFMT_CENTER 0x0002
#define LVIF_TEXT 0x0001u
#define LVIF_STATE 0x0008u
#define LVIF_PARAM 0x0004u
#define LVIS_FOCUSED 0x0001u
#define LVIS_SELECTED 0x0002u
#define LVIS_DROPHILITED 0x0008u
#define LVIR_BOUNDS 0
#define LVIR_LABEL 2

// Custom draw: what a control asks its parent with WM_NOTIFY before it draws an item.
#define NM_CUSTOMDRAW (0u - 12u)
#define CDDS_PREPAINT 0x00000001u
#define CDDS_ITEM 0x00010000u
#define CDDS_ITEMPREPAINT (CDDS_ITEM | CDDS_PREPAINT)
#define CDRF_DODEFAULT 0x00000000
#define CDRF_NEWFONT 0x00000002
#define CDRF_NOTIFYITEMDRAW 0x00000020
// Shares its value with CDRF_NOTIFYITEMDRAW; the draw stage being answered tells which of the two
// is meant.
#define CDRF_NOTIFYSUBITEMDRAW 0x00000020
typedef struct tagNMCUSTOMDRAWINFO {
    // The header comes first, so the lParam of WM_NOTIFY can be read as an NMHDR before the code
    // is known.
    NMHDR hdr;
    DWORD dwDrawStage;
    HDC hdc;
    RECT rc;
    DWORD_PTR dwItemSpec;
    UINT uItemState;
    LPARAM lItemlParam;
} NMCUSTOMDRAW;
typedef struct tagNMLVCUSTOMDRAW {
    // Must stay first, so that one pointer serves as NMHDR, NMCUSTOMDRAW and this structure.
    NMCUSTOMDRAW nmcd;
    COLORREF clrText;
    COLORREF clrTextBk;
    int iSubItem;
} NMLVCUSTOMDRAW;
#define LVM_GETBKCOLOR 0x1000u
#define LVM_SETBKCOLOR 0x1001u
#define LVM_GETITEMCOUNT 0x1004u
#define LVM_DELETEALLITEMS 0x1009u
#define LVM_GETITEMRECT 0x100Eu
#define LVM_GETCOLUMNWIDTH 0x101Du
#define LVM_SETCOLUMNWIDTH 0x101Eu
#define LVM_GETHEADER 0x101Fu
#define LVM_GETTEXTCOLOR 0x1023u
#define LVM_SETTEXTCOLOR 0x1024u
#define LVM_GETTEXTBKCOLOR 0x1025u
#define LVM_SETTEXTBKCOLOR 0x1026u
#define LVM_SETITEMSTATE 0x102Bu
#define LVM_GETITEMSTATE 0x102Cu
#define LVM_GETITEMW 0x104Bu
#define LVM_SETITEMW 0x104Cu
#define LVM_INSERTITEMW 0x104Du
#define LVM_GETCOLUMNW 0x105Fu
#define LVM_INSERTCOLUMNW 0x1061u
#define LVM_GETITEMTEXTW 0x1073u
#define LVM_SETITEMTEXTW 0x1074u
typedef struct tagLVCOLUMNW {
    UINT mask;
    int fmt;
    int cx;
    LPWSTR pszText;
    int cchTextMax;
    int iSubItem;
    int iImage;
    int iOrder;
    int cxMin;
    int cxDefault;
    int cxIdeal;
} LVCOLUMNW;
typedef struct tagLVITEMW {
    UINT mask;
    int iItem;
    int iSubItem;
    UINT state;
    // Names the bits of state that take part. A bit set in state but not here is left as it was.
    UINT stateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
    int iIndent;
    int iGroupId;
    UINT cColumns;
    UINT* puColumns;
    int* piColFmt;
    int iGroup;
} LVITEMW;
