#pragma once
// The anchor tables of the installer's resizable plain dialogs: each control keeps its gaps to a
// reference rectangle (the dialog's client area, or another control) and grows or moves by the
// shares its flags give it when the dialog is sized.
#include <cstdint>

#include "Platform/Window/Dialog.h"

// One entry per control; the last six are recorded when the dialog opens, in pixels.
struct DialogLayout {
    enum Flags : uint16_t {
        kWidth = 1,       // the width takes part in horizontal growth
        kHeight = 2,      // the height takes part in vertical growth
        kTopGap = 4,      // the top gap takes part (the control moves down)
        kLeftGap = 8,     // the left gap takes part (the control moves right)
        kBottomGap = 16,  // the bottom gap takes part
        kRightGap = 32,   // the right gap takes part
    };
    uint16_t control;
    uint16_t reference;  // 0: the dialog's client area
    uint16_t flags;
    uint16_t leftGap, width, rightGap, topGap, height, bottomGap;
};

constexpr int kUnlimitedSize = 0x7FFFFFFF;

// Called by a plain dialog procedure with every message: WM_INITDIALOG records the table,
// WM_SIZE lays the controls out again, WM_GETMINMAXINFO keeps the dialog within the sizes.
void HandleDialogLayout(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, int minWidth, int minHeight,
                        int maxWidth, int maxHeight, DialogLayout* table, int count);
