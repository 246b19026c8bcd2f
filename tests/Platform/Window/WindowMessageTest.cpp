// The order of the messages windows get: creation and destruction, sent and posted messages,
// messages sent from other threads, subclassing, styles and timers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Core/LastError.h"
#include "Platform/Process/Sync.h"
#include "Platform/Process/Thread.h"
#include "Platform/Window/Window.h"

namespace {

// Windows go by their title, not their handle, so a table of expected messages can name a window
// whose handle the test does not have yet. Titles within one test must therefore differ.
struct Seen {
    std::string window;
    UINT message;
    bool operator==(const Seen& o) const { return window == o.window && message == o.message; }
};

// Lets gtest print a failed comparison with message numbers in hex. The stream is set back to
// decimal for whatever is printed next.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << seen.window << ":0x" << std::hex << seen.message << std::dec;
}

// Messages that the order tables leave out: they come and go with focus and activation.
bool Noise(UINT message) {
    return message == WM_GETMINMAXINFO || message == WM_NCACTIVATE || message == WM_ACTIVATE ||
           message == WM_SETFOCUS || message == WM_KILLFOCUS;
}

// Thread-local, so a window procedure running on another thread finds null here and records
// nothing in this thread's log.
thread_local std::vector<Seen>* g_log = nullptr;

// Titles are cut to 63 characters and each code unit is narrowed to a char, which is enough for
// the short ASCII titles used here.
std::string NameOf(HWND window) {
    WCHAR text[64];
    const int length = GetWindowTextW(window, text, 64);
    return std::string(text, text + length);
}

LRESULT CALLBACK Logging(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // NameOf calls GetWindowTextW, which sends WM_GETTEXT to this same procedure. Recording the
    // text messages would call NameOf again from inside itself, without end.
    if (g_log && !Noise(message) && message != WM_GETTEXT && message != WM_GETTEXTLENGTH) {
        std::string name;
        // The window gets its title from the default handling of WM_NCCREATE, which has not run
        // yet, so the title is read from the creation data.
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            name = create->lpszName
                       ? std::string(create->lpszName,
                                     create->lpszName + std::char_traits<char16_t>::length(create->lpszName))
                       : "";
        } else {
            name = NameOf(window);
        }
        g_log->push_back(Seen{name, message});
    }
    // Recorded before it is handled, so messages sent during the default handling come after the
    // one that caused them, as WM_ERASEBKGND does after WM_PAINT.
    return DefWindowProcW(window, message, wParam, lParam);
}

const char16_t* RegisterLogging() {
    // A class name can be registered once, and many tests call this, so the static runs the
    // registration on the first call and keeps its result.
    static const bool done = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = Logging;
        windowClass.lpszClassName = u"HxLogging";
        // Room for two 8-byte values, at offsets 0 and 8. The subclassing test uses offset 8 and
        // expects offset 16 to fail.
        windowClass.cbWndExtra = 16;
        return RegisterClassExW(&windowClass) != 0;
    }();
    EXPECT_TRUE(done);
    return u"HxLogging";
}

// Has no guard against a second call, which returns false for a name still registered. Tests that
// leave their class registered keep the result in a static.
bool RegisterProcedure(const char16_t* name, WNDPROC procedure) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = procedure;
    windowClass.lpszClassName = name;
    return RegisterClassExW(&windowClass) != 0;
}

void Pump() {
    MSG message;
    // Runs until the queue is empty, including messages posted by the handlers meanwhile. A window
    // that stayed invalid would keep it going, as WM_PAINT comes back until the window is
    // validated.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
}

// Records this thread's messages for as long as it lives. The destructor sets the pointer to null
// and does not put back an earlier one, so a thread can have one log at a time.
struct Log {
    std::vector<Seen> seen;
    Log() { g_log = &seen; }
    ~Log() { g_log = nullptr; }
    // Hands out the messages and leaves the log empty, so the next call gives just what came after
    // this one.
    std::vector<Seen> Take() { return std::exchange(seen, {}); }
};

