// The window words (GetWindowLongPtrW and its kin: procedure, user data, id, styles and the
// class's extra bytes) and the window text.
#include <cstring>
#include <memory>

#include "Platform/Core/LastError.h"
#include "Platform/Window/Window.h"
#include "Platform/Window/WindowManager.h"

using namespace Platform::WindowManager;

// Window words.

LONG_PTR GetWindowLongPtrW(HWND handle, int index) {
    // The cases below are negative constants that name fields of the window. Indexes from 0 up are
    // byte offsets into its extra bytes.
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return 0;
    }
    switch (index) {
    case GWLP_WNDPROC:
        return reinterpret_cast<LONG_PTR>(window->procedure);
    case GWLP_USERDATA:
        return window->userData;
    case GWLP_ID:
        return window->id;
    case GWLP_HINSTANCE:
        return reinterpret_cast<LONG_PTR>(window->instance);
    case GWLP_HWNDPARENT:
        // For a window without WS_CHILD this is the owner, as GetParent decides.
        return reinterpret_cast<LONG_PTR>(GetParent(handle));
    case GWL_STYLE:
        // Going through LONG extends the sign: where LONG_PTR has 64 bits, the style 0x80000000
        // comes back as 0xFFFFFFFF80000000.
        return LONG_PTR(LONG(window->style));
    case GWL_EXSTYLE:
        return LONG_PTR(LONG(window->exStyle));
    default:
        break;
    }
    // A whole LONG_PTR has to fit. With 16 extra bytes and an 8-byte LONG_PTR, index 8 passes and
    // 9 fails, since 9 + 8 is 17. Negative indexes are sorted out first, because the cast to
    // size_t would turn them into huge values.
    if (index < 0 || size_t(index) + sizeof(LONG_PTR) > window->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG_PTR value = 0;
    // Copied bytewise because the offset need not be aligned for a LONG_PTR.
    std::memcpy(&value, window->extra.data() + index, sizeof value);
    return value;
}

// Returns the former value. A result of 0 may therefore mean failure or a former value of 0.
LONG_PTR SetWindowLongPtrW(HWND handle, int index, LONG_PTR value) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return 0;
    }
    LONG_PTR previous = 0;
    switch (index) {
    case GWLP_WNDPROC:
        // A null procedure is refused, which keeps the window's present procedure in place.
        if (!value) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        previous = reinterpret_cast<LONG_PTR>(window->procedure);
        window->procedure = reinterpret_cast<WNDPROC>(value);
        return previous;
    case GWLP_USERDATA:
        previous = window->userData;
        window->userData = value;
        return previous;
    case GWLP_ID:
        previous = window->id;
        window->id = value;
        return previous;
    case GWLP_HINSTANCE:
        previous = reinterpret_cast<LONG_PTR>(window->instance);
        window->instance = reinterpret_cast<HINSTANCE>(value);
        return previous;
    case GWL_STYLE:
    case GWL_EXSTYLE: {
        // The old value is read before SendStyleChange runs, as afterwards the window may already
        // hold the new one.
        previous = LONG_PTR(LONG(index == GWL_STYLE ? window->style : window->exStyle));
        DWORD style = DWORD(value);
        if (index == GWL_STYLE) {
            // The caller's WS_VISIBLE bit is ignored: setting 0 on a visible window still yields
            // WS_VISIBLE, and setting the bit on a hidden one does not show it.
            style = (style & ~WS_VISIBLE) | (window->style & WS_VISIBLE);  // ShowWindow owns it
        }
        SendStyleChange(handle, index, &style);
        return previous;
    }
    default:
        break;
    }
    if (index < 0 || size_t(index) + sizeof(LONG_PTR) > window->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    // The old bytes are saved before the new ones overwrite the same place.
    std::memcpy(&previous, window->extra.data() + index, sizeof previous);
    std::memcpy(window->extra.data() + index, &value, sizeof value);
    return previous;
}

LONG GetWindowLongW(HWND window, int index) {
    return LONG(GetWindowLongPtrW(window, index));
}

LONG SetWindowLongW(HWND window, int index, LONG value) {
    return LONG(SetWindowLongPtrW(window, index, value));
}

LRESULT CallWindowProcW(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return procedure ? procedure(window, message, wParam, lParam) : 0;
}

// Text.

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
    // Checked up front so that a bad handle sets a definite error code. The text itself goes to
    // the window's procedure, which decides what to do with it.
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return BOOL(SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)));
}

int GetWindowTextW(HWND window, LPWSTR text, int size) {
    if (!text || size <= 0) {
        return 0;
    }
    // The buffer holds an empty string from the start, so the caller can read it even if the
    // procedure writes nothing.
    text[0] = 0;
    return int(SendMessageW(window, WM_GETTEXT, WPARAM(size), reinterpret_cast<LPARAM>(text)));
}

int GetWindowTextLengthW(HWND window) {
    return int(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
}
