// The layers between a disk file and its users: whole-sector access for unbuffered files, the
// patch-on-demand cache file and the block cache above it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "System/Hash/Hash.h"
#include "packages/tarnok/IOLayers.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/TnkSystem.h"

namespace System_Tarnok {

namespace {

// ---- Unbuffered layer --------------------------------------------------------------------

constexpr uint32_t kBounceChunk = 0x100000;

// State of one unit: `bounce` owns the memory, `aligned` is the first sector boundary inside it,
// and `mask` is the sector size minus one. `logicalSize` is the exact byte length; the file below
// may be longer, because writes go down as whole sectors.
struct UnbufferedState {
    std::unique_ptr<uint8_t[]> bounce;
    uint8_t* aligned;
    uint64_t mask;
    uint64_t logicalSize;
};

UnbufferedState* UnbufferedOf(IOUnit* unit) {
    return static_cast<UnbufferedState*>(unit->unbufferedState);
}

// The mask must be a power of two minus one: RoundUp(5000, 4095) is 8192, and a multiple of 4096
// stays as it is.
uint64_t RoundUp(uint64_t value, uint64_t mask) {
    return (value + mask) & ~mask;
}

bool UnbufferedOpen(IOLayer* layer, IOOpParams* p) {
    if (!PassDown(layer, p))
        return false;
    IOUnit* unit = p->unit;
    auto* state = new UnbufferedState;
    const uint32_t sector = VolumeSectorSize(unit->name);
    // The mask arithmetic works only for powers of two, so any other answer, zero included, falls
    // back to 64 KiB sectors.
    state->mask = sector != 0 && (sector & (sector - 1)) == 0 ? sector - 1 : 0xFFFF;
    // The aligned start can lie up to mask bytes into the block; the extra room still leaves a
    // full chunk behind it.
    state->bounce = std::make_unique<uint8_t[]>(state->mask + kBounceChunk + 1);
    state->aligned = reinterpret_cast<uint8_t*>(RoundUp(reinterpret_cast<uintptr_t>(state->bounce.get()), state->mask));
    state->logicalSize = 0;
    SizeBelow(layer, unit, &state->logicalSize);
    unit->unbufferedState = state;
    return true;
}

bool IsAligned(const IOOpParams* p, uint64_t mask) {
    return (reinterpret_cast<uintptr_t>(p->buffer) & mask) == 0 && (p->count & mask) == 0;
}

// A misaligned request is served through the bounce buffer, at most 1 MiB at a time. With
// 4096-byte sectors a read of 5000 bytes asks for 8192 below and copies out 5000.
bool UnbufferedRead(IOLayer* layer, IOOpParams* p) {
    UnbufferedState* state = UnbufferedOf(p->unit);
    if (IsAligned(p, state->mask))
        return PassDown(layer, p);
    uint8_t* out = static_cast<uint8_t*>(p->buffer);
    uint32_t copied = 0;
    while (copied < p->count) {
        const uint32_t chunk = std::min(kBounceChunk, p->count - copied);
        IOOpParams below = *p;
        below.buffer = state->aligned;
        below.position = p->position + copied;
        below.count = uint32_t(RoundUp(chunk, state->mask));
        if (!PassDown(layer, &below))
            return false;
        // The layers below leave the bytes they read in below.count. That can exceed the chunk
        // through rounding or fall short at the end of the file, and the smaller value suits both
        // cases.
        const uint32_t take = std::min(chunk, below.count);
        std::memcpy(out + copied, state->aligned, take);
        copied += take;
        // A short read is not a failure: the loop ends and the caller learns the smaller count.
        if (below.count < chunk)
            break;
    }
    p->count = copied;
    return true;
}

// A chunk goes down as whole sectors, so the padding behind it lands on the file as well: it
// carries the file's own bytes where the file has any (the last sector is read first), zeros
// beyond. Stale bounce bytes there would overwrite whatever follows the write.
bool FillPadding(IOLayer* layer, const IOOpParams* p, UnbufferedState* state, uint64_t position, uint32_t chunk,
                 uint32_t padded) {
    if (padded == chunk)
        return true;
    const uint32_t sector = uint32_t(state->mask + 1);
    // For a chunk of 5000 bytes padded to 8192 with 4096-byte sectors, this is offset 4096, the
    // only sector that is partly payload and partly padding.
    uint8_t* last = state->aligned + (padded - sector);
    std::memset(last, 0, sector);
    // The file has no bytes behind this write, so the zeros stand and no read is needed.
    if (position + chunk >= state->logicalSize)
        return true;
    IOOpParams below = *p;
    below.selector = kOpRead;
    below.buffer = last;
    below.position = position + (padded - sector);
    below.count = sector;
    return PassDown(layer, &below);
}

bool UnbufferedWrite(IOLayer* layer, IOOpParams* p) {
    UnbufferedState* state = UnbufferedOf(p->unit);
    const uint64_t end = p->position + p->count;
    if (IsAligned(p, state->mask)) {
        if (!PassDown(layer, p))
            return false;
    } else {
        const uint8_t* in = static_cast<const uint8_t*>(p->buffer);
        for (uint32_t done = 0; done < p->count;) {
            const uint32_t chunk = std::min(kBounceChunk, p->count - done);
            IOOpParams below = *p;
            below.buffer = state->aligned;
            below.position = p->position + done;
            below.count = uint32_t(RoundUp(chunk, state->mask));
            // Padding must come before the copy: its read fills the whole last sector, including
            // the place of the chunk's own tail, which the memcpy then puts right.
            if (!FillPadding(layer, p, state, below.position, chunk, below.count))
                return false;
            std::memcpy(state->aligned, in + done, chunk);
            if (!PassDown(layer, &below))
                return false;
            done += chunk;
        }
    }
    // This uses the caller's unrounded end, so sector padding never counts as file content.
    state->logicalSize = std::max(state->logicalSize, end);
    return true;
}

bool UnbufferedGetSize(IOLayer*, IOOpParams* p) {
    p->position = UnbufferedOf(p->unit)->logicalSize;
    return true;
}

bool UnbufferedSetSize(IOLayer* layer, IOOpParams* p) {
    UnbufferedState* state = UnbufferedOf(p->unit);
    if (p->position >= (1ull << 32))
        return false;
    // The exact size is kept here while the file below gets whole sectors: 5000 becomes 8192 with
    // 4096-byte sectors, and UnbufferedClose trims the excess.
    state->logicalSize = p->position;
    IOOpParams below = *p;
    below.position = RoundUp(p->position, state->mask);
    return PassDown(layer, &below);
}

bool UnbufferedClose(IOLayer* layer, IOOpParams* p) {
    IOUnit* unit = p->unit;
    std::unique_ptr<UnbufferedState> state(UnbufferedOf(unit));
    unit->unbufferedState = nullptr;
    uint64_t diskSize = 0;
    // The size must be asked for while the layers below are still open. If it cannot be had,
    // nothing is trimmed.
    const bool longer = SizeBelow(layer, unit, &diskSize) && diskSize > state->logicalSize;
    // The path is copied so that the trim after the close no longer needs the unit.
    const std::string path = unit->name != nullptr ? unit->name : "";
    bool ok = PassDown(layer, p);
    // The cut to the exact length works by path, after the file is closed. The trim stands before
    // && so that it runs even when the close reported failure.
    if (longer)
        ok = TrimDiskFile(path.c_str(), state->logicalSize) && ok;
    return ok;
}

// ---- Patch-on-demand layer ---------------------------------------------------------------

// One element per 32 chunks: a mask bit (bit 31 for the element's first chunk) marks a chunk
// written and not yet read back intact, with the Adler-32 it must read back with.
struct ChunkElement {
    uint32_t mask = 0;
    uint32_t adler[32] = {};
};

// Chunk numbers count from basePosition, and logicalSize bounds how much of the last chunk is read
// back.
struct PatchOnDemandState {
    std::vector<ChunkElement> chunks;
    uint64_t basePosition = 0;
    uint32_t chunkSize = 0x100000;
    uint64_t logicalSize = 0;
    // The read-back buffer, kept for the unit's life: a chunk is read back after every write.
    std::unique_ptr<uint8_t[]> readBack;

