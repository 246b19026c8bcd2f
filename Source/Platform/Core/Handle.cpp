/*
 * Keeps the process-wide set of open handles and turns a handle value into the object it names.
 * CreateHandle allocates a record and enters its address in the set, ReferenceHandle looks the
 * address up under the table lock and gives out a shared reference, and Close takes the record out
 * and then frees it. The pseudo handles -1 and -2 never enter the set and are dealt with before a
 * lookup. DuplicateHandle is built from the others: it references the source object and makes a
 * second record for it.
 */
#include "Platform/Core/Handle.h"

#include <unordered_set>

#include "Platform/Core/LastError.h"
#include "Platform/Process/Thread.h"

namespace {

// A handle value is the address of one of these; it keeps its object alive until closed.
struct HandleEntry {
    std::shared_ptr<Platform::KernelObject> object;
};

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

struct HandleTable {
    std::mutex lock;
    std::unordered_set<HandleEntry*> entries;
};

// Never destroyed: threads still running at process exit may close their handles.
HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

// What the pseudo handle of this process names: it is signalled only when the process has ended,
// which no caller lives to see.
class ThisProcess : public Platform::Waitable {
public:
    bool IsSignalled() const override { return false; }
};

// The same object comes back on every call, so NamesThisProcess can tell a duplicate of the
// process handle by comparing pointers.
std::shared_ptr<Platform::KernelObject> CurrentProcessObject() {
    static const std::shared_ptr<Platform::KernelObject>* object =
        new std::shared_ptr<Platform::KernelObject>(std::make_shared<ThisProcess>());
    return *object;
}

bool IsPseudoHandle(HANDLE handle) {
    return handle == kCurrentProcess || handle == kCurrentThread;
}

}  // namespace

HANDLE GetCurrentProcess() {
    return kCurrentProcess;
}

HANDLE Platform::CreateHandle(std::shared_ptr<KernelObject> object) {
    HandleEntry* entry = new HandleEntry{std::move(object)};
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.entries.insert(entry);
    return entry;
}

std::shared_ptr<Platform::KernelObject> Platform::ReferenceHandle(HANDLE handle) {
    if (handle == kCurrentThread) {
        return CurrentThreadObject();
    }
    if (handle == kCurrentProcess) {
        return CurrentProcessObject();
    }
    HandleEntry* entry = static_cast<HandleEntry*>(handle);
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    // Until the set is known to hold the address it is only compared, never followed, so a closed
    // or made-up handle is refused without touching its memory.
    if (table.entries.count(entry) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The reference is copied while the lock is held; otherwise a Close on another thread could
    // free the record in the middle of the copy.
    return entry->object;
}

bool Platform::NamesThisProcess(HANDLE handle) {
    if (handle == kCurrentProcess) {
        return true;
    }
    HandleEntry* entry = static_cast<HandleEntry*>(handle);
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.entries.count(entry) != 0 && entry->object == CurrentProcessObject();
}

namespace {

BOOL Close(HANDLE handle, bool privateToo) {
    if (IsPseudoHandle(handle)) {
        return TRUE;
    }
    HandleEntry* entry = static_cast<HandleEntry*>(handle);
    HandleTable& table = Table();
    {
        std::lock_guard<std::mutex> guard(table.lock);
        auto found = table.entries.find(entry);
        // A private kind looks like an unknown handle to CloseHandle and stays open; only
        // CloseAnyHandle passes privateToo.
        if (found == table.entries.end() ||
            (!privateToo && dynamic_cast<Platform::PrivateHandleObject*>(entry->object.get()))) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        table.entries.erase(found);
    }
    // The object may go now; its destructor must not run under the table lock.
    delete entry;
    return TRUE;
}

}  // namespace

BOOL CloseHandle(HANDLE handle) {
    return Close(handle, false);
}

BOOL Platform::CloseAnyHandle(HANDLE handle) {
    return Close(handle, true);
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, LPHANDLE targetHandle, DWORD,
                     BOOL, DWORD options) {
    if (sourceProcess != kCurrentProcess || targetProcess != kCurrentProcess) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // This reference keeps the object alive through the rest of the call, so closing the source
    // below cannot destroy what the new handle names.
    std::shared_ptr<Platform::KernelObject> object = Platform::ReferenceHandle(sourceHandle);
    if (!object) {
        return FALSE;
    }
    if (targetHandle) {
        *targetHandle = Platform::CreateHandle(std::move(object));
    }
    if (options & DUPLICATE_CLOSE_SOURCE) {
        CloseHandle(sourceHandle);
    }
    return TRUE;
}
