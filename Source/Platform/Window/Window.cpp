// The window manager: classes, the window tree, window procedures, geometry, painting state
// and the per-thread input state.
#include "Platform/Window/Window.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Display/Display.h"
#include "Platform/Display/GraphicsAdapter.h"
#include "Platform/Core/LastError.h"
#include "Platform/Window/LayeredWindow.h"
#include "Platform/Core/Library.h"
#include "Platform/Queue/Message.h"
#include "Platform/Process/Process.h"
#include "Platform/Gdi/Surface.h"
#include "Platform/Process/Thread.h"

namespace Platform {
// Controls.cpp: the predefined classes' procedures.
void RegisterControlClasses();
}  // namespace Platform

namespace {

using Platform::Region;
using Platform::RegionOp;

std::u16string Folded(LPCWSTR name) {
    std::u16string folded;
    for (; name && *name; ++name) {
        const char16_t c = *name;
        folded.push_back(c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c);
    }
    return folded;
}

struct ClassEntry {
    WNDCLASSEXW info{};
    std::u16string name;
    ATOM atom = 0;
    int windows = 0;
};

struct Window {
    HWND handle = nullptr;
    DWORD thread = 0;
    std::shared_ptr<ClassEntry> windowClass;
    WNDPROC procedure = nullptr;
    LONG_PTR userData = 0;
    LONG_PTR id = 0;
    HINSTANCE instance = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    HWND parent = nullptr;
    HWND owner = nullptr;
    std::vector<HWND> children;  // front first
    RECT rect{};                 // in the parent's client coordinates (screen for top-level)
    RECT client{};               // in window coordinates
    std::u16string text;
    HICON icons[2] = {};  // ICON_SMALL, ICON_BIG
    bool hasRegion = false;
    Region region;  // window coordinates
    Region update;  // client coordinates
    bool erase = false;
    bool frame = false;
    bool destroying = false;
    Platform::Surface surface;
    std::vector<BYTE> extra;
    HMENU systemMenu = nullptr;
};

struct ThreadInput {
    HWND capture = nullptr;
    HWND focus = nullptr;
    HWND active = nullptr;
    HWND hover = nullptr;  // the window TrackMouseEvent watches
    DWORD hoverFlags = 0;
};

struct Manager {
    std::recursive_mutex lock;
    std::map<uintptr_t, std::shared_ptr<Window>> windows;
    std::vector<HWND> topLevel;  // front first
    std::map<std::u16string, std::shared_ptr<ClassEntry>> classes;
    ATOM nextAtom = 0xC000;
    uintptr_t next = 0x00020010u;
    HWND foreground = nullptr;
    POINT cursor{0, 0};
    std::map<DWORD, ThreadInput> inputs;
};

Manager& Windows() {
    static Manager* manager = new Manager;  // windows may outlive static destruction
    return *manager;
}

using Lock = std::lock_guard<std::recursive_mutex>;

ThreadInput& InputOf(DWORD threadId) {
    return Windows().inputs[threadId];
}

ThreadInput Input() {
    Lock hold(Windows().lock);
    return InputOf(GetCurrentThreadId());
}

template <typename Change>
void ChangeInput(Change change) {
    Lock hold(Windows().lock);
    change(InputOf(GetCurrentThreadId()));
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

// Window lock held by the caller for as long as it uses the answer.
ThreadInput& InputOf(DWORD threadId);

// A copy of the calling thread's input state.
ThreadInput Input();

// Changes the calling thread's input state under the window lock.
template <typename Change>
void ChangeInput(Change change);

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

// The client rectangle that a plain frame leaves of a window rectangle.
RECT DefaultClient(DWORD style, DWORD exStyle, RECT r) {
    int border = 0;
    if (style & WS_THICKFRAME) {
        border = Metric(SM_CXFRAME);
    } else if ((style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME)) {
        border = Metric(SM_CXDLGFRAME);
    } else if (style & WS_BORDER) {
        border = Metric(SM_CXBORDER);
    }
    InflateRect(&r, -border, -border);
    if ((style & WS_CAPTION) == WS_CAPTION) {
        r.top += Metric(SM_CYCAPTION);
    }
    if (exStyle & WS_EX_CLIENTEDGE) {
        InflateRect(&r, -Metric(SM_CXEDGE), -Metric(SM_CYEDGE));
    }
    r.bottom = std::max(r.bottom, r.top);
    r.right = std::max(r.right, r.left);
    return r;
}

// Window lock held. The window's offset from the screen's origin.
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

// Window lock held. A window's picture is made when something first draws on it or looks at it:
// the windows of a hidden run are mostly never drawn, and the screen's alone is 3 MB.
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

// Recomputes the client area with WM_NCCALCSIZE.
void CalcClient(HWND handle) {
    std::shared_ptr<Window> window = Find(handle);
    NCCALCSIZE_PARAMS params{};
    params.rgrc[0] = window->rect;
    Call(handle, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&params.rgrc[0]));
    RECT client = params.rgrc[0];
    OffsetRect(&client, -window->rect.left, -window->rect.top);
    window->client = client;
}

std::atomic<UINT_PTR> g_menuChoice{0};

struct MenuItem {
    UINT_PTR id = 0;  // 0 for a separator
    std::u16string text;
    UINT state = 0;  // MF_GRAYED | MF_DISABLED | MF_SEPARATOR
};
struct Menu {
    std::vector<MenuItem> items;
    int defaultItem = -1;  // a position
};
std::map<uintptr_t, Menu>& Menus() {
    static auto* menus = new std::map<uintptr_t, Menu>;
    return *menus;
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

std::shared_ptr<ClassEntry> FindClass(LPCWSTR name) {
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
}  // namespace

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

// Creation and destruction.

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parentHandle, HMENU menu, HINSTANCE instance, LPVOID parameter) {
    std::shared_ptr<ClassEntry> entry = FindClass(className);
    if (!entry) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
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
    window->style = style & ~WS_VISIBLE;
    window->exStyle = exStyle;
    window->instance = instance;
    window->parent = child ? parentHandle : nullptr;
    window->owner = child ? nullptr : parentHandle;
    window->id = child ? LONG_PTR(reinterpret_cast<uintptr_t>(menu)) : 0;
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
        DestroyWindow(handle);
        return nullptr;
    }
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
    if (!IsWindow(handle)) {
        return nullptr;
    }
    if (style & WS_VISIBLE) {
        ShowWindow(handle, SW_SHOW);
    }
    return handle;
}