    // Aligned to 4096 bytes for unbuffered access below.
    uint8_t* ReadBackBuffer() {
        // The 4096 spare bytes let the aligned pointer move forward and still have a whole chunk
        // behind it.
        if (!readBack)
            readBack = std::make_unique<uint8_t[]>(chunkSize + 4096);
        return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(readBack.get()) + 4095) & ~uintptr_t(4095));
    }
};

PatchOnDemandState* PatchOnDemandOf(IOUnit* unit) {
    return static_cast<PatchOnDemandState*>(unit->patchOnDemandState);
}

// Chunk 0 gives 0x80000000; chunk 33 lies in element 1 and gives 0x40000000.
uint32_t ChunkBit(uint64_t chunk) {
    return 1u << (31 - chunk % 32);
}

ChunkElement& ElementOf(PatchOnDemandState* state, uint64_t chunk) {
    // Elements appear on demand, zeroed. Growing may move the vector, so a returned reference
    // holds only until the next growth.
    if (state->chunks.size() <= chunk / 32)
        state->chunks.resize(size_t(chunk / 32) + 1);
    return state->chunks[size_t(chunk / 32)];
}

// Records the chunk of n source bytes, reads it back from below and compares; the chunk stays
// marked, with the Adler-32 it must read back with, unless it came back intact. Bytes that came
// back whole are compared as they are, which says more than their checksums and costs less.
bool WriteBackChunk(IOLayer* layer, IOUnit* unit, PatchOnDemandState* state, uint64_t chunk, const uint8_t* source,
                    uint32_t n) {
    ChunkElement& element = ElementOf(state, chunk);
    // The mark is set before the read-back, so every failing path below leaves it in place.
    element.mask |= ChunkBit(chunk);
    const uint64_t start = state->basePosition + chunk * state->chunkSize;
    uint8_t* buffer = state->ReadBackBuffer();
    IOOpParams read{};
    read.selector = kOpRead;
    read.unit = unit;
    read.buffer = buffer;
    read.position = start;
    // The file's last chunk may be short, so the read stops at logicalSize. PatchOnDemandWrite
    // therefore raises logicalSize before it calls here.
    read.count = uint32_t(std::min<uint64_t>(state->chunkSize, state->logicalSize - start));
    const uint32_t wanted = read.count;
    // This layer has no read of its own: its record holds the read of the layers below.
    const bool cameBack = CallTop(layer, &read) && read.count == wanted;
    if (cameBack && wanted == n && std::memcmp(buffer, source, n) == 0) {
        element.mask &= ~ChunkBit(chunk);
        return true;
    }
    element.adler[chunk % 32] = Hash::Adler32(source, n, 0);
    // Equal sizes at this point mean that the read failed or the bytes differed, so the checksum
    // is not consulted to clear the mark.
    if (!cameBack || wanted == n || Hash::Adler32(buffer, wanted, 0) != element.adler[chunk % 32])
        return false;
    element.mask &= ~ChunkBit(chunk);
    return true;
}

