// The window manager: classes, the window tree, window procedures, geometry, painting state
// and the per-thread input state. Its files, all in this folder:
//
//   Window.cpp          the manager's state and its lookups (WindowManager.h), the window
//                       classes, the system metrics, and the tables through which user32's
//                       optional calls and the message queue reach the windows
//   WindowCreation.cpp  CreateWindowExW and DestroyWindow: the messages of creation and
//                       destruction, and a window unlinked from all that names it
//   WindowTree.cpp      parents, owners, children and siblings, enumeration, dialog items
//   WindowWords.cpp     the window words (GetWindowLongPtrW and its kin) and the window text
//   WindowMessages.cpp  sending and delivering messages, and the default window procedure
//   WindowGeometry.cpp  rectangles and coordinates; position, size and z-order; showing,
//                       minimizing and enabling; the window under a point; window regions
//   WindowPaint.cpp     invalidation, painting, the windows' device contexts and pictures, and
//                       the system colours
//   WindowInput.cpp     capture, focus, activation, the cursor, mouse tracking, injected input
//   Menus.cpp           popup menus, the window menu and TrackPopupMenu
//
// Lock scope. One lock guards the manager's state: the recursive mutex Windows().lock, taken
// as a Lock. It is recursive because code holding it calls Find, which takes it again.
//   - Under it: the tables (windows by handle, the top-level z-order, the classes and the next
//     atom, the next handle, which windows and menus share, the cursor, each thread's input
//     state: capture, focus, active and hover window), the menus and their items, and of each
//     window its children and their order, its rectangle, its picture, its window region, and
//     its update region with the erase and frame flags as the paint calls change them.
//   - Without it: the rest of a window (styles, text, procedure, id, user data, extra words,
//     icons, client rectangle, window menu), changed by the calls made on the window. Also read
//     without it: the children by GetDlgItem, UpdateWindow, RedrawWindow and the picture walk,
//     the update region by UpdateWindow, the window region by GetWindowRgn. Written without it
//     too: the update state by InvalidateAll (after a move, a show or a new region) and by
//     RedrawWindow's frame flag, and the foreground window by SetActiveWindow (which
//     GetForegroundWindow reads without it).
//   - No window procedure runs under it: a message is sent once the lock is let go, as the
//     procedure may call back in from its own thread or, through SendToThread, another. A
//     Window is held by shared_ptr, so one destroyed meanwhile stays valid for its finder.
// Outside it: the tests' menu choice and the keys held down are atomics (Menus.cpp,
// WindowInput.cpp); the system colours' brushes have a mutex of their own (WindowPaint.cpp).
#include "Platform/Window/Window.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "Platform/Core/LastError.h"
#include "Platform/Core/Library.h"
#include "Platform/Display/Display.h"
#include "Platform/Display/GraphicsAdapter.h"
#include "Platform/Process/Thread.h"
#include "Platform/Window/LayeredWindow.h"
#include "Platform/Window/WindowManager.h"

namespace Platform {
// Controls.cpp: the predefined classes' procedures.
void RegisterControlClasses();
}  // namespace Platform

using namespace Platform::WindowManager;

namespace Platform::WindowManager {

Manager& Windows() {
    static Manager* manager = new Manager;  // windows may outlive static destruction
    return *manager;
}

ThreadInput& InputOf(DWORD threadId) {
    return Windows().inputs[threadId];
}

ThreadInput Input() {
    Lock hold(Windows().lock);
    return InputOf(GetCurrentThreadId());
}

std::shared_ptr<Window> Find(HWND handle) {
    Manager& m = Windows();
    Lock hold(m.lock);
    auto found = m.windows.find(reinterpret_cast<uintptr_t>(handle));
    return found == m.windows.end() ? nullptr : found->second;
}

std::shared_ptr<Window> FindOrFail(HWND handle) {
    std::shared_ptr<Window> window = Find(handle);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    }
    return window;
}

int Metric(int index) {
    switch (index) {
    case SM_CXSCREEN:
        return 1024;
    case SM_CYSCREEN:
        return 768;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
    case SM_CYVTHUMB:
    case SM_CXHTHUMB:
        return 17;
    case SM_CYCAPTION:
        return 19;
    case SM_CXBORDER:
    case SM_CYBORDER:
        return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
        return 3;
    case SM_CXFRAME:
    case SM_CYFRAME:
        return 4;
    case SM_CXEDGE:
    case SM_CYEDGE:
        return 2;
    case SM_CXICON:
    case SM_CYICON:
        return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
        return 16;
    case SM_CXSIZE:
    case SM_CYSIZE:
        return 18;
    default:
        return 0;
    }
}

POINT ScreenOrigin(const Window& window) {
    POINT origin{window.rect.left, window.rect.top};
    std::shared_ptr<Window> parent = Find(window.parent);
    if (parent) {
        const POINT p = ScreenOrigin(*parent);
        origin.x += p.x + parent->client.left;
        origin.y += p.y + parent->client.top;
    }
    return origin;
}

Platform::Surface& SurfaceOf(Window& window) {
    Platform::Surface& surface = window.surface;
    if (surface.owned.empty() && surface.width > 0 && surface.height > 0) {
        surface.Allocate(surface.width, surface.height);
    }
    return surface;
}

void ResizeSurface(Window& window) {
    const int32_t width = std::max<int32_t>(window.rect.right - window.rect.left, 0);
    const int32_t height = std::max<int32_t>(window.rect.bottom - window.rect.top, 0);
    if (width == window.surface.width && height == window.surface.height) {
        return;
    }
    if (window.surface.owned.empty()) {  // not made yet: nothing to keep
        window.surface.width = width;
        window.surface.height = height;
        return;
    }
    Platform::Surface resized;
    resized.Allocate(width, height);
    for (int32_t y = 0; y < std::min(height, window.surface.height); ++y) {
        std::memcpy(resized.Row(y), window.surface.Row(y), size_t(std::min(width, window.surface.width)) * 4);
    }
    window.surface = std::move(resized);
    window.surface.top = window.surface.owned.data();
}

