// One message queue per thread, found by thread identifier for PostThreadMessageW and for
// messages sent and posted to the thread's windows.
#include "Platform/Queue/Message.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Core/LastError.h"
#include "Platform/Process/Thread.h"
#include "Platform/System/Time.h"
#include "Platform/Window/Window.h"

namespace {

// The windowing code's calls, or those of a program without windows.
const Platform::QueueWindowCalls& Windows() {
    static const Platform::QueueWindowCalls kNoWindows = {
        [](HWND) -> BOOL { return FALSE; },
        [](HWND) -> DWORD { return 0; },
        [](HWND filter, HWND window) { return !filter || filter == window; },
        [](DWORD) -> HWND { return nullptr; },
        [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; },
        [](HWND, const RECT*) -> BOOL { return FALSE; },
        [](tagPOINT* point) -> BOOL {
            *point = POINT{};
            return TRUE;
        },
        [] { return false; },
    };
    // A weak function that no linked file defines has a null address; that is what is tested here,
    // once, on the first call.
    static const Platform::QueueWindowCalls& calls =
        Platform::WindowCallsOfQueue ? *Platform::WindowCallsOfQueue() : kNoWindows;
    return calls;
}

using Clock = std::chrono::steady_clock;

// One running timer. A null window marks a thread timer; window and id together name it.
struct Timer {
    HWND window;
    UINT_PTR id;
    std::chrono::milliseconds period;
    TIMERPROC procedure;
    Clock::time_point due;
};

// Whether posted messages are new to the thread, for message waits.
class Arrival : public Platform::Waitable {
public:
    bool IsSignalled() const override { return m_new; }

    // Setting the flag wakes waiters, clearing it wakes nobody. It takes WaitLock, mostly while
    // the caller holds a queue's lock, so code holding WaitLock must not go on to lock a queue.
    void Mark(bool fresh) {
        std::lock_guard<std::mutex> hold(Platform::WaitLock());
        m_new = fresh;
        if (fresh) {
            NotifyWaiters();
        }
    }

private:
    bool m_new = false;
};

// A message another thread sent, waiting for the receiving thread to deliver it.
struct Sent {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    // Set after result, with the receiving queue's lock held, so a sender that sees it under that
    // lock may read result.
    bool done = false;
};

// The state of one thread's queue. The lock guards the containers and the quit request, which
// other threads may touch. Registry and callers share ownership, so a queue found just before its
// thread ends stays alive until the caller is finished.
struct Queue {
    // Held by pointer because CurrentQueueInput hands it out to message waits.
    std::shared_ptr<Arrival> arrival = std::make_shared<Arrival>();
    std::mutex lock;
    // Two kinds of waiter share this: the owner in GetMessageW and senders in SendToThread. That
    // is why it is signalled with notify_all; a single notify could wake the wrong one.
    std::condition_variable wake;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<Sent>> sent;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
    DWORD threadId = 0;
    int inSend = 0;  // messages from other threads being delivered right now
};

struct Registry {
    std::mutex lock;
    std::map<DWORD, std::shared_ptr<Queue>> queues;
};

Registry& Queues() {
    static Registry* registry = new Registry;  // threads may end after static destruction
    return *registry;
}

// The test clock: its time, while in use.
struct TestClock {
    std::atomic<bool> used{false};
    std::atomic<int64_t> nowMs{0};
};

TestClock& Test() {
    static TestClock clock;
    return clock;
}

// Test time is a count of milliseconds placed on the same time_point type, so due times are
// computed and compared the same way on either clock.
Clock::time_point Now() {
    if (Test().used) {
        return Clock::time_point(std::chrono::milliseconds(Test().nowMs.load()));
    }
    return Clock::now();
}

// The calling thread's queue, made on first use and dropped from the registry when the thread
// ends.
struct ThreadQueue {
    DWORD threadId = 0;
    std::shared_ptr<Queue> queue;

