// The shell's change notices: a window registered for an event under its folders hears each
// notice of it as its message, with the two items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Shell/ShellObjects.h"
#include "Platform/Window/Window.h"

namespace {

// Messages from WM_USER up are free for a window class's own use, so this cannot be mistaken for a
// system message in Listen.
constexpr UINT kNotice = WM_USER + 2;

struct Heard {
    HWND window;
    std::u16string from;
    std::u16string to;
    LPARAM event;
};
// Filled by Listen for all the windows together; the test clears it before each notice and tells
// listeners apart by window.
std::vector<Heard> g_heard;

std::u16string PathOf(PCIDLIST_ABSOLUTE item) {
    WCHAR path[MAX_PATH];
    return SHGetPathFromIDListW(item, path) ? std::u16string(path) : std::u16string();
}

// For a notice, wParam points to an array of two item lists, the old and the new item, and lParam
// holds the event. The paths are turned into strings here, so no pointer to the lists is kept
// after the return.
LRESULT CALLBACK Listen(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != kNotice)
        return DefWindowProcW(window, message, wParam, lParam);
    const auto* items = reinterpret_cast<const PCIDLIST_ABSOLUTE*>(wParam);
    g_heard.push_back({window, PathOf(items[0]), PathOf(items[1]), lParam});
    return 0;
}

// The static initialiser registers the class on the first call only; registering the same name
// again would fail. Every call makes a new window, which the caller destroys.
HWND MakeListener() {
    static const bool registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &Listen;
        windowClass.lpszClassName = u"ShellNoticeListener";
        return RegisterClassExW(&windowClass) != 0;
    }();
    EXPECT_TRUE(registered);
    return CreateWindowExW(0, u"ShellNoticeListener", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

TEST(ShellNotices, ARenameReachesTheWindowsWhoseFoldersHoldIt) {
    PIDLIST_ABSOLUTE games = ILCreateFromPathW(u"C:\\Games\\");
    ASSERT_NE(games, nullptr);
    // A null item list stands for the desktop, the root of all folders, and the flag beside it
    // says whether folders further down count too.
    struct {
        const char* name;
        SHChangeNotifyEntry folder;
        LONG events;
        HWND window = nullptr;
        ULONG registration = 0;
    } listeners[] = {{"the desktop", {nullptr, TRUE}, SHCNE_RENAMEFOLDER},
                     {"C:\\Games and below", {games, TRUE}, SHCNE_RENAMEFOLDER},
                     {"C:\\Games itself", {games, FALSE}, SHCNE_RENAMEFOLDER},
                     {"another event", {nullptr, TRUE}, SHCNE_ASSOCCHANGED}};
    for (auto& listener : listeners) {
        listener.window = MakeListener();
        listener.registration =
            SHChangeNotifyRegister(listener.window, SHCNRF_ShellLevel, listener.events, kNotice, 1, &listener.folder);
        ASSERT_NE(listener.registration, 0u) << listener.name;
    }
    ILFree(games);  // the registrations keep their own copies
    // The first rename lies two levels below C:\Games, so the listener for that folder alone
    // misses it; the second is directly inside. C:\GamesOld only begins with the same letters and
    // must not count as below C:\Games. The lower-case paths must match as well.
    const struct {
        const char16_t* from;
        const char16_t* to;
        std::vector<bool> heardBy;  // per listener
    } renames[] = {
        {u"c:\\games\\Kelmspire II\\Data", u"c:\\games\\Kelmspire II\\Old", {true, true, false, false}},
        {u"C:\\Games\\Kelmspire II", u"C:\\Games\\Kelmspire", {true, true, true, false}},
        {u"C:\\GamesOld\\Kelmspire II", u"C:\\GamesOld\\Kelmspire", {true, false, false, false}},
    };
    for (const auto& rename : renames) {
        g_heard.clear();
        // No message loop runs before the list is read, so the notices have to reach Listen within
        // this call.
        SHChangeNotify(SHCNE_RENAMEFOLDER, SHCNF_PATHW, rename.from, rename.to);
        for (size_t i = 0; i < std::size(listeners); ++i) {
            bool heard = false;
            for (const Heard& notice : g_heard)
                if (notice.window == listeners[i].window) {
                    heard = true;
                    // The paths must arrive spelled as they were sent, lower case included.
                    EXPECT_EQ(notice.from, rename.from);
                    EXPECT_EQ(notice.to, rename.to);
                    EXPECT_EQ(notice.event, SHCNE_RENAMEFOLDER);
                }
            EXPECT_EQ(heard, rename.heardBy[i]) << listeners[i].name;
        }
    }
    // Registrations end before their windows are destroyed, so none refers to a window that is
    // gone.
    for (auto& listener : listeners) {
        EXPECT_TRUE(SHChangeNotifyDeregister(listener.registration));
        EXPECT_TRUE(DestroyWindow(listener.window));
    }
    g_heard.clear();
    SHChangeNotify(SHCNE_RENAMEFOLDER, SHCNF_PATHW, u"C:\\Games", u"C:\\Played");
    EXPECT_TRUE(g_heard.empty()) << "deregistered";
    // A registration number is spent after its first removal, so a second attempt has to fail.
    EXPECT_FALSE(SHChangeNotifyDeregister(listeners[0].registration)) << "once";
}

}  // namespace