namespace {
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
    const std::vector<HWND> children = window->children;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        Unlink(*it);
    }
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
        Menus().erase(reinterpret_cast<uintptr_t>(window->systemMenu));
    }
    m.windows.erase(reinterpret_cast<uintptr_t>(handle));
    if (m.foreground == handle) {
        m.foreground = nullptr;
    }
    for (auto& [thread, input] : m.inputs) {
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
    if (window->destroying) {
        return TRUE;
    }
    window->destroying = true;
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

BOOL IsWindow(HWND handle) {
    return Find(handle) != nullptr;
}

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
    const std::vector<HWND>& siblings = parent ? parent->children : m.topLevel;
    auto at = std::find(siblings.begin(), siblings.end(), handle);
    switch (relation) {
    case GW_HWNDFIRST:
        return siblings.front();
    case GW_HWNDLAST:
        return siblings.back();
    case GW_HWNDNEXT:
        return at + 1 < siblings.end() ? *(at + 1) : nullptr;
    case GW_HWNDPREV:
        return at > siblings.begin() ? *(at - 1) : nullptr;
    default:
        return nullptr;
    }
}

namespace {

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

// Window words.

LONG_PTR GetWindowLongPtrW(HWND handle, int index) {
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
        return reinterpret_cast<LONG_PTR>(GetParent(handle));
    case GWL_STYLE:
        return LONG_PTR(LONG(window->style));
    case GWL_EXSTYLE:
        return LONG_PTR(LONG(window->exStyle));
    default:
        break;
    }
    if (index < 0 || size_t(index) + sizeof(LONG_PTR) > window->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG_PTR value = 0;
    std::memcpy(&value, window->extra.data() + index, sizeof value);
    return value;
}

LONG_PTR SetWindowLongPtrW(HWND handle, int index, LONG_PTR value) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return 0;
    }
    LONG_PTR previous = 0;
    switch (index) {
    case GWLP_WNDPROC:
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
        previous = LONG_PTR(LONG(index == GWL_STYLE ? window->style : window->exStyle));
        DWORD style = DWORD(value);
        if (index == GWL_STYLE) {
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

// Sending and delivering.

LRESULT Platform::DeliverMessage(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> window = Find(handle);
    if (!window) {
        return 0;
    }
    return window->procedure(handle, message, wParam, lParam);
}

DWORD Platform::WindowThread(HWND handle) {
    std::shared_ptr<Window> window = Find(handle);
    return window ? window->thread : 0;
}

bool Platform::MatchesWindowFilter(HWND filter, HWND handle) {
    return !filter || filter == handle || IsChild(filter, handle);
}

HWND Platform::WindowToPaint(DWORD threadId) {
    Manager& m = Windows();
    Lock hold(m.lock);
    for (auto& [key, window] : m.windows) {
        if (window->thread == threadId && (!window->update.Empty() || window->frame) && Visible(*window)) {
            return window->handle;
        }
    }
    return nullptr;
}

LRESULT SendMessageW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    const DWORD thread = Platform::WindowThread(handle);
    if (!thread) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (thread == GetCurrentThreadId()) {
        return Platform::DeliverMessage(handle, message, wParam, lParam);
    }
    return Platform::SendToThread(thread, handle, message, wParam, lParam);
}

// Text.

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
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
    text[0] = 0;
    return int(SendMessageW(window, WM_GETTEXT, WPARAM(size), reinterpret_cast<LPARAM>(text)));
}

int GetWindowTextLengthW(HWND window) {
    return int(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
}

// Geometry.

BOOL GetWindowRect(HWND handle, RECT* rect) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window || !rect) {
        return FALSE;
    }
    Lock hold(Windows().lock);
    const POINT origin = ScreenOrigin(*window);
    *rect = RECT{origin.x, origin.y, origin.x + window->rect.right - window->rect.left,
                 origin.y + window->rect.bottom - window->rect.top};
    return TRUE;
}

BOOL GetClientRect(HWND handle, RECT* rect) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window || !rect) {
        return FALSE;
    }
    *rect = RECT{0, 0, window->client.right - window->client.left, window->client.bottom - window->client.top};
    return TRUE;
}

