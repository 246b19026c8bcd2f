// Windows made and destroyed: the messages of creation, and of destruction from the owned windows
// and the children down, and a window unlinked from everything that names it.
#include <algorithm>
#include <memory>
#include <vector>

#include "Platform/Core/LastError.h"
#include "Platform/Display/Display.h"
#include "Platform/Process/Thread.h"
#include "Platform/Window/Window.h"
#include "Platform/Window/WindowManager.h"

using namespace Platform::WindowManager;

// Creates windows and takes them down again, keeping the window map, the z-order lists and the
// per-class window counts in step. CreateWindowExW registers the new window under the lock before
// it sends a message, so the window procedure can already look the handle up, and a refusal from
// WM_NCCREATE or WM_CREATE is undone through DestroyWindow. Destruction makes two passes over the
// child tree: SendDestroy tells a parent before its children while the handles still resolve, then
// Unlink removes children before their parent.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parentHandle, HMENU menu, HINSTANCE instance, LPVOID parameter) {
    std::shared_ptr<ClassEntry> entry = FindClass(className);
    if (!entry) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // HWND_MESSAGE is a marker, not a handle that could be looked up. Such a window is kept as a
    // top-level window without an owner.
    if (parentHandle == HWND_MESSAGE) {
        parentHandle = nullptr;
    }
    std::shared_ptr<Window> parent = parentHandle ? FindOrFail(parentHandle) : nullptr;
    if (parentHandle && !parent) {
        return nullptr;
    }
    const bool child = (style & WS_CHILD) != 0;
    if (child && !parent) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);  // a child needs a parent
        return nullptr;
    }
    // CW_USEDEFAULT in x decides y as well, whatever y holds; width decides the height in the same
    // way below.
    if (x == CW_USEDEFAULT) {
        x = y = 0;
    }
    if (width == CW_USEDEFAULT) {
        width = 640;
        height = 480;
    }
    Platform::MakeCurrentQueue();
    auto window = std::make_shared<Window>();
    window->thread = GetCurrentThreadId();
    window->windowClass = entry;
    window->procedure = entry->info.lpfnWndProc;
    // WS_VISIBLE is held back until the end. ShowWindow compares the request with this bit and
    // would return early, without its messages, if it were already set.
    window->style = style & ~WS_VISIBLE;
    window->exStyle = exStyle;
    window->instance = instance;
    // One parameter serves as parent for a child and as owner for other windows, so at most one of
    // the two fields is set. The menu parameter likewise doubles as a child's identifier.
    window->parent = child ? parentHandle : nullptr;
    window->owner = child ? nullptr : parentHandle;
    window->id = child ? LONG_PTR(reinterpret_cast<uintptr_t>(menu)) : 0;
    // Negative sizes become zero, so the rectangle never inverts: x 10 with width -5 gives left
    // and right both 10.
    window->rect = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
    window->extra.assign(size_t(entry->info.cbWndExtra), 0);
    HWND handle = nullptr;
    {
        Manager& m = Windows();
        Lock hold(m.lock);
        handle = reinterpret_cast<HWND>(m.next);
        m.next += 2;
        window->handle = handle;
        m.windows[reinterpret_cast<uintptr_t>(handle)] = window;
        if (child) {
            // The sibling lists are front first, so a new window starts above its siblings.
            parent->children.insert(parent->children.begin(), handle);
        } else {
            m.topLevel.insert(m.topLevel.begin(), handle);
        }
        ++entry->windows;
        ResizeSurface(*window);
    }
    CREATESTRUCTW create{parameter, instance, menu,        parentHandle, height,    width,
                         y,         x,        LONG(style), windowName,   className, exStyle};
    if (!child && (style & (WS_CAPTION | WS_THICKFRAME))) {
        struct MinMax {
            POINT reserved, maxSize, maxPosition, minTrack, maxTrack;
        } minMax{{0, 0}, {1024, 768}, {0, 0}, {112, 27}, {1024, 768}};
        Call(handle, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&minMax));
    }
    if (!Call(handle, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create))) {
        // The window is already in the map, a sibling list and the class count, so a failure has
        // to go through DestroyWindow to take it out of all three.
        DestroyWindow(handle);
        return nullptr;
    }
    // The client area is computed before WM_CREATE because its handler may already ask for it to
    // lay out children.
    CalcClient(handle);
    if (Call(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyWindow(handle);
        return nullptr;
    }
    const RECT client = window->client;
    Call(handle, WM_SIZE, 0, MAKELPARAM(client.right - client.left, client.bottom - client.top));
    Call(handle, WM_MOVE, 0, MAKELPARAM(window->rect.left + client.left, window->rect.top + client.top));
    if (child) {
        Call(parentHandle, WM_PARENTNOTIFY, MAKEWPARAM(WM_CREATE, LOWORD(window->id)),
             reinterpret_cast<LPARAM>(handle));
    }
    // Handlers of the messages above may have destroyed the window. The shared pointer keeps the
    // record readable, but a dead handle must not be returned.
    if (!IsWindow(handle)) {
        return nullptr;
    }
    if (style & WS_VISIBLE) {
        ShowWindow(handle, SW_SHOW);
    }
    return handle;
}

