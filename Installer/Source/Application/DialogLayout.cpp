/*
 * Resizes a dialog's controls in proportion to the layout they had at the start. On WM_INITDIALOG,
 * Record stores in each table entry the control's size and its gaps to a reference rectangle; on
 * WM_SIZE, Place has Grow share out the changed space and moves the control. The table is
 * therefore both input and storage, and must live as long as the dialog. WM_GETMINMAXINFO is
 * answered from the size limits alone.
 */
#include "Application/DialogLayout.h"

#include <algorithm>

namespace {

// The reference rectangle in screen coordinates (recording) or the dialog's client coordinates.
RECT Reference(HWND dialog, uint16_t reference, bool screen) {
    RECT rect{};
    // Reference 0 stands for the dialog's client area, any other value for the control with that
    // id. MapWindowPoints converts the rectangle as two points, its corners.
    if (reference == 0) {
        GetClientRect(dialog, &rect);
        if (screen)
            MapWindowPoints(dialog, nullptr, reinterpret_cast<POINT*>(&rect), 2);
        return rect;
    }
    GetWindowRect(GetDlgItem(dialog, reference), &rect);
    if (!screen)
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

void Record(HWND dialog, DialogLayout& entry) {
    const RECT reference = Reference(dialog, entry.reference, true);
    RECT control{};
    GetWindowRect(GetDlgItem(dialog, entry.control), &control);
    // Only differences are stored, so both rectangles must be in the same coordinates, here the
    // screen's. The fields are 16 bits without sign, so a control has to lie within its reference.
    entry.leftGap = uint16_t(control.left - reference.left);
    entry.width = uint16_t(control.right - control.left);
    entry.rightGap = uint16_t(reference.right - control.right);
    entry.topGap = uint16_t(control.top - reference.top);
    entry.height = uint16_t(control.bottom - control.top);
    entry.bottomGap = uint16_t(reference.bottom - control.bottom);
}

struct Span {
    int start;
    int size;
};

// One direction: the extra space shared among the gaps and the size that take part.
Span Grow(int available, int before, int size, int after, bool beforeTakes, bool sizeTakes, bool afterTakes) {
    // Each part that takes space grows by its share of the total. With 180 available and 20, 60,
    // 20 recorded, the extra is 80; if the size and the after gap take part, the size becomes 120
    // and the start stays 20. A smaller reference gives a negative extra and shrinks them. The
    // recorded values are the base each time, so rounding does not build up over many resizes.
    const double extra = double(available - (before + size + after));
    const double total = (beforeTakes ? before : 0) + (sizeTakes ? size : 0) + (afterTakes ? after : 0);
    const auto grown = [&](int part, bool takes) {
        // With no part taking space the total is 0; the test avoids the division and leaves the
        // parts as recorded.
        return takes && total > 0 ? double(part) + double(part) / total * extra : double(part);
    };
    return Span{int(grown(before, beforeTakes)), int(grown(size, sizeTakes))};
}

void Place(HWND dialog, const DialogLayout& entry) {
    HWND control = GetDlgItem(dialog, entry.control);
    if (!control)
        return;
    // The reference is measured where it is now, so a control used as a reference should come
    // before its dependants in the table.
    const RECT reference = Reference(dialog, entry.reference, false);
    const Span across = Grow(reference.right - reference.left, entry.leftGap, entry.width, entry.rightGap,
                             entry.flags & DialogLayout::kLeftGap, entry.flags & DialogLayout::kWidth,
                             entry.flags & DialogLayout::kRightGap);
    const Span down = Grow(reference.bottom - reference.top, entry.topGap, entry.height, entry.bottomGap,
                           entry.flags & DialogLayout::kTopGap, entry.flags & DialogLayout::kHeight,
                           entry.flags & DialogLayout::kBottomGap);
    const RECT wanted{reference.left + across.start, reference.top + down.start,
                      reference.left + across.start + across.size, reference.top + down.start + down.size};
    RECT current{};
    GetWindowRect(control, &current);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&current), 2);
    // An unmoved control is neither moved nor repainted, which saves flicker.
    if (EqualRect(&current, &wanted))
        return;
    // Moves without repainting; the invalidated union then covers both the area left behind and
    // the new one in a single repaint.
    MoveWindow(control, wanted.left, wanted.top, wanted.right - wanted.left, wanted.bottom - wanted.top, FALSE);
    RECT both{};
    UnionRect(&both, &current, &wanted);
    InvalidateRect(dialog, &both, TRUE);
}

int WithFrame(int size, int extra) {
    // Lowers the size before adding, so the sum never exceeds kUnlimitedSize. With an extra of 30,
    // 300 gives 330 and kUnlimitedSize stays itself.
    return std::min(size, kUnlimitedSize - extra) + extra;
}

}  // namespace

void HandleDialogLayout(HWND dialog, UINT message, WPARAM, LPARAM lParam, int minWidth, int minHeight, int maxWidth,
                        int maxHeight, DialogLayout* table, int count) {
    switch (message) {
    case WM_INITDIALOG:
        for (int i = 0; i < count; ++i)
            Record(dialog, table[i]);
        break;
    case WM_SIZE:
        for (int i = 0; i < count; ++i)
            Place(dialog, table[i]);
        break;
    case WM_GETMINMAXINFO: {
        auto* sizes = reinterpret_cast<MINMAXINFO*>(lParam);
        const int extra = GetSystemMetrics(SM_CYSIZEFRAME) + GetSystemMetrics(SM_CYSIZE);
        // The limits can only tighten what Windows proposes: the minimum is never lowered, and the
        // maximum never exceeds the maximised size.
        sizes->ptMinTrackSize.x = std::max<LONG>(sizes->ptMinTrackSize.x, minWidth);
        sizes->ptMinTrackSize.y = std::max<LONG>(sizes->ptMinTrackSize.y, WithFrame(minHeight, extra));
        sizes->ptMaxTrackSize.x = std::min<LONG>(maxWidth, sizes->ptMaxSize.x);
        sizes->ptMaxTrackSize.y = std::min<LONG>(WithFrame(maxHeight, extra), sizes->ptMaxSize.y);
        break;
    }
    default:
        break;
    }
}