    // Threads that looked the queue up may still hold it; this removes it from further lookups.
    // The entry is erased only if it still refers to this queue, so another queue registered under
    // the same identifier stays.
    ~ThreadQueue() {
        if (!queue) {
            return;
        }
        Registry& registry = Queues();
        std::lock_guard<std::mutex> hold(registry.lock);
        auto found = registry.queues.find(threadId);
        if (found != registry.queues.end() && found->second == queue) {
            registry.queues.erase(found);
        }
    }
};

// After the first call this takes no lock. The identifier is filled in before the queue is
// registered, so other threads never find a half-made one.
Queue& CurrentQueue() {
    thread_local ThreadQueue current;
    if (!current.queue) {
        current.threadId = GetCurrentThreadId();
        current.queue = std::make_shared<Queue>();
        current.queue->threadId = current.threadId;
        Registry& registry = Queues();
        std::lock_guard<std::mutex> hold(registry.lock);
        registry.queues[current.threadId] = current.queue;
    }
    return *current.queue;
}

// Returns a shared copy and lets the registry lock go, so callers lock the queue without holding
// the registry. Null when the thread has made no queue or has ended.
std::shared_ptr<Queue> QueueOf(DWORD threadId) {
    Registry& registry = Queues();
    std::lock_guard<std::mutex> hold(registry.lock);
    auto found = registry.queues.find(threadId);
    return found == registry.queues.end() ? nullptr : found->second;
}

// Both bounds count, so 0x0113 to 0x0113 takes just WM_TIMER. With first above last, nothing
// matches.
bool Matches(UINT message, UINT first, UINT last) {
    return (first == 0 && last == 0) || (message >= first && message <= last);
}

// Time and cursor position are those of this call: the moment of posting for a posted message, the
// moment of retrieval for the WM_QUIT, WM_PAINT and WM_TIMER that Take makes up.
MSG Make(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG made{};
    made.hwnd = window;
    made.message = message;
    made.wParam = wParam;
    made.lParam = lParam;
    made.time = GetTickCount();
    (void)Windows().cursorPos(&made.pt);  // never fails
    return made;
}

// Delivers, outside the queue lock, every message other threads sent to the queue's thread.
void DeliverSent(Queue& queue, std::unique_lock<std::mutex>& hold) {
    // The queue is tested again after each delivery, since more may have been sent while the lock
    // was open.
    while (!queue.sent.empty()) {
        std::shared_ptr<Sent> sent = queue.sent.front();
        // Removed before the lock opens: a window procedure that itself calls GetMessageW or sends
        // a message comes back here and must not deliver the same entry twice.
        queue.sent.pop_front();
        // A count, not a flag, because such deliveries can nest.
        ++queue.inSend;
        // The procedure may post or set timers on this very queue, which would lock the same
        // non-recursive mutex.
        hold.unlock();
        const LRESULT result = Windows().deliver(sent->window, sent->message, sent->wParam, sent->lParam);
        hold.lock();
        --queue.inSend;
        sent->result = result;
        sent->done = true;
        queue.wake.notify_all();  // a sender may wait on this queue's condition (see SendToThread)
    }
}

// Queue lock held. The next message by the rules of Message.h, if any; retrieving a timer's
// message starts its next period. Every message in the queue has now been looked at.
bool Take(Queue& queue, MSG* message, HWND window, UINT first, UINT last, bool remove, Clock::time_point now,
          Clock::time_point* nextDue) {
    // Cleared whatever the filter and whether or not anything is removed: messages left behind no
    // longer end a wait, only a new arrival does. Post adds and marks under the same lock, so its
    // mark cannot slip in between.
    queue.arrival->Mark(false);
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (Matches(it->message, first, last) && Windows().matchesFilter(window, it->hwnd)) {
            *message = *it;
            if (remove) {
                queue.posted.erase(it);
            }
            return true;
        }
    }
    // The quit PostQuitMessage asked for passes every filter, as on Windows.
    if (queue.quit) {
        *message = Make(nullptr, WM_QUIT, WPARAM(queue.quitCode), 0);
        if (remove) {
            queue.quit = false;
        }
        return true;
    }
    // WM_PAINT is not stored; it is made up as long as the windowing code names a window to paint,
    // so remove makes no difference. Validating the window, as DispatchMessageW does, is what ends
    // it.
    if (Matches(WM_PAINT, first, last)) {
        const HWND paint = Windows().windowToPaint(queue.threadId);
        if (paint && Windows().matchesFilter(window, paint)) {
            *message = Make(paint, WM_PAINT, 0, 0);
            return true;
        }
    }
    *nextDue = Clock::time_point::max();
    // Timers outside the filter must not end the caller's wait, so nextDue stays at max.
    if (!Matches(WM_TIMER, first, last)) {
        return false;
    }
    Timer* earliest = nullptr;
    for (Timer& timer : queue.timers) {
        // The strict comparison lets the timer that comes first in the list win a tie.
        if (Windows().matchesFilter(window, timer.window) && (!earliest || timer.due < earliest->due)) {
            earliest = &timer;
        }
    }
    if (!earliest) {
        return false;
    }
    if (earliest->due > now) {
        *nextDue = earliest->due;
        return false;
    }
    *message = Make(earliest->window, WM_TIMER, earliest->id, reinterpret_cast<LPARAM>(earliest->procedure));
    // The next period counts from retrieval, not from the old due time, so missed periods are not
    // made up: with a period of 100 ms, due at 1000 and taken at 1250, it falls due next at 1350.
    // Without remove the timer stays due and is reported again.
    if (remove) {
        earliest->due = now + earliest->period;
    }
    return true;
}

