#pragma once
// A FIFO that any thread may use: every operation holds the queue's critical section for its
// whole duration. It has no size limit, so nothing ever blocks a producer. Size and IsEmpty
// read a count kept beside the elements without taking the lock, so a consumer that polls an
// empty queue never holds up its producers.
#include <cstddef>
#include <deque>

#include "System/Sys/Allocator_STL.h"
#include "System/Thread/Sync.h"

namespace Halvorix::Util {

template <class T>
class ThreadSafeQueue {
public:
    ThreadSafeQueue() { CriticalSection::Init(&m_lock); }
    virtual ~ThreadSafeQueue() { CriticalSection::Delete(&m_lock); }
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    // Appends a copy at the back.
    virtual void Push(const T& value) {
        CriticalSection::ScopeLock lock(&m_lock);
        m_items.push_back(value);
        UpdateSize();
    }

    // The oldest element, valid until it is popped. The queue must not be empty.
    virtual T* Front() {
        CriticalSection::ScopeLock lock(&m_lock);
        return &m_items.front();
    }

    // Removes the oldest element; false when empty.
    virtual bool Pop() {
        CriticalSection::ScopeLock lock(&m_lock);
        if (m_items.empty()) {
            return false;
        }
        m_items.pop_front();
        UpdateSize();
        return true;
    }

    // Moves the oldest element to out and removes it; false, out untouched, when empty.
    virtual bool TryPop(T* out) {
        CriticalSection::ScopeLock lock(&m_lock);
        if (m_items.empty()) {
            return false;
        }
        *out = std::move(m_items.front());
        m_items.pop_front();
        UpdateSize();
        return true;
    }

    // A snapshot: other threads may change it at once.
    size_t Size() const { return __atomic_load_n(&m_size, __ATOMIC_ACQUIRE); }
    bool IsEmpty() const { return Size() == 0; }

private:
    // Lock held.
    void UpdateSize() { __atomic_store_n(&m_size, m_items.size(), __ATOMIC_RELEASE); }

    CRITICAL_SECTION m_lock;
    std::deque<T, StlAllocator<T>> m_items;
    size_t m_size = 0;
};

}  // namespace Halvorix::Util
