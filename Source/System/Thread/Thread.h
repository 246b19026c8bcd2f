#pragma once
// Threads of the core. Every thread the core starts goes through Thread::Create (or
// Thread::CreateSimple) and gets a Thread::Record: registered process-wide, kept in the
// thread's current-thread slot and counted, so that the creator and the thread itself can each
// drop their reference in any order; whoever drops the last one frees the record.
#include <cstdint>
#include <vector>

#include "Platform/Process/Sync.h"
#include "Platform/Process/Thread.h"

namespace Thread {

using Procedure = uint32_t (*)(void* argument);

// Where a thread may run: mode 0 binds it to processor number index, mode 1 allows all
// processors; anything else is refused.
struct AffinitySettings {
    int32_t mode;
    int32_t index;
};

// A worker of a thread pool (declared by the pool).
struct PoolWorker;

// Run states of a record.
constexpr LONG kRunStateSuspended = 0;  // created suspended and not yet released
constexpr LONG kRunStateRunning = 1;    // may run
constexpr LONG kRunStateFinished = -1;  // the procedure has returned

// One block from malloc: the fields, then the name and its terminator.
struct Record {
    HANDLE handle;
    DWORD threadId;
    AffinitySettings affinity;  // last applied; zero at creation
    void* argument;
    Procedure procedure;
    volatile LONG runState;
    volatile LONG referenceCount;  // 2 at creation: the creator and the thread
    uint32_t result;
    PoolWorker* poolWorker;  // set by the thread pool while the thread serves it
    char name[1];
};

// Flag bit 0 of Thread::Create: start suspended. The thread runs its procedure only after
// ResumeThread on its handle and a run state of kRunStateRunning.
constexpr uint32_t kCreateSuspended = 0x01;

// Once per process (any call may come first): the locks, the current-thread slot, the
// start-up frame slot and the record of the thread that initialises.
void InitializeSystem();

// Starts procedure(argument) on a new thread; the record goes to outRecord and the caller owns
// one reference on it. stackSize 0 takes the default. False, with outRecord null and nothing
// left behind, when the thread could not be started.
bool Create(Procedure procedure, void* argument, Record** outRecord, const char* name, uint32_t flags,
            uint32_t stackSize);
// A detached thread: running at once on the default stack, the creator's reference dropped.
bool CreateSimple(Procedure procedure, void* argument, const char* name);
// Drops one reference; the last one closes the handle, unregisters and frees the record.
bool Release(Record* record);

// The calling thread's record; null on a thread the core did not start.
Record* GetCurrentRecord();

// Calls visit for every registered record, under the registry lock.
void ForEachRecord(void (*visit)(Record* record, void* context), void* context);

// Levels 0 to 6: idle, lowest, below normal, normal, above normal, highest, time critical.
bool SetPriority(Record* record, int level);
// Stores the level of the thread's priority; outLevel is left alone for a priority outside the levels.
bool GetPriority(Record* record, int* outLevel);

bool Sleep(uint32_t milliseconds);
bool IsAlive(const Record* record);
// Waits until the thread has ended, its platform thread included; a record without a handle
// (a pool task) is only asked whether its procedure has returned.
bool WaitForExit(Record* record);

uint32_t AffinityMask(const AffinitySettings& settings);
bool IsValidAffinity(const AffinitySettings& settings);

// The first function of every core thread (the argument is its record).
unsigned StartTrampoline(void* record);

// Values stored with a destructor on a thread the core did not start: the destructor runs on a
// "Halvorix TLS Destructor" thread once the thread has ended. At most 16 values are watched.
void WatchForTlsCleanup(void* value, void (*destructor)(void*));
uint32_t TlsDestructorThreadProc(void* watchedThreadHandle);
constexpr int kMaxWatchedValues = 16;
// How many values the watch table holds now.
int WatchedValueCount();

// Threads that wait to be joined. No code of the system adds a waiter yet.
class JoinList {
public:
    struct Waiter {
        Record* thread;
        HANDLE eventA;  // signalled when the waiter is told to stop
        HANDLE eventB;
        volatile LONG active;
    };

    JoinList();
    // Joins every waiter, then frees the list and its lock.
    ~JoinList();
    JoinList(const JoinList&) = delete;
    JoinList& operator=(const JoinList&) = delete;

    // Takes over one reference on the record and both events.
    void Add(Record* thread, HANDLE eventA, HANDLE eventB);

private:
    CRITICAL_SECTION m_lock;
    std::vector<Waiter> m_waiters;
};

// Clears the flag, signals event A, waits for the thread unless it has finished, then drops the
// record reference and closes both events.
void Join(JoinList::Waiter& waiter);

// One-time initialisation: the thread that raises the counter from 0 to 1 runs the initialiser
// and sets the done flag; every other thread sleeps 1 ms at a time until the flag is set.
struct Once {
    volatile LONG counter;
    volatile LONG done;
};
void RunOnce(Once& once, void (*initialiser)());

}  // namespace Thread
