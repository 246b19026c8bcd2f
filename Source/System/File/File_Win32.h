#pragma once
// The working bottom layer of the file stack: every operation on the Windows file API. Paths
// arrive in UTF-8 with either separator; a path that does not fit the layer's buffers fails with
// kErrorBadArgument and is never cut. The null layer lies beneath it, but nothing is forwarded.
//
// Positional reads and writes carry their offset in an OVERLAPPED record, so threads may read one
// file at different offsets at once. Windows versions before 2000, which lack them, are not served.
#include <cstdint>

#include "Platform/Core/Types.h"
#include "System/File/File.h"

namespace File_Win32 {

const File::Layer& Template();

// What a File::Handle of this layer points to. One block from the core allocator, zero-filled;
// Close gives it back. Writes through it and SetSize clear infoValid; the next query refreshes it.
// An open leaves it unread: the first query reads it, or a change of its time before any write.
constexpr uint8_t kInfoStale = 0, kInfoValid = 1, kInfoUnread = 2;
struct OpenFile {
    HANDLE osHandle;     // INVALID_HANDLE_VALUE when none
    uint32_t openFlags;  // as opened (Reopen updates them)
    uint8_t infoValid;   // kInfoStale, kInfoValid or kInfoUnread
    File::Info info;    // its name points at name
    char* name;         // the path as opened, with '\' for every separator
    char nameChars[1];  // the name's characters follow
};

// The Windows handle of an open file of the stack (every handle the file stack gives out is a
// record of this layer; the streaming layer hands out those of its storage files), for calls
// that need the file itself, such as a file mapping. INVALID_HANDLE_VALUE for none.
HANDLE GetOSHandle(File::Handle handle);

}  // namespace File_Win32
