#pragma once
// Thread-local values of the core. Each slot may carry a destructor; it runs for the values of a
// core thread when its procedure returns, and for the values of other threads (the main thread
// excepted) on a "Halvorix TLS Destructor" thread once that thread has ended.
#include <cstdint>

namespace ThreadLocalStorage {

using Destructor = void (*)(void* value);
using Factory = void* (*)(void* argument);

// A zeroed slot has no index yet: the index is stored complemented.
struct Slot {
    uint32_t complementedIndex;
    Destructor destructor;
};

constexpr int kMaxSlots = 128;

// Allocates the slot unless it already is; false when no slot is left.
bool Alloc(Slot* slot, Destructor destructor);
bool IsAllocated(const Slot* slot);
// Null for a slot not allocated.
void* GetValue(const Slot* slot);
// A non-null value with a destructor stored on a thread without a core record is watched for
// cleanup at the thread's end.
bool SetValue(Slot* slot, void* value);
// The calling thread's value, made with factory(argument) when it is still null; null when no
// slot can be had.
void* GetOrCreate(Slot* slot, Factory factory, void* argument, Destructor destructor);
// Destroys the calling thread's values of every slot with a destructor (each value once: the
// slot reads null afterwards).
void RunDestructors();

}  // namespace ThreadLocalStorage
