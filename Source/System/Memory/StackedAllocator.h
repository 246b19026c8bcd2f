#pragma once
// The stacked allocator behind System/Memory/Memory.h.
//
// A request travels as an AllocatorRequest whose first word selects the operation's slot. The
// top layer's slot is called with (layer, request); a layer forwards by calling the same slot of
// the layer below (ForwardRequest). A slot left empty in a layer's template takes the operation
// of the layer below when the layer is pushed, so a layer only writes the operations it changes.
//
// The standard stack, built by the first request of the process, from top to bottom:
//   LockingLayer     serialises every request on one re-entrant critical section;
//   FillLayer        zero or debug fill of new bytes, 0xBB over freed blocks (see kFlag*);
//   SizeHeaderLayer  keeps each block's requested size in a 16-byte header in front of it;
//   CLibraryLayer    malloc, realloc and free.
#include <cstddef>
#include <cstdint>

#include "System/Memory/Memory.h"

namespace Memory {

// Slot selectors, in slot order.
enum AllocatorOperation : uint32_t {
    kAllocate = 0,
    kGetSize = 1,
    kFree = 2,
    kReallocate = 3,
    kShutdown = 4,
    kOperationCount = 5,
};

// Size value of a layer that does not record sizes.
constexpr uint64_t kSizeUnknown = ~uint64_t(0);
// The largest block the allocator hands out; larger requests end the program.
constexpr uint64_t kMaxBlockSize = PTRDIFF_MAX;
// Bytes in front of every block of the size-header layer: the size word, padded so that blocks
// keep the 16-byte alignment of malloc and operator new.
constexpr size_t kSizeHeaderBytes = 16;

struct AllocatorRequest {
    uint32_t operation;  // an AllocatorOperation
    uint64_t size;       // requested size (Allocate, Reallocate); the result of GetSize
    void* block;         // the block (GetSize, Free, Reallocate); the result (Allocate, Reallocate)
    uint32_t flags;
    const char* sourceFile;
    int line;
    const char* name;
    int64_t previousSize;   // Free, Reallocate: the size before the request, -1 when unknown
    void* previousPointer;  // Reallocate: the block's address before the request
};

struct AllocatorLayer;
// True when the request was served; its result fields are then valid.
using LayerOperation = bool (*)(AllocatorLayer* layer, AllocatorRequest* request);

// Seven words. Pushed layers are malloc'ed copies of constant templates; identity is the
// template's address, so a layer can be found by kind.
struct AllocatorLayer {
    const AllocatorLayer* identity;
    AllocatorLayer* below;  // null for the bottom layer
    LayerOperation slots[kOperationCount];
};
static_assert(sizeof(AllocatorLayer) == 7 * sizeof(void*), "a layer is seven words");

// The templates of the standard layers.
extern const AllocatorLayer LockingLayer;
extern const AllocatorLayer FillLayer;
extern const AllocatorLayer SizeHeaderLayer;
extern const AllocatorLayer CLibraryLayer;
// Every slot holds BootstrapOp; the top before the first request.
extern const AllocatorLayer BootstrapLayer;

// The slot of every operation of BootstrapLayer: builds the standard stack, makes it the top and
// passes the request to it.
bool BootstrapOp(AllocatorLayer* layer, AllocatorRequest* request);

// Copies the template into a new record above *top and makes it the top; its empty slots take
// the operations of the layer directly below.
void PushLayer(const AllocatorLayer* layerTemplate, AllocatorLayer** top);

// The process's top-of-stack pointer (null after Shutdown); pass its address to PushLayer to
// push a layer on the process's stack.
AllocatorLayer*& TopLayer();

// Calls the request's slot of the layer below; false when there is none or its slot is empty.
bool ForwardRequest(AllocatorLayer* layer, AllocatorRequest* request);

// Writes the message to the standard error stream and aborts.
[[noreturn]] void FatalAllocationError(const char* message);

// The fatal messages.
extern const char kAllocationFailed[];
extern const char kReallocationFailed[];
extern const char kGetSizeFailed[];
extern const char kMallocTooBig[];
extern const char kReallocTooBig[];
extern const char kMemFillTooBig[];

}  // namespace Memory