bool CheckWindow(HWND window) {
    // Null passes: it stands for the whole thread in a filter and for a thread timer in SetTimer.
    if (window && !Windows().isWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return true;
}

// A window timer needs a window of the calling thread.
bool CheckTimerWindow(HWND window) {
    if (!CheckWindow(window)) {
        return false;
    }
    if (window && Windows().windowThread(window) != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// One counter for all threads, hence atomic.
std::atomic<UINT_PTR> g_nextTimerId{0x7FFE0001u};

}  // namespace

// Each round delivers sent messages, tries the queue, shows what was drawn, tries again and only
// then sleeps. Waking proves nothing by itself; the loop looks at everything afresh.
BOOL GetMessageW(LPMSG message, HWND window, UINT first, UINT last) {
    if (!message) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (!CheckWindow(window)) {
        return -1;
    }
    Queue& queue = CurrentQueue();
    std::unique_lock<std::mutex> hold(queue.lock);
    for (;;) {
        DeliverSent(queue, hold);
        Clock::time_point nextDue;
        if (Take(queue, message, window, first, last, true, Now(), &nextDue)) {
            return message->message == WM_QUIT ? FALSE : TRUE;
        }
        if (!queue.sent.empty()) {
            continue;
        }
        // Drawing runs without the lock because it may post to this queue.
        hold.unlock();
        const bool presented = Windows().present();
        hold.lock();
        if (presented) {
            continue;  // painting may have posted messages
        }
        // A post while the lock was let go has woken no one: look again before waiting.
        if (Take(queue, message, window, first, last, true, Now(), &nextDue)) {
            return message->message == WM_QUIT ? FALSE : TRUE;
        }
        // A message sent while the lock was open has already given its signal; sleeping now would
        // leave its sender waiting.
        if (!queue.sent.empty()) {
            continue;
        }
        // Due times on the test clock mean nothing to a wait on the host's clock, so there the
        // wait has no deadline and AdvanceTimerTestClock wakes it.
        if (nextDue == Clock::time_point::max() || Test().used) {
            queue.wake.wait(hold);
        } else {
            queue.wake.wait_until(hold, nextDue);
        }
    }
}

// Never waits. Unlike GetMessageW it answers TRUE for WM_QUIT too, so callers must look at the
// message itself.
BOOL PeekMessageW(LPMSG message, HWND window, UINT first, UINT last, UINT remove) {
    if (!message || !CheckWindow(window)) {
        if (!message) {
            SetLastError(ERROR_INVALID_PARAMETER);
        }
        return FALSE;
    }
    Queue& queue = CurrentQueue();
    std::unique_lock<std::mutex> hold(queue.lock);
    DeliverSent(queue, hold);
    Clock::time_point nextDue;
    // Of the flags, just the PM_REMOVE bit has an effect.
    if (Take(queue, message, window, first, last, (remove & PM_REMOVE) != 0, Now(), &nextDue)) {
        return TRUE;
    }
    hold.unlock();
    (void)Windows().present();  // nothing to answer: a good moment to show what was drawn
    return FALSE;
}

LRESULT DispatchMessageW(const MSG* message) {
    if (!message) {
        return 0;
    }
    // A WM_TIMER with lParam 0 has no procedure to call and goes to its window like other
    // messages.
    if (message->message == WM_TIMER && message->lParam != 0) {
        const TIMERPROC procedure = reinterpret_cast<TIMERPROC>(message->lParam);
        Queue& queue = CurrentQueue();
        {
            std::lock_guard<std::mutex> hold(queue.lock);
            // lParam is a bare address that anyone can post, so window, identifier and procedure
            // must all match a timer still in the list. This also drops a message retrieved before
            // its timer was killed.
            const bool known = std::any_of(queue.timers.begin(), queue.timers.end(), [&](const Timer& timer) {
                return timer.window == message->hwnd && timer.id == message->wParam && timer.procedure == procedure;
            });
            if (!known) {
                return 0;
            }
        }
        // Called after the lock is released, so the procedure may call SetTimer or KillTimer. It
        // gets the tick count of the dispatch, not the message's time.
        procedure(message->hwnd, WM_TIMER, message->wParam, GetTickCount());
        return 0;
    }
    if (!message->hwnd) {
        return 0;
    }
    if (Windows().windowThread(message->hwnd) != GetCurrentThreadId()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);  // another thread's window, or none
        return 0;
    }
    const LRESULT result = Windows().deliver(message->hwnd, message->message, message->wParam, message->lParam);
    // The procedure may have destroyed the window while handling the message.
    if (message->message == WM_PAINT && Windows().isWindow(message->hwnd)) {
        Windows().validateRect(message->hwnd, nullptr);  // a procedure that did not paint is not asked again
    }
    return result;
}

// The key message stays as it is and still has to be dispatched; the character follows as a
// separate message at the end of the queue.
BOOL TranslateMessage(const MSG* message) {
    if (!message || (message->message != WM_KEYDOWN && message->message != WM_SYSKEYDOWN)) {
        return FALSE;
    }
    const WPARAM key = message->wParam;
    WPARAM character = 0;
    // For these keys the key code equals the character. Letter keys carry the capital's code, so
    // 'A' (65) becomes 'a' (97) below. Other keys leave character at 0 and post nothing.
    if ((key >= '0' && key <= '9') || key == ' ' || key == '\r' || key == '\b' || key == '\t' || key == 0x1B) {
        character = key;
    } else if (key >= 'A' && key <= 'Z') {
        character = key + ('a' - 'A');  // without shift state a letter is lower case
    }
    if (!character) {
        return FALSE;
    }
    PostMessageW(message->hwnd, message->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR, character, message->lParam);
    return TRUE;
}

// Kept as a flag instead of a queued message, so matching posted messages come out first, even
// those posted later. A second call before retrieval replaces the exit code.
void PostQuitMessage(int exitCode) {
    Queue& queue = CurrentQueue();
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.quit = true;
    queue.quitCode = exitCode;
    queue.wake.notify_all();
    queue.arrival->Mark(true);
}

namespace {
BOOL Post(DWORD threadId, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Queue> queue = QueueOf(threadId);
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    // Built before locking, so the cursor call into the windowing code runs without the queue's
    // lock.
    const MSG made = Make(window, message, wParam, lParam);
    std::lock_guard<std::mutex> hold(queue->lock);
    queue->posted.push_back(made);
    queue->wake.notify_all();
    queue->arrival->Mark(true);
    return TRUE;
}
}  // namespace

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    return Post(threadId, nullptr, message, wParam, lParam);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!window) {
        return Post(GetCurrentThreadId(), nullptr, message, wParam, lParam);
    }
    const DWORD thread = Windows().windowThread(window);
    if (!thread) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return Post(thread, window, message, wParam, lParam);
}

