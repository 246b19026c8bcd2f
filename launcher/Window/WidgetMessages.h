#pragma once
// What a skinned page tells its controls: the piece of its background bitmap that each control
// stands on, so that the control looks transparent.
#include <cstdint>

#include "Platform/Gdi/Gdi.h"
#include "Platform/Window/Window.h"

// wParam: the parent's background bitmap (the parent keeps it); lParam: a BackgroundOffset.
constexpr UINT kSetBackgroundMessage = WM_APP + 3;

struct BackgroundOffset {
    int32_t x;
    int32_t y;
};

// The background a control stands on: the parent's bitmap drawn from (x, y) at its top-left.
struct ParentBackground {
    HBITMAP bitmap = nullptr;
    int x = 0;
    int y = 0;

    // True when the message was the background message (and was taken).
    bool Take(UINT message, WPARAM wParam, LPARAM lParam);
    // The bitmap's piece under the control, SRCCOPY, width x height at (0, 0) of dc.
    void Draw(HDC dc, int width, int height) const;
};

void SendBackground(HWND control, HBITMAP background, int x, int y);