namespace {
// Where the window's client area starts on the screen.
bool ClientOrigin(HWND handle, POINT* origin) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return false;
    }
    Lock hold(Windows().lock);
    const POINT corner = ScreenOrigin(*window);
    *origin = POINT{corner.x + window->client.left, corner.y + window->client.top};
    return true;
}
}  // namespace

BOOL ClientToScreen(HWND handle, POINT* point) {
    POINT origin;
    if (!point || !ClientOrigin(handle, &origin)) {
        return FALSE;
    }
    point->x += origin.x;
    point->y += origin.y;
    return TRUE;
}

BOOL ScreenToClient(HWND handle, POINT* point) {
    POINT origin;
    if (!point || !ClientOrigin(handle, &origin)) {
        return FALSE;
    }
    point->x -= origin.x;
    point->y -= origin.y;
    return TRUE;
}

int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
    POINT offset{0, 0};
    if (from && !ClientToScreen(from, &offset)) {
        return 0;
    }
    if (to && !ScreenToClient(to, &offset)) {
        return 0;
    }
    for (UINT i = 0; i < count; ++i) {
        points[i].x += offset.x;
        points[i].y += offset.y;
    }
    return MAKELPARAM(offset.x, offset.y);
}

BOOL SetWindowPos(HWND handle, HWND insertAfter, int x, int y, int width, int height, UINT flags) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return FALSE;
    }
    WINDOWPOS pos{handle, insertAfter, x, y, width, height, flags};
    if (flags & SWP_NOMOVE) {
        pos.x = window->rect.left;
        pos.y = window->rect.top;
    }
    if (flags & SWP_NOSIZE) {
        pos.cx = window->rect.right - window->rect.left;
        pos.cy = window->rect.bottom - window->rect.top;
    }
    const bool showing = (flags & SWP_SHOWWINDOW) && !(window->style & WS_VISIBLE);
    const bool hiding = (flags & SWP_HIDEWINDOW) && (window->style & WS_VISIBLE);
    const bool moved = pos.x != window->rect.left || pos.y != window->rect.top;
    const bool sized =
        pos.cx != window->rect.right - window->rect.left || pos.cy != window->rect.bottom - window->rect.top;
    Call(handle, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    {
        Lock hold(Windows().lock);
        window->rect = RECT{pos.x, pos.y, pos.x + std::max(pos.cx, 0), pos.y + std::max(pos.cy, 0)};
        ResizeSurface(*window);
    }
    if (sized || (flags & SWP_FRAMECHANGED)) {
        CalcClient(handle);
    }
    if (!(flags & SWP_NOZORDER)) {
        Manager& m = Windows();
        Lock hold(m.lock);
        std::shared_ptr<Window> parent = Find(window->parent);
        std::vector<HWND>& siblings = parent ? parent->children : m.topLevel;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), handle), siblings.end());
        auto at = siblings.begin();
        if (insertAfter == HWND_BOTTOM) {
            at = siblings.end();
        } else if (insertAfter != HWND_TOP && insertAfter != HWND_TOPMOST && insertAfter != HWND_NOTOPMOST) {
            at = std::find(siblings.begin(), siblings.end(), insertAfter);
            at = at == siblings.end() ? siblings.begin() : at + 1;
        }
        siblings.insert(at, handle);
        if (insertAfter == HWND_TOPMOST) {
            window->exStyle |= WS_EX_TOPMOST;
        } else if (insertAfter == HWND_NOTOPMOST) {
            window->exStyle &= ~WS_EX_TOPMOST;
        }
    }
    if (showing) {
        window->style |= WS_VISIBLE;
    }
    if (hiding) {
        window->style &= ~WS_VISIBLE;
    }
    if (!(flags & SWP_NOREDRAW) && (showing || sized || (flags & SWP_FRAMECHANGED))) {
        InvalidateAll(*window, true);
    }
    Platform::NoteWindowChanged();
    Call(handle, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
    if (sized) {
        Call(handle, WM_SIZE, 0,
             MAKELPARAM(window->client.right - window->client.left, window->client.bottom - window->client.top));
    }
    if (moved) {
        Call(handle, WM_MOVE, 0,
             MAKELPARAM(window->rect.left + window->client.left, window->rect.top + window->client.top));
    }
    if (hiding || moved || sized) {
        if (std::shared_ptr<Window> parent = Find(window->parent)) {
            InvalidateAll(*parent, true);  // what the window covered shows again
        }
    }
    return TRUE;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint) {
    return SetWindowPos(window, nullptr, x, y, width, height,
                        SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

// A minimized window keeps its place; the display unmaps it (Display.cpp).
void SetMinimized(HWND handle, Window& window, bool minimized) {
    if ((window.style & WS_CHILD) || ((window.style & WS_MINIMIZE) != 0) == minimized) {
        return;
    }
    if (minimized) {
        window.style |= WS_MINIMIZE;
    } else {
        window.style &= ~WS_MINIMIZE;
        InvalidateAll(window, true);
    }
    Platform::NoteWindowChanged();
    Call(
        handle, WM_SIZE, minimized ? SIZE_MINIMIZED : SIZE_RESTORED,
        minimized ? 0 : MAKELPARAM(window.client.right - window.client.left, window.client.bottom - window.client.top));
}

BOOL ShowWindow(HWND handle, int command) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return FALSE;
    }
    const bool wasVisible = (window->style & WS_VISIBLE) != 0;
    if (command == SW_MINIMIZE || command == SW_SHOWMINIMIZED || command == SW_RESTORE) {
        SetMinimized(handle, *window, command != SW_RESTORE);
    }
    const bool show = command != SW_HIDE;
    if (show == wasVisible) {
        return wasVisible;
    }
    Call(handle, WM_SHOWWINDOW, show, 0);
    const bool activate = show && !(window->style & WS_CHILD) && command != SW_SHOWNA && command != SW_SHOWNOACTIVATE;
    SetWindowPos(handle, nullptr, 0, 0, 0, 0,
                 (show ? SWP_SHOWWINDOW : SWP_HIDEWINDOW) | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER |
                     (activate ? 0 : SWP_NOACTIVATE));
    if (activate) {
        SetActiveWindow(handle);
    }
    return wasVisible;
}

