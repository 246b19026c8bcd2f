/*
 * Passes a parent's background bitmap to a control in a synchronous message, where Take stores the
 * handle and Draw copies the piece under the control.
 */
#include "Window/WidgetMessages.h"

bool ParentBackground::Take(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != kSetBackgroundMessage)
        return false;
    bitmap = reinterpret_cast<HBITMAP>(wParam);
    const auto* offset = reinterpret_cast<const BackgroundOffset*>(lParam);
    x = offset ? offset->x : 0;
    y = offset ? offset->y : 0;
    return true;
}

void ParentBackground::Draw(HDC dc, int width, int height) const {
    if (!bitmap)
        return;
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    BitBlt(dc, 0, 0, width, height, memory, x, y, SRCCOPY);
    SelectObject(memory, previous);
    DeleteDC(memory);
}

void SendBackground(HWND control, HBITMAP background, int x, int y) {
    BackgroundOffset offset{x, y};
    // SendMessageW returns after the control has handled the message, so the pointer to this local
    // stays valid for Take.
    SendMessageW(control, kSetBackgroundMessage, reinterpret_cast<WPARAM>(background),
                 reinterpret_cast<LPARAM>(&offset));
}
