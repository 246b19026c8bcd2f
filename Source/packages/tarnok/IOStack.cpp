/*
 * Builds the chain of layer records for a mask, caches it and dispatches operations through it.
 * BuildIOStack returns a cached stack when it finds one; otherwise Build pushes the chosen
 * templates onto a terminal record and the result joins a linked list. CallTop enters a stack at
 * its top record and a layer routine goes on with PassDown, so a parameter block sinks until a
 * routine answers it or it is refused. The cache owns the records, so no unit may use its stack
 * after ShutdownIOStacks.
 */
#include "packages/tarnok/IOStack.h"

#include <atomic>
#include <mutex>

#include "System/Module/Using.h"
#include "packages/tarnok/IOLayers.h"

namespace System_Tarnok {

namespace {

bool Refuse(IOLayer*, IOOpParams*) {
    return false;
}

// Puts a copy of the template on top; slots the template leaves empty are served by the
// nearest implementation below, so each record's slot s holds the next implementation of s.
void Push(IOLayer* top, const IOLayer& layerTemplate) {
    // The old top moves into a new record and the template overwrites it in place, so the caller's
    // pointer stays the top of the stack.
    auto* below = new IOLayer(*top);
    const uint32_t belowFlags = below->flags;
    *top = layerTemplate;
    top->next = below;
    top->flags |= belowFlags;
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        if (layerTemplate.ops[slot] != nullptr)
            continue;
        // Shifts the slot up one record along the whole chain. With the patch layer pushed
        // straight onto the terminal, flush is empty in the template: the top record takes Refuse
        // and the terminal's slot becomes null, while read stays PatchRead with Refuse below it.
        IOLayer* record = top;
        for (; record->next != nullptr; record = record->next)
            record->ops[slot] = record->next->ops[slot];
        record->ops[slot] = nullptr;
    }
}

// The last layer pushed is the first to see an operation, so the order here is behaviour: checksum
// sits above patch and sees patched bytes, and lock goes on last, around the rest. Mask 0 leaves
// the terminal alone, which refuses all operations.
IOLayer* Build(uint32_t mask) {
    auto* top = new IOLayer(kIOTerminalLayer);
    // At most one storage layer is pushed; when several bits are set, entry wins over memory and
    // memory over file.
    if (mask & kLayerEntry)
        Push(top, kIOEntryLayer);
    else if (mask & kLayerMemory)
        Push(top, kIOMemoryLayer);
    else if (mask & kLayerFile)
        Push(top, kIOFileLayer);
    if (mask & kLayerPatch)
        Push(top, kIOPatchLayer);
    if (mask & kLayerChecksum)
        Push(top, kIOChecksumLayer);
    if (mask & kLayerUnbuffered)
        Push(top, kIOUnbufferedLayer);
    if (mask & kLayerPatchOnDemand) {
        Push(top, kIOPatchOnDemandLayer);
        Push(top, kIOAlignUnit);
    }
    if (mask & kLayerDeferredPatch)
        Push(top, kIODeferredPatchLayer);
    if (mask & kLayerLock)
        Push(top, kIOLockLayer);
    return top;
}

void FreeStack(IOLayer* top) {
    while (top != nullptr) {
        IOLayer* next = top->next;
        delete top;
        top = next;
    }
}

// Entries are only ever appended and never change, so lookups walk the list without the lock.
struct StackEntry {
    uint32_t mask;
    IOLayer* top;
    std::atomic<StackEntry*> next{nullptr};
};

struct IOStackManager {
    std::atomic<StackEntry*> head{nullptr};
    std::mutex lock;
};

void TeardownManager();

// The static's initializer runs once even with concurrent first callers, and the record is never
// deleted.
IOStackManager& Manager() {
    static IOStackManager* manager = [] {
        Using::Acquire("System_Tarnok::IOStackManager");
        Using::SetShutdownFunction("System_Tarnok::IOStackManager", &TeardownManager);
        Using::Acquire("Halvorix::Memory");
        return new IOStackManager;
    }();
    return *manager;
}

// On a miss, lastLink receives the empty link that ended the walk, where a new entry can be
// appended; on a hit it is left alone. The whole mask is compared, so 0x40 and 0xC0 get separate
// stacks.
IOLayer* Find(std::atomic<StackEntry*>* link, uint32_t mask, std::atomic<StackEntry*>** lastLink) {
    for (StackEntry* e = link->load(std::memory_order_acquire); e != nullptr;
         e = e->next.load(std::memory_order_acquire)) {
        if (e->mask == mask)
            return e->top;
        link = &e->next;
    }
    *lastLink = link;
    return nullptr;
}

}  // namespace

const IOLayer kIOTerminalLayer = {
    0, nullptr, {Refuse, Refuse, Refuse, Refuse, Refuse, Refuse, Refuse, Refuse, Refuse, Refuse}};

IOLayer* BuildIOStack(uint32_t mask) {
    IOStackManager& m = Manager();
    std::atomic<StackEntry*>* last = &m.head;
    if (IOLayer* found = Find(&m.head, mask, &last))
        return found;
    IOLayer* built = Build(mask);
    // The stack was built without the lock, so another thread may have added the same mask
    // meanwhile. Searching again from the last link covers just the entries appended since the
    // first walk; the loser frees its own copy.
    std::lock_guard<std::mutex> guard(m.lock);
    if (IOLayer* raced = Find(last, mask, &last)) {
        FreeStack(built);
        return raced;
    }
    auto* entry = new StackEntry;
    entry->mask = mask;
    entry->top = built;
    // The entry must be complete before this release store, since readers reach it without the
    // lock.
    last->store(entry, std::memory_order_release);
    return built;
}

// Selectors map to slots by (selector - 8) / 4, so read, 16, is slot 2. A selector below 8 wraps
// to a huge slot and 48 gives slot 10; both are refused by the range check.
bool CallTop(IOLayer* top, IOOpParams* params) {
    const uint32_t slot = SlotOfSelector(params->selector);
    if (top == nullptr || slot >= kSlotCount || top->ops[slot] == nullptr)
        return false;
    return top->ops[slot](top, params);
}

// The routine below receives its own record, not the caller's, so its own PassDown continues from
// there.
bool PassDown(IOLayer* layer, IOOpParams* params) {
    IOLayer* next = layer->next;
    const uint32_t slot = SlotOfSelector(params->selector);
    if (next == nullptr || slot >= kSlotCount || next->ops[slot] == nullptr)
        return false;
    return next->ops[slot](next, params);
}

// The size comes back in the block's position field; on failure the caller's value is left
// untouched.
bool SizeBelow(IOLayer* layer, IOUnit* unit, uint64_t* size) {
    IOOpParams params{};
    params.selector = kOpGetSize;
    params.unit = unit;
    if (!PassDown(layer, &params))
        return false;
    *size = params.position;
    return true;
}

namespace {
// Frees the cached stacks; the manager record itself stays for late callers at exit.
void TeardownManager() {
    ShutdownIOStacks();
    Using::Release("Halvorix::Memory");
}
}  // namespace

void ShutdownIOStacks() {
    IOStackManager& m = Manager();
    std::lock_guard<std::mutex> guard(m.lock);
    // Emptying the head first means a later BuildIOStack starts a new list instead of finding
    // freed stacks.
    StackEntry* e = m.head.exchange(nullptr);
    while (e != nullptr) {
        StackEntry* next = e->next.load();
        FreeStack(e->top);
        delete e;
        e = next;
    }
}

}  // namespace System_Tarnok