BOOL IsIconic(HWND handle) {
    std::shared_ptr<Window> window = Find(handle);
    Lock hold(Windows().lock);
    return window && (window->style & WS_MINIMIZE) ? TRUE : FALSE;
}

BOOL IsZoomed(HWND handle) {
    std::shared_ptr<Window> window = Find(handle);
    Lock hold(Windows().lock);
    return window && (window->style & WS_MAXIMIZE) ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND handle) {
    std::shared_ptr<Window> window = Find(handle);
    Lock hold(Windows().lock);
    return window && Visible(*window);
}

BOOL EnableWindow(HWND handle, BOOL enable) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return FALSE;
    }
    const bool wasDisabled = (window->style & WS_DISABLED) != 0;
    if (wasDisabled == !enable) {
        return wasDisabled;
    }
    if (enable) {
        window->style &= ~WS_DISABLED;
    } else {
        window->style |= WS_DISABLED;
        if (Input().focus == handle || IsChild(handle, Input().focus)) {
            SetFocus(nullptr);
        }
    }
    Call(handle, WM_ENABLE, enable, 0);
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND handle) {
    std::shared_ptr<Window> window = Find(handle);
    return window && !(window->style & WS_DISABLED);
}

namespace {
// Window lock held. The deepest visible child of the window under a point in its parent's
// client coordinates, or null.
HWND Hit(const std::vector<HWND>& windows, POINT point) {
    for (HWND handle : windows) {
        std::shared_ptr<Window> window = Find(handle);
        if (!window || !(window->style & WS_VISIBLE) || !PtInRect(&window->rect, point)) {
            continue;
        }
        const POINT local{point.x - window->rect.left, point.y - window->rect.top};
        if (window->hasRegion && !window->region.Contains(local.x, local.y)) {
            continue;
        }
        if (window->style & WS_DISABLED) {
            return handle;
        }
        const POINT inClient{local.x - window->client.left, local.y - window->client.top};
        const HWND child = Hit(window->children, inClient);
        return child ? child : handle;
    }
    return nullptr;
}
}  // namespace

HWND WindowFromPoint(POINT point) {
    Manager& m = Windows();
    Lock hold(m.lock);
    return Hit(m.topLevel, point);
}

int SetWindowRgn(HWND handle, HRGN region, BOOL redraw) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    const Region* shape = region ? Platform::RegionOf(region) : nullptr;
    if (!window || (region && !shape)) {
        return 0;
    }
    {
        Lock hold(Windows().lock);
        window->hasRegion = shape != nullptr;
        window->region = shape ? *shape : Region();
    }
    if (region) {
        (void)DeleteObject(region);  // the window owns the region now
    }
    Platform::NoteWindowChanged();
    if (redraw) {
        InvalidateAll(*window, true);
        if (std::shared_ptr<Window> parent = Find(window->parent)) {
            InvalidateAll(*parent, true);
        }
    }
    return 1;
}

int GetWindowRgn(HWND handle, HRGN region) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    const Region* target = Platform::RegionOf(region);
    if (!window || !target || !window->hasRegion) {
        return ERROR;
    }
    HRGN copy = Platform::MakeRegion(window->region);
    const int kind = CombineRgn(region, copy, nullptr, RGN_COPY);
    (void)DeleteObject(copy);  // a temporary of ours
    return kind;
}

// Painting.

namespace {
void AddUpdate(Window& window, const Region& area, bool erase) {
    Lock hold(Windows().lock);
    const Region client =
        Region::FromRect(0, 0, window.client.right - window.client.left, window.client.bottom - window.client.top);
    window.update = Region::Combine(window.update, Region::Combine(area, client, RegionOp::And), RegionOp::Or);
    window.erase = window.erase || erase;
}
}  // namespace

BOOL InvalidateRect(HWND handle, const RECT* rect, BOOL erase) {
    if (!handle) {
        Manager& m = Windows();
        const std::vector<HWND> all = [&] {
            Lock hold(m.lock);
            return m.topLevel;
        }();
        for (HWND top : all) {
            InvalidateRect(top, nullptr, erase);
        }
        return TRUE;
    }
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return FALSE;
    }
    if (!rect) {
        Lock hold(Windows().lock);
        window->update = Region::FromRect(0, 0, window->client.right - window->client.left,
                                          window->client.bottom - window->client.top);
        window->erase = window->erase || erase;
        return TRUE;
    }
    AddUpdate(*window, Region::FromRect(rect->left, rect->top, rect->right, rect->bottom), erase);
    return TRUE;
}