void InvalidateAll(Window& window, bool erase) {
    window.update =
        Region::FromRect(0, 0, window.client.right - window.client.left, window.client.bottom - window.client.top);
    window.erase = window.erase || erase;
    window.frame = true;
}

bool Visible(const Window& window) {
    if (!(window.style & WS_VISIBLE)) {
        return false;
    }
    std::shared_ptr<Window> parent = Find(window.parent);
    return !parent || Visible(*parent);
}

LRESULT Call(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    return SendMessageW(handle, message, wParam, lParam);
}

void SendStyleChange(HWND handle, int index, DWORD* style) {
    std::shared_ptr<Window> window = Find(handle);
    STYLESTRUCT change{index == GWL_STYLE ? window->style : window->exStyle, *style};
    Call(handle, WM_STYLECHANGING, WPARAM(index), reinterpret_cast<LPARAM>(&change));
    *style = change.styleNew;
    if (index == GWL_STYLE) {
        window->style = change.styleNew;
    } else {
        window->exStyle = change.styleNew;
    }
    Call(handle, WM_STYLECHANGED, WPARAM(index), reinterpret_cast<LPARAM>(&change));
}

void CalcClient(HWND handle) {
    std::shared_ptr<Window> window = Find(handle);
    NCCALCSIZE_PARAMS params{};
    params.rgrc[0] = window->rect;
    Call(handle, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&params.rgrc[0]));
    RECT client = params.rgrc[0];
    OffsetRect(&client, -window->rect.left, -window->rect.top);
    window->client = client;
}

}  // namespace Platform::WindowManager

namespace {

std::u16string Folded(LPCWSTR name) {
    std::u16string folded;
    for (; name && *name; ++name) {
        const char16_t c = *name;
        folded.push_back(c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c);
    }
    return folded;
}

}  // namespace

// Classes.

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
    if (!windowClass || windowClass->cbSize != sizeof(WNDCLASSEXW) || !windowClass->lpszClassName ||
        !windowClass->lpfnWndProc || windowClass->cbWndExtra < 0 || windowClass->cbWndExtra > 40000) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Manager& m = Windows();
    Lock hold(m.lock);
    const std::u16string name = Folded(windowClass->lpszClassName);
    if (m.classes.count(name)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto entry = std::make_shared<ClassEntry>();
    entry->info = *windowClass;
    entry->name = windowClass->lpszClassName;
    entry->info.lpszClassName = nullptr;
    entry->info.lpszMenuName = nullptr;
    entry->atom = m.nextAtom++;
    m.classes[name] = entry;
    return entry->atom;
}

namespace {
void EnsurePredefinedClasses() {
    static std::once_flag once;
    std::call_once(once, [] { Platform::RegisterControlClasses(); });
}
}  // namespace

std::shared_ptr<ClassEntry> Platform::WindowManager::FindClass(LPCWSTR name) {
    EnsurePredefinedClasses();
    Manager& m = Windows();
    Lock hold(m.lock);
    if (reinterpret_cast<uintptr_t>(name) <= 0xFFFF) {
        const auto atom = ATOM(reinterpret_cast<uintptr_t>(name));
        for (auto& [key, entry] : m.classes) {
            if (entry->atom == atom) {
                return entry;
            }
        }
        return nullptr;
    }
    auto found = m.classes.find(Folded(name));
    return found == m.classes.end() ? nullptr : found->second;
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
    std::shared_ptr<ClassEntry> entry = FindClass(className);
    Manager& m = Windows();
    Lock hold(m.lock);
    if (!entry) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    if (entry->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    m.classes.erase(Folded(entry->name.c_str()));
    return TRUE;
}

BOOL GetClassInfoExW(HINSTANCE, LPCWSTR className, WNDCLASSEXW* windowClass) {
    std::shared_ptr<ClassEntry> entry = FindClass(className);
    if (!entry || !windowClass) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    *windowClass = entry->info;
    windowClass->lpszClassName = className;
    return entry->atom;
}

int GetClassNameW(HWND handle, LPWSTR name, int size) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window || !name || size <= 0) {
        return 0;
    }
    const std::u16string& text = window->windowClass->name;
    const int copied = std::min<int>(int(text.size()), size - 1);
    std::char_traits<char16_t>::copy(name, text.data(), size_t(copied));
    name[copied] = 0;
    return copied;
}

int GetSystemMetrics(int index) {
    return Metric(index);
}

const Platform::LibraryExport* Platform::User32Exports(size_t* count) {
    static const LibraryExport kExports[] = {
        {"UpdateLayeredWindow", ToFarProc(&UpdateLayeredWindow)},
        {"SetLayeredWindowAttributes", ToFarProc(&SetLayeredWindowAttributes)},
        {"GetLayeredWindowAttributes", ToFarProc(&GetLayeredWindowAttributes)},
        {"EnumDisplayDevicesA", ToFarProc(&EnumDisplayDevicesA)},
    };
    *count = sizeof kExports / sizeof kExports[0];
    return kExports;
}

const Platform::QueueWindowCalls* Platform::WindowCallsOfQueue() {
    static const QueueWindowCalls kCalls = {
        &IsWindow, &WindowThread, &MatchesWindowFilter, &WindowToPaint, &DeliverMessage,
        &ValidateRect, &GetCursorPos, &PresentWindows,
    };
    return &kCalls;
}
