// Global memory blocks: one table from handle to block, under one lock.
#include "Platform/Core/GlobalMemory.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "Platform/Core/LastError.h"

namespace {

struct Block {
    unsigned char* bytes = nullptr;
    // The size asked for, so an empty block reports 0 although one byte is allocated.
    SIZE_T size = 0;
    bool movable = false;
    UINT locks = 0;
};

// Movable handles are odd numbers (never an allocator's address); fixed ones are the address.
std::mutex g_lock;
// Built on first use and deliberately never destroyed, so static destructors that run late can
// still free their blocks. Callers hold g_lock.
std::map<HGLOBAL, Block>& Blocks() {
    static auto* blocks = new std::map<HGLOBAL, Block>;
    return *blocks;
}
// Starts at 1 and steps by 2 (1, 3, 5), so a token stays odd and is not null. Changed only under
// g_lock.
uintptr_t g_nextToken = 1;

// Needs g_lock held by the caller. The pointer stays good while other entries come and go, but not
// after its own entry is erased.
Block* Find(HGLOBAL handle) {
    auto found = Blocks().find(handle);
    return found == Blocks().end() ? nullptr : &found->second;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    // One byte at least, so that every block has an address of its own.
    auto* memory = static_cast<unsigned char*>(std::malloc(bytes ? bytes : 1));
    if (!memory) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (flags & GMEM_ZEROINIT)
        std::memset(memory, 0, bytes ? bytes : 1);
    std::lock_guard<std::mutex> hold(g_lock);
    const bool movable = (flags & GMEM_MOVEABLE) != 0;
    // A fixed block's handle can be used directly as a pointer; a movable one must go through
    // GlobalLock to get its address.
    HGLOBAL handle = memory;
    if (movable) {
        handle = reinterpret_cast<HGLOBAL>(g_nextToken);
        g_nextToken += 2;
    }
    Blocks()[handle] = Block{memory, bytes, movable, 0};
    return handle;
}

// Returns the handle to use from now on. A failure returns null and leaves the old block and its
// table entry as they were.
HGLOBAL GlobalReAlloc(HGLOBAL handle, SIZE_T bytes, UINT flags) {
    std::lock_guard<std::mutex> hold(g_lock);
    Block* block = Find(handle);
    if (!block) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!block->movable && bytes > block->size) {
        // A fixed block's handle is its address, which cannot change.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* memory = static_cast<unsigned char*>(std::realloc(block->bytes, bytes ? bytes : 1));
    if (!memory) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Only the added bytes are cleared: growing from 10 to 16 zeroes offsets 10 to 15. This must
    // come before block->size is updated.
    if ((flags & GMEM_ZEROINIT) && bytes > block->size)
        std::memset(memory + block->size, 0, bytes - block->size);
    // Even a shrinking realloc may return another address, and a fixed block's address is its key.
    // The entry is copied before the erase because block points into the erased node.
    if (!block->movable && memory != block->bytes) {
        Block moved = *block;
        Blocks().erase(handle);
        moved.bytes = memory;
        moved.size = bytes;
        Blocks()[memory] = moved;
        return memory;
    }
    block->bytes = memory;
    block->size = bytes;
    return handle;
}

LPVOID GlobalLock(HGLOBAL handle) {
    std::lock_guard<std::mutex> hold(g_lock);
    Block* block = Find(handle);
    if (!block) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ++block->locks;
    return block->bytes;
}

BOOL GlobalUnlock(HGLOBAL handle) {
    std::lock_guard<std::mutex> hold(g_lock);
    Block* block = Find(handle);
    if (!block || block->locks == 0)
        return FALSE;
    // TRUE means locks remain: after two GlobalLock calls the first unlock gives TRUE and the
    // second FALSE. An unknown or unlocked handle also gives FALSE.
    return --block->locks > 0;
}

SIZE_T GlobalSize(HGLOBAL handle) {
    std::lock_guard<std::mutex> hold(g_lock);
    Block* block = Find(handle);
    return block ? block->size : 0;
}

// Success is null; an unknown handle comes back unchanged with the last error set.
HGLOBAL GlobalFree(HGLOBAL handle) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto found = Blocks().find(handle);
    if (found == Blocks().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return handle;
    }
    std::free(found->second.bytes);
    Blocks().erase(found);
    return nullptr;
}