BOOL InvalidateRgn(HWND handle, HRGN region, BOOL erase) {
    if (!region) {
        return InvalidateRect(handle, nullptr, erase);
    }
    std::shared_ptr<Window> window = FindOrFail(handle);
    const Region* area = Platform::RegionOf(region);
    if (!window || !area) {
        return FALSE;
    }
    AddUpdate(*window, *area, erase);
    return TRUE;
}

BOOL ValidateRect(HWND handle, const RECT* rect) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return FALSE;
    }
    Lock hold(Windows().lock);
    if (!rect) {
        window->update = Region();
        window->erase = false;
        window->frame = false;
    } else {
        window->update = Region::Combine(
            window->update, Region::FromRect(rect->left, rect->top, rect->right, rect->bottom), RegionOp::Diff);
    }
    return TRUE;
}

BOOL UpdateWindow(HWND handle) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return FALSE;
    }
    if ((!window->update.Empty() || window->frame) && Visible(*window)) {
        Call(handle, WM_PAINT, 0, 0);
    }
    const std::vector<HWND> children = window->children;
    for (HWND child : children) {
        UpdateWindow(child);
    }
    return TRUE;
}

BOOL RedrawWindow(HWND handle, const RECT* rect, HRGN region, UINT flags) {
    if (flags & RDW_INVALIDATE) {
        const BOOL erase = (flags & RDW_ERASE) != 0;
        if (!(region ? InvalidateRgn(handle, region, erase) : InvalidateRect(handle, rect, erase))) {
            return FALSE;
        }
        if (flags & RDW_FRAME) {
            Find(handle)->frame = true;
        }
        if (flags & RDW_ALLCHILDREN) {
            std::shared_ptr<Window> window = Find(handle);
            const std::vector<HWND> children = window->children;
            for (HWND child : children) {
                RedrawWindow(child, nullptr, nullptr, flags & ~RDW_UPDATENOW);
            }
        }
    }
    if (flags & RDW_UPDATENOW) {
        return UpdateWindow(handle);
    }
    return TRUE;
}

HDC BeginPaint(HWND handle, PAINTSTRUCT* paint) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window || !paint) {
        return nullptr;
    }
    Region area;
    bool erase = false;
    bool frame = false;
    {
        Lock hold(Windows().lock);
        area = window->update;
        erase = window->erase;
        frame = window->frame;
        window->update = Region();
        window->erase = false;
        window->frame = false;
    }
    if (frame) {
        Call(handle, WM_NCPAINT, 1, 0);
    }
    Region inWindow = area;
    inWindow.Offset(window->client.left, window->client.top);
    HDC dc = Platform::MakeWindowDC(handle, true, &inWindow);
    *paint = PAINTSTRUCT{};
    paint->hdc = dc;
    area.Bounds(&paint->rcPaint.left, &paint->rcPaint.top, &paint->rcPaint.right, &paint->rcPaint.bottom);
    paint->fErase = TRUE;
    if (erase && !area.Empty()) {
        paint->fErase = Call(handle, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) ? FALSE : TRUE;
    }
    return dc;
}

BOOL EndPaint(HWND, const PAINTSTRUCT* paint) {
    if (!paint) {
        return FALSE;
    }
    return DeleteDC(paint->hdc);
}

HDC GetDC(HWND handle) {
    if (!handle) {
        static HWND screen = nullptr;  // GetDC(null): a DC on a window of the screen's size
        if (!IsWindow(screen)) {
            screen = CreateWindowExW(0, u"Static", nullptr, WS_POPUP, 0, 0, Metric(SM_CXSCREEN), Metric(SM_CYSCREEN),
                                     nullptr, nullptr, nullptr, nullptr);
        }
        handle = screen;
    }
    if (!FindOrFail(handle)) {
        return nullptr;
    }
    return Platform::MakeWindowDC(handle, true, nullptr);
}

HDC GetWindowDC(HWND handle) {
    if (!FindOrFail(handle)) {
        return nullptr;
    }
    return Platform::MakeWindowDC(handle, false, nullptr);
}

int ReleaseDC(HWND, HDC dc) {
    return DeleteDC(dc) ? 1 : 0;
}

bool Platform::FindWindowTarget(HWND handle, bool client, WindowTarget* target) {
    std::shared_ptr<Window> window = Find(handle);
    if (!window) {
        return false;
    }
    Lock hold(Windows().lock);
    target->surface = &SurfaceOf(*window);
    Region visible = Region::FromRect(0, 0, window->surface.width, window->surface.height);
    if (client) {
        target->originX = window->client.left;
        target->originY = window->client.top;
        visible = Region::Combine(
            visible,
            Region::FromRect(window->client.left, window->client.top, window->client.right, window->client.bottom),
            RegionOp::And);
    } else {
        target->originX = 0;
        target->originY = 0;
    }
    if (window->hasRegion) {
        visible = Region::Combine(visible, window->region, RegionOp::And);
    }
    target->visible = std::move(visible);
    return true;
}

