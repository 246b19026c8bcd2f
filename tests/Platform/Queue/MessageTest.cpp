// Thread message queues and thread timers, in a program that links no windowing code: the queue
// then answers for every handle as for one that names no window.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Platform/Core/LastError.h"
#include "Platform/Queue/Message.h"
#include "Platform/Process/Sync.h"
#include "Platform/Process/Thread.h"
#include "Platform/Window/Window.h"

namespace {

// Checks the order, filtering and waiting of thread messages, the answers for handles that name no
// window, and timers that run through the message loop. A queue belongs to a thread, and the tests
// mostly use that of the thread they run on, so each has to take out what it posted and kill its
// timers or the next one would see them. A thread must make its queue, here with a PeekMessageW
// that removes nothing, before another thread can post to it.
TEST(MessageQueue, PostedMessagesComeInOrderThenQuit) {
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
    const DWORD self = GetCurrentThreadId();
    std::thread poster([self] {
        for (UINT i = 0; i < 3; ++i) {
            // Each post carries a matching pair, so a mixed-up message shows: i = 2 gives WM_APP +
            // 2 with wParam 2 and lParam 20.
            EXPECT_TRUE(PostThreadMessageW(self, WM_APP + i, i, LPARAM(10 * i)));
        }
    });
    // Joined before the loop starts, so all three messages are queued ahead of the first read.
    poster.join();
    PostQuitMessage(5);
    std::vector<UINT> seen;
    // GetMessageW returns 0 for WM_QUIT, which ends the loop but still fills in message for the
    // checks after it.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        seen.push_back(message.message);
        EXPECT_EQ(message.lParam, LPARAM(10 * message.wParam));
    }
    EXPECT_EQ(message.message, WM_QUIT);
    EXPECT_EQ(message.wParam, 5u);
    EXPECT_EQ(seen, (std::vector<UINT>{WM_APP, WM_APP + 1, WM_APP + 2}));
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
}

TEST(MessageQueue, GetMessageWaitsForAnotherThreadsPost) {
    std::atomic<DWORD> target{0};
    std::thread receiver([&] {
        MSG message;
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
        // Published after the peek has made the queue; the other way round, the post could come
        // too early and fail.
        target = GetCurrentThreadId();
        EXPECT_EQ(GetMessageW(&message, nullptr, 0, 0), TRUE);
        EXPECT_EQ(message.message, WM_USER + 7);
    });
    while (target == 0) {
        std::this_thread::yield();
    }
    // The receiver may not be waiting yet. The message then stays in its queue, so either order
    // passes.
    EXPECT_TRUE(PostThreadMessageW(target, WM_USER + 7, 0, 0));
    receiver.join();
}

TEST(MessageQueue, FiltersAndPeekingLeaveOtherMessages) {
    const DWORD self = GetCurrentThreadId();
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
    PostThreadMessageW(self, WM_USER + 1, 1, 0);
    PostThreadMessageW(self, WM_APP + 1, 2, 0);
    // The range passes over the older WM_USER + 1, and PM_NOREMOVE lets the next call find the
    // same message again.
    ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_APP, WM_APP + 10, PM_NOREMOVE));
    EXPECT_EQ(message.wParam, 2u);
    ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_APP, WM_APP + 10, PM_REMOVE));
    EXPECT_EQ(message.wParam, 2u);
    EXPECT_FALSE(PeekMessageW(&message, nullptr, WM_APP, WM_APP + 10, PM_REMOVE));
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.wParam, 1u);
}

