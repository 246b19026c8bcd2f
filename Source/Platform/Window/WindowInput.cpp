// The input state of each thread: capture, focus, the active and foreground window, mouse
// tracking, the cursor, and the mouse and keys a display or a test injects.
#include <atomic>
#include <cstdint>
#include <vector>

#include "Platform/Core/LastError.h"
#include "Platform/Window/Window.h"
#include "Platform/Window/WindowManager.h"

using namespace Platform::WindowManager;

// Tracks which window receives input. Each thread has its own capture, focus, active window and
// hover state, changed through ChangeInput under the window lock, while the foreground window and
// the cursor position are common to all threads. SetCapture, SetFocus and SetActiveWindow store
// the new state first and notify the windows afterwards, so a handler that asks already sees the
// change. InjectMouse and InjectKey use this state to choose a target and post to it rather than
// call it.
HWND SetCapture(HWND handle) {
    HWND previous = nullptr;
    ChangeInput([&](ThreadInput& input) {
        previous = input.capture;
        input.capture = handle;
    });
    if (previous && previous != handle) {
        SendMessageW(previous, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(handle));
    }
    return previous;
}

BOOL ReleaseCapture() {
    HWND previous = nullptr;
    ChangeInput([&](ThreadInput& input) {
        previous = input.capture;
        input.capture = nullptr;
    });
    if (previous) {
        SendMessageW(previous, WM_CAPTURECHANGED, 0, 0);
    }
    return TRUE;
}

HWND GetCapture() {
    return Input().capture;
}

