/*
 * Collects threads that must have ended before their owner goes away: Add queues a thread with two
 * events under the lock, and the destructor takes the whole list and joins its entries one after
 * another.
 */
#include "System/Thread/Sync.h"
#include "System/Thread/Thread.h"

Thread::JoinList::JoinList() {
    InitializeCriticalSection(&m_lock);
}

Thread::JoinList::~JoinList() {
    // Joined outside the lock: a waiter's thread may still want the list while it ends.
    std::vector<Waiter> waiters;
    EnterCriticalSection(&m_lock);
    waiters.swap(m_waiters);
    LeaveCriticalSection(&m_lock);
    for (Waiter& waiter : waiters) {
        Join(waiter);
    }
    DeleteCriticalSection(&m_lock);
}

void Thread::JoinList::Add(Record* thread, HANDLE eventA, HANDLE eventB) {
    EnterCriticalSection(&m_lock);
    m_waiters.push_back(Waiter{thread, eventA, eventB, 1});
    LeaveCriticalSection(&m_lock);
}

void Thread::Join(JoinList::Waiter& waiter) {
    // Cleared before the event is set, so a thread woken by it already finds the flag at 0.
    InterlockedExchange(&waiter.active, 0);
    if (waiter.eventA) {
        SetEvent(waiter.eventA);
    }
    if (waiter.thread) {
        if (IsAlive(waiter.thread)) {
            WaitForSingleObject(waiter.thread->handle, INFINITE);
        }
        // Released only after the wait, which uses the record's handle.
        Release(waiter.thread);
        waiter.thread = nullptr;
    }
    Handle::Close(&waiter.eventA);
    Handle::Close(&waiter.eventB);
}