bool PatchOnDemandWrite(IOLayer* layer, IOOpParams* p) {
    PatchOnDemandState* state = PatchOnDemandOf(p->unit);
    // A write must start on a chunk boundary counted from basePosition; anything else is refused
    // before a byte goes down.
    if (state == nullptr || p->position < state->basePosition ||
        (p->position - state->basePosition) % state->chunkSize != 0)
        return false;
    const uint64_t end = p->position + p->count;
    // Only a write that reaches the end may finish with a partial chunk. With 1 MiB chunks, half a
    // MiB written at 2 MiB is accepted in a file of 2.5 MiB but refused in one of 5 MiB.
    if (end >= state->logicalSize)
        state->logicalSize = end;
    else if (p->count % state->chunkSize != 0)
        return false;  // an interior write is whole chunks
    // The loop below works from the size the caller asked for, whatever the layers beneath leave
    // in p->count.
    const uint32_t count = p->count;
    if (!PassDown(layer, p))
        return false;
    const auto* source = static_cast<const uint8_t*>(p->buffer);
    uint64_t chunk = (p->position - state->basePosition) / state->chunkSize;
    bool ok = true;
    // `ok` stands after the call, so the chunks behind a failed one are still read back and marked
    // or cleared.
    for (uint32_t done = 0; done < count; done += state->chunkSize, ++chunk)
        ok =
            WriteBackChunk(layer, p->unit, state, chunk, source + done, std::min(state->chunkSize, count - done)) && ok;
    return ok;
}