DWORD GetSysColor(int index) {
    switch (index) {
    case COLOR_SCROLLBAR:
        return RGB(200, 200, 200);
    case COLOR_BACKGROUND:
        return RGB(0, 0, 0);
    case COLOR_ACTIVECAPTION:
        return RGB(153, 180, 209);
    case COLOR_WINDOW:
        return RGB(255, 255, 255);
    case COLOR_WINDOWFRAME:
        return RGB(100, 100, 100);
    case COLOR_WINDOWTEXT:
    case COLOR_CAPTIONTEXT:
    case COLOR_BTNTEXT:
        return RGB(0, 0, 0);
    case COLOR_HIGHLIGHT:
        return RGB(0, 120, 215);
    case COLOR_HIGHLIGHTTEXT:
        return RGB(255, 255, 255);
    case COLOR_BTNFACE:
        return RGB(240, 240, 240);
    case COLOR_BTNSHADOW:
        return RGB(160, 160, 160);
    case COLOR_GRAYTEXT:
        return RGB(109, 109, 109);
    case COLOR_BTNHIGHLIGHT:
        return RGB(255, 255, 255);
    case COLOR_3DDKSHADOW:
        return RGB(105, 105, 105);
    case COLOR_3DLIGHT:
        return RGB(227, 227, 227);
    default:
        return 0;
    }
}

HBRUSH GetSysColorBrush(int index) {
    static std::map<int, HBRUSH>* brushes = new std::map<int, HBRUSH>;
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    HBRUSH& brush = (*brushes)[index];
    if (!brush) {
        brush = CreateSolidBrush(GetSysColor(index));
    }
    return brush;
}

int GetSystemMetrics(int index) {
    return Metric(index);
}

// The default window procedure.

namespace {
void PaintFrame(HWND handle) {
    std::shared_ptr<Window> window = Find(handle);
    if (!window || (window->client.left == 0 && window->client.top == 0 &&
                    window->client.right == window->surface.width && window->client.bottom == window->surface.height)) {
        return;
    }
    HDC dc = GetWindowDC(handle);
    ExcludeClipRect(dc, window->client.left, window->client.top, window->client.right, window->client.bottom);
    const RECT all{0, 0, window->surface.width, window->surface.height};
    FillRect(dc, &all, GetSysColorBrush(COLOR_BTNFACE));
    if (window->style & (WS_BORDER | WS_DLGFRAME | WS_THICKFRAME)) {
        FrameRect(dc, &all, GetSysColorBrush(COLOR_WINDOWFRAME));
    }
    if ((window->style & WS_CAPTION) == WS_CAPTION) {
        const int border = (window->style & WS_THICKFRAME) ? Metric(SM_CXFRAME) : Metric(SM_CXDLGFRAME);
        RECT caption{border, border, all.right - border, border + Metric(SM_CYCAPTION)};
        FillRect(dc, &caption, GetSysColorBrush(COLOR_ACTIVECAPTION));
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(COLOR_CAPTIONTEXT));
        SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
        caption.left += 4;
        DrawTextW(dc, window->text.c_str(), -1, &caption, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    }
    ReleaseDC(handle, dc);
}

LRESULT HitTest(HWND handle, LPARAM lParam) {
    std::shared_ptr<Window> window = Find(handle);
    RECT rect;
    GetWindowRect(handle, &rect);
    const POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    if (!PtInRect(&rect, point)) {
        return HTNOWHERE;
    }
    const POINT local{point.x - rect.left, point.y - rect.top};
    if (PtInRect(&window->client, local)) {
        return HTCLIENT;
    }
    if ((window->style & WS_CAPTION) == WS_CAPTION && local.y < window->client.top) {
        const int border = (window->style & WS_THICKFRAME) ? Metric(SM_CXFRAME) : Metric(SM_CXDLGFRAME);
        if (local.y >= border && local.x >= border && local.x < rect.right - rect.left - border) {
            return HTCAPTION;
        }
    }
    return HTBORDER;
}
}  // namespace

LRESULT DefWindowProcW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> window = Find(handle);
    if (!window) {
        return 0;
    }
    switch (message) {
    case WM_NCCREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        if (create && create->lpszName && reinterpret_cast<uintptr_t>(create->lpszName) > 0xFFFF) {
            window->text = create->lpszName;
        }
        return TRUE;
    }
    case WM_NCCALCSIZE: {
        auto* rect = reinterpret_cast<RECT*>(lParam);
        *rect = DefaultClient(window->style, window->exStyle, *rect);
        return 0;
    }
    case WM_NCHITTEST:
        return HitTest(handle, lParam);
    case WM_NCPAINT:
        PaintFrame(handle);
        return 0;
    case WM_SETTEXT: {
        const auto* text = reinterpret_cast<LPCWSTR>(lParam);
        window->text = text ? text : u"";
        if ((window->style & WS_CAPTION) == WS_CAPTION) {
            window->frame = true;
        }
        return TRUE;
    }
    case WM_GETTEXT: {
        auto* buffer = reinterpret_cast<LPWSTR>(lParam);
        if (!buffer || wParam == 0) {
            return 0;
        }
        const size_t copied = std::min(window->text.size(), size_t(wParam) - 1);
        std::char_traits<char16_t>::copy(buffer, window->text.data(), copied);
        buffer[copied] = 0;
        return LRESULT(copied);
    }
    case WM_GETTEXTLENGTH:
        return LRESULT(window->text.size());
    case WM_SETICON: {
        if (wParam > ICON_BIG) {
            return 0;
        }
        const HICON previous = window->icons[wParam];
        window->icons[wParam] = reinterpret_cast<HICON>(lParam);
        return reinterpret_cast<LRESULT>(previous);
    }
    case WM_GETICON:
        return wParam <= ICON_BIG ? reinterpret_cast<LRESULT>(window->icons[wParam]) : 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        BeginPaint(handle, &paint);
        EndPaint(handle, &paint);
        return 0;
    }
    case WM_ERASEBKGND: {
        const HBRUSH brush = window->windowClass->info.hbrBackground;
        if (!brush) {
            return 0;
        }
        RECT client;
        GetClientRect(handle, &client);
        FillRect(reinterpret_cast<HDC>(wParam), &client, brush);
        return 1;
    }
    case WM_PRINTCLIENT:
        return 0;
    case WM_CLOSE:
        DestroyWindow(handle);
        return 0;
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == SC_CLOSE) {
            SendMessageW(handle, WM_CLOSE, 0, 0);
        } else if ((wParam & 0xFFF0) == SC_MINIMIZE) {
            ShowWindow(handle, SW_MINIMIZE);
        } else if ((wParam & 0xFFF0) == SC_RESTORE) {
            ShowWindow(handle, SW_RESTORE);
        }
        return 0;
    case WM_MOUSEACTIVATE:
        return 1;  // MA_ACTIVATE
    case WM_SETCURSOR:
        return 0;
    case WM_NCACTIVATE:
        return TRUE;
    default:
        return 0;
    }
}

