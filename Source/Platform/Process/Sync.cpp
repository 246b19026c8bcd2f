/*
 * Provides Windows critical sections, waits, events and mutexes on top of pthreads, condition
 * variables and file locks. A wait turns its handles into shared references, tries to take the
 * signals under one process-wide lock, and otherwise hangs a condition variable on each object and
 * sleeps until an event is set or the deadline passes. Named events and mutexes are looked up
 * first in a table of this process, then claimed across processes by a locked file. The last error
 * tells a creator whether the name was already taken.
 */
#include "Platform/Process/Sync.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <chrono>
#include <condition_variable>
#include <map>
#include <string>

#include "Platform/Core/LastError.h"
#include "Platform/Queue/Message.h"
#include "Platform/Core/Root.h"
#include "Platform/Process/Thread.h"

// ---- Critical sections ---------------------------------------------------------------

namespace {

// The pthread mutex lives inside the section's own Storage bytes, so a section must stay at one
// address from initialisation to deletion.
pthread_mutex_t* MutexOf(LPCRITICAL_SECTION section) {
    return reinterpret_cast<pthread_mutex_t*>(section->Storage);
}

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::Storage), "critical section storage too small");

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Windows lets the owning thread enter a section again; a default pthread mutex could deadlock
    // there.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(MutexOf(section), &attributes);
    pthread_mutexattr_destroy(&attributes);
    // A non-null DebugInfo marks the section as initialised; DeleteCriticalSection relies on it.
    section->DebugInfo = section->Storage;
    section->SpinCount = 0;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
    InitializeCriticalSection(section);
    // Must follow the initialisation, which resets the count to 0.
    section->SpinCount = spinCount;
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_t* mutex = MutexOf(section);
    // Tries the lock up to SpinCount times before sleeping in the kernel, which pays off when the
    // holder leaves quickly. With a count of 0 the loop is skipped and the thread blocks at once.
    for (DWORD tries = section->SpinCount; tries > 0; --tries) {
        if (pthread_mutex_trylock(mutex) == 0)
            return;
        __builtin_ia32_pause();
    }
    pthread_mutex_lock(mutex);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    return pthread_mutex_trylock(MutexOf(section)) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_unlock(MutexOf(section));
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    // Clearing the marker makes a second delete do nothing instead of destroying the mutex twice.
    if (section->DebugInfo) {
        pthread_mutex_destroy(MutexOf(section));
        section->DebugInfo = nullptr;
    }
}

// ---- Waiting -------------------------------------------------------------------------

struct Platform::WaitBlock {
    // One block exists per sleeping WaitUntil call, on that call's stack. Objects hold plain
    // pointers to it, so it must be off their lists before the call returns.
    std::condition_variable wake;
};

