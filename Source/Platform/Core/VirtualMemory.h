#pragma once
// Bringing ranges of the process's own memory into physical memory ahead of use.
#include "Platform/Core/Types.h"

typedef struct _WIN32_MEMORY_RANGE_ENTRY {
    LPVOID VirtualAddress;
    SIZE_T NumberOfBytes;
} WIN32_MEMORY_RANGE_ENTRY, *PWIN32_MEMORY_RANGE_ENTRY;

// Makes every page that a range touches resident and writable, so that filling it later takes no
// page faults. Only GetCurrentProcess() and flags 0 are accepted (else ERROR_INVALID_PARAMETER).
// A range outside the process's memory fails with ERROR_INVALID_ADDRESS, pages that cannot be
// written (or a system that cannot do it) with ERROR_NOT_SUPPORTED, and a lack of memory with
// ERROR_NOT_ENOUGH_MEMORY; ranges before the failing one stay resident. It is a hint: the memory
// works the same without it.
BOOL PrefetchVirtualMemory(HANDLE process, ULONG_PTR count, PWIN32_MEMORY_RANGE_ENTRY ranges, ULONG flags);
