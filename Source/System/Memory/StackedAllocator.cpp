#include "System/Memory/StackedAllocator.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "Platform/Core/Heap.h"
#include "Platform/Process/Sync.h"
#include "Platform/Process/Thread.h"
#include "System/Debug/Debug.h"
#include "System/Module/Using.h"

namespace Memory {

const char kAllocationFailed[] = "allocation failed";
const char kReallocationFailed[] = "reallocation failed";
const char kGetSizeFailed[] = "get size failed";
const char kMallocTooBig[] = "malloc cannot allocate a block this big";
const char kReallocTooBig[] = "realloc cannot allocate a block this big";
const char kMemFillTooBig[] = "MemFill currently cannot handle a block this big";

namespace {

constexpr char kModuleName[] = "Halvorix::Memory";
constexpr char kDebugModuleName[] = "Halvorix::Debug";
// The C code of the system that calls Memory::Realloc is the option parser.
constexpr char kOptionParserSource[] = "popt.c";

// Everything here is constant-initialised: the first request may come before any static
// initialiser of this file has run.
AllocatorLayer* g_top = const_cast<AllocatorLayer*>(&BootstrapLayer);

// The allocator's lock, created by the first request that needs it. A request holds it for
// a malloc or free of well under a microsecond, so a thread that finds it held tries again for a
// while before it sleeps: every thread allocates, and a sleep and wake-up per collision cost far
// more than the request.
CRITICAL_SECTION g_allocatorLock;
constexpr DWORD kAllocatorLockSpins = 1000;
std::atomic<long> g_lockCreation{0};
std::atomic<bool> g_lockCreated{false};

bool CallSlot(AllocatorLayer* layer, AllocatorRequest* request) {
    if (!layer || request->operation >= kOperationCount) {
        return false;
    }
    const LayerOperation operation = layer->slots[request->operation];
    return operation && operation(layer, request);
}

// Requests between their reading of the top and their return. The shutdown clears the top,
// then waits for these to drain before it frees the layers that they may still be using.
std::atomic<long> g_requestsInFlight{0};
// Set by the shutdown under the allocator's lock: a request that gets the lock afterwards is
// refused there, before it could reach a layer below or ask the (then empty) top for a size.
std::atomic<bool> g_shutDown{false};

bool Dispatch(AllocatorRequest* request) {
    g_requestsInFlight.fetch_add(1, std::memory_order_seq_cst);
    const bool served = CallSlot(__atomic_load_n(&g_top, __ATOMIC_SEQ_CST), request);
    g_requestsInFlight.fetch_sub(1, std::memory_order_release);
    return served;
}

AllocatorRequest MakeRequest(AllocatorOperation operation, uint64_t size, void* block, uint32_t flags,
                             const char* sourceFile, int line, const char* name) {
    return AllocatorRequest{operation, size, block, flags, sourceFile, line, name, -1, nullptr};
}

// --- Locking layer -----------------------------------------------------------------------

// One-time creation: the thread that raises the counter from 0 creates the lock; any other
// thread that gets here meanwhile waits for it.
void EnsureAllocatorLock() {
    if (g_lockCreated.load(std::memory_order_acquire)) {
        return;
    }
    if (g_lockCreation.fetch_add(1, std::memory_order_acq_rel) == 0) {
        InitializeCriticalSectionAndSpinCount(&g_allocatorLock, kAllocatorLockSpins);
        g_lockCreated.store(true, std::memory_order_release);
        return;
    }
    while (!g_lockCreated.load(std::memory_order_acquire)) {
        Sleep(1);
    }
}

bool LockedForward(AllocatorLayer* layer, AllocatorRequest* request) {
    EnsureAllocatorLock();
    EnterCriticalSection(&g_allocatorLock);
    const bool served = !g_shutDown.load(std::memory_order_relaxed) && ForwardRequest(layer, request);
    LeaveCriticalSection(&g_allocatorLock);
    return served;
}

// Requests that hold the lock finish first; later ones are refused.
void CloseStack() {
    EnsureAllocatorLock();
    EnterCriticalSection(&g_allocatorLock);
    g_shutDown.store(true, std::memory_order_relaxed);
    LeaveCriticalSection(&g_allocatorLock);
}

bool LockingShutdown(AllocatorLayer* layer, AllocatorRequest* request) {
    if (g_lockCreated.load(std::memory_order_acquire)) {
        DeleteCriticalSection(&g_allocatorLock);
    }
    g_lockCreated.store(false, std::memory_order_release);
    g_lockCreation.store(0, std::memory_order_release);
    return ForwardRequest(layer, request);
}

// --- Fill layer ----------------------------------------------------------------------------

bool FillAllocate(AllocatorLayer* layer, AllocatorRequest* request) {
    if (!ForwardRequest(layer, request)) {
        return false;
    }
    MemFill(request->block, request->size, request->flags);
    return true;
}

bool FillFree(AllocatorLayer* layer, AllocatorRequest* request) {
    // The size is needed only for the fill, so blocks freed without it are not asked about.
    if (request->flags & kFlagDebugFill) {
        MemFillOnFree(request->block, GetSize(request->block), request->flags);
    }
    return ForwardRequest(layer, request);
}

bool FillReallocate(AllocatorLayer* layer, AllocatorRequest* request) {
    if (!ForwardRequest(layer, request)) {
        return false;
    }
    if (request->previousSize >= 0) {
        const uint64_t previous = static_cast<uint64_t>(request->previousSize);
        if (request->size > previous) {
            MemFill(static_cast<unsigned char*>(request->block) + previous, request->size - previous, request->flags);
        }
    }
    return true;
}

// --- Size-header layer ---------------------------------------------------------------------

uint64_t WithHeader(uint64_t size) {
    // A sum that wraps becomes a size no layer below can serve, so the request still fails loudly.
    return size > kSizeUnknown - kSizeHeaderBytes ? kSizeUnknown : size + kSizeHeaderBytes;
}

unsigned char* HeaderOf(void* block) {
    return static_cast<unsigned char*>(block) - kSizeHeaderBytes;
}

uint64_t ReadHeader(const unsigned char* header) {
    return *reinterpret_cast<const uint64_t*>(header);
}

void* WriteHeader(void* header, uint64_t size) {
    *static_cast<uint64_t*>(header) = size;
    return static_cast<unsigned char*>(header) + kSizeHeaderBytes;
}

bool SizeHeaderAllocate(AllocatorLayer* layer, AllocatorRequest* request) {
    const uint64_t size = request->size;
    request->size = WithHeader(size);
    const bool served = ForwardRequest(layer, request);
    request->size = size;
    if (served) {
        request->block = WriteHeader(request->block, size);
    }
    return served;
}

bool SizeHeaderGetSize(AllocatorLayer*, AllocatorRequest* request) {
    request->size = request->block ? ReadHeader(HeaderOf(request->block)) : 0;
    return true;
}

bool SizeHeaderFree(AllocatorLayer* layer, AllocatorRequest* request) {
    void* const block = request->block;
    if (!block) {
        return ForwardRequest(layer, request);
    }
    unsigned char* header = HeaderOf(block);
    const uint64_t stored = ReadHeader(header);
    request->block = header;
    const bool served = ForwardRequest(layer, request);
    request->block = block;
    request->previousSize = static_cast<int64_t>(stored);
    return served;
}

bool SizeHeaderReallocate(AllocatorLayer* layer, AllocatorRequest* request) {
    void* const block = request->block;
    uint64_t oldSize = 0;
    if (block) {
        unsigned char* header = HeaderOf(block);
        oldSize = ReadHeader(header);
        request->block = header;
    }
    const uint64_t size = request->size;
    request->size = WithHeader(size);
    const bool served = ForwardRequest(layer, request);
    request->size = size;
    if (!served) {
        request->block = block;
        return false;
    }
    request->block = WriteHeader(request->block, size);
    if (request->previousPointer) {
        request->previousPointer = static_cast<unsigned char*>(request->previousPointer) + kSizeHeaderBytes;
    }
    request->previousSize = static_cast<int64_t>(oldSize);
    return true;
}

// --- C-library layer -----------------------------------------------------------------------

bool CLibraryAllocate(AllocatorLayer*, AllocatorRequest* request) {
    if (request->size > kMaxBlockSize) {
        FatalAllocationError(kMallocTooBig);
    }
    request->block = std::malloc(request->size);
    return request->block != nullptr;
}

bool CLibraryGetSize(AllocatorLayer*, AllocatorRequest* request) {
    request->size = kSizeUnknown;
    return true;
}

bool CLibraryFree(AllocatorLayer*, AllocatorRequest* request) {
    request->previousSize = -1;
    if (!request->block) {
        return false;
    }
    std::free(request->block);
    return true;
}

bool CLibraryReallocate(AllocatorLayer*, AllocatorRequest* request) {
    if (request->size > kMaxBlockSize) {
        FatalAllocationError(kReallocTooBig);
    }
    request->previousSize = -1;
    request->previousPointer = request->block;
    void* moved = std::realloc(request->block, request->size);
    if (!moved) {
        return false;
    }
    request->block = moved;
    return true;
}

bool CLibraryShutdown(AllocatorLayer*, AllocatorRequest*) {
    return true;
}

// --- Bootstrap and modules -----------------------------------------------------------------

void ReleaseBootstrapUse() {
    Using::Release(kModuleName);
}

void RegisterFromFirstRequest() {
    Using::Acquire(kModuleName);
    Using::SetShutdownFunction(kModuleName, Shutdown);
    Using::AddDependency(kModuleName, kDebugModuleName);
    std::atexit(ReleaseBootstrapUse);
}

Using::ModuleUse g_memoryModule(kModuleName, Shutdown, {kDebugModuleName});

// "Halvorix::AllocatorStacks" owns one lock of its own and keeps the allocator alive as long as
// it is registered.
CRITICAL_SECTION g_allocatorStacksLock;

void ShutdownAllocatorStacks() {
    EnterCriticalSection(&g_allocatorStacksLock);
    LeaveCriticalSection(&g_allocatorStacksLock);
    DeleteCriticalSection(&g_allocatorStacksLock);
}

[[maybe_unused]] const bool g_allocatorStacksLockCreated = (InitializeCriticalSection(&g_allocatorStacksLock), true);
Using::ModuleUse g_allocatorStacksModule("Halvorix::AllocatorStacks", ShutdownAllocatorStacks, {kModuleName});

}  // namespace

const AllocatorLayer LockingLayer = {
    &LockingLayer, nullptr, {LockedForward, LockedForward, LockedForward, LockedForward, LockingShutdown}};
const AllocatorLayer FillLayer = {&FillLayer, nullptr, {FillAllocate, nullptr, FillFree, FillReallocate, nullptr}};
const AllocatorLayer SizeHeaderLayer = {
    &SizeHeaderLayer, nullptr, {SizeHeaderAllocate, SizeHeaderGetSize, SizeHeaderFree, SizeHeaderReallocate, nullptr}};
const AllocatorLayer CLibraryLayer = {
    &CLibraryLayer, nullptr, {CLibraryAllocate, CLibraryGetSize, CLibraryFree, CLibraryReallocate, CLibraryShutdown}};
const AllocatorLayer BootstrapLayer = {
    &BootstrapLayer, nullptr, {BootstrapOp, BootstrapOp, BootstrapOp, BootstrapOp, BootstrapOp}};

bool BootstrapOp(AllocatorLayer*, AllocatorRequest* request) {
    static bool registered = false;
    if (!registered) {
        registered = true;
        RegisterFromFirstRequest();
    }
    Platform::KeepLargeBlocksApart();
    AllocatorLayer* top = nullptr;
    PushLayer(&CLibraryLayer, &top);
    PushLayer(&SizeHeaderLayer, &top);
    PushLayer(&FillLayer, &top);
    PushLayer(&LockingLayer, &top);
    g_top = top;
    return CallSlot(top, request);
}

void PushLayer(const AllocatorLayer* layerTemplate, AllocatorLayer** top) {
    auto* layer = static_cast<AllocatorLayer*>(std::malloc(sizeof(AllocatorLayer)));
    if (!layer) {
        FatalAllocationError(kAllocationFailed);
    }
    MemCopy(layer, layerTemplate, sizeof(AllocatorLayer));
    layer->below = *top;
    *top = layer;
    if (!layer->below) {
        return;
    }
    for (LayerOperation& slot : layer->slots) {
        if (!slot) {
            slot = layer->below->slots[&slot - layer->slots];
        }
    }
}

AllocatorLayer*& TopLayer() {
    return g_top;
}

bool ForwardRequest(AllocatorLayer* layer, AllocatorRequest* request) {
    return CallSlot(layer->below, request);
}

void FatalAllocationError(const char* message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    Debug::BreakHook();
    std::abort();
}

void* Allocate(size_t size, uint32_t flags, const char* sourceFile, int line, const char* name) {
    AllocatorRequest request = MakeRequest(kAllocate, size, nullptr, flags, sourceFile, line, name);
    if (!Dispatch(&request)) {
        FatalAllocationError(kAllocationFailed);
    }
    return request.block;
}

void Free(void* block, uint32_t flags, const char* sourceFile, int line, const char* name) {
    if (!block) {
        return;
    }
    AllocatorRequest request = MakeRequest(kFree, 0, block, flags, sourceFile, line, name);
    Dispatch(&request);
}

void* Reallocate(void* block, size_t newSize, uint32_t flags, const char* sourceFile, int line, const char* name) {
    AllocatorRequest request = MakeRequest(kReallocate, newSize, block, flags, sourceFile, line, name);
    if (!Dispatch(&request)) {
        FatalAllocationError(kReallocationFailed);
    }
    return request.block;
}

uint64_t GetSize(const void* block) {
    AllocatorRequest request = MakeRequest(kGetSize, 0, const_cast<void*>(block), 0, __FILE__, __LINE__, "");
    if (!Dispatch(&request)) {
        FatalAllocationError(kGetSizeFailed);
    }
    return request.size;
}

void* AllocateUntagged(size_t size) {
    return Allocate(size, 0, __FILE__, __LINE__, "");
}

void FreeUntagged(void* block) {
    Free(block, 0, __FILE__, __LINE__, "");
}

void* Malloc(size_t size, const char* sourceFile, int line) {
    return Allocate(size, 0, sourceFile, line, "malloc");
}

void* Calloc(size_t count, size_t elementSize, const char* sourceFile, int line) {
    size_t size = 0;
    if (__builtin_mul_overflow(count, elementSize, &size)) {
        FatalAllocationError(kMallocTooBig);
    }
    return Allocate(size, kFlagZero, sourceFile, line, "calloc");
}

void* Realloc(void* block, size_t newSize, int line) {
    return Reallocate(block, newSize, 0, kOptionParserSource, line, "realloc");
}

void Shutdown() {
    AllocatorLayer* const top = __atomic_load_n(&g_top, __ATOMIC_SEQ_CST);
    if (!top) {
        return;
    }
    if (top != &BootstrapLayer) {
        // Closed while the top is still there: a free under way may ask it for the block's size.
        CloseStack();
    }
    __atomic_store_n(&g_top, nullptr, __ATOMIC_SEQ_CST);
    if (top == &BootstrapLayer) {
        return;
    }
    while (g_requestsInFlight.load(std::memory_order_seq_cst) != 0) {
        Sleep(0);
    }
    AllocatorRequest request = MakeRequest(kShutdown, 0, nullptr, 0, __FILE__, __LINE__, "");
    CallSlot(top, &request);
    for (AllocatorLayer* layer = top; layer && layer != &BootstrapLayer;) {
        AllocatorLayer* const below = layer->below;
        std::free(layer);
        layer = below;
    }
}

}  // namespace Memory