bool PatchOnDemandSetSize(IOLayer* layer, IOOpParams* p) {
    PatchOnDemandState* state = PatchOnDemandOf(p->unit);
    if (state == nullptr)
        return false;
    if (p->position == state->logicalSize)
        return true;
    const uint64_t relative = p->position > state->basePosition ? p->position - state->basePosition : 0;
    // With base 0 and 1 MiB chunks, a new size of 34.5 MiB gives chunk 34, which is place 2 in
    // element 1. The mask 0x3FFFFFFF then clears chunks 34 to 63, keeps 32 and 33, and later
    // elements are dropped.
    const uint64_t endChunk = relative / state->chunkSize;
    if (state->chunks.size() > endChunk / 32) {
        // The new end's chunk and those after it in its element (the low bits) are forgotten.
        const uint32_t first = uint32_t(endChunk % 32);
        // Place 0 is a case of its own because shifting a 32-bit value by 32 is undefined.
        const uint32_t later = first == 0 ? 0xFFFFFFFFu : (1u << (32 - first)) - 1;
        state->chunks[size_t(endChunk / 32)].mask &= ~later;
        state->chunks.resize(size_t(endChunk / 32) + 1);
    }
    state->logicalSize = p->position;
    return PassDown(layer, p);
}

bool PatchOnDemandOpen(IOLayer* layer, IOOpParams* p) {
    if (!PassDown(layer, p))
        return false;
    auto* state = new PatchOnDemandState;
    // By now the layers below are open, so without a size they are closed again before the open
    // fails.
    if (!SizeBelow(layer, p->unit, &state->logicalSize)) {
        delete state;
        IOOpParams close{};
        close.selector = kOpClose;
        close.unit = p->unit;
        PassDown(layer, &close);
        return false;
    }
    p->unit->patchOnDemandState = state;
    return true;
}

bool PatchOnDemandGetSize(IOLayer*, IOOpParams* p) {
    p->position = PatchOnDemandOf(p->unit)->logicalSize;
    return true;
}

bool PatchOnDemandClose(IOLayer* layer, IOOpParams* p) {
    delete static_cast<PatchOnDemandState*>(p->unit->patchOnDemandState);
    p->unit->patchOnDemandState = nullptr;
    return PassDown(layer, p);
}

// ---- Block cache (IOAlignUnit) -----------------------------------------------------------

constexpr uint64_t kCacheUnit = 0x1000000;
// Slot buffers aligned to 64 KiB pass the address test of an unbuffered layer beneath even with
// its fallback sector size, so whole chunks need no bounce copy.
constexpr uint64_t kCacheAlignment = 0x10000;
constexpr int kCacheSlots = 4;
// A unit is written back in the chunks of the patch-on-demand layer beneath, which writes and
// reads back whole chunks: only the chunks written since the last write-back go down again.
constexpr uint64_t kWriteBackChunk = 0x100000;
// A unit has 16 chunks, which makes kAllChunks 0xFFFF.
constexpr uint32_t kChunksPerUnit = uint32_t(kCacheUnit / kWriteBackChunk);
constexpr uint32_t kAllChunks = 0xFFFFFFFFu >> (32 - kChunksPerUnit);

