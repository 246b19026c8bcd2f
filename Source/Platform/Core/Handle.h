#pragma once
// Kernel objects and the handles that name them.
//
// Every HANDLE of the stand-in (events, threads, files, processes, ...) points at a handle
// record of the handle table; the record holds one counted reference on a kernel object.
// CloseHandle drops that reference, so an object lives while any handle or any user that
// took a reference with ReferenceHandle still holds it. New kinds derive from
// Platform::KernelObject (or Platform::Waitable when WaitForSingleObject must work on them)
// and hand out handles made by Platform::CreateHandle.
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Core/Types.h"

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef HANDLE* LPHANDLE;

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

// Pseudo handle of the calling process (the same value as INVALID_HANDLE_VALUE, as on Windows).
HANDLE GetCurrentProcess();

// Closes a handle; FALSE with ERROR_INVALID_HANDLE for a value that names no open handle, or a
// find handle (FindClose closes those, as on Windows). Pseudo handles are accepted and left alone.
BOOL CloseHandle(HANDLE handle);

// Makes a second handle to the object of sourceHandle (which may be GetCurrentThread() or
// GetCurrentProcess()). Both process handles must be GetCurrentProcess(); access and inheritance
// are ignored. A null targetHandle makes no handle (DUPLICATE_CLOSE_SOURCE still closes).
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, LPHANDLE targetHandle,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options);

namespace Platform {

class KernelObject {
public:
    KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;
    virtual ~KernelObject() = default;
};

struct WaitBlock;
struct WaitRegistration;

// An object that WaitForSingleObject and WaitForMultipleObjects can wait on. Its signal state
// is read and changed only while WaitLock() is held; whoever changes it so that a wait may be
// satisfied calls NotifyWaiters() before leaving the lock.
class Waitable : public KernelObject {
public:
    // Wait lock held.
    virtual bool IsSignalled() const = 0;
    // Wait lock held; called once for each wait the signal satisfied (auto-reset objects
    // consume their signal here).
    virtual void Acquire() {}

protected:
    void NotifyWaiters();

private:
    friend struct WaitRegistration;
    std::vector<WaitBlock*> m_waiters;
};

// The one lock behind every signal state, so waits on several objects see them consistently.
std::mutex& WaitLock();

// A new handle holding a reference on the object. Never null.
HANDLE CreateHandle(std::shared_ptr<KernelObject> object);

// The object a handle names (GetCurrentThread() names the calling thread), or null with
// ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> ReferenceHandle(HANDLE handle);

// Whether a handle names this process: GetCurrentProcess() or a duplicate of it.
bool NamesThisProcess(HANDLE handle);

// A handle the kind's own close function closes (FindClose), which CloseHandle refuses.
class PrivateHandleObject : public KernelObject {};
// Closes any handle, those CloseHandle refuses too.
BOOL CloseAnyHandle(HANDLE handle);

// The object of a handle when it is of kind T; null with ERROR_INVALID_HANDLE otherwise.
template <class T>
std::shared_ptr<T> ReferenceHandleAs(HANDLE handle);

}  // namespace Platform

#include "Platform/Core/LastError.h"

template <class T>
std::shared_ptr<T> Platform::ReferenceHandleAs(HANDLE handle) {
    std::shared_ptr<T> object = std::dynamic_pointer_cast<T>(ReferenceHandle(handle));
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return object;
}
