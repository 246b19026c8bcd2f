#pragma once
// The IO layer stack: every operation on a unit travels as a parameter block from the top layer
// down. Stacks are built once per mask and shared read-only by every unit with that mask.
#include <cstdint>

#include "System/File/File.h"
#include "packages/tarnok/TnkFormat.h"

namespace System_Tarnok {

struct IOUnit;
struct IOLayer;
struct IOOpParams;

typedef bool (*IOOp)(IOLayer* layer, IOOpParams* params);

enum IOSlot : uint32_t {
    kSlotOpen,
    kSlotClose,
    kSlotRead,
    kSlotWrite,
    kSlotFlush,
    kSlotGetSize,
    kSlotSetSize,
    kSlotSetPosition,
    kSlotReopen,
    kSlotDropCache,
    kSlotCount
};

enum IOSelector : uint32_t {
    kOpOpen = 8,
    kOpClose = 12,
    kOpRead = 16,
    kOpWrite = 20,
    kOpFlush = 24,
    kOpGetSize = 28,
    kOpSetSize = 32,
    kOpSetPosition = 36,
    kOpReopen = 40,
    kOpDropCache = 44,
};

inline uint32_t SlotOfSelector(uint32_t selector) {
    return (selector - 8) / 4;
}

// Layer mask bits.
enum : uint32_t {
    kLayerFile = 0x01,
    kLayerEntry = 0x02,
    kLayerMemory = 0x04,
    kLayerChecksum = 0x08,
    kLayerLock = 0x10,
    kLayerUnbuffered = 0x40,
    kLayerUnbufferedAligned = 0x80,  // named with kLayerUnbuffered; no layer of its own
    kLayerPatchOnDemand = 0x100,
    kLayerDeferredPatch = 0x200,
    kLayerPatch = 0x400,
};

// The file-layer open modes of a unit's file.
constexpr uint32_t kUnitFileRead = File::kOpenRead | File::kOpenShareRead | File::kOpenExisting;
constexpr uint32_t kUnitFileReadWrite = File::kOpenRead | File::kOpenWrite | File::kOpenShareRead | File::kOpenAppend;
constexpr uint32_t kUnitFileReopen = File::kOpenRead | File::kOpenWrite | File::kOpenShareRead | File::kOpenExisting;
constexpr uint32_t kUnitFileTrim =
    File::kOpenWrite | File::kOpenShareRead | File::kOpenShareWrite | File::kOpenExisting;

// Open flag that marks the re-open of a unit that is already set up.
constexpr uint32_t kReopenUnit = 0x10000;

struct IOLayer {
    uint32_t flags;
    IOLayer* next;
    IOOp ops[kSlotCount];
};

struct IOOpParams {
    uint32_t selector;
    IOUnit* unit;
    const char* name;
    const char* alternatePath;
    uint32_t openFlags;
    const Halvorix::Tarnok::BlockEntry* entry;
    Halvorix::Tarnok::BlockIndex blockIndex;
    void* buffer;
    uint64_t position;  // or size
    uint32_t count;
};

// The shared stack for a mask (built on first use).
IOLayer* BuildIOStack(uint32_t mask);

// Calls the unit's top layer for the block's selector.
bool CallTop(IOLayer* top, IOOpParams* params);
// Inside a layer routine: the same operation on the layer below.
bool PassDown(IOLayer* layer, IOOpParams* params);

// Frees every cached stack (module shutdown).
void ShutdownIOStacks();

}  // namespace System_Tarnok