TEST(WindowMessages, CreationAndDestructionComeInWindowsOrder) {
    const char16_t* cls = RegisterLogging();
    Log log;
    HWND parent =
        CreateWindowExW(0, cls, u"p", WS_OVERLAPPEDWINDOW, 10, 20, 200, 100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(parent);
    HWND child = CreateWindowExW(0, cls, u"c", WS_CHILD | WS_VISIBLE, 5, 5, 50, 20, parent, reinterpret_cast<HMENU>(7),
                                 nullptr, nullptr);
    ASSERT_TRUE(child);
    // The parent is created without WS_VISIBLE, so the show and position messages come for the
    // child alone. WM_PARENTNOTIFY reaches the parent after the child's own creation messages and
    // before the child is shown.
    const std::vector<Seen> created = {
        {"p", WM_NCCREATE},
        {"p", WM_NCCALCSIZE},
        {"p", WM_CREATE},
        {"p", WM_SIZE},
        {"p", WM_MOVE},
        {"c", WM_NCCREATE},
        {"c", WM_NCCALCSIZE},
        {"c", WM_CREATE},
        {"c", WM_SIZE},
        {"c", WM_MOVE},
        {"p", WM_PARENTNOTIFY},
        {"c", WM_SHOWWINDOW},
        {"c", WM_WINDOWPOSCHANGING},
        {"c", WM_WINDOWPOSCHANGED},
    };
    EXPECT_EQ(log.Take(), created);
    EXPECT_EQ(GetDlgItem(parent, 7), child);
    EXPECT_EQ(GetParent(child), parent);
    EXPECT_TRUE(DestroyWindow(parent));
    // Children get WM_DESTROY after their parent and WM_NCDESTROY before it; a visible child
    // is not hidden first, since only the window DestroyWindow names is.
    const std::vector<Seen> destroyed = {
        {"p", WM_DESTROY},
        {"c", WM_DESTROY},
        {"c", WM_NCDESTROY},
        {"p", WM_NCDESTROY},
    };
    EXPECT_EQ(log.Take(), destroyed);
    EXPECT_FALSE(IsWindow(child));
    EXPECT_FALSE(IsWindow(parent));
}

LRESULT CALLBACK RefuseCreate(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        // Returning -1 makes CreateWindowExW destroy the window and return null. It returns before
        // Logging is called, so WM_CREATE is missing from the expected table although it was sent.
        return -1;
    }
    return Logging(window, message, wParam, lParam);
}

