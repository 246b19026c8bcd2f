// Notification-area icons: the record of each, and their windows on the icons' own thread.
#include "Platform/NotifyIcon/NotifyIcon.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/Core/Com.h"
#include "Platform/Display/Display.h"
#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"

namespace {

// Keeps a table of notification icons and mirrors it as small pop-up windows on a thread of their
// own. Shell_NotifyIconW logs the call and changes the table under the area's lock. It then
// releases the lock and, when a display is active, sends kShow to the area's window, which creates
// or moves the icon's window. An icon's window holds no state: on a paint, click or timer message
// it finds its entry by its own handle, works on a copy and posts events to the owner. Windows are
// closed by posted messages, since their own thread must destroy them.
constexpr UINT kShow = WM_APP + 1;  // to the area's window: show (or hide) the icon of wParam
constexpr UINT_PTR kBalloonTimer = 1;
constexpr int kWidth = 260;
constexpr int kPlainHeight = 24;
constexpr int kBalloonHeight = 76;

using Key = std::pair<HWND, UINT>;

// What is known of one icon. The HICON is only borrowed and is not destroyed here. The window
// handle stays null until the icons' thread has made a window, so an icon recorded without a
// display has none.
struct Icon {
    UINT callback = 0;
    HICON icon = nullptr;
    std::u16string tip;
    std::u16string infoTitle;
    std::u16string info;
    UINT timeout = 0;
    UINT version = 0;
    bool balloon = false;
    HWND shown = nullptr;
};

// The lock guards the map and the window handle, which callers and the icons' thread both use. The
// map's order also decides each icon's slot on the screen.
struct Area {
    std::mutex lock;
    std::map<Key, Icon> icons;
    std::thread thread;
    HWND window = nullptr;  // the area's own window on the icons' thread
};

// The static pointer is set once, even with several threads calling. As the Area is never deleted,
// no destructor runs on a thread that is still joinable, which would terminate the process.
Area& TheArea() {
    static auto* area = new Area;  // icons' windows may outlive static destruction
    return *area;
}

// Stops at the first null or at the capacity, so a field filled to its last unit without a
// terminator is not read past its end: 64 units in a 64-unit title give all 64.
std::u16string Text(const WCHAR* text, size_t capacity) {
    size_t length = 0;
    while (length < capacity && text[length])
        ++length;
    return std::u16string(text, length);
}

const char* MessageName(DWORD message) {
    switch (message) {
    case NIM_ADD:
        return "add";
    case NIM_MODIFY:
        return "modify";
    case NIM_DELETE:
        return "delete";
    case NIM_SETFOCUS:
        return "focus";
    default:
        return "version";
    }
}

// Runs before the table is consulted, so a call refused for a duplicate or missing icon is logged
// too.
void Record(DWORD message, const NOTIFYICONDATAW& data) {
    std::string line = std::string("Shell_NotifyIcon ") + MessageName(message) + " " + std::to_string(data.uID);
    if (data.uFlags & NIF_TIP)
        line += " tip=" + Platform::ToUtf8(Text(data.szTip, 128));
    if (data.uFlags & NIF_INFO) {
        line += " info=" + Platform::ToUtf8(Text(data.szInfoTitle, 64)) + ": " +
                Platform::ToUtf8(Text(data.szInfo, 256)) + " timeout=" + std::to_string(data.uTimeout);
    }
    // The version shares a union with the timeout, so the message decides which of the two the
    // number is.
    if (message == NIM_SETVERSION)
        line += " " + std::to_string(data.uVersion);
    Platform::LogSystemCall(line);
}

// Copies only the fields whose flags are set; the others keep what an earlier call gave. The
// caller holds the area's lock.
void Take(Icon& icon, const NOTIFYICONDATAW& data) {
    if (data.uFlags & NIF_MESSAGE)
        icon.callback = data.uCallbackMessage;
    if (data.uFlags & NIF_ICON)
        icon.icon = data.hIcon;
    if (data.uFlags & NIF_TIP)
        icon.tip = Text(data.szTip, 128);
    if (data.uFlags & NIF_INFO) {
        icon.infoTitle = Text(data.szInfoTitle, 64);
        icon.info = Text(data.szInfo, 256);
        // Milliseconds, held between 10 and 30 seconds: 5000 becomes 10000, 15000 stays and 60000
        // becomes 30000.
        icon.timeout = std::clamp<UINT>(data.uTimeout, 10000, 30000);
        // Empty text takes a balloon down, even when a title comes with it.
        icon.balloon = !icon.info.empty();
    }
}

// Searches by window and copies the entry out, so that callers paint and post without holding the
// lock. False is normal for a window whose icon was removed but whose WM_CLOSE is still queued.
bool FindIcon(HWND shown, Key* key, Icon* copy) {
    Area& area = TheArea();
    std::lock_guard<std::mutex> hold(area.lock);
    for (const auto& [each, icon] : area.icons) {
        if (icon.shown == shown) {
            *key = each;
            *copy = icon;
            return true;
        }
    }
    return false;
}

// Posted, not sent: the owner's thread may itself be waiting in SendMessageW for this thread. A
// callback of 0 means the owner asked for no events.
void Tell(const Key& key, const Icon& icon, LPARAM event) {
    if (icon.callback)
        PostMessageW(key.first, icon.callback, key.second, event);
}

void PaintIcon(HWND window, const Icon& icon) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    HBRUSH back = CreateSolidBrush(RGB(255, 255, 225));
    FillRect(dc, &client, back);
    DeleteObject(back);
    if (icon.icon)
        DrawIconEx(dc, 4, 4, icon.icon, 16, 16, 0, nullptr, DI_NORMAL);
    SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0, 0, 0));
    // The text starts at 24: a margin of 4, the 16-pixel icon and another 4.
    RECT line{24, 4, client.right - 4, 20};
    const std::u16string& first = icon.balloon ? icon.infoTitle : icon.tip;
    DrawTextW(dc, first.c_str(), int(first.size()), &line, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    if (icon.balloon) {
        RECT body{24, 24, client.right - 4, client.bottom - 4};
        DrawTextW(dc, icon.info.c_str(), int(icon.info.size()), &body, DT_WORDBREAK | DT_NOPREFIX);
    }
    EndPaint(window, &paint);
}