// Puts one waiter on the lists of the objects it waits for, for as long as it waits.
struct Platform::WaitRegistration {
    // Needs the wait lock held, as does the destructor, because both change the waiter lists that
    // NotifyWaiters walks.
    WaitRegistration(const std::vector<std::shared_ptr<Waitable>>& objects, WaitBlock* block)
        : m_objects(objects), m_block(block) {
        for (const std::shared_ptr<Waitable>& object : m_objects) {
            object->m_waiters.push_back(m_block);
        }
    }
    ~WaitRegistration() {
        for (const std::shared_ptr<Waitable>& object : m_objects) {
            std::vector<WaitBlock*>& waiters = object->m_waiters;
            // Removes one entry per listing, so an object given twice in the same wait, and
            // therefore registered twice, ends with none left.
            for (size_t i = 0; i < waiters.size(); ++i) {
                if (waiters[i] == m_block) {
                    waiters.erase(waiters.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
            }
        }
    }
    // Only a reference: the caller's list must outlive the registration.
    const std::vector<std::shared_ptr<Waitable>>& m_objects;
    WaitBlock* m_block;
};

// This one lock guards the signal state and the waiter list of every waitable object, which is
// what lets a wait test several objects as one step. It is allocated once and not freed, so
// threads still waiting during static destruction find it intact.
std::mutex& Platform::WaitLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Call with the wait lock held. It wakes every waiter, and each one then checks for itself whether
// its wait is satisfied.
void Platform::Waitable::NotifyWaiters() {
    for (WaitBlock* waiter : m_waiters) {
        waiter->wake.notify_all();
    }
}

namespace {

using Platform::Waitable;
using WaitList = std::vector<std::shared_ptr<Waitable>>;

// Differs from WAIT_TIMEOUT, WAIT_FAILED and every WAIT_OBJECT_0 + index, so it cannot be mistaken
// for a real result.
const DWORD kNotReady = 0xFFFFFFFEu;

// Wait lock held. Takes the signals and returns the result when the wait is satisfied.
DWORD TrySatisfy(const WaitList& objects, bool waitAll) {
    if (waitAll) {
        // Checks all objects before acquiring any. Otherwise an auto-reset event could be consumed
        // although a later object in the list is not signalled and the wait goes on.
        for (const std::shared_ptr<Waitable>& object : objects) {
            if (!object->IsSignalled()) {
                return kNotReady;
            }
        }
        for (const std::shared_ptr<Waitable>& object : objects) {
            object->Acquire();
        }
        return WAIT_OBJECT_0;
    }
    // The lowest signalled index wins and only that object is acquired: with objects 1 and 2
    // signalled, the result is WAIT_OBJECT_0 + 1 and object 2 keeps its signal.
    for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->IsSignalled()) {
            objects[i]->Acquire();
            return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        }
    }
    return kNotReady;
}

using Clock = std::chrono::steady_clock;

// Waits until the deadline (time_point::max(): without limit).
DWORD WaitUntil(const WaitList& objects, bool waitAll, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(Platform::WaitLock());
    DWORD result = TrySatisfy(objects, waitAll);
    // The objects are tried once before the deadline is looked at, so a wait of 0 milliseconds
    // still takes a signal that is already there and otherwise returns WAIT_TIMEOUT without
    // sleeping.
    if (result != kNotReady || Clock::now() >= deadline) {
        return result != kNotReady ? result : WAIT_TIMEOUT;
    }
    Platform::WaitBlock block;
    // Declared after the lock and the block, so it is destroyed first: the block leaves the waiter
    // lists while the lock is held and the block still exists.
    Platform::WaitRegistration registration(objects, &block);
    for (;;) {
        if (deadline == Clock::time_point::max()) {
            block.wake.wait(lock);
        } else if (block.wake.wait_until(lock, deadline) == std::cv_status::timeout) {
            // A signal may have come between the timeout and getting the lock back, so it is tried
            // once more before reporting a timeout.
            result = TrySatisfy(objects, waitAll);
            return result != kNotReady ? result : WAIT_TIMEOUT;
        }
        // Waking proves nothing: the wake-up may be spurious, another waiter may have taken an
        // auto-reset signal first, or a wait for all may still lack an object.
        result = TrySatisfy(objects, waitAll);
        if (result != kNotReady) {
            return result;
        }
    }
}

// INFINITE becomes the largest time point, which WaitUntil recognises and waits for without a
// timeout.
Clock::time_point DeadlineOf(DWORD milliseconds) {
    return milliseconds == INFINITE ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(milliseconds);
}

bool ResolveWaitables(DWORD count, const HANDLE* handles, WaitList& objects) {
    // Zero handles are refused here; MsgWaitForMultipleObjects, which may wait for messages alone,
    // skips this call in that case.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    for (DWORD i = 0; i < count; ++i) {
        // The shared reference keeps the object alive for the whole wait, even if another thread
        // closes the handle meanwhile.
        std::shared_ptr<Waitable> object = Platform::ReferenceHandleAs<Waitable>(handles[i]);
        if (!object) {
            return false;
        }
        objects.push_back(std::move(object));
    }
    return true;
}

}  // namespace

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    WaitList objects;
    if (!ResolveWaitables(count, handles, objects)) {
        return WAIT_FAILED;
    }
    return WaitUntil(objects, waitAll != FALSE, DeadlineOf(milliseconds));
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

