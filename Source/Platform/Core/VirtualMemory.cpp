#include "Platform/Core/VirtualMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "Platform/Core/Handle.h"
#include "Platform/Core/LastError.h"

namespace {

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

DWORD ErrorOf(int error) {
    switch (error) {
    case EINVAL:  // a kernel without the advice, or pages that cannot be written
        return ERROR_NOT_SUPPORTED;
    case ENOMEM:  // part of the range is not mapped
    case EFAULT:
        return ERROR_INVALID_ADDRESS;
    default:  // EAGAIN, EHWPOISON, EINTR: the pages could not be had
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace

BOOL PrefetchVirtualMemory(HANDLE process, ULONG_PTR count, PWIN32_MEMORY_RANGE_ENTRY ranges, ULONG flags) {
    if (!Platform::NamesThisProcess(process) || flags != 0 || (count != 0 && !ranges))
        return Fail(ERROR_INVALID_PARAMETER);
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    for (ULONG_PTR i = 0; i < count; ++i) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(ranges[i].VirtualAddress);
        const uintptr_t bytes = ranges[i].NumberOfBytes;
        if (bytes == 0)
            continue;
        if (start > UINTPTR_MAX - page || bytes > UINTPTR_MAX - page - start)
            return Fail(ERROR_INVALID_ADDRESS);
        // Whole pages: the first and last may hold other bytes of the process, which keep their
        // contents (populating a page only maps it).
        const uintptr_t first = start & ~(page - 1);
        const uintptr_t end = (start + bytes + page - 1) & ~(page - 1);
        if (madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) != 0)
            return Fail(ErrorOf(errno));
    }
    return TRUE;
}