struct CacheSlot {
    // -1 means that the slot holds no unit; otherwise this is the file position of the unit, a
    // multiple of kCacheUnit.
    int64_t position = -1;
    uint32_t dirty = 0;  // one bit per chunk, bit 0 for the unit's first
    uint8_t* buffer = nullptr;
};

// The bits of chunks first to last - 1.
uint32_t ChunkRange(uint64_t first, uint64_t last) {
    // ChunkRange(2, 5) is (0xFFFF >> 13) << 2 = 0x1C, bits 2 to 4. The test for an empty range
    // comes first, since last - first must not wrap.
    return last <= first ? 0 : (kAllChunks >> (kChunksPerUnit - (last - first))) << first;
}

// logicalSize counts bytes that so far exist only in slots, while storedSize says how far the file
// below has been filled. LoadUnit reads below only up to storedSize.
struct AlignState {
    uint64_t base = 0;
    uint64_t logicalSize = 0;
    uint64_t storedSize = 0;
    std::unique_ptr<uint8_t[]> storage;
    CacheSlot slots[kCacheSlots];  // most recently used first
};

AlignState* AlignOf(IOUnit* unit) {
    return static_cast<AlignState*>(unit->alignState);
}

void EnsureStorage(AlignState* state) {
    if (state->storage)
        return;
    // Four units of 16 MiB are allocated at the first access that needs a slot; transfers of whole
    // units alone never get here.
    state->storage = std::make_unique<uint8_t[]>(kCacheSlots * kCacheUnit + kCacheAlignment - 1);
    uint8_t* aligned =
        reinterpret_cast<uint8_t*>(RoundUp(reinterpret_cast<uintptr_t>(state->storage.get()), kCacheAlignment - 1));
    for (int i = 0; i < kCacheSlots; ++i)
        state->slots[i] = CacheSlot{-1, 0, aligned + i * kCacheUnit};
}

bool Transfer(IOLayer* layer, IOUnit* unit, uint32_t selector, uint8_t* buffer, uint64_t position, uint32_t count,
              uint32_t* done) {
    IOOpParams below{};
    below.selector = selector;
    below.unit = unit;
    below.buffer = buffer;
    below.position = position;
    below.count = count;
    if (!PassDown(layer, &below))
        return false;
    // On a read this is the count the layers below left behind, which may be less than was asked.
    if (done != nullptr)
        *done = below.count;
    return true;
}

// Writes the dirty chunks among `chunks` down, each run of adjacent ones in one write; a run
// that fails stays dirty, with the runs after it.
bool WriteBackChunks(IOLayer* layer, IOUnit* unit, AlignState* state, CacheSlot& slot, uint32_t chunks) {
    if (slot.position < 0)
        return true;
    const uint64_t position = uint64_t(slot.position);
    // Dirty chunks 1, 2, 3 and 6 go down as two writes, one of three chunks and one of a single
    // chunk.
    for (uint32_t first = 0; first < kChunksPerUnit; ++first) {
        if (!(slot.dirty & chunks & (1u << first)))
            continue;
        uint32_t last = first + 1;
        while (last < kChunksPerUnit && (slot.dirty & chunks & (1u << last)))
            ++last;
        const uint64_t start = position + first * kWriteBackChunk;
        if (start < state->logicalSize) {
            // The last chunk is cut at the logical end, so the zeros behind it in the buffer do
            // not lengthen the file.
            const uint64_t end = std::min(position + last * kWriteBackChunk, state->logicalSize);
            if (!Transfer(layer, unit, kOpWrite, slot.buffer + first * kWriteBackChunk, start, uint32_t(end - start),
                          nullptr))
                return false;
            state->storedSize = std::max(state->storedSize, end);
        }
        // Bits are cleared only after the run's write succeeded, or when the run lies wholly past
        // the logical end.
        slot.dirty &= ~ChunkRange(first, last);
        // The loop's own increment then steps over chunk `last`, already known not to need
        // writing.
        first = last;
    }
    return true;
}

