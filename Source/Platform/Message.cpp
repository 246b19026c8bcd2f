// One message queue per thread, found by thread identifier for PostThreadMessageW.
#include "Platform/Message.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/LastError.h"
#include "Platform/Thread.h"
#include "Platform/Time.h"

namespace {

using Clock = std::chrono::steady_clock;

// A timer of one thread, kept in its Queue. The due time is on the steady clock, so a change of
// the system's date does not move it. Firing does not remove a timer: Take moves due forward, and
// KillTimer ends it.
struct Timer {
    UINT_PTR id;
    std::chrono::milliseconds period;
    TIMERPROC procedure;
    Clock::time_point due;
};

// Whether posted messages are new to the thread, for message waits.
class Arrival : public Platform::Waitable {
public:
    bool IsSignalled() const override { return m_new; }

    // Takes the wait lock itself, while its callers hold their queue's lock. The order is
    // therefore queue lock first, wait lock second, and code that holds the wait lock must not go
    // for a queue's lock. Clearing the flag tells no waiters, since it can release nobody.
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

struct Queue {
    std::shared_ptr<Arrival> arrival = std::make_shared<Arrival>();
    std::mutex lock;
    std::condition_variable wake;
    std::deque<MSG> posted;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
};

struct Registry {
    std::mutex lock;
    std::map<DWORD, std::shared_ptr<Queue>> queues;
};

Registry& Queues() {
    static Registry* registry = new Registry;  // threads may end after static destruction
    return *registry;
}

// The calling thread's queue, made on first use and dropped from the registry when the thread
// ends.
struct ThreadQueue {
    DWORD threadId = 0;
    std::shared_ptr<Queue> queue;

