// The window tree: parents and owners, children and siblings in z-order, enumeration, dialog
// items and the thread that owns a window.
#include <algorithm>
#include <memory>
#include <vector>

#include "Platform/Process/Process.h"
#include "Platform/Window/Window.h"
#include "Platform/Window/WindowManager.h"

using namespace Platform::WindowManager;

BOOL IsWindow(HWND handle) {
    return Find(handle) != nullptr;
}

// Climbs from the window through its parents until it meets the given one. The climb ends at the
// first window without WS_CHILD, so an owned popup is not a child of its owner, and a window is
// not its own child.
BOOL IsChild(HWND parent, HWND handle) {
    for (std::shared_ptr<Window> window = Find(handle); window && (window->style & WS_CHILD);
         window = Find(window->parent)) {
        if (window->parent == parent) {
            return TRUE;
        }
    }
    return FALSE;
}

HWND GetParent(HWND handle) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return nullptr;
    }
    // A window without WS_CHILD answers with its owner, which may be null without any error.
    return (window->style & WS_CHILD) ? window->parent : window->owner;
}

HWND GetDesktopWindow() {
    return reinterpret_cast<HWND>(uintptr_t(0x00010010u));
}

HWND GetWindow(HWND handle, UINT relation) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return nullptr;
    }
    Manager& m = Windows();
    Lock hold(m.lock);
    if (relation == GW_CHILD) {
        return window->children.empty() ? nullptr : window->children.front();
    }
    if (relation == GW_OWNER) {
        return window->owner;
    }
    std::shared_ptr<Window> parent = Find(window->parent);
    // Both lists run from front to back in z-order. A window whose parent is not found has the
    // top-level windows as its siblings.
    const std::vector<HWND>& siblings = parent ? parent->children : m.topLevel;
    auto at = std::find(siblings.begin(), siblings.end(), handle);
    switch (relation) {
    case GW_HWNDFIRST:
        return siblings.front();
    case GW_HWNDLAST:
        return siblings.back();
    // Next means further back. Among siblings A, B, C, the next of B is C and the previous is A; C
    // has no next and A no previous, so those give null.
    case GW_HWNDNEXT:
        return at + 1 < siblings.end() ? *(at + 1) : nullptr;
    case GW_HWNDPREV:
        return at > siblings.begin() ? *(at - 1) : nullptr;
    default:
        return nullptr;
    }
}

namespace {

// Returns a copy, so that the enumeration can call procedures that create or destroy windows
// without upsetting its loop.
std::vector<HWND> ChildrenOf(HWND handle) {
    std::shared_ptr<Window> window = Find(handle);
    if (!window) {
        return {};
    }
    Lock hold(Windows().lock);
    return window->children;
}

// False when the procedure asked to stop.
bool EnumerateBelow(HWND parent, WNDENUMPROC procedure, LPARAM parameter) {
    // Goes depth first, each child before its own descendants. One refusal passes up through all
    // levels and ends the whole walk. A child destroyed by the procedure simply has no children
    // left to visit.
    for (HWND child : ChildrenOf(parent)) {
        if (!procedure(child, parameter) || !EnumerateBelow(child, procedure, parameter)) {
            return false;
        }
    }
    return true;
}

}  // namespace

BOOL EnumChildWindows(HWND parent, WNDENUMPROC procedure, LPARAM parameter) {
    if (!procedure || !FindOrFail(parent)) {
        return FALSE;
    }
    (void)EnumerateBelow(parent, procedure, parameter);
    return TRUE;
}

HWND GetDlgItem(HWND dialog, int id) {
    std::shared_ptr<Window> window = FindOrFail(dialog);
    if (!window) {
        return nullptr;
    }
    // Looks at direct children only. If several share the id, the frontmost one is returned.
    for (HWND child : window->children) {
        std::shared_ptr<Window> c = Find(child);
        if (c && c->id == id) {
            return child;
        }
    }
    return nullptr;
}

int GetDlgCtrlID(HWND handle) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    return window ? int(window->id) : 0;
}

// On failure the result is 0 and the caller's processId is left untouched.
DWORD GetWindowThreadProcessId(HWND handle, LPDWORD processId) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return 0;
    }
    if (processId) {
        *processId = GetCurrentProcessId();
    }
    return window->thread;
}