HWND SetFocus(HWND handle) {
    if (handle && !IsWindow(handle)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const HWND previous = Input().focus;
    // Setting the focus where it already is sends no messages, which also ends the recursion when
    // a WM_SETFOCUS handler sets it to itself again.
    if (previous == handle) {
        return previous;
    }
    ChangeInput([&](ThreadInput& input) { input.focus = handle; });
    if (previous && IsWindow(previous)) {
        SendMessageW(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(handle), 0);
    }
    if (handle) {
        SendMessageW(handle, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    }
    return previous;
}

HWND GetFocus() {
    return Input().focus;
}

HWND SetActiveWindow(HWND handle) {
    const HWND previous = Input().active;
    if (previous == handle) {
        return previous;
    }
    ChangeInput([&](ThreadInput& input) { input.active = handle; });
    if (previous && IsWindow(previous)) {
        SendMessageW(previous, WM_NCACTIVATE, FALSE, 0);
        SendMessageW(previous, WM_ACTIVATE, 0, reinterpret_cast<LPARAM>(handle));
    }
    if (handle) {
        Windows().foreground = handle;
        SendMessageW(handle, WM_NCACTIVATE, TRUE, 0);
        SendMessageW(handle, WM_ACTIVATE, 1, reinterpret_cast<LPARAM>(previous));
        // The handlers above may already have placed the focus. If it is on this window or a child
        // of it, it stays; otherwise the window itself takes it.
        if (!Input().focus || (Input().focus != handle && !IsChild(handle, Input().focus))) {
            SetFocus(handle);
        }
    }
    return previous;
}

HWND GetActiveWindow() {
    return Input().active;
}

BOOL SetForegroundWindow(HWND handle) {
    if (!IsWindow(handle)) {
        return FALSE;
    }
    SetActiveWindow(handle);
    return TRUE;
}

HWND GetForegroundWindow() {
    return Windows().foreground;
}

BOOL TrackMouseEvent(TRACKMOUSEEVENT* track) {
    if (!track || track->cbSize != sizeof(TRACKMOUSEEVENT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (track->dwFlags & TME_CANCEL) {
        ChangeInput([&](ThreadInput& input) {
            // A cancel for a window that is not the tracked one changes nothing, yet still
            // succeeds.
            if (input.hover == track->hwndTrack) {
                input.hoverFlags &= ~track->dwFlags;
            }
        });
        return TRUE;
    }
    if (!IsWindow(track->hwndTrack)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    ChangeInput([&](ThreadInput& input) {
        // A thread tracks one window at a time, so a new request replaces the former. Only
        // TME_LEAVE is remembered, as a hover request is answered at once below.
        input.hover = track->hwndTrack;
        input.hoverFlags = track->dwFlags & TME_LEAVE;
    });
    if (track->dwFlags & TME_HOVER) {
        POINT point;
        GetCursorPos(&point);
        ScreenToClient(track->hwndTrack, &point);
        PostMessageW(track->hwndTrack, WM_MOUSEHOVER, 0, MAKELPARAM(point.x, point.y));  // no hover delay here
    }
    return TRUE;
}

BOOL GetCursorPos(POINT* point) {
    if (!point) {
        return FALSE;
    }
    Manager& m = Windows();
    Lock hold(m.lock);
    *point = m.cursor;
    return TRUE;
}

BOOL SetCursorPos(int x, int y) {
    Manager& m = Windows();
    Lock hold(m.lock);
    m.cursor = POINT{x, y};
    return TRUE;
}

void Platform::InjectMouse(UINT message, POINT screen, WPARAM keys) {
    (void)SetCursorPos(screen.x, screen.y);  // never fails
    HWND target = WindowFromPoint(screen);
    HWND left = nullptr;
    {
        // The capture of the thread that owns the window under the point takes the mouse.
        Lock hold(Windows().lock);
        // With no window under the point the thread is 0, and no capture is applied.
        const DWORD targetThread = Platform::WindowThread(target);
        ThreadInput& input = InputOf(targetThread);
        if (targetThread && input.capture) {
            target = input.capture;
        }
        // Leaving is noticed on the first move that goes to another window. Clearing the flag
        // makes WM_MOUSELEAVE a single notice, so the window has to ask for tracking again.
        if (target && message == WM_MOUSEMOVE && input.hover && input.hover != target &&
            (input.hoverFlags & TME_LEAVE)) {
            left = input.hover;
            input.hoverFlags &= ~TME_LEAVE;
        }
    }
    if (left) {
        PostMessageW(left, WM_MOUSELEAVE, 0, 0);
    }
    if (!target) {
        return;
    }
    // Converted for the final target. Under capture the point may lie outside it, so a coordinate
    // can be negative.
    POINT client = screen;
    ScreenToClient(target, &client);
    PostMessageW(target, message, keys, MAKELPARAM(client.x, client.y));
}

namespace {
// One flag per key code, written by InjectKey and read by GetAsyncKeyState. Being atomic, the
// flags need no window lock.
std::atomic<uint8_t> g_keysDown[256];
}  // namespace

SHORT GetAsyncKeyState(int key) {
    // The range is tested before the table is read, so a key outside 0 to 255 counts as up. 0x8000
    // sets the top bit, which makes the result negative.
    return key >= 0 && key < 256 && g_keysDown[key].load() ? SHORT(0x8000) : SHORT(0);
}

void Platform::InjectKey(UINT message, WPARAM key, LPARAM data) {
    const bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
    // Other messages leave the table alone. The state is recorded even when no window is there to
    // receive the key.
    if (key < 256 && (down || message == WM_KEYUP || message == WM_SYSKEYUP))
        g_keysDown[key] = down ? 1 : 0;
    HWND target = nullptr;
    {
        Manager& m = Windows();
        Lock hold(m.lock);
        const ThreadInput& input = InputOf(Platform::WindowThread(m.foreground));
        // Keys go to the focus of the thread that owns the foreground window, or to that thread's
        // active window when it has no focus.
        target = input.focus ? input.focus : input.active;
    }
    if (target) {
        PostMessageW(target, message, key, data);
    }
}

void Platform::TopLevelWindows(std::vector<HWND>* windows) {
    // The list is copied under the lock, front first, so the caller can walk it without holding
    // the lock.
    Manager& m = Windows();
    Lock hold(m.lock);
    *windows = m.topLevel;
}