BOOL InSendMessage() {
    return CurrentQueue().inSend > 0;
}

// Called for its side effect: Post and SendToThread look queues up but do not make them.
void Platform::MakeCurrentQueue() {
    CurrentQueue();
}

// Puts the message in the target's queue and waits until that thread, inside GetMessageW,
// PeekMessageW or a send of its own, has delivered it. Sending to the calling thread works too:
// the first DeliverSent below handles it.
LRESULT Platform::SendToThread(DWORD threadId, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Queue> target = QueueOf(threadId);
    if (!target) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Shared with the receiver, which may still write the result after this function has given up.
    auto sent = std::make_shared<Sent>(Sent{window, message, wParam, lParam});
    {
        std::lock_guard<std::mutex> hold(target->lock);
        target->sent.push_back(sent);
        target->wake.notify_all();
    }
    target->arrival->Mark(true);
    // Wait, delivering what others send to this thread meanwhile, so two threads sending to
    // each other do not wait for ever.
    Queue& own = CurrentQueue();
    for (;;) {
        {
            // Let go before the target's lock is taken. Two threads sending to each other would
            // otherwise lock the two queues in opposite order.
            std::unique_lock<std::mutex> hold(own.lock);
            DeliverSent(own, hold);
        }
        {
            std::unique_lock<std::mutex> hold(target->lock);
            // Tested before the window, so a message whose handling destroyed the window still
            // returns its result.
            if (sent->done) {
                return sent->result;
            }
            if (!Windows().isWindow(window)) {
                // Withdraws a message not yet picked up; if delivery has already begun there is
                // nothing to remove. Either way the answer is 0.
                target->sent.erase(std::remove(target->sent.begin(), target->sent.end(), sent), target->sent.end());
                return 0;
            }
            // The short limit matters: messages sent to this thread and the end of the window do
            // not signal the target's condition, so both are checked again every 5 ms at the
            // latest.
            target->wake.wait_for(hold, std::chrono::milliseconds(5));
        }
    }
}

