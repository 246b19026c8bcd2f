#pragma once
// Every heap block of the system comes from one process-wide allocator, a stack of layers
// (System/Memory/StackedAllocator.h). Each request carries a tag: flag bits, the source file
// and line that make it and an allocation name. No operation reports failure: when the stack
// cannot serve a request the program writes a fixed message to the standard error stream and
// aborts.
//
// Sizes are native (64-bit) throughout; blocks are aligned as operator new promises (16 bytes).
#include <cstddef>
#include <cstdint>

namespace Memory {

// Flag bits of a request.
constexpr uint32_t kFlagZero = 0x01;       // new bytes (and the grown tail of a reallocation) are zeroed
constexpr uint32_t kFlagDebugFill = 0x04;  // new bytes read 0xDD, a freed block is overwritten with 0xBB
constexpr uint32_t kFlagObject = 0x80;     // set by the global and tagged operator new and delete

void* Allocate(size_t size, uint32_t flags, const char* sourceFile, int line, const char* name);
// Nothing for null, nothing once the stack has been shut down.
void Free(void* block, uint32_t flags, const char* sourceFile, int line, const char* name);
// The block, moved or not; a null block allocates.
void* Reallocate(void* block, size_t newSize, uint32_t flags, const char* sourceFile, int line, const char* name);
// The size the block was requested with.
uint64_t GetSize(const void* block);

// Tagged with the allocator's own source, flags 0 and an empty name.
void* AllocateUntagged(size_t size);
void FreeUntagged(void* block);

// The entries of the system's C code: flags 0 and the name "malloc"; count * elementSize bytes
// zeroed, name "calloc" (a product that overflows ends the program); name "realloc".
void* Malloc(size_t size, const char* sourceFile, int line);
void* Calloc(size_t count, size_t elementSize, const char* sourceFile, int line);
void* Realloc(void* block, size_t newSize, int line);

// The shutdown of the module "Halvorix::Memory": tears the stack down. Afterwards allocations
// end the program and frees do nothing.
void Shutdown();

}  // namespace Memory

// Fills a new block by the flags: zeroes with kFlagZero, else 0xDD with kFlagDebugFill.
void MemFill(void* block, uint64_t size, uint32_t flags);
// Fills a block about to be freed: 0xBB with kFlagDebugFill; kFlagZero does not apply.
void MemFillOnFree(void* block, uint64_t size, uint32_t flags);
void MemSet(void* destination, size_t count, unsigned char byteValue);
// Overlapping ranges are copied as if through a temporary.
void MemCopy(void* destination, const void* source, size_t count);