// Input state.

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
        const DWORD targetThread = Platform::WindowThread(target);
        ThreadInput& input = InputOf(targetThread);
        if (targetThread && input.capture) {
            target = input.capture;
        }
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
    POINT client = screen;
    ScreenToClient(target, &client);
    PostMessageW(target, message, keys, MAKELPARAM(client.x, client.y));
}

namespace {
std::atomic<uint8_t> g_keysDown[256];
}  // namespace

SHORT GetAsyncKeyState(int key) {
    return key >= 0 && key < 256 && g_keysDown[key].load() ? SHORT(0x8000) : SHORT(0);
}

void Platform::InjectKey(UINT message, WPARAM key, LPARAM data) {
    const bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
    if (key < 256 && (down || message == WM_KEYUP || message == WM_SYSKEYUP))
        g_keysDown[key] = down ? 1 : 0;
    HWND target = nullptr;
    {
        Manager& m = Windows();
        Lock hold(m.lock);
        const ThreadInput& input = InputOf(Platform::WindowThread(m.foreground));
        target = input.focus ? input.focus : input.active;
    }
    if (target) {
        PostMessageW(target, message, key, data);
    }
}

void Platform::TopLevelWindows(std::vector<HWND>* windows) {
    Manager& m = Windows();
    Lock hold(m.lock);
    *windows = m.topLevel;
}

// Menus.

void Platform::ScriptMenuChoice(UINT_PTR id) {
    g_menuChoice = id;
}

HMENU CreatePopupMenu() {
    Manager& m = Windows();
    Lock hold(m.lock);
    const uintptr_t handle = m.next;
    m.next += 2;
    Menus()[handle] = Menu{};
    return reinterpret_cast<HMENU>(handle);
}

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text) {
    Lock hold(Windows().lock);
    auto found = Menus().find(reinterpret_cast<uintptr_t>(menu));
    if (found == Menus().end()) {
        return FALSE;
    }
    MenuItem item;
    item.id = (flags & MF_SEPARATOR) ? 0 : id;
    item.text = text ? text : u"";
    // A separator is grayed and disabled, as wine has it.
    item.state = (flags & MF_SEPARATOR) ? MF_SEPARATOR | MF_GRAYED | MF_DISABLED : flags & (MF_GRAYED | MF_DISABLED);
    found->second.items.push_back(item);
    return TRUE;
}

BOOL DestroyMenu(HMENU menu) {
    Lock hold(Windows().lock);
    return Menus().erase(reinterpret_cast<uintptr_t>(menu)) ? TRUE : FALSE;
}

int GetMenuItemCount(HMENU menu) {
    Lock hold(Windows().lock);
    auto found = Menus().find(reinterpret_cast<uintptr_t>(menu));
    return found == Menus().end() ? -1 : int(found->second.items.size());
}

namespace {

// Called under the windows lock: the menu, or null with ERROR_INVALID_MENU_HANDLE.
Menu* FindMenu(HMENU menu) {
    auto found = Menus().find(reinterpret_cast<uintptr_t>(menu));
    if (found == Menus().end()) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return nullptr;
    }
    return &found->second;
}

// The position of an item by command or by position; -1 when there is none.
int ItemPosition(const Menu& menu, UINT item, UINT flags) {
    if (flags & MF_BYPOSITION) {
        return item < menu.items.size() ? int(item) : -1;
    }
    for (size_t i = 0; i < menu.items.size(); ++i) {
        if (!(menu.items[i].state & MF_SEPARATOR) && menu.items[i].id == item) {
            return int(i);
        }
    }
    return -1;
}

}  // namespace

UINT GetMenuItemID(HMENU menu, int position) {
    Lock hold(Windows().lock);
    const Menu* found = FindMenu(menu);
    if (!found || position < 0 || size_t(position) >= found->items.size()) {
        return UINT(-1);
    }
    return UINT(found->items[size_t(position)].id);
}

