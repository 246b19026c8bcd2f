#pragma once
// What the window functions of the stand-in share inside it: the window manager's state (the
// windows, their classes, each thread's input state), the one lock that guards it, and the steps
// several of them take. Only the window manager's own files include it (Window.cpp lists them).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Core/Types.h"
#include "Platform/Gdi/Region.h"
#include "Platform/Gdi/Surface.h"
#include "Platform/Process/Thread.h"
#include "Platform/Window/Window.h"

namespace Platform::WindowManager {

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

Manager& Windows();

using Lock = std::lock_guard<std::recursive_mutex>;

// Window lock held by the caller for as long as it uses the answer.
ThreadInput& InputOf(DWORD threadId);

// A copy of the calling thread's input state.
ThreadInput Input();

// Changes the calling thread's input state under the window lock.
template <typename Change>
void ChangeInput(Change change) {
    Lock hold(Windows().lock);
    change(InputOf(GetCurrentThreadId()));
}

// The window of a handle, or null.
std::shared_ptr<Window> Find(HWND handle);
// The same, setting ERROR_INVALID_WINDOW_HANDLE when there is none.
std::shared_ptr<Window> FindOrFail(HWND handle);

// The class of a name or an atom, the predefined classes registered first; null when none.
std::shared_ptr<ClassEntry> FindClass(LPCWSTR name);

// GetSystemMetrics' answers: those of the stand-in's 1024 by 768 screen and its frames.
int Metric(int index);

// Window lock held. The window's offset from the screen's origin.
POINT ScreenOrigin(const Window& window);

// Window lock held. A window's picture is made when something first draws on it or looks at it:
// the windows of a hidden run are mostly never drawn, and the screen's alone is 3 MB.
Platform::Surface& SurfaceOf(Window& window);

// Window lock held. The picture follows the window's rectangle, keeping what it had drawn.
void ResizeSurface(Window& window);

// The whole client area, and the frame, to be painted again.
void InvalidateAll(Window& window, bool erase);

// Whether the window and all its parents are visible.
bool Visible(const Window& window);

// Sends a message to a window, on its own thread.
LRESULT Call(HWND handle, UINT message, WPARAM wParam, LPARAM lParam);

// Sets GWL_STYLE or GWL_EXSTYLE between WM_STYLECHANGING, which may change *style, and
// WM_STYLECHANGED.
void SendStyleChange(HWND handle, int index, DWORD* style);

// Recomputes the client area with WM_NCCALCSIZE.
void CalcClient(HWND handle);

}  // namespace Platform::WindowManager