bool WriteBack(IOLayer* layer, IOUnit* unit, AlignState* state, CacheSlot& slot) {
    return WriteBackChunks(layer, unit, state, slot, kAllChunks);
}

void MoveToFront(AlignState* state, int index) {
    // Slots A B C D with index 2 become C A B D. Only the small records move; each buffer pointer
    // travels with its unit.
    const CacheSlot chosen = state->slots[index];
    for (int i = index; i > 0; --i)
        state->slots[i] = state->slots[i - 1];
    state->slots[0] = chosen;
}

// The slot holding the unit at that position, loaded when absent; null on failure.
CacheSlot* LoadUnit(IOLayer* layer, IOUnit* unit, AlignState* state, uint64_t unitPosition) {
    EnsureStorage(state);
    for (int i = 0; i < kCacheSlots; ++i) {
        if (state->slots[i].position == int64_t(unitPosition)) {
            MoveToFront(state, i);
            return &state->slots[0];
        }
    }
    // The last slot is the least recently used. Its dirty chunks must go down before the buffer is
    // reused, and if that fails the slot keeps its unit.
    CacheSlot& victim = state->slots[kCacheSlots - 1];
    if (!WriteBack(layer, unit, state, victim))
        return nullptr;
    // The slot is disowned before the read, so a failed read cannot leave a half-filled buffer
    // that passes for a cached unit.
    victim.position = -1;
    uint32_t got = 0;
    if (unitPosition < state->storedSize) {
        const uint32_t want = uint32_t(std::min(kCacheUnit, state->storedSize - unitPosition));
        if (!Transfer(layer, unit, kOpRead, victim.buffer, unitPosition, want, &got))
            return nullptr;
    }
    // Everything not read is zeroed: the part beyond the stored end, or the whole unit when it
    // starts there. Otherwise bytes of the slot's former unit would show through.
    std::memset(victim.buffer + got, 0, size_t(kCacheUnit - got));
    victim.position = int64_t(unitPosition);
    victim.dirty = 0;
    MoveToFront(state, kCacheSlots - 1);
    return &state->slots[0];
}

void RangeError() {
    Halvorix::Tarnok::ReportFileLayerRecord("IOAlignUnit::Read - Range Error", 10);
}

bool AlignOpen(IOLayer* layer, IOOpParams* p) {
    if (!PassDown(layer, p))
        return false;
    auto* state = new AlignState;
    uint64_t size = 0;
    SizeBelow(layer, p->unit, &size);
    state->logicalSize = state->storedSize = size;
    p->unit->alignState = state;
    return true;
}

// Runs one piece of a cached read or write: head and tail through a slot, whole units direct.
template <typename SlotCopy, typename Direct>
bool Divide(uint64_t position, uint32_t count, SlotCopy&& viaSlot, Direct&& direct) {
    // Example: 0x1002000 bytes at 0xFFF000 split into 0x1000 bytes through the slot for unit 0,
    // the whole unit at 0x1000000 directly, and the last 0x1000 bytes through the slot for
    // 0x2000000.
    uint64_t at = position;
    uint64_t done = 0;
    while (done < count) {
        const uint64_t unitPosition = at & ~(kCacheUnit - 1);
        const uint64_t offset = at - unitPosition;
        const uint64_t left = count - done;
        if (offset == 0 && left >= kCacheUnit) {
            if (!direct(unitPosition, done))
                return false;
            done += kCacheUnit;
        } else {
            const uint64_t take = std::min(kCacheUnit - offset, left);
            if (!viaSlot(unitPosition, offset, done, take))
                return false;
            done += take;
        }
        at = position + done;
    }
    return true;
}