BOOL RemoveMenu(HMENU menu, UINT item, UINT flags) {
    Lock hold(Windows().lock);
    Menu* found = FindMenu(menu);
    const int at = found ? ItemPosition(*found, item, flags) : -1;
    if (at < 0) {
        return FALSE;  // the last error stays, as under wine
    }
    found->items.erase(found->items.begin() + at);
    if (found->defaultItem == at) {
        found->defaultItem = -1;
    } else if (found->defaultItem > at) {
        --found->defaultItem;
    }
    return TRUE;
}

UINT EnableMenuItem(HMENU menu, UINT item, UINT flags) {
    Lock hold(Windows().lock);
    Menu* found = FindMenu(menu);
    const int at = found ? ItemPosition(*found, item, flags) : -1;
    if (at < 0) {
        return UINT(-1);
    }
    UINT& state = found->items[size_t(at)].state;
    const UINT previous = state & (MF_GRAYED | MF_DISABLED);
    state = (state & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
    return previous;
}

BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition) {
    Lock hold(Windows().lock);
    Menu* found = FindMenu(menu);
    if (!found) {
        return FALSE;
    }
    if (item == UINT(-1)) {
        found->defaultItem = -1;
        return TRUE;
    }
    const int at = ItemPosition(*found, item, byPosition ? MF_BYPOSITION : MF_BYCOMMAND);
    if (at < 0) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    found->defaultItem = at;
    return TRUE;
}

UINT GetMenuDefaultItem(HMENU menu, UINT byPosition, UINT flags) {
    Lock hold(Windows().lock);
    const Menu* found = FindMenu(menu);
    if (!found || found->defaultItem < 0) {
        return UINT(-1);
    }
    const MenuItem& item = found->items[size_t(found->defaultItem)];
    if ((item.state & (MF_GRAYED | MF_DISABLED)) && !(flags & GMDI_USEDISABLED)) {
        return UINT(-1);
    }
    return byPosition ? UINT(found->defaultItem) : UINT(item.id);
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
    Lock hold(Windows().lock);
    const Menu* found = FindMenu(menu);
    const int at = found ? ItemPosition(*found, item, flags) : -1;
    if (at < 0) {
        return UINT(-1);
    }
    return found->items[size_t(at)].state | (at == found->defaultItem ? MF_DEFAULT : 0);
}

HMENU GetSystemMenu(HWND handle, BOOL revert) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window || !(window->style & WS_SYSMENU)) {
        return nullptr;
    }
    if (revert) {
        if (window->systemMenu) {
            DestroyMenu(window->systemMenu);
            window->systemMenu = nullptr;
        }
        return nullptr;
    }
    if (!window->systemMenu) {
        window->systemMenu = CreatePopupMenu();
        AppendMenuW(window->systemMenu, MF_STRING, SC_RESTORE, u"&Restore");
        AppendMenuW(window->systemMenu, MF_STRING, SC_MOVE, u"&Move");
        AppendMenuW(window->systemMenu, MF_STRING, SC_SIZE, u"&Size");
        AppendMenuW(window->systemMenu, MF_STRING, SC_MINIMIZE, u"Mi&nimize");
        AppendMenuW(window->systemMenu, MF_STRING, SC_MAXIMIZE, u"Ma&ximize");
        AppendMenuW(window->systemMenu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(window->systemMenu, MF_STRING, SC_CLOSE, u"&Close\tAlt+F4");
    }
    return window->systemMenu;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int, int, int, HWND window, const RECT*) {
    UINT_PTR choice = g_menuChoice.exchange(0);
    {
        Lock hold(Windows().lock);
        auto found = Menus().find(reinterpret_cast<uintptr_t>(menu));
        if (found == Menus().end() || !IsWindow(window)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        const bool known =
            std::any_of(found->second.items.begin(), found->second.items.end(), [choice](const MenuItem& item) {
                return choice && item.id == choice && !(item.state & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR));
            });
        if (!known) {
            choice = 0;
        }
    }
    SendMessageW(window, WM_ENTERMENULOOP, TRUE, 0);
    SendMessageW(window, WM_INITMENU, reinterpret_cast<WPARAM>(menu), 0);
    SendMessageW(window, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);
    SendMessageW(window, WM_EXITMENULOOP, TRUE, 0);
    if (flags & TPM_RETURNCMD) {
        return BOOL(choice);
    }
    if (choice && !(flags & TPM_NONOTIFY)) {
        PostMessageW(window, WM_COMMAND, choice, 0);
    }
    return TRUE;
}

namespace Platform {
// Picture.cpp: the window's own picture and what of it shows, with its children in z-order.
bool WindowPictureParts(HWND handle, const Surface** surface, bool* hasRegion, const Region** region,
                        std::vector<std::pair<HWND, POINT>>* children) {
    std::shared_ptr<Window> window = Find(handle);
    if (!window) {
        return false;
    }
    {
        Lock hold(Windows().lock);
        *surface = &SurfaceOf(*window);
    }
    *hasRegion = window->hasRegion;
    *region = &window->region;
    children->clear();
    for (auto it = window->children.rbegin(); it != window->children.rend(); ++it) {  // back to front
        std::shared_ptr<Window> child = Find(*it);
        if (child && (child->style & WS_VISIBLE)) {
            children->emplace_back(*it,
                                   POINT{window->client.left + child->rect.left, window->client.top + child->rect.top});
        }
    }
    return true;
}
}  // namespace Platform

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