// The last argument is not used, so this behaves exactly like WaitForSingleObject.
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL) {
    return WaitForSingleObject(handle, milliseconds);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, DWORD wakeMask) {
    WaitList objects;
    if (count > 0 && !ResolveWaitables(count, handles, objects)) {
        return WAIT_FAILED;
    }
    const Platform::QueueInput input = Platform::CurrentQueueInput();
    // The posted-message object goes after the caller's handles, so its index equals count: with 2
    // handles, a posted message gives WAIT_OBJECT_0 + 2.
    if (wakeMask & QS_POSTMESSAGE) {
        objects.push_back(std::static_pointer_cast<Waitable>(input.posted));
    }
    // Timers are left out of a wait for all, since a due timer ends the wait by itself whatever
    // state the handles are in.
    const bool timers = (wakeMask & QS_TIMER) && !waitAll;
    const Clock::time_point deadline = DeadlineOf(milliseconds);
    for (;;) {
        // Read again on each pass, because the next due time may have changed while the thread
        // slept.
        const Clock::time_point timerDue = timers ? Platform::CurrentQueueInput().timerDue : Clock::time_point::max();
        if (timerDue <= Clock::now()) {
            return WAIT_OBJECT_0 + count;
        }
        // Sleeps until the caller's deadline or the next timer, whichever is earlier. If the timer
        // comes first, say at 50 ms of a 200 ms wait, the timeout is not returned; the loop goes
        // round and reports the due timer as index count.
        const DWORD result = WaitUntil(objects, waitAll != FALSE, std::min(deadline, timerDue));
        if (result != WAIT_TIMEOUT || Clock::now() >= deadline) {
            return result;  // the posted messages, when they ended it, are index count
        }
    }
}

// ---- Events --------------------------------------------------------------------------

namespace {

class EventObject;

// Named events of the process; an entry lives as long as its event.
struct EventNames {
    // Guards the map. The entries are weak, so the table never keeps an event alive.
    std::mutex lock;
    std::map<std::u16string, std::weak_ptr<EventObject>> events;
};

EventNames& Names() {
    static EventNames* names = new EventNames;
    return *names;
}

// The signal state is guarded by the wait lock. IsSignalled and Acquire run inside TrySatisfy with
// that lock held and must not take it again, as std::mutex is not recursive; Set and Reset take it
// themselves.
class EventObject : public Waitable {
public:
    EventObject(bool manualReset, bool signalled, std::u16string name, int machineLock)
        : m_manualReset(manualReset), m_signalled(signalled), m_name(std::move(name)), m_machineLock(machineLock) {}

    ~EventObject() override {
        if (m_machineLock >= 0) {
            close(m_machineLock);  // gives the name back to the other processes
        }
        if (m_name.empty()) {
            return;
        }
        EventNames& names = Names();
        std::lock_guard<std::mutex> guard(names.lock);
        auto found = names.events.find(m_name);
        // Between the last reference going and this lock being taken, another thread may have
        // created a new event under the same name. Only an expired entry is this object's to
        // remove.
        if (found != names.events.end() && found->second.expired()) {
            names.events.erase(found);
        }
    }

    bool IsSignalled() const override { return m_signalled; }
    void Acquire() override {
        // An auto-reset event lets one wait through and clears itself; a manual-reset event stays
        // signalled until Reset.
        if (!m_manualReset) {
            m_signalled = false;
        }
    }