// Windows are compared exactly, so children's messages stay, and a null window would drop the
// thread's own messages and timers. Sent messages are left to their senders, which withdraw them
// once the window is gone.
void Platform::ForgetWindowMessages(DWORD threadId, HWND window) {
    std::shared_ptr<Queue> queue = QueueOf(threadId);
    if (!queue) {
        return;
    }
    std::lock_guard<std::mutex> hold(queue->lock);
    queue->posted.erase(
        std::remove_if(queue->posted.begin(), queue->posted.end(), [window](const MSG& m) { return m.hwnd == window; }),
        queue->posted.end());
    queue->timers.erase(std::remove_if(queue->timers.begin(), queue->timers.end(),
                                       [window](const Timer& t) { return t.window == window; }),
                        queue->timers.end());
}

UINT_PTR SetTimer(HWND window, UINT_PTR timerId, UINT elapse, TIMERPROC procedure) {
    if (!CheckTimerWindow(window)) {
        return 0;
    }
    // An elapse of 0 or 3 becomes 10 ms; 16 stays 16.
    const std::chrono::milliseconds period(std::clamp<UINT>(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM));
    Queue& queue = CurrentQueue();
    std::lock_guard<std::mutex> hold(queue.lock);
    const Clock::time_point due = Now() + period;
    // A timer that exists is replaced where it stands, with a new period, procedure and due time,
    // so a name never occurs twice.
    for (Timer& timer : queue.timers) {
        if (timer.window == window && timer.id == timerId) {
            timer = Timer{window, timerId, period, procedure, due};
            queue.wake.notify_all();
            return timerId;
        }
    }
    // A thread timer that matched nothing above gets a fresh identifier; the caller's timerId is
    // ignored.
    const UINT_PTR id = window ? timerId : g_nextTimerId++;
    queue.timers.push_back(Timer{window, id, period, procedure, due});
    queue.wake.notify_all();
    return window && id == 0 ? 1 : id;
}

// Since WM_TIMER is made at retrieval, erasing the entry leaves nothing behind in the queue.
BOOL KillTimer(HWND window, UINT_PTR timerId) {
    if (!CheckTimerWindow(window)) {
        return FALSE;
    }
    Queue& queue = CurrentQueue();
    std::lock_guard<std::mutex> hold(queue.lock);
    auto found = std::find_if(queue.timers.begin(), queue.timers.end(),
                              [&](const Timer& timer) { return timer.window == window && timer.id == timerId; });
    if (found == queue.timers.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    queue.timers.erase(found);
    return TRUE;
}

Platform::QueueInput Platform::CurrentQueueInput() {
    Queue& queue = CurrentQueue();
    std::lock_guard<std::mutex> hold(queue.lock);
    QueueInput input{queue.arrival, Clock::time_point::max()};
    const Clock::time_point now = Now();
    for (const Timer& timer : queue.timers) {
        input.timerDue = std::min(input.timerDue, timer.due);
    }
    // With test time at 200, a timer due at 150 gives the host's present time and ends the wait at
    // once; one due at 300 gives max, and the wait ends when the test clock moves.
    if (Test().used && input.timerDue != Clock::time_point::max()) {
        // Waits run on the host's clock: a timer due on the test clock is due now, others never.
        input.timerDue = input.timerDue <= now ? Clock::now() : Clock::time_point::max();
    }
    return input;
}

void Platform::UseTimerTestClock(bool use) {
    Test().used = use;
}

void Platform::AdvanceTimerTestClock(std::chrono::milliseconds step) {
    // Moved before anyone is woken, so the woken threads see the new time.
    Test().nowMs += step.count();
    Registry& registry = Queues();
    std::lock_guard<std::mutex> hold(registry.lock);
    for (auto& [id, queue] : registry.queues) {
        // Queue locks are taken here inside the registry lock, so no code may lock the registry
        // while holding a queue's lock. Holding the queue's lock also keeps the signal from
        // falling between GetMessageW's last look and its wait.
        std::lock_guard<std::mutex> holdQueue(queue->lock);
        queue->wake.notify_all();
        // Nothing was posted, but the mark ends message waits so that they can ask for the timers'
        // due time again.
        queue->arrival->Mark(true);
    }
}
