// Thread message queues and thread timers as Windows has them. Builds for the stand-in and for
// wine.
#include "wine/Win32Check.h"

#ifndef _WIN32
#include "Platform/Queue/Message.h"
#include "Platform/Process/Sync.h"
#include "Platform/Process/Thread.h"
#endif

using namespace Win32Check;

namespace {

// Checks posted messages, quit, timers and message waits on the queue of the thread that runs the
// tests, and posting to a second thread with and without a queue. Tests that count on an empty
// queue call Drain first, since messages left by an earlier test would come out in front of their
// own. For the second thread, Queued carries a handshake: the thread signals ready, the test posts
// and sets done, and the thread then reports what it got. The test waits for the thread to end
// before it reads the result or lets the Queued go.
struct Queued {
    HANDLE ready;
    HANDLE done;
    bool made;  // the thread makes its queue before it says it is ready
    UINT got;
};

DWORD WINAPI WaitForAMessage(LPVOID parameter) {
    Queued* queued = static_cast<Queued*>(parameter);
    MSG message;
    // Without this peek the thread has called no message function before it signals ready, so a
    // post finds no queue.
    if (queued->made)
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
    SetEvent(queued->ready);
    // Holds the thread until the post has been tried, so the peek below cannot run too early.
    WaitForSingleObject(queued->done, INFINITE);
    // Where no queue was made before, this call makes it, too late for the refused post, and got
    // is 0.
    queued->got = PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) ? message.message : 0;
    return 0;
}

int g_timerCalls = 0;
UINT_PTR g_timerId = 0;

// Counts a call only when all its arguments fit. g_timerId has to be set before the message is
// dispatched, or the call would go uncounted.
void CALLBACK CountTimer(HWND window, UINT message, UINT_PTR id, DWORD) {
    if (!window && message == WM_TIMER && id == g_timerId)
        ++g_timerCalls;
}

// PeekMessageW returns nonzero for WM_QUIT too, so unlike a GetMessageW loop this one does not
// stop at a pending quit. It does not kill timers; a live one can post again afterwards.
void Drain() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
}

}  // namespace

WIN32_TEST(Win32Message, PostedMessagesInOrderAndByFilter) {
    Drain();
    MSG message;
    WIN32_CHECK(!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    WIN32_CHECK(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 10, 20));
    WIN32_CHECK(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 5, 11, 21));
    WIN32_CHECK(PostThreadMessageW(GetCurrentThreadId(), WM_APP, 12, 22));
    // A look leaves the message in place.
    WIN32_REQUIRE(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE));
    WIN32_CHECK_EQ(message.message, static_cast<UINT>(WM_USER + 1));
    WIN32_CHECK(message.hwnd == nullptr);
    WIN32_CHECK_EQ(message.wParam, static_cast<WPARAM>(10));
    WIN32_CHECK_EQ(message.lParam, static_cast<LPARAM>(20));
    // A filter takes the first message in its range.
    WIN32_REQUIRE(PeekMessageW(&message, nullptr, WM_USER + 2, WM_APP, PM_REMOVE));
    // WM_USER + 5 and WM_APP both lie in the range, whose ends count as inside; the one posted
    // first is taken.
    WIN32_CHECK_EQ(message.message, static_cast<UINT>(WM_USER + 5));
    // WM_APP is still queued but lies above WM_USER + 9, so nothing matches.
    WIN32_CHECK(!PeekMessageW(&message, nullptr, WM_USER + 2, WM_USER + 9, PM_REMOVE));
    WIN32_REQUIRE(GetMessageW(&message, nullptr, 0, 0) > 0);
    WIN32_CHECK_EQ(message.message, static_cast<UINT>(WM_USER + 1));
    WIN32_REQUIRE(GetMessageW(&message, nullptr, 0, 0) > 0);
    WIN32_CHECK_EQ(message.message, static_cast<UINT>(WM_APP));
    WIN32_CHECK_EQ(message.wParam, static_cast<WPARAM>(12));
    WIN32_CHECK(!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    // message still holds the WM_APP one, which is no key message, so there is nothing to
    // translate.
    WIN32_CHECK(!TranslateMessage(&message));
}

WIN32_TEST(Win32Message, QuitComesAfterPostedMessages) {
    Drain();
    PostQuitMessage(3);
    // Posted after the quit but retrieved before it: a quit is held back until no posted message
    // is left.
    WIN32_CHECK(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));
    MSG message;
    WIN32_CHECK_EQ(GetMessageW(&message, nullptr, 0, 0), TRUE);
    WIN32_CHECK_EQ(message.message, static_cast<UINT>(WM_USER));
    WIN32_CHECK_EQ(GetMessageW(&message, nullptr, 0, 0), FALSE);
    WIN32_CHECK_EQ(message.message, static_cast<UINT>(WM_QUIT));
    WIN32_CHECK_EQ(message.wParam, static_cast<WPARAM>(3));
    // Retrieving the quit uses it up; it is not reported again.
    WIN32_CHECK(!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    // No filter keeps the quit out.
    PostQuitMessage(4);
    // WM_QUIT lies outside the range from WM_USER to WM_USER and comes through all the same.
    WIN32_REQUIRE(PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_REMOVE));
    WIN32_CHECK_EQ(message.message, static_cast<UINT>(WM_QUIT));
    WIN32_CHECK_EQ(message.wParam, static_cast<WPARAM>(4));
}