    void Set() {
        std::lock_guard<std::mutex> guard(Platform::WaitLock());
        m_signalled = true;
        NotifyWaiters();
    }
    void Reset() {
        std::lock_guard<std::mutex> guard(Platform::WaitLock());
        m_signalled = false;
    }

private:
    const bool m_manualReset;
    bool m_signalled;
    const std::u16string m_name;
    // The descriptor holding the name's file lock, or -1 when the event is unnamed or the lock was
    // not obtained.
    const int m_machineLock;
};

// A name is held across the processes of the machine by a lock on a file of the machine's
// "objects" folder, named by a digest of the name. Returns the held file, -1 when another
// process holds the name (busy set) or when the folder cannot be used (busy clear).
int HoldMachineName(const std::u16string& name, bool& busy) {
    busy = false;
    uint64_t digest = 1469598103934665603ull;  // FNV-1a over the UTF-16 units
    for (char16_t unit : name) {
        // Each unit is folded in low byte first, then high byte: 0x0141 adds 0x41, then 0x01. The
        // order must stay the same in all processes, or they would lock different files for one
        // name.
        digest = (digest ^ uint64_t(unit & 0xFF)) * 1099511628211ull;
        digest = (digest ^ uint64_t(unit >> 8)) * 1099511628211ull;
    }
    const std::string folder = std::string(Platform::GetRootFolder()) + "/objects";
    (void)mkdir(folder.c_str(), 0700);  // there already, or the open below fails
    char file[64];
    snprintf(file, sizeof(file), "/event-%016llx.lock", static_cast<unsigned long long>(digest));
    // Close-on-exec matters: a started program that inherited the descriptor would keep the name
    // held after this process closed it.
    const int fd = open((folder + file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is read before close, which may overwrite it. Only EWOULDBLOCK means that someone
        // else holds the name.
        busy = errno == EWOULDBLOCK;
        close(fd);
        return -1;
    }
    return fd;
}

// The key of an object name: "Local\\" is the namespace of unprefixed names, "Global\\" another
// one; any other folder of the object namespace does not exist (false).
bool NameKey(std::u16string& name) {
    const std::u16string local = u"Local\\";
    const std::u16string global = u"Global\\";
    size_t start = 0;
    // "Local\Ready" becomes "Ready", so both spellings find the same object. "Global\Ready" keeps
    // its prefix as a separate key, and the search for further backslashes starts after it.
    // "Other\Ready" is refused.
    if (name.compare(0, local.size(), local) == 0) {
        name.erase(0, local.size());
    } else if (name.compare(0, global.size(), global) == 0) {
        start = global.size();
    }
    return name.find(u'\\', start) == std::u16string::npos;
}

HANDLE CreateEventNamed(BOOL manualReset, BOOL initialState, std::u16string name) {
    if (!NameKey(name)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    // Unnamed events bypass the table and the file lock, so each call makes a new one. A bare
    // "Local\" also ends up here.
    if (name.empty()) {
        SetLastError(ERROR_SUCCESS);
        return Platform::CreateHandle(
            std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE, name, -1));
    }
    EventNames& names = Names();
    std::lock_guard<std::mutex> guard(names.lock);
    std::weak_ptr<EventObject>& slot = names.events[name];
    // The table must be asked before the file: flock conflicts between two separate opens even
    // within one process, so this process's own hold would look like another's. For an existing
    // event, the manual-reset and initial-state arguments are ignored.
    if (std::shared_ptr<EventObject> existing = slot.lock()) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return Platform::CreateHandle(std::move(existing));
    }
    bool heldElsewhere = false;
    const int machineLock = HoldMachineName(name, heldElsewhere);
    std::shared_ptr<EventObject> event =
        std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE, std::move(name), machineLock);
    // The slot reference is still valid, as the table lock has been held since the lookup and
    // std::map does not move its entries.
    slot = event;
    SetLastError(heldElsewhere ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return Platform::CreateHandle(std::move(event));
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    return CreateEventNamed(manualReset, initialState, name ? std::u16string(name) : std::u16string());
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    std::u16string wide;
    for (const char* c = name; c && *c; ++c) {
        // Each byte becomes the UTF-16 unit of the same value. Without the unsigned cast, a byte
        // such as 0xE9 could be sign-extended to 0xFFE9.
        wide.push_back(static_cast<unsigned char>(*c));
    }
    return CreateEventNamed(manualReset, initialState, wide);
}

BOOL SetEvent(HANDLE event) {
    std::shared_ptr<EventObject> object = Platform::ReferenceHandleAs<EventObject>(event);
    if (!object) {
        return FALSE;
    }
    object->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    std::shared_ptr<EventObject> object = Platform::ReferenceHandleAs<EventObject>(event);
    if (!object) {
        return FALSE;
    }
    object->Reset();
    return TRUE;
}

// ---- Mutexes -------------------------------------------------------------------------

namespace {

class MutexObject;

struct MutexNames {
    std::mutex lock;
    // Weak entries, as for events: a mutex lives only through its references elsewhere.
    std::map<std::u16string, std::weak_ptr<MutexObject>> mutexes;
};

MutexNames& Mutexes() {
    static MutexNames* names = new MutexNames;
    return *names;
}

// Ownership is a thread id plus a depth count, both guarded by m_ownerLock. A count of 0 means
// that nobody owns the mutex, whatever m_owner holds.
class MutexObject : public Platform::KernelObject {
public:
    MutexObject(std::u16string name, int machineLock) : m_name(std::move(name)), m_machineLock(machineLock) {}

    ~MutexObject() override {
        if (m_machineLock >= 0) {
            close(m_machineLock);
        }
        if (m_name.empty()) {
            return;
        }
        MutexNames& names = Mutexes();
        std::lock_guard<std::mutex> guard(names.lock);
        auto found = names.mutexes.find(m_name);
        if (found != names.mutexes.end() && found->second.expired()) {
            names.mutexes.erase(found);
        }
    }

