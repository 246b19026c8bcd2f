/*
 * Creates, opens and releases mutexes, with or without a name. The Create and Open functions go
 * through CreateNamed and OpenNamed, which turn a name into its key and look it up in a
 * process-wide map of weak references, so the map does not keep a mutex alive. A new named mutex
 * also tries to take a lock file through HoldMachineName, which shows the name to other processes.
 * Ownership is separate from that: an owner and a count under the wait lock, raised through
 * Acquire and lowered by ReleaseMutex.
 */
#include "Platform/Mutex.h"

#include <unistd.h>

#include <map>
#include <string>

#include "Platform/LastError.h"
#include "Platform/MachineNames.h"
#include "Platform/Sync.h"
#include "Platform/Thread.h"

namespace {

constexpr const char* kNameKind = "mutex";

class MutexObject;

// Named mutexes of the process; an entry lives as long as its mutex.
struct MutexNames {
    std::mutex lock;
    std::map<std::u16string, std::weak_ptr<MutexObject>> mutexes;
};

MutexNames& Names() {
    static MutexNames* names = new MutexNames;
    return *names;
}

class MutexObject : public Platform::Waitable {
public:
    MutexObject(std::u16string name, int machineLock) : m_name(std::move(name)), m_machineLock(machineLock) {}

    ~MutexObject() override {
        if (m_machineLock >= 0) {
            close(m_machineLock);  // gives the name back to the other processes
        }
        if (m_name.empty()) {
            return;
        }
        MutexNames& names = Names();
        std::lock_guard<std::mutex> guard(names.lock);
        auto found = names.mutexes.find(m_name);
        // A new mutex may have taken the slot since this one's last reference went; its weak
        // reference is then alive, and the entry must stay.
        if (found != names.mutexes.end() && found->second.expired()) {
            names.mutexes.erase(found);
        }
    }

    // Waits run on the waiting thread: free, or already its own.
    bool IsSignalled() const override { return m_count == 0 || m_owner == GetCurrentThreadId(); }
    void Acquire() override {
        m_owner = GetCurrentThreadId();
        ++m_count;
    }

    bool Release() {
        std::lock_guard<std::mutex> guard(Platform::WaitLock());
        if (m_count == 0 || m_owner != GetCurrentThreadId()) {
            return false;
        }
        // An owner that took the mutex twice goes from 2 to 1 here and still owns it; waiters are
        // told when the count reaches 0.
        if (--m_count == 0) {
            m_owner = 0;
            NotifyWaiters();
        }
        return true;
    }

    void TakeAtCreation() {
        std::lock_guard<std::mutex> guard(Platform::WaitLock());
        Acquire();
    }

private:
    const std::u16string m_name;
    const int m_machineLock;
    DWORD m_owner = 0;  // under the wait lock
    unsigned m_count = 0;
};

std::u16string Widen(const char* name) {
    std::u16string wide;
    for (const char* c = name; c && *c; ++c) {
        // Through unsigned char, a byte such as 0xE9 becomes 0x00E9; where char is signed it would
        // otherwise become 0xFFE9.
        wide.push_back(static_cast<unsigned char>(*c));
    }
    return wide;
}

HANDLE CreateNamed(BOOL initialOwner, std::u16string name) {
    if (!Platform::ObjectNameKey(name)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    // Declared outside the block that locks the names: dropping a last reference runs the
    // destructor, which takes that lock itself.
    std::shared_ptr<MutexObject> mutex;
    bool exists = false;
    if (name.empty()) {
        mutex = std::make_shared<MutexObject>(name, -1);
    } else {
        MutexNames& names = Names();
        std::lock_guard<std::mutex> guard(names.lock);
        std::weak_ptr<MutexObject>& slot = names.mutexes[name];
        mutex = slot.lock();
        exists = mutex != nullptr;
        if (!mutex) {
            // Another process holding the name turns exists true; the mutex made here is then a
            // separate object with no machine lock, and initialOwner is ignored. When the folder
            // cannot be used, exists stays false and the name is shared within this process alone.
            const int machineLock = Platform::HoldMachineName(kNameKind, name, exists);
            mutex = std::make_shared<MutexObject>(std::move(name), machineLock);
            slot = mutex;
        }
    }
    if (initialOwner && !exists) {
        mutex->TakeAtCreation();
    }
    HANDLE handle = Platform::CreateHandle(mutex);
    // Set after CreateHandle, and on success too, so the caller does not read an older error.
    SetLastError(exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE OpenNamed(std::u16string name) {
    if (!Platform::ObjectNameKey(name)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    MutexNames& names = Names();
    std::lock_guard<std::mutex> guard(names.lock);
    auto found = names.mutexes.find(name);
    if (found != names.mutexes.end()) {
        if (std::shared_ptr<MutexObject> mutex = found->second.lock()) {
            return Platform::CreateHandle(std::move(mutex));
        }
    }
    if (!Platform::IsMachineNameHeld(kNameKind, name)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // Another process's mutex: an object of this process that holds no name.
    return Platform::CreateHandle(std::make_shared<MutexObject>(std::u16string(), -1));
}

}  // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    return CreateNamed(initialOwner, name ? std::u16string(name) : std::u16string());
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
    return CreateNamed(initialOwner, Widen(name));
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
    return OpenNamed(name ? std::u16string(name) : std::u16string());
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) {
    return OpenNamed(Widen(name));
}

BOOL ReleaseMutex(HANDLE mutex) {
    std::shared_ptr<MutexObject> object = Platform::ReferenceHandleAs<MutexObject>(mutex);
    if (!object) {
        return FALSE;
    }
    if (!object->Release()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}