TEST(WindowMessages, FailingCreateDestroysTheWindow) {
    ASSERT_TRUE(RegisterProcedure(u"HxRefuse", RefuseCreate));
    // Class names ignore case: HXREFUSE collides with HxRefuse, and hxrefuse below finds the same
    // class.
    EXPECT_FALSE(RegisterProcedure(u"HXREFUSE", RefuseCreate));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    Log log;
    EXPECT_EQ(CreateWindowExW(0, u"hxrefuse", u"r", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    const std::vector<Seen> expected = {
        {"r", WM_NCCREATE}, {"r", WM_NCCALCSIZE}, {"r", WM_DESTROY}, {"r", WM_NCDESTROY}};
    EXPECT_EQ(log.Take(), expected);
    EXPECT_TRUE(UnregisterClassW(u"HxRefuse", nullptr));
    // Cleared so that the error checked below must come from the failing create and not from an
    // earlier call.
    SetLastError(0);
    EXPECT_FALSE(CreateWindowExW(0, u"HxRefuse", u"r", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

TEST(WindowMessages, SentMessagesComeAtOncePostedOnesThroughTheQueue) {
    const char16_t* cls = RegisterLogging();
    HWND window = CreateWindowExW(0, cls, u"w", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    // Made after the window, so the creation messages are not in the log.
    Log log;
    EXPECT_TRUE(PostMessageW(window, WM_APP + 1, 0, 0));
    SendMessageW(window, WM_APP + 2, 0, 0);
    EXPECT_TRUE(PostMessageW(window, WM_APP + 3, 0, 0));
    // The sent message ran inside SendMessageW and overtook the first posted one. The two posted
    // ones wait for Pump, which gives them in the order they were posted.
    EXPECT_EQ(log.Take(), (std::vector<Seen>{{"w", WM_APP + 2}}));
    Pump();
    EXPECT_EQ(log.Take(), (std::vector<Seen>{{"w", WM_APP + 1}, {"w", WM_APP + 3}}));
    DestroyWindow(window);
    log.Take();
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(window, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(SendMessageW(window, WM_APP, 0, 0), 0);
}

TEST(WindowMessages, MessagesOfADestroyedWindowLeaveTheQueue) {
    const char16_t* cls = RegisterLogging();
    HWND window = CreateWindowExW(0, cls, u"w", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    PostMessageW(window, WM_APP, 0, 0);
    DestroyWindow(window);
    MSG message;
    // The filter lets through WM_APP alone, so other messages left in the queue cannot affect the
    // result.
    EXPECT_FALSE(PeekMessageW(&message, nullptr, WM_APP, WM_APP, PM_REMOVE));
}

// Its answers tell where and how it ran: WM_APP gives the id of the running thread, and WM_APP + 2
// gives 100 when the message was sent from another thread, otherwise 200.
LRESULT CALLBACK AnswerThread(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP) {
        return LRESULT(GetCurrentThreadId()) + LRESULT(wParam) * 0;
    }
    if (message == WM_APP + 1) {
        // Sends back to the sender's window while the sender waits.
        return SendMessageW(reinterpret_cast<HWND>(lParam), WM_APP + 2, 0, 0) + 1;
    }
    if (message == WM_APP + 2) {
        return InSendMessage() ? 100 : 200;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST(WindowMessages, CrossThreadSendRunsOnTheOwnerAndWaits) {
    static const bool registered = RegisterProcedure(u"HxAnswer", AnswerThread);
    ASSERT_TRUE(registered);
    HWND mine = CreateWindowExW(0, u"HxAnswer", u"mine", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    std::atomic<HWND> theirs{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<DWORD> theirThread{0};
    std::thread owner([&] {
        // Stored before the window handle, so once the main thread sees a handle, the thread id is
        // there too.
        theirThread = GetCurrentThreadId();
        // A window belongs to the thread that creates it: its procedure runs there, and that
        // thread alone may destroy it.
        HWND window =
            CreateWindowExW(0, u"HxAnswer", u"theirs", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        theirs = window;
        MSG message;
        while (!stop) {
            // Wakes for input or sent messages, and after 20 ms at the latest, so that a change of
            // stop is noticed. The PeekMessageW loop is also where messages sent from the other
            // thread get delivered.
            if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT) != WAIT_FAILED) {
                while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                    DispatchMessageW(&message);
                }
            }
        }
        DestroyWindow(window);
    });
    while (!theirs) {
        std::this_thread::yield();
    }
    EXPECT_EQ(DWORD(SendMessageW(theirs, WM_APP, 0, 0)), theirThread.load());
    // The owner sends back to this thread while this thread waits for its answer: the message
    // is delivered here, as sent from another thread, and neither waits for ever.
    EXPECT_EQ(SendMessageW(theirs, WM_APP + 1, 0, reinterpret_cast<LPARAM>(mine)), 101);
    EXPECT_FALSE(DestroyWindow(theirs));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The owner leaves its loop and destroys its own window, which this thread was refused. The
    // join must come before the atomics go out of scope, as the thread refers to them.
    stop = true;
    owner.join();
    DestroyWindow(mine);
}

// Static because a window procedure gets no context of its own. Entry N of previous holds the
// procedure that link N replaced; while calls is null the links pass messages on without
// recording.
struct Chain {
    static std::vector<int>* calls;
    static WNDPROC previous[3];
};
std::vector<int>* Chain::calls = nullptr;
WNDPROC Chain::previous[3] = {};

// One body gives three distinct procedures, and N is both the recorded number and the index of the
// next procedure to call.
template <int N>
LRESULT CALLBACK Link(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP && Chain::calls) {
        Chain::calls->push_back(N);
    }
    return CallWindowProcW(Chain::previous[N], window, message, wParam, lParam);
}

TEST(WindowMessages, SubclassChainsRunNewestFirstAndUnwindInReverse) {
    const char16_t* cls = RegisterLogging();
    HWND window = CreateWindowExW(0, cls, u"s", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    std::vector<int> calls;
    Chain::calls = &calls;
    const WNDPROC links[3] = {Link<0>, Link<1>, Link<2>};
    for (int i = 0; i < 3; ++i) {
        // SetWindowLongPtrW returns the procedure it replaces: Logging for link 0, then Link<0>
        // for link 1 and Link<1> for link 2.
        Chain::previous[i] =
            reinterpret_cast<WNDPROC>(SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(links[i])));
    }
    EXPECT_EQ(Chain::previous[0], Logging);
    Log log;
    SendMessageW(window, WM_APP, 0, 0);
    // The window calls link 2, which calls 1, then 0, then Logging, so the message is logged once
    // at the end of the chain.
    EXPECT_EQ(calls, (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(log.Take(), (std::vector<Seen>{{"s", WM_APP}}));
    // Each link restores what it replaced, newest first; the window ends with its own
    // procedure, and a message after each step runs the links still there.
    std::vector<std::vector<int>> after;
    // Must go backwards, since a link can be taken out this way just while it is the window's
    // current procedure. With i = 2 the window gets Link<1> back and a message records 1, 0; then
    // 0 alone; then nothing.
    for (int i = 2; i >= 0; --i) {
        EXPECT_EQ(reinterpret_cast<WNDPROC>(
                      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Chain::previous[i]))),
                  links[i]);
        calls.clear();
        SendMessageW(window, WM_APP, 0, 0);
        after.push_back(calls);
    }
    EXPECT_EQ(after, (std::vector<std::vector<int>>{{1, 0}, {0}, {}}));
    EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC)), Logging);
    // The vector is local to this test, so the static pointer must not outlive it.
    Chain::calls = nullptr;
    EXPECT_EQ(SetWindowLongPtrW(window, GWLP_USERDATA, 42), 0);
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 42);
    EXPECT_EQ(SetWindowLongPtrW(window, 8, 9), 0);  // the class's extra bytes
    EXPECT_EQ(GetWindowLongPtrW(window, 8), 9);
    // Zero is also a valid stored value, so the last error is what tells a failure apart. Eight
    // bytes at offset 16 would lie past the 16 extra bytes.
    SetLastError(0);
    EXPECT_EQ(GetWindowLongPtrW(window, 16), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
    DestroyWindow(window);
}

LRESULT CALLBACK ChangeStyle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // WM_STYLECHANGING comes before the style is stored, and lParam points to the old and new
    // styles. What the procedure leaves in styleNew is what gets stored.
    if (message == WM_STYLECHANGING && wParam == WPARAM(GWL_STYLE)) {
        reinterpret_cast<STYLESTRUCT*>(lParam)->styleNew |= WS_BORDER;  // a procedure may change it
    }
    return Logging(window, message, wParam, lParam);
}

TEST(WindowMessages, StyleChangesAreAnnouncedAndTheFrameWaitsForSetWindowPos) {
    static const bool registered = RegisterProcedure(u"HxStyle", ChangeStyle);
    ASSERT_TRUE(registered);
    HWND window = CreateWindowExW(0, u"HxStyle", u"s", WS_POPUP, 0, 0, 100, 50, nullptr, nullptr, nullptr, nullptr);
    Log log;
    // The call returns the old style, while the read below gives the new one.
    EXPECT_EQ(DWORD(SetWindowLongPtrW(window, GWL_STYLE, LONG_PTR(WS_POPUP | WS_CAPTION))), WS_POPUP);
    EXPECT_EQ(DWORD(GetWindowLongPtrW(window, GWL_STYLE)), WS_POPUP | WS_CAPTION | WS_BORDER);
    EXPECT_EQ(log.Take(), (std::vector<Seen>{{"s", WM_STYLECHANGING}, {"s", WM_STYLECHANGED}}));
    RECT client;
    GetClientRect(window, &client);
    EXPECT_EQ(client.bottom, 50);  // not yet
    // The flags make it ignore the zero position and size. SWP_FRAMECHANGED forces WM_NCCALCSIZE,
    // which works out the client area for the new style.
    EXPECT_TRUE(SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED));
    EXPECT_EQ(log.Take(),
              (std::vector<Seen>{{"s", WM_WINDOWPOSCHANGING}, {"s", WM_NCCALCSIZE}, {"s", WM_WINDOWPOSCHANGED}}));
    GetClientRect(window, &client);
    // The frame takes its height at the top and at the bottom, and the caption once.
    EXPECT_EQ(client.bottom, 50 - 2 * GetSystemMetrics(SM_CYDLGFRAME) - GetSystemMetrics(SM_CYCAPTION));
    DestroyWindow(window);
}

TEST(WindowMessages, TimersFallDueOnTheTestClock) {
    const char16_t* cls = RegisterLogging();
    HWND window = CreateWindowExW(0, cls, u"t", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    // Time now moves just through the advance calls below, so the result does not depend on the
    // machine's speed. It is switched off again at the end, as it would otherwise carry over to
    // later tests.
    Platform::UseTimerTestClock(true);
    ASSERT_EQ(SetTimer(window, 5, 100, nullptr), 5u);
    ASSERT_EQ(SetTimer(window, 6, 250, nullptr), 6u);
    std::vector<std::pair<int, WPARAM>> fired;  // (clock in ms, timer)
    MSG message;
    // Takes what is due at now and then moves the clock on by 50, so now and the clock stay level.
    // Timer 5 fires at each multiple of 100 and timer 6 at 250 and 500; at 500 both are due and 5
    // comes first.
    for (int now = 0; now <= 500; now += 50) {
        while (PeekMessageW(&message, window, WM_TIMER, WM_TIMER, PM_REMOVE)) {
            fired.emplace_back(now, message.wParam);
        }
        Platform::AdvanceTimerTestClock(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(KillTimer(window, 5));
    EXPECT_FALSE(KillTimer(window, 5));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DestroyWindow(window);  // takes timer 6 with it
    Platform::UseTimerTestClock(false);
    const std::vector<std::pair<int, WPARAM>> expected = {{100, 5}, {200, 5}, {250, 6}, {300, 5},
                                                          {400, 5}, {500, 5}, {500, 6}};
    EXPECT_EQ(fired, expected);
}

TEST(WindowMessages, PaintComesAfterPostedMessagesAndOnlyWhileInvalid) {
    const char16_t* cls = RegisterLogging();
    HWND window =
        CreateWindowExW(0, cls, u"v", WS_POPUP | WS_VISIBLE, 0, 0, 40, 40, nullptr, nullptr, nullptr, nullptr);
    // Uses up the first paint of the newly shown window, so the log below starts with a valid
    // window.
    Pump();
    Log log;
    InvalidateRect(window, nullptr, TRUE);
    // Posted after the window became invalid, yet it arrives first, because WM_PAINT is given out
    // when no posted message waits. The erase comes from inside the default painting, as
    // InvalidateRect was called with TRUE.
    PostMessageW(window, WM_APP, 0, 0);
    Pump();
    EXPECT_EQ(log.Take(), (std::vector<Seen>{{"v", WM_APP}, {"v", WM_PAINT}, {"v", WM_ERASEBKGND}}));
    Pump();
    EXPECT_TRUE(log.Take().empty());
    ShowWindow(window, SW_HIDE);
    log.Take();
    InvalidateRect(window, nullptr, TRUE);
    Pump();
    EXPECT_TRUE(log.Take().empty());  // hidden windows are not painted
    DestroyWindow(window);
}

// WS_SYSMENU gives the window the system menu that the two tests below ask for.
HWND SystemMenuWindow() {
    return CreateWindowExW(0, RegisterLogging(), u"m", WS_POPUP | WS_SYSMENU, 0, 0, 40, 40, nullptr, nullptr, nullptr,
                           nullptr);
}

TEST(WindowMessages, ScriptedPopupMenuChoiceReachesTheWindow) {
    HWND window = SystemMenuWindow();
    HMENU menu = GetSystemMenu(window, FALSE);
    ASSERT_TRUE(menu);
    // A scripted choice serves one TrackPopupMenu call, so the second call below finds none. With
    // TPM_RETURNCMD the chosen command is the return value, and 0 means that nothing was chosen.
    Platform::ScriptMenuChoice(SC_CLOSE);
    EXPECT_EQ(UINT_PTR(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, window, nullptr)), SC_CLOSE);
    EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, window, nullptr), 0);  // nothing scripted: dismissed
    Platform::ScriptMenuChoice(12345);                                            // not an item
    EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, window, nullptr), 0);
    DestroyWindow(window);
}

// The system menu: Windows' seven items, changed like any menu (the item calls themselves are
// checked against wine in Win32System/MenuTest.cpp); grayed and disabled items are never
// chosen; revert gives the items back.
TEST(WindowMessages, SystemMenuHoldsTheWindowMenuAndRevertsToIt) {
    HWND window = SystemMenuWindow();
    HMENU menu = GetSystemMenu(window, FALSE);
    ASSERT_TRUE(menu);
    std::vector<UINT> ids;
    for (int i = 0; i < GetMenuItemCount(menu); ++i)
        ids.push_back(GetMenuItemID(menu, i));
    EXPECT_EQ(ids, (std::vector<UINT>{SC_RESTORE, SC_MOVE, SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE, 0, SC_CLOSE}));
    EXPECT_EQ(GetMenuDefaultItem(menu, FALSE, 0), UINT(-1));
    // Either state alone must block the choice. EnableMenuItem replaces the state, so the second
    // round has Close disabled but no longer grayed.
    for (UINT state : {UINT(MF_GRAYED), UINT(MF_DISABLED)}) {
        EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | state);
        Platform::ScriptMenuChoice(SC_CLOSE);
        EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, window, nullptr), 0) << state;
    }
    EXPECT_TRUE(RemoveMenu(menu, SC_SIZE, MF_BYCOMMAND));
    // With TRUE the call resets the menu and returns null, so the menu has to be fetched again
    // before it is used.
    EXPECT_EQ(GetSystemMenu(window, TRUE), nullptr) << "revert drops the copy";
    HMENU fresh = GetSystemMenu(window, FALSE);
    EXPECT_EQ(GetMenuItemCount(fresh), 7);
    // Close was last left disabled, so being enabled here shows that states are reset along with
    // the removed item.
    EXPECT_EQ(GetMenuState(fresh, SC_CLOSE, MF_BYCOMMAND), MF_ENABLED);
    DestroyWindow(window);
}