    void Own() {
        std::lock_guard<std::mutex> guard(m_ownerLock);
        // A free mutex is taken and the owner goes one level deeper; for any other thread nothing
        // changes and the call does not block.
        if (m_count == 0 || m_owner == GetCurrentThreadId()) {
            m_owner = GetCurrentThreadId();
            ++m_count;
        }
    }

    bool Release() {
        std::lock_guard<std::mutex> guard(m_ownerLock);
        if (m_count == 0 || m_owner != GetCurrentThreadId()) {
            return false;
        }
        // Each Own needs its own Release: after two, the first Release leaves the count at 1 and
        // the thread still the owner.
        if (--m_count == 0) {
            m_owner = 0;
        }
        return true;
    }

private:
    const std::u16string m_name;
    const int m_machineLock;
    std::mutex m_ownerLock;
    DWORD m_owner = 0;
    unsigned m_count = 0;
};

std::u16string WidenAnsiName(const char* name) {
    std::u16string wide;
    for (const char* c = name; c && *c; ++c) {
        wide.push_back(static_cast<unsigned char>(*c));
    }
    return wide;
}

HANDLE CreateMutexNamed(BOOL initialOwner, std::u16string name) {
    if (!NameKey(name)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    std::shared_ptr<MutexObject> mutex;
    bool heldElsewhere = false;
    if (name.empty()) {
        mutex = std::make_shared<MutexObject>(name, -1);
    } else {
        MutexNames& names = Mutexes();
        std::lock_guard<std::mutex> guard(names.lock);
        std::weak_ptr<MutexObject>& slot = names.mutexes[name];
        // An existing mutex is returned before the initialOwner step, so asking for ownership has
        // an effect only on a newly made object.
        if (std::shared_ptr<MutexObject> existing = slot.lock()) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return Platform::CreateHandle(std::move(existing));
        }
        const int machineLock = HoldMachineName(name, heldElsewhere);
        mutex = std::make_shared<MutexObject>(name, machineLock);
        slot = mutex;
    }
    if (initialOwner) {
        mutex->Own();
    }
    // Set after the file calls. The caller gets a handle in both cases and can tell from the last
    // error whether the name was already held.
    SetLastError(heldElsewhere ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return Platform::CreateHandle(std::move(mutex));
}

HANDLE OpenMutexNamed(std::u16string name) {
    // NameKey may itself empty the name by stripping "Local\", so emptiness is tested after it. An
    // empty name gives ERROR_INVALID_PARAMETER, a bad prefix ERROR_PATH_NOT_FOUND.
    if (!NameKey(name) || name.empty()) {
        SetLastError(name.empty() ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    MutexNames& names = Mutexes();
    std::lock_guard<std::mutex> guard(names.lock);
    std::weak_ptr<MutexObject>& slot = names.mutexes[name];
    if (std::shared_ptr<MutexObject> existing = slot.lock()) {
        return Platform::CreateHandle(std::move(existing));
    }
    bool heldElsewhere = false;
    // Taking the file lock is only a test of whether another process holds the name. If it
    // succeeds, nobody did, and the lock is given back at once.
    const int probe = HoldMachineName(name, heldElsewhere);
    if (probe >= 0) {
        close(probe);  // nobody held it
    }
    if (!heldElsewhere) {
        // The lookup with [] created an empty entry, which would otherwise stay in the table after
        // a failed open.
        names.mutexes.erase(name);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // The name belongs to another process, so this object carries no file lock. It goes into the
    // table so that later opens and creates here share it.
    std::shared_ptr<MutexObject> mutex = std::make_shared<MutexObject>(name, -1);
    slot = mutex;
    return Platform::CreateHandle(std::move(mutex));
}

}  // namespace

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
    return CreateMutexNamed(initialOwner, WidenAnsiName(name));
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) {
    return OpenMutexNamed(WidenAnsiName(name));
}

BOOL ReleaseMutex(HANDLE mutex) {
    std::shared_ptr<MutexObject> object = Platform::ReferenceHandleAs<MutexObject>(mutex);
    if (!object) {
        return FALSE;
    }
    // Fails when the calling thread is not the owner, which includes a mutex that nobody owns.
    if (!object->Release()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}
