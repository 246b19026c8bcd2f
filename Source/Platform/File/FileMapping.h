#pragma once
// File mappings of open files: CreateFileMappingW over a file handle and views of it in memory.
//
// What Windows does and the stand-in keeps: a mapping needs a handle that reads (and writes, for
// PAGE_READWRITE); an empty file cannot be mapped with size 0 (ERROR_FILE_INVALID); a read-write
// mapping larger than the file grows the file, a read-only one fails (ERROR_NOT_ENOUGH_MEMORY).
// The mapping and its views stay usable after the file handle is closed, and a view keeps the
// mapping after its handle is closed. View offsets are multiples of the allocation granularity
// (64 KiB; ERROR_MAPPED_ALIGNMENT otherwise); a view must lie inside the mapping
// (ERROR_ACCESS_DENIED); UnmapViewOfFile takes a view's base address (ERROR_INVALID_ADDRESS).
// What it does not have: mappings backed by the paging file (INVALID_HANDLE_VALUE), named
// mappings shared between processes (a name is refused with ERROR_NOT_SUPPORTED), copy-on-write
// and executable views.
#include "Platform/Core/Handle.h"
#include "Platform/Core/Types.h"

#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define SEC_COMMIT 0x08000000u
#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name);
// bytes 0 maps from the offset to the end of the mapping.
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID baseAddress);