    ~ThreadQueue() {
        if (!queue) {
            return;
        }
        Registry& registry = Queues();
        std::lock_guard<std::mutex> hold(registry.lock);
        auto found = registry.queues.find(threadId);
        // Thread identifiers can be reused: if a newer thread has put its own queue under this
        // one, that entry stays.
        if (found != registry.queues.end() && found->second == queue) {
            registry.queues.erase(found);
        }
    }
};

// The first call makes the thread reachable: PostThreadMessageW fails for a thread that has not
// yet called something that comes through here.
Queue& CurrentQueue() {
    thread_local ThreadQueue current;
    if (!current.queue) {
        current.threadId = GetCurrentThreadId();
        current.queue = std::make_shared<Queue>();
        Registry& registry = Queues();
        std::lock_guard<std::mutex> hold(registry.lock);
        registry.queues[current.threadId] = current.queue;
    }
    return *current.queue;
}

// A pair of zeros means no filter. Otherwise both ends count: 0x100 to 0x108 lets 0x108 through
// and stops 0x113, which is WM_TIMER.
bool Matches(UINT message, UINT first, UINT last) {
    return (first == 0 && last == 0) || (message >= first && message <= last);
}

MSG Make(UINT message, WPARAM wParam, LPARAM lParam) {
    MSG made{};
    made.message = message;
    made.wParam = wParam;
    made.lParam = lParam;
    made.time = GetTickCount();
    return made;
}

// Queue lock held. The next message by the rules of Message.h, if any; retrieving a timer's
// message starts its next period. Every message in the queue has now been looked at.
bool Take(Queue& queue, MSG* message, UINT first, UINT last, bool remove, Clock::time_point now,
          Clock::time_point* nextDue) {
    queue.arrival->Mark(false);
    // Among matching posts the oldest goes first, and those passed over keep their place. With 5
    // and 10 posted and a filter of 10 to 10, 10 is returned and 5 stays. Quit comes after these
    // and timers last, so a steady stream of matching posts holds both back.
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (Matches(it->message, first, last)) {
            *message = *it;
            if (remove) {
                queue.posted.erase(it);
            }
            return true;
        }
    }
    // The quit PostQuitMessage asked for passes every filter, as on Windows.
    if (queue.quit) {
        *message = Make(WM_QUIT, WPARAM(queue.quitCode), 0);
        if (remove) {
            queue.quit = false;
        }
        return true;
    }
    *nextDue = Clock::time_point::max();
    // nextDue stays at max here, so GetMessageW does not wake for timers its filter would refuse.
    if (!Matches(WM_TIMER, first, last)) {
        return false;
    }
    Timer* earliest = nullptr;
    for (Timer& timer : queue.timers) {
        if (!earliest || timer.due < earliest->due) {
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
    *message = Make(WM_TIMER, earliest->id, reinterpret_cast<LPARAM>(earliest->procedure));
    if (remove) {
        // Counted from now and not from the old due time, so missed periods merge into one
        // message: with a period of 100 ms, due at 1000 and taken at 1350, the next is due at
        // 1450. After a mere peek the timer stays due and is found again.
        earliest->due = now + earliest->period;
    }
    return true;
}

bool CheckWindow(HWND window) {
    if (window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return true;
}

std::atomic<UINT_PTR> g_nextTimerId{0x7FFE0001u};

}  // namespace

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
        Clock::time_point nextDue;
        // The whole search is repeated after a wake-up, which may be spurious, for a message
        // outside the filter, or for a timer now due. Both waits below release the queue's lock
        // while they sleep; without that no other thread could post.
        if (Take(queue, message, first, last, true, Clock::now(), &nextDue)) {
            return message->message == WM_QUIT ? FALSE : TRUE;
        }
        if (nextDue == Clock::time_point::max()) {
            queue.wake.wait(hold);
        } else {
            queue.wake.wait_until(hold, nextDue);
        }
    }
}

BOOL PeekMessageW(LPMSG message, HWND window, UINT first, UINT last, UINT remove) {
    if (!message || !CheckWindow(window)) {
        if (!message) {
            SetLastError(ERROR_INVALID_PARAMETER);
        }
        return FALSE;
    }
    Queue& queue = CurrentQueue();
    std::lock_guard<std::mutex> hold(queue.lock);
    Clock::time_point nextDue;
    return Take(queue, message, first, last, (remove & PM_REMOVE) != 0, Clock::now(), &nextDue) ? TRUE : FALSE;
}

LRESULT DispatchMessageW(const MSG* message) {
    if (!message || message->message != WM_TIMER || message->lParam == 0) {
        return 0;
    }
    const TIMERPROC procedure = reinterpret_cast<TIMERPROC>(message->lParam);
    Queue& queue = CurrentQueue();
    {
        std::lock_guard<std::mutex> hold(queue.lock);
        // Between retrieval and dispatch the timer may have been killed or given another
        // procedure, and a WM_TIMER that was posted can carry any number in lParam. The pointer is
        // called just when a live timer of this thread has the same identifier and procedure.
        const bool known = std::any_of(queue.timers.begin(), queue.timers.end(), [&](const Timer& timer) {
            return timer.id == message->wParam && timer.procedure == procedure;
        });
        if (!known) {
            return 0;
        }
    }
    // Called with the lock released: the procedure may itself call SetTimer, KillTimer or
    // PostQuitMessage, which take this same non-recursive lock.
    procedure(message->hwnd, WM_TIMER, message->wParam, GetTickCount());
    return 0;
}

BOOL TranslateMessage(const MSG*) {
    return FALSE;  // there are no key messages to translate
}

void PostQuitMessage(int exitCode) {
    Queue& queue = CurrentQueue();
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.quit = true;
    queue.quitCode = exitCode;
    queue.wake.notify_all();
    queue.arrival->Mark(true);
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    // Holding a reference lets the registry's lock go before the queue's is taken, and keeps the
    // queue alive if its thread ends in between.
    std::shared_ptr<Queue> queue;
    {
        Registry& registry = Queues();
        std::lock_guard<std::mutex> hold(registry.lock);
        auto found = registry.queues.find(threadId);
        if (found != registry.queues.end()) {
            queue = found->second;
        }
    }
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    std::lock_guard<std::mutex> hold(queue->lock);
    queue->posted.push_back(Make(message, wParam, lParam));
    queue->wake.notify_all();
    queue->arrival->Mark(true);
    return TRUE;
}

UINT_PTR SetTimer(HWND window, UINT_PTR timerId, UINT elapse, TIMERPROC procedure) {
    if (!CheckWindow(window)) {
        return 0;
    }
    // An elapse of 0 becomes USER_TIMER_MINIMUM, so a timer is not due again at once.
    const std::chrono::milliseconds period(std::clamp<UINT>(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM));
    Queue& queue = CurrentQueue();
    std::lock_guard<std::mutex> hold(queue.lock);
    const Clock::time_point due = Clock::now() + period;
    // A known identifier restarts that timer with the new period and procedure. An unknown one is
    // not used: the caller must keep the returned identifier, which comes from the counter.
    for (Timer& timer : queue.timers) {
        if (timer.id == timerId) {
            timer = Timer{timerId, period, procedure, due};
            queue.wake.notify_all();
            return timerId;
        }
    }
    const UINT_PTR id = g_nextTimerId++;
    queue.timers.push_back(Timer{id, period, procedure, due});
    queue.wake.notify_all();
    return id;
}

BOOL KillTimer(HWND window, UINT_PTR timerId) {
    if (!CheckWindow(window)) {
        return FALSE;
    }
    Queue& queue = CurrentQueue();
    std::lock_guard<std::mutex> hold(queue.lock);
    auto found = std::find_if(queue.timers.begin(), queue.timers.end(), [&](const Timer& timer) { return timer.id == timerId; });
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
    // Here max stands for no timer. The earliest due time may already be past, and then a timer's
    // message is ready now.
    QueueInput input{queue.arrival, Clock::time_point::max()};
    for (const Timer& timer : queue.timers) {
        input.timerDue = std::min(input.timerDue, timer.due);
    }
    return input;
}