TEST(WindowMessages, InjectedClicksArriveInClientCoordinatesAndFollowCapture) {
    const char16_t* cls = RegisterLogging();
    HWND parent = CreateWindowExW(0, cls, u"p", WS_POPUP | WS_VISIBLE | WS_BORDER, 100, 100, 200, 100, nullptr, nullptr,
                                  nullptr, nullptr);
    HWND child =
        CreateWindowExW(0, cls, u"c", WS_CHILD | WS_VISIBLE, 10, 20, 50, 30, parent, nullptr, nullptr, nullptr);
    Pump();
    std::vector<std::pair<HWND, LPARAM>> clicks;
    // The range covers mouse moves and the left button going down and up. Messages are taken from
    // the queue but not dispatched, so no window procedure sees them.
    auto collect = [&] {
        MSG message;
        while (PeekMessageW(&message, nullptr, WM_MOUSEMOVE, WM_LBUTTONUP, PM_REMOVE)) {
            clicks.emplace_back(message.hwnd, message.lParam);
        }
    };
    // In screen coordinates: the parent's corner at 100, its border of 1, the child's offset of 10
    // and 20, then 5 and 6 inside the child. The last pair is what must arrive.
    Platform::InjectMouse(WM_LBUTTONDOWN, POINT{100 + 1 + 10 + 5, 100 + 1 + 20 + 6}, MK_LBUTTON);
    collect();
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0], std::make_pair(child, MAKELPARAM(5, 6)));
    SetCapture(child);
    Platform::InjectMouse(WM_LBUTTONUP, POINT{100 + 150, 100 + 50}, 0);  // over the parent, captured
    collect();
    ASSERT_EQ(clicks.size(), 2u);
    // The child's client corner is at 111, 121 on the screen, so 250, 150 becomes 139, 29. The x
    // lies beyond the child's width of 50, and capture sends the click there all the same.
    EXPECT_EQ(clicks[1], std::make_pair(child, MAKELPARAM(150 - 11, 50 - 21)));
    ReleaseCapture();
    DestroyWindow(parent);
    // Clears this thread's queue so that leftover messages do not reach the next test.
    Pump();
}

}  // namespace