bool AlignRead(IOLayer* layer, IOOpParams* p) {
    IOUnit* unit = p->unit;
    AlignState* state = AlignOf(unit);
    // A position exactly at the end is allowed and reads zero bytes; only one beyond it is a range
    // error.
    if (p->position < state->base || p->position > state->logicalSize) {
        RangeError();
        return false;
    }
    if (p->count == 0 || p->position == state->logicalSize) {
        p->count = 0;
        return true;
    }
    const uint32_t count = uint32_t(std::min<uint64_t>(p->count, state->logicalSize - p->position));
    uint8_t* out = static_cast<uint8_t*>(p->buffer);
    const bool ok = Divide(
        p->position, count,
        [&](uint64_t unitPosition, uint64_t offset, uint64_t done, uint64_t take) {
            CacheSlot* slot = LoadUnit(layer, unit, state, unitPosition);
            if (slot == nullptr)
                return false;
            std::memcpy(out + done, slot->buffer + offset, size_t(take));
            return true;
        },
        [&](uint64_t unitPosition, uint64_t done) {
            // The direct read takes its bytes from below, so a cached copy of the unit must first
            // send down what it has not written yet. The slot stays valid afterwards.
            for (CacheSlot& slot : state->slots)
                if (slot.position == int64_t(unitPosition) && !WriteBack(layer, unit, state, slot))
                    return false;
            return Transfer(layer, unit, kOpRead, out + done, unitPosition, uint32_t(kCacheUnit), nullptr);
        });
    if (!ok)
        return false;
    p->count = count;
    return true;
}

bool AlignWrite(IOLayer* layer, IOOpParams* p) {
    IOUnit* unit = p->unit;
    AlignState* state = AlignOf(unit);
    const uint8_t* in = static_cast<const uint8_t*>(p->buffer);
    const bool ok = Divide(
        p->position, p->count,
        [&](uint64_t unitPosition, uint64_t offset, uint64_t done, uint64_t take) {
            // The unit is loaded even for a small write, because whole chunks are written back and
            // the bytes around the new ones must be right.
            CacheSlot* slot = LoadUnit(layer, unit, state, unitPosition);
            if (slot == nullptr)
                return false;
            std::memcpy(slot->buffer + offset, in + done, size_t(take));
            const uint64_t end = offset + take;
            // Half a MiB into the unit, a 1 MiB write touches chunks 0 and 1, so both become
            // dirty. It reaches only the end of chunk 0, so that one goes down now and chunk 1
            // waits.
            slot->dirty |= ChunkRange(offset / kWriteBackChunk, (end + kWriteBackChunk - 1) / kWriteBackChunk);
            // The chunks whose end this write reached are done with: an archive appends. They go
            // down now, by the writer, rather than all at once when the archive is flushed.
            const uint32_t passed = ChunkRange(offset / kWriteBackChunk, end / kWriteBackChunk);
            if (passed == 0)
                return true;
            // The size must rise before the write-back, which skips or cuts whatever lies past
            // logicalSize and then clears the dirty bits.
            state->logicalSize = std::max(state->logicalSize, unitPosition + end);
            return WriteBackChunks(layer, unit, state, *slot, passed);
        },
        [&](uint64_t unitPosition, uint64_t done) {
            // The new data replaces the whole unit, so a cached copy is dropped, dirty chunks
            // included. Kept, it could answer later reads with old bytes or be written over the
            // new ones.
            for (CacheSlot& slot : state->slots)
                if (slot.position == int64_t(unitPosition))
                    slot = CacheSlot{-1, 0, slot.buffer};
            if (!Transfer(layer, unit, kOpWrite, const_cast<uint8_t*>(in + done), unitPosition, uint32_t(kCacheUnit),
                          nullptr))
                return false;
            state->storedSize = std::max(state->storedSize, unitPosition + kCacheUnit);
            return true;
        });
    if (!ok)
        return false;
    // This also covers writes that reached no chunk end, for which the slot path left the size
    // alone.
    state->logicalSize = std::max(state->logicalSize, p->position + p->count);
    return true;
}