TEST(MessageQueue, PostingToAThreadWithoutQueueFails) {
    std::atomic<DWORD> id{0};
    std::thread plain([&] { id = GetCurrentThreadId(); });
    plain.join();
    // Clears the last error so that the code checked below must come from the post.
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(id, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(MessageQueue, WindowsAreNotThere) {
    // Were the windowing code linked, the tests here would not show the queue without it.
    ASSERT_TRUE(Platform::WindowCallsOfQueue == nullptr);
    MSG message;
    const HWND window = reinterpret_cast<HWND>(uintptr_t(0x1000));
    // An error is -1, not 0, so a loop that tests only for nonzero would not stop on it.
    EXPECT_EQ(GetMessageW(&message, window, 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(PeekMessageW(&message, window, 0, 0, PM_REMOVE));
    EXPECT_EQ(SetTimer(window, 1, 10, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(window, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    MSG forWindow{};
    forWindow.hwnd = window;
    forWindow.message = WM_PAINT;
    EXPECT_EQ(DispatchMessageW(&forWindow), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

// A thread without windows still gets what is posted to it, with no window to paint in between,
// and a message wait wakes for it.
TEST(MessageQueue, ThreadMessagesPassWithoutWindows) {
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
    const DWORD self = GetCurrentThreadId();
    std::thread poster([self] {
        // The delay normally lets the main thread enter its wait first, so that the post has to
        // wake it.
        Sleep(20);
        EXPECT_TRUE(PostThreadMessageW(self, WM_APP + 3, 7, 0));
    });
    // A new message is reported as WAIT_OBJECT_0 plus the number of handles, which is 0 here.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_ALLINPUT), WAIT_OBJECT_0);
    poster.join();
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, WM_APP + 3);
    EXPECT_EQ(message.hwnd, nullptr);
    EXPECT_EQ(message.pt.x, 0);
    EXPECT_EQ(message.pt.y, 0);
    EXPECT_EQ(DispatchMessageW(&message), 0);
    EXPECT_FALSE(PeekMessageW(&message, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE));
}

// Written by CountTick, which runs inside DispatchMessageW on the test's own thread, so no lock is
// needed. Tests that check the count set it to 0 first.
int g_ticks = 0;
UINT_PTR g_tickedTimer = 0;

void CountTick(HWND, UINT message, UINT_PTR timer, DWORD) {
    EXPECT_EQ(message, WM_TIMER);
    g_tickedTimer = timer;
    ++g_ticks;
}

TEST(ThreadTimer, TicksThroughTheMessageLoopUntilKilled) {
    g_ticks = 0;
    // Without a window the identifier passed in is not used; the returned one names the timer from
    // here on.
    const UINT_PTR timer = SetTimer(nullptr, 0, 20, CountTick);
    ASSERT_NE(timer, 0u);
    MSG message;
    // The count is tested first, so after the third tick no further message is fetched and the
    // count stays at exactly 3.
    while (g_ticks < 3 && GetMessageW(&message, nullptr, 0, 0) > 0) {
        EXPECT_EQ(message.message, WM_TIMER);
        EXPECT_EQ(message.wParam, timer);
        DispatchMessageW(&message);
    }
    EXPECT_EQ(g_ticks, 3);
    EXPECT_EQ(g_tickedTimer, timer);
    EXPECT_TRUE(KillTimer(nullptr, timer));
    EXPECT_FALSE(KillTimer(nullptr, timer));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Two periods of 20 ms: a timer still alive would have fallen due by now.
    Sleep(40);
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
}

// One WM_TIMER at a time per timer, however long nobody retrieved it; its own identifier resets it.
TEST(ThreadTimer, DueTimerGivesOneMessageAndCanBeReset) {
    const UINT_PTR timer = SetTimer(nullptr, 0, 10, CountTick);
    // Six periods of 10 ms go by, yet the first peek gets one message and the second none.
    Sleep(60);
    MSG message;
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, WM_TIMER);
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    // The new period of 100 s cannot fall due during the test, while the 30 ms sleep below would
    // cover three of the old ones.
    EXPECT_EQ(SetTimer(nullptr, timer, 100000, CountTick), timer);
    Sleep(30);
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    KillTimer(nullptr, timer);
}

// A WM_TIMER whose procedure is not the timer's own is not called: a post cannot run code.
TEST(ThreadTimer, ForgedTimerMessagesAreNotDispatched) {
    g_ticks = 0;
    MSG forged{};
    forged.message = WM_TIMER;
    forged.wParam = 12345;
    // A WM_TIMER carries the address of its procedure in lParam. Here the address is real but no
    // timer has the identifier 12345.
    forged.lParam = reinterpret_cast<LPARAM>(&CountTick);
    DispatchMessageW(&forged);
    EXPECT_EQ(g_ticks, 0);

    const UINT_PTR timer = SetTimer(nullptr, 0, 100000, CountTick);
    forged.wParam = timer;
    // Identifier and procedure now both match a live timer, so the call is made, although the
    // timer is not due and the message was built by hand.
    DispatchMessageW(&forged);
    EXPECT_EQ(g_ticks, 1);
    KillTimer(nullptr, timer);
}

}  // namespace