LRESULT CALLBACK IconProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Key key;
    Icon icon;
    switch (message) {
    case WM_PAINT:
        // With no icon to draw, the area must still be marked valid, or WM_PAINT would keep
        // coming.
        if (FindIcon(window, &key, &icon))
            PaintIcon(window, icon);
        else
            ValidateRect(window, nullptr);
        return 0;
    case WM_LBUTTONUP:
        if (FindIcon(window, &key, &icon))
            Tell(key, icon, icon.balloon ? NIN_BALLOONUSERCLICK : WM_LBUTTONUP);
        return 0;
    case WM_TIMER:
        // Window timers repeat, so this one is stopped at its first tick.
        KillTimer(window, kBalloonTimer);
        // A later modify may have taken the balloon down while its timer still ran; such a tick
        // changes nothing and reports no timeout.
        if (FindIcon(window, &key, &icon) && icon.balloon) {
            {
                Area& area = TheArea();
                std::lock_guard<std::mutex> hold(area.lock);
                // The local icon is a copy, so the table's entry is what must change.
                area.icons[key].balloon = false;
            }
            SetWindowPos(window, nullptr, 0, 0, kWidth, kPlainHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            InvalidateRect(window, nullptr, TRUE);
            Tell(key, icon, NIN_BALLOONTIMEOUT);
        }
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// On the icons' thread: the icon's window made, placed and drawn anew, or taken away.
void ShowOnThread(const Key& key) {
    Area& area = TheArea();
    Icon icon;
    bool exists = false;
    int index = 0;
    {
        std::lock_guard<std::mutex> hold(area.lock);
        // The index counts the icons ahead of this one in map order and becomes its slot, counted
        // from the bottom.
        for (auto& [each, value] : area.icons) {
            if (each == key) {
                exists = true;
                icon = value;
                break;
            }
            ++index;
        }
    }
    // The icon may have been deleted between the caller's release of the lock and this message.
    if (!exists)
        return;
    const int height = icon.balloon ? kBalloonHeight : kPlainHeight;
    const int x = GetSystemMetrics(SM_CXSCREEN) - kWidth - 8;
    // Slots are 80 pixels apart and windows sit at the foot of theirs. On a screen 1080 high, slot
    // 0 puts a plain icon at 1080 - 8 - 80 + 52 = 1044 and a balloon at 992; both end at 1068.
    const int y = GetSystemMetrics(SM_CYSCREEN) - 8 - (index + 1) * (kBalloonHeight + 4) + (kBalloonHeight - height);
    HWND window = icon.shown;
    if (!window) {
        window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, u"HxNotifyIcon", u"", WS_POPUP | WS_BORDER, x, y,
                                 kWidth, height, nullptr, nullptr, nullptr, nullptr);
        std::lock_guard<std::mutex> hold(area.lock);
        area.icons[key].shown = window;
    } else {
        SetWindowPos(window, nullptr, x, y, kWidth, height, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // Setting the same timer again restarts it, so any modify while a balloon is up gives it its
    // full time anew.
    if (icon.balloon)
        SetTimer(window, kBalloonTimer, icon.timeout, nullptr);
    InvalidateRect(window, nullptr, TRUE);
    ShowWindow(window, SW_SHOWNA);
    // The loop shows what changed once it comes round again, not while it serves this call.
    PostMessageW(window, WM_NULL, 0, 0);
}

LRESULT CALLBACK AreaProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kShow) {
        // The key lives on the sender's stack; it stays valid because SendMessageW waits until
        // this returns.
        ShowOnThread(*reinterpret_cast<const Key*>(wParam));
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Runs at each start of the thread; a class already registered just fails to register again, hence
// the ignored results.
void RegisterClasses() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = IconProcedure;
    windowClass.lpszClassName = u"HxNotifyIcon";
    (void)RegisterClassExW(&windowClass);
    windowClass.lpfnWndProc = AreaProcedure;
    windowClass.lpszClassName = u"HxNotifyArea";
    (void)RegisterClassExW(&windowClass);
}

// The icons' thread and its window, started the first time a display shows an icon.
HWND AreaWindow() {
    Area& area = TheArea();
    std::unique_lock<std::mutex> hold(area.lock);
    if (area.window)
        return area.window;
    std::condition_variable ready;
    bool started = false;
    area.thread = std::thread([&] {
        RegisterClasses();
        HWND window =
            CreateWindowExW(0, u"HxNotifyArea", u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        {
            // Told under the lock: the waiter's condition lives on its stack, gone once it wakes.
            std::lock_guard<std::mutex> inner(area.lock);
            area.window = window;
            started = true;
            ready.notify_all();
        }
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0)
            DispatchMessageW(&message);
    });
    // Waiting releases the lock, which the new thread needs to store its window. The flag is
    // tested rather than the handle, so a failed creation also ends the wait and returns null.
    ready.wait(hold, [&] { return started; });
    return area.window;
}

// Only the owner thread may destroy a window: closed, it destroys itself there.
void DestroyShown(HWND shown) {
    if (shown)
        PostMessageW(shown, WM_CLOSE, 0, 0);
}

}  // namespace

BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) {
    if (!data || data->cbSize != sizeof(NOTIFYICONDATAW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Record(message, *data);
    const Key key{data->hWnd, data->uID};
    Area& area = TheArea();
    HWND shown = nullptr;
    bool show = false;
    {
        std::lock_guard<std::mutex> hold(area.lock);
        auto found = area.icons.find(key);
        switch (message) {
        case NIM_ADD:
            if (found != area.icons.end())
                return FALSE;
            Take(area.icons[key], *data);
            show = true;
            break;
        case NIM_MODIFY:
            if (found == area.icons.end())
                return FALSE;
            Take(found->second, *data);
            show = true;
            break;
        case NIM_DELETE:
            if (found == area.icons.end())
                return FALSE;
            shown = found->second.shown;
            area.icons.erase(found);
            break;
        case NIM_SETVERSION:
            if (found == area.icons.end())
                return FALSE;
            found->second.version = data->uVersion;
            break;
        // Changes nothing and answers only whether the icon exists.
        default:
            return found != area.icons.end();
        }
    }
    DestroyShown(shown);
    // The lock must be free here: AreaWindow and ShowOnThread both take it, and the send waits for
    // the latter.
    if (show && Platform::DisplayActive())
        SendMessageW(AreaWindow(), kShow, reinterpret_cast<WPARAM>(&key), 0);
    return TRUE;
}

namespace Platform {

HWND NotifyIconWindow(HWND owner, UINT id) {
    Area& area = TheArea();
    std::lock_guard<std::mutex> hold(area.lock);
    auto found = area.icons.find({owner, id});
    return found == area.icons.end() ? nullptr : found->second.shown;
}

void RemoveNotifyIcons() {
    Area& area = TheArea();
    HWND window = nullptr;
    {
        // The lock is dropped before the join, since the thread may need it to finish messages
        // already queued.
        std::lock_guard<std::mutex> hold(area.lock);
        for (auto& [key, icon] : area.icons)
            DestroyShown(icon.shown);
        area.icons.clear();
        window = area.window;
    }
    if (window) {
        PostMessageW(window, WM_CLOSE, 0, 0);  // after the icons' own: the thread then ends
        area.thread.join();
        std::lock_guard<std::mutex> hold(area.lock);
        // A null handle lets AreaWindow start a new thread for the next icon.
        area.window = nullptr;
    }
}

}  // namespace Platform
