/*
 * Keeps a set of window handles, so registering twice still delivers once, and posts broadcasts to
 * them without waiting for an answer.
 */
#include "Window/Listeners.h"

#include <set>

#include "System/String/String.h"

namespace Listeners {

namespace {

// UI thread only, as are all who register and broadcast.
std::set<HWND>& Registry() {
    static std::set<HWND> windows;
    return windows;
}

}  // namespace

void RegisterListener(HWND window) {
    Registry().insert(window);
}

void UnregisterListener(HWND window) {
    Registry().erase(window);
}

// Destroyed windows are skipped but stay registered. The first failed post ends the loop, so later
// windows miss the message; with no listeners the result is true.
bool BroadcastToListeners(UINT message, WPARAM wParam, LPARAM lParam) {
    for (HWND window : Registry())
        if (IsWindow(window) && !PostMessageW(window, message, wParam, lParam))
            return false;
    return true;
}

}  // namespace Listeners

void SetTextNoFlicker(HWND window, const char* text) {
    SendMessageW(window, WM_SETREDRAW, FALSE, 0);
    const String::WideBuffer wide(text ? text : "");
    SetWindowTextW(window, wide);
    SendMessageW(window, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(window, nullptr, FALSE);
}