WIN32_TEST(Win32Message, ThreadsWithoutAQueue) {
    // wine takes a thread that does not exist for an invalid parameter.
    WIN32_CHECK(!PostThreadMessageW(0x7FFFFFF0u, WM_USER, 0, 0));
    WIN32_CHECK_EQ(GetLastError(), WindowsOrWine<DWORD>(ERROR_INVALID_THREAD_ID, ERROR_INVALID_PARAMETER));
    for (bool made : {false, true}) {
        Queued queued = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr), made,
                         0};
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 0, WaitForAMessage, &queued, 0, &id);
        WIN32_REQUIRE(thread != nullptr);
        WaitForSingleObject(queued.ready, 5000);
        SetLastError(0);
        // The comparison with FALSE makes a bool of the result: the post must succeed exactly when
        // the thread made its queue.
        WIN32_CHECK_EQ(PostThreadMessageW(id, WM_USER + 7, 0, 0) != FALSE, made);
        // A post that succeeds leaves the 0 set above in place.
        WIN32_CHECK_EQ(GetLastError(), made ? 0u : ERROR_INVALID_THREAD_ID);
        SetEvent(queued.done);
        // Must come before the read of got and before queued goes out of scope at the end of this
        // round.
        WaitForSingleObject(thread, 5000);
        WIN32_CHECK_EQ(queued.got, made ? static_cast<UINT>(WM_USER + 7) : 0u);
        CloseHandle(thread);
        CloseHandle(queued.ready);
        CloseHandle(queued.done);
    }
}

WIN32_TEST(Win32Message, ThreadTimers) {
    Drain();
    g_timerCalls = 0;
    g_timerId = SetTimer(nullptr, 0, 10, CountTimer);
    WIN32_REQUIRE(g_timerId != 0);
    MSG message;
    // Blocks until the timer falls due, as the queue was drained and nothing else is posted.
    WIN32_REQUIRE(GetMessageW(&message, nullptr, 0, 0) > 0);
    WIN32_CHECK_EQ(message.message, static_cast<UINT>(WM_TIMER));
    WIN32_CHECK_EQ(message.wParam, g_timerId);
    DispatchMessageW(&message);
    WIN32_CHECK_EQ(g_timerCalls, 1);
    // Setting the same identifier again resets that timer.
    WIN32_CHECK_EQ(SetTimer(nullptr, g_timerId, 20, CountTimer), g_timerId);
    WIN32_CHECK(KillTimer(nullptr, g_timerId));
    SetLastError(0);
    WIN32_CHECK(!KillTimer(nullptr, g_timerId));
    // Longer than the period of 20 ms, so a timer that outlived KillTimer would have a message
    // ready.
    Sleep(30);
    WIN32_CHECK(!PeekMessageW(&message, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    // A timer without a procedure says so in its message.
    const UINT_PTR plain = SetTimer(nullptr, 0, 10, nullptr);
    WIN32_REQUIRE(plain != 0);
    WIN32_REQUIRE(GetMessageW(&message, nullptr, WM_TIMER, WM_TIMER) > 0);
    WIN32_CHECK_EQ(message.wParam, plain);
    WIN32_CHECK_EQ(message.lParam, static_cast<LPARAM>(0));
    WIN32_CHECK(KillTimer(nullptr, plain));
}

WIN32_TEST(Win32Message, WindowsThatDoNotExist) {
    HWND bogus = reinterpret_cast<HWND>(static_cast<intptr_t>(0x1234));
    MSG message;
    WIN32_CHECK_EQ(GetMessageW(&message, bogus, 0, 0), -1);
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    WIN32_CHECK(!PeekMessageW(&message, bogus, 0, 0, PM_REMOVE));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // wine's timers call it an invalid handle.
    const DWORD kTimerError = WindowsOrWine<DWORD>(ERROR_INVALID_WINDOW_HANDLE, ERROR_INVALID_HANDLE);
    WIN32_CHECK_EQ(SetTimer(bogus, 1, 10, nullptr), static_cast<UINT_PTR>(0));
    WIN32_CHECK_EQ(GetLastError(), kTimerError);
    WIN32_CHECK(!KillTimer(bogus, 1));
    WIN32_CHECK_EQ(GetLastError(), kTimerError);
}

WIN32_TEST(Win32Message, MessageWaitsEndOnNewMessages) {
    Drain();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Neither the event nor the queue has anything to report, so the 10 ms run out.
    WIN32_CHECK_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 10, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));
    PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
    // Index 0 is the event, so with one handle a new message is reported as WAIT_OBJECT_0 + 1.
    WIN32_CHECK_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 1000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    // The same message ends this wait too, as waiting does not count as looking at it. With no
    // handles the message index is 0.
    WIN32_CHECK_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 1000, QS_ALLINPUT), WAIT_OBJECT_0);
    // Once looked at, a message is no longer new.
    MSG message;
    WIN32_CHECK(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE));
    WIN32_CHECK_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 10, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));
    Drain();
    // A timer that falls due ends the wait.
    const UINT_PTR timer = SetTimer(nullptr, 0, 20, nullptr);
    WIN32_CHECK_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    // Killed before the drain, so that no further WM_TIMER can arrive and end the last wait in
    // place of the event.
    KillTimer(nullptr, timer);
    Drain();
    SetEvent(event);
    // A timeout of 0 only polls: the event is already set and the queue empty, so the answer is
    // the event's index.
    WIN32_CHECK_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
    CloseHandle(event);
}