bool WriteBackAll(IOLayer* layer, IOUnit* unit, AlignState* state) {
    CacheSlot* order[kCacheSlots];
    for (int i = 0; i < kCacheSlots; ++i)
        order[i] = &state->slots[i];
    // Units go down in ascending file order. Pointers are sorted instead of the slots, which keeps
    // their order of use; empty slots sort first and write nothing.
    std::sort(order, order + kCacheSlots, [](CacheSlot* a, CacheSlot* b) { return a->position < b->position; });
    bool ok = true;
    for (CacheSlot* slot : order)
        ok = WriteBack(layer, unit, state, *slot) && ok;
    return ok;
}

bool AlignFlush(IOLayer* layer, IOOpParams* p) {
    const bool ok = WriteBackAll(layer, p->unit, AlignOf(p->unit));
    // PassDown stands first so that the layers below are flushed even when a write-back failed.
    return PassDown(layer, p) && ok;
}

bool AlignGetSize(IOLayer*, IOOpParams* p) {
    p->position = AlignOf(p->unit)->logicalSize;
    return true;
}

bool AlignSetSize(IOLayer* layer, IOOpParams* p) {
    AlignState* state = AlignOf(p->unit);
    const uint64_t size = p->position;
    if (size < state->logicalSize) {
        for (CacheSlot& slot : state->slots) {
            if (slot.position < 0)
                continue;
            const uint64_t start = uint64_t(slot.position);
            // Units that start at or past the new end are dropped unwritten.
            if (start >= size)
                slot = CacheSlot{-1, 0, slot.buffer};
            else if (start + kCacheUnit > size)
                std::memset(slot.buffer + (size - start), 0, size_t(start + kCacheUnit - size));
        }
        // Lowering this keeps LoadUnit from reading below past the cut; it fills that part with
        // zeros instead.
        state->storedSize = std::min(state->storedSize, size);
    }
    state->logicalSize = size;
    return PassDown(layer, p);
}

bool AlignDropCache(IOLayer* layer, IOOpParams* p) {
    AlignState* state = AlignOf(p->unit);
    // Dirty chunks are not written here, so a caller who needs them must flush first. The cleared
    // slots hold no buffers until EnsureStorage allocates again.
    state->storage.reset();
    for (CacheSlot& slot : state->slots)
        slot = CacheSlot{};
    return PassDown(layer, p);
}

bool AlignClose(IOLayer* layer, IOOpParams* p) {
    std::unique_ptr<AlignState> state(AlignOf(p->unit));
    // The write-back needs the layers below, so it runs before they are closed.
    const bool ok = WriteBackAll(layer, p->unit, state.get());
    p->unit->alignState = nullptr;
    // The layers below close and free what they hold even when the write-back failed.
    const bool closed = PassDown(layer, p);
    return ok && closed;
}

}  // namespace

// Entries go by place: open, close, read, write, flush, get size, set size, two that are null in
// all three tables here, and drop cache.
const IOLayer kIOUnbufferedLayer = {kLayerUnbuffered,
                                    nullptr,
                                    {UnbufferedOpen, UnbufferedClose, UnbufferedRead, UnbufferedWrite, nullptr,
                                     UnbufferedGetSize, UnbufferedSetSize, nullptr, nullptr, nullptr}};

const IOLayer kIOPatchOnDemandLayer = {kLayerPatchOnDemand,
                                       nullptr,
                                       {PatchOnDemandOpen, PatchOnDemandClose, nullptr, PatchOnDemandWrite, nullptr,
                                        PatchOnDemandGetSize, PatchOnDemandSetSize, nullptr, nullptr, nullptr}};

const IOLayer kIOAlignUnit = {0,
                              nullptr,
                              {AlignOpen, AlignClose, AlignRead, AlignWrite, AlignFlush, AlignGetSize, AlignSetSize,
                               nullptr, nullptr, AlignDropCache}};

}  // namespace System_Tarnok