namespace {
// The window is looked up again after WM_DESTROY because the handler may have removed it. The
// child list is copied because the children's handlers may change it during the walk.
void SendDestroy(HWND handle) {
    Call(handle, WM_DESTROY, 0, 0);
    std::shared_ptr<Window> window = Find(handle);
    if (!window) {
        return;
    }
    const std::vector<HWND> children = window->children;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {  // in creation order
        if (IsWindow(*it)) {
            SendDestroy(*it);
        }
    }
}

void Unlink(HWND handle) {
    std::shared_ptr<Window> window = Find(handle);
    if (!window) {
        return;
    }
    // A copy is needed, since each nested Unlink erases its handle from this window's own list.
    const std::vector<HWND> children = window->children;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        Unlink(*it);
    }
    // This has to come before the map entry is erased: afterwards the handle finds no window and
    // the message would reach nobody.
    Call(handle, WM_NCDESTROY, 0, 0);
    Platform::ForgetWindowMessages(window->thread, handle);
    Platform::NoteWindowChanged();
    Manager& m = Windows();
    Lock hold(m.lock);
    if (std::shared_ptr<Window> parent = Find(window->parent)) {
        parent->children.erase(std::remove(parent->children.begin(), parent->children.end(), handle),
                               parent->children.end());
    }
    m.topLevel.erase(std::remove(m.topLevel.begin(), m.topLevel.end(), handle), m.topLevel.end());
    --window->windowClass->windows;
    if (window->systemMenu) {
        (void)DestroyMenu(window->systemMenu);
    }
    m.windows.erase(reinterpret_cast<uintptr_t>(handle));
    if (m.foreground == handle) {
        m.foreground = nullptr;
    }
    for (auto& [thread, input] : m.inputs) {
        // The input state of each thread is searched, not just the owner's, so that no later input
        // is routed to a dead handle.
        for (HWND* held : {&input.capture, &input.focus, &input.active, &input.hover}) {
            if (*held == handle) {
                *held = nullptr;
            }
        }
    }
}
}  // namespace

BOOL DestroyWindow(HWND handle) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return FALSE;
    }
    if (window->thread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A handler that destroys the same window again gets TRUE here, and the outer call finishes
    // the work.
    if (window->destroying) {
        return TRUE;
    }
    window->destroying = true;
    // Owned windows are collected first and destroyed after the lock is dropped, because each
    // destruction erases from the map walked here and sends messages.
    std::vector<HWND> owned;
    {
        Manager& m = Windows();
        Lock hold(m.lock);
        for (auto& [key, other] : m.windows) {
            if (other->owner == handle) {
                owned.push_back(other->handle);
            }
        }
    }
    for (HWND ownedWindow : owned) {
        DestroyWindow(ownedWindow);
    }
    // Hiding comes while the window is still linked to its parent, so SetWindowPos can have the
    // uncovered parent repainted.
    if (window->style & WS_VISIBLE) {
        SetWindowPos(handle, nullptr, 0, 0, 0, 0,
                     SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if ((window->style & WS_CHILD) && window->parent) {
        Call(window->parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_DESTROY, LOWORD(window->id)),
             reinterpret_cast<LPARAM>(handle));
    }
    SendDestroy(handle);
    Unlink(handle);
    return TRUE;
}
