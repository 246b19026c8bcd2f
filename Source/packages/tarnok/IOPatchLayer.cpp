// The patch layer: a member stored as a patch against an older version of the same file in
// another open archive. Reads return the patched file, checked against the digest that the
// member's 28-byte patch header carries; a mismatch is a failed read, never data handed on.
#include <algorithm>
#include <cstring>

#include "System/Hash/Hash.h"
#include "System/Memory/Memory.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/ArchiveSpace.h"
#include "packages/tarnok/IOHandler.h"
#include "packages/tarnok/IOLayers.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/PatchOnDemand.h"
#include "packages/tarnok/TnkSystem.h"
#include "packages/util/Patch/Patch.h"

namespace System_Tarnok {

using namespace Halvorix::Tarnok;

// Every patch of a chain is applied through this pointer.
bool (*g_applyPatchBuffer)(const uint8_t*, uint32_t, uint8_t*, uint32_t, const uint8_t*,
                           uint32_t) = &Halvorix::Patch::ApplyPatchBuffer;

namespace {

constexpr uint32_t kMemberHeaderSize = 28;
constexpr uint32_t kMemberHeaderFlags = 0x80000000u;
constexpr uint32_t kTagMD5 = 0x5F35444D;
constexpr uint32_t kTagPTCH = 0x48435450;
constexpr uint32_t kPtchChunkSize = 16;
constexpr uint32_t kMd5ChunkSize = 40;

struct PatchState {
    IOLayer* layer = nullptr;     // this layer's record in the unit's stack
    uint64_t patchedSize = 0;     // from the member header
    uint8_t patchedMd5[16] = {};  // from the member header
    uint64_t patchSize = 0;       // the stored patch bytes after the header
    KFileHandle* base = nullptr;
    uint8_t* kept = nullptr;  // the whole patched file, once a partial read needed it
    // A patch being stored: its header is known from the first write and written at close.
    bool writing = false;
    bool headerKnown = false;
    bool wroteThrough = false;
};

PatchState* StateOf(IOUnit* unit) {
    return static_cast<PatchState*>(unit->patchState);
}

bool RawPatches(IOUnit* unit) {
    return unit->owner != nullptr && (unit->owner->openFlags & KFILE_OPEN_RAW_PATCHES);
}

void FreeBytes(uint8_t* bytes) {
    Memory::Free(bytes, 0, __FILE__, __LINE__, "IOPatchLayer");
}

uint8_t* AllocateBytes(uint64_t size) {
    return static_cast<uint8_t*>(
        Memory::Allocate(size_t(std::max<uint64_t>(size, 1)), 0, __FILE__, __LINE__, "IOPatchLayer"));
}

// Reads the stored patch bytes below this layer.
bool ReadBelow(PatchState* state, IOUnit* unit, void* buffer, uint64_t position, uint32_t count) {
    IOOpParams read{};
    read.selector = kOpRead;
    read.unit = unit;
    read.buffer = buffer;
    read.position = position;
    read.count = count;
    return PassDown(state->layer, &read) && read.count == count;
}

// The two digests of the patch's "MD5_" chunk, found by reading chunk headers from below.
bool ReadPatchDigests(PatchState* state, IOUnit* unit, uint8_t digests[32]) {
    uint64_t offset = 0;
    uint32_t header[2];
    for (;;) {
        if (offset + 8 > state->patchSize || !ReadBelow(state, unit, header, offset, 8))
            return false;
        if (header[0] == kTagMD5)
            break;
        if (header[0] != kTagPTCH && header[1] == 0)
            return false;
        offset += header[0] == kTagPTCH ? kPtchChunkSize : header[1];
    }
    return offset + kMd5ChunkSize <= state->patchSize && ReadBelow(state, unit, digests, offset + 8, 32);
}

bool OpenBase(PatchState* state, IOUnit* unit) {
    uint8_t digests[32];
    if (!ReadPatchDigests(state, unit, digests))
        return false;
    // A patch whose old and new digests agree would find itself or its own result.
    if (std::memcmp(digests, digests + 16, 16) == 0)
        return false;
    FileLookupKey key;
    std::memcpy(key.md5, digests, 16);
    KFileHandle* base = nullptr;
    if (KFileOpenFileWithKey(0, unit->name, &key, 0, &base) == 0 || base == nullptr)
        return false;
    // The member's own digest may be the one it asks for: a patch is never its own base.
    const IOUnit* found = base->Unit();
    if (found->owner == unit->owner && found->blockIndex == unit->blockIndex) {
        (void)KFileCloseFile(base);  // only looked at
        return false;
    }
    state->base = base;
    return true;
}

void FreeState(IOUnit* unit) {
    PatchState* state = StateOf(unit);
    if (state == nullptr)
        return;
    if (state->base != nullptr)
        (void)KFileCloseFile(state->base);  // the base was only read
    FreeBytes(state->kept);
    delete state;
    unit->patchState = nullptr;
}

bool ParseMemberHeader(const IOOpParams* p, PatchState* state) {
    if (p->count < kMemberHeaderSize)
        return false;
    uint32_t words[3];
    std::memcpy(words, p->buffer, sizeof(words));
    if (words[0] != kMemberHeaderSize || words[1] != kMemberHeaderFlags)
        return false;
    state->patchedSize = words[2];
    std::memcpy(state->patchedMd5, static_cast<const uint8_t*>(p->buffer) + 12, 16);
    return true;
}

bool FailOpen(IOLayer* layer, IOOpParams* p, bool passedDown) {
    FreeState(p->unit);
    if (passedDown) {
        IOOpParams close{};
        close.selector = kOpClose;
        close.unit = p->unit;
        PassDown(layer, &close);
    }
    p->unit->top = BuildIOStack(0);  // every later operation fails
    return false;
}

// A member written as a patch: stored as it is, its header put in front of it at close.
bool OpenForWriting(IOLayer* layer, IOOpParams* p) {
    IOUnit* unit = p->unit;
    auto* state = new PatchState;
    state->layer = layer;
    state->writing = true;
    unit->patchState = state;
    if (p->entry == nullptr || (p->entry->flags & kBlockCompressionField) != 0 || !PassDown(layer, p))
        return FailOpen(layer, p, false);
    return true;
}

bool PatchOpen(IOLayer* layer, IOOpParams* p) {
    IOUnit* unit = p->unit;
    if (p->buffer == nullptr)
        return OpenForWriting(layer, p);
    auto* state = new PatchState;
    state->layer = layer;
    unit->patchState = state;
    // The member's first bytes come from the deferred layer's look at the archive file. Its
    // file size is the patched file's; its stored bytes, held as they are, are the header and
    // the patch.
    if (!ParseMemberHeader(p, state) || unit->entry.storedSize < kMemberHeaderSize ||
        (unit->entry.flags & kBlockCompressionField) != 0) {
        return FailOpen(layer, p, false);
    }
    // The layers below see the patch alone.
    unit->entry.position += kMemberHeaderSize;
    unit->entry.storedSize -= kMemberHeaderSize;
    unit->entry.fileSize = unit->entry.storedSize;
    state->patchSize = unit->entry.storedSize;
    if (!PassDown(layer, p))
        return FailOpen(layer, p, false);
    if (!RawPatches(unit) && !OpenBase(state, unit))
        return FailOpen(layer, p, true);
    return true;
}

// The sizes and digests of a "PTCH" patch from the start of its bytes: the "PTCH" chunk and
// the "MD5_" chunk after it, found by their chunk headers.
bool ParsePatchStart(const uint8_t* bytes, uint32_t count, PatchState* state) {
    auto word = [bytes](uint64_t at) {
        uint32_t value;
        std::memcpy(&value, bytes + at, 4);
        return value;
    };
    uint64_t offset = 0;
    uint64_t ptch = ~0ull;
    while (offset + 8 <= count) {
        const uint32_t tag = word(offset);
        if (tag == kTagPTCH && ptch == ~0ull) {
            if (offset + kPtchChunkSize > count)
                return false;
            ptch = offset;
            offset += kPtchChunkSize;
            continue;
        }
        if (tag == kTagMD5 && ptch != ~0ull) {
            if (offset + kMd5ChunkSize > count)
                return false;
            state->patchedSize = word(ptch + 12);
            // The second digest is the patched file's, which the member header carries.
            std::memcpy(state->patchedMd5, bytes + offset + 24, 16);
            return true;
        }
        const uint32_t size = word(offset + 4);
        if (size == 0)
            return false;
        offset += size;
    }
    return false;
}

// Places the member 28 bytes past the start of its space, which holds the header at close.
bool PlaceBehindHeader(IOUnit* unit) {
    KArchive* owner = unit->owner;
    if (owner == nullptr || owner->archiveFile == nullptr || unit->handler == nullptr)
        return false;
    if (!ReserveSpace(owner, kMemberHeaderSize))
        return false;
    const uint64_t start = AllocateSpace(owner, kMemberHeaderSize + unit->entry.fileSize);
    unit->handler->Retarget(owner->archiveFile->Unit(), start + kMemberHeaderSize);
    unit->entry.position = start + kMemberHeaderSize;
    SetBlockRecord(owner, unit->blockIndex, unit->entry);
    return true;
}

bool PatchWrite(IOLayer* layer, IOOpParams* p) {
    IOUnit* unit = p->unit;
    PatchState* state = StateOf(unit);
    if (state == nullptr || !state->writing)
        return false;
    if (!state->wroteThrough) {
        if (!ParsePatchStart(static_cast<const uint8_t*>(p->buffer), p->count, state))
            return false;
        if (!state->headerKnown && !PlaceBehindHeader(unit))
            return false;
        state->headerKnown = true;
    }
    state->wroteThrough = PassDown(layer, p);
    return state->wroteThrough;
}

// Puts the header in front of the stored patch and makes the entry cover both: its file size
// is the patched file's and its digest the one the header carries.
bool WriteMemberHeader(KArchive* owner, IOUnit* unit, const PatchState* state) {
    uint8_t header[kMemberHeaderSize];
    const uint32_t words[3] = {kMemberHeaderSize, kMemberHeaderFlags, uint32_t(state->patchedSize)};
    std::memcpy(header, words, sizeof(words));
    std::memcpy(header + 12, state->patchedMd5, 16);
    IOOpParams write{};
    write.selector = kOpWrite;
    write.unit = owner->archiveFile->Unit();
    write.buffer = header;
    write.position = unit->entry.position - kMemberHeaderSize;
    write.count = kMemberHeaderSize;
    if (!SendOp(write.unit, &write) || write.count != kMemberHeaderSize)
        return false;
    unit->entry.position -= kMemberHeaderSize;
    unit->entry.storedSize += kMemberHeaderSize;
    unit->entry.fileSize = state->patchedSize;
    std::memcpy(unit->entry.md5, state->patchedMd5, 16);
    unit->entry.crc32 = 0;  // the patched file's CRC-32 is not known here
    SetBlockRecord(owner, unit->blockIndex, unit->entry);
    return true;
}

bool PatchClose(IOLayer* layer, IOOpParams* p) {
    IOUnit* unit = p->unit;
    PatchState* state = StateOf(unit);
    if (state == nullptr || !state->writing) {
        FreeState(unit);
        return PassDown(layer, p);
    }
    // The close below drops the unit's reference on its owner, which the header still needs.
    KArchive* owner = unit->owner;
    if (owner != nullptr)
        AddArchiveReference(owner);
    bool ok = PassDown(layer, p);
    if (ok && state->headerKnown && owner != nullptr)
        ok = WriteMemberHeader(owner, unit, state);
    FreeState(unit);
    if (owner != nullptr && !ReleaseArchivePtr(owner))
        ok = false;
    return ok;
}

// Each link of a chain reads its base inside the read of the link above it. A chain deeper than
// any patch history is a loop: a patch whose base lookup finds itself, or two that find each other.
constexpr int kMaxChainLinks = 64;

// A patch produces at most its base's bytes (a copy) or what its run-length packing can fill,
// 128 bytes per packed byte.
uint64_t DescribableSize(uint64_t baseSize, uint64_t patchSize) {
    constexpr uint64_t kLongestRun = 128;
    return std::max(baseSize, kLongestRun * patchSize);
}

// The most bytes a base can really give, -1 when it cannot be read: a plain member's size, and
// for a patched member its claimed size only as far as its own patch and base can produce it.
int64_t ObtainableSize(KFileHandle* base, int link) {
    // A deferred member resolves its stack on its first read, so its size is asked afterwards.
    uint8_t probe = 0;
    uint32_t got = 0;
    if (!KFileReadFileAt(base, &probe, 0, 0, &got))
        return -1;
    const int64_t claimed = KFileGetFileSize(base);
    IOUnit* unit = base->Unit();
    const PatchState* state = StateOf(unit);
    if (claimed < 0 || state == nullptr || state->writing || RawPatches(unit))
        return claimed;
    if (state->base == nullptr || link >= kMaxChainLinks)
        return -1;
    const int64_t below = ObtainableSize(state->base, link + 1);
    if (below < 0)
        return -1;
    return std::min(claimed, int64_t(DescribableSize(uint64_t(below), state->patchSize)));
}

// Reads the whole base, patched along its own chain when it is a patched member itself.
uint8_t* ReadBase(KFileHandle* base, uint32_t* size) {
    const int64_t obtainable = ObtainableSize(base, 0);  // resolves a deferred member first
    const int64_t baseSize = KFileGetFileSize(base);
    if (obtainable < 0 || baseSize < 0 || baseSize > obtainable || baseSize > 0xFFFFFFFFll)
        return nullptr;
    uint32_t got = 0;
    uint8_t* bytes = AllocateBytes(uint64_t(baseSize));
    if (!KFileReadFileAt(base, bytes, 0, uint32_t(baseSize), &got) || got != uint64_t(baseSize)) {
        FreeBytes(bytes);
        return nullptr;
    }
    *size = uint32_t(baseSize);
    return bytes;
}

bool DigestMatches(const uint8_t* data, uint64_t size, const uint8_t expected[16]) {
    Hash::MD5Context context;
    Hash::MD5Init(&context);
    Hash::MD5Update(&context, data, size_t(size));
    uint8_t actual[16];
    Hash::MD5Final(&context, actual);
    return std::memcmp(actual, expected, 16) == 0;
}

// Bases read for a chain are links of it, not files of their own for the cache.
thread_local int t_baseReads = 0;

void HandToCache(IOUnit* unit, const uint8_t* data, uint64_t size) {
    CacheWriteHook hook = GetCacheWriteHook();
    if (hook == nullptr || t_baseReads != 0)
        return;
    KFileHandle member(unit);  // a reference on the unit for the call
    hook(data, size, &member);
}

bool PatchInto(PatchState* state, IOUnit* unit, uint8_t* target) {
    if (state->base == nullptr || state->patchSize > 0xFFFFFFFFu || state->patchedSize > 0xFFFFFFFFu ||
        t_baseReads >= kMaxChainLinks)
        return false;
    uint32_t baseSize = 0;
    ++t_baseReads;
    uint8_t* baseBytes = ReadBase(state->base, &baseSize);
    --t_baseReads;
    if (baseBytes == nullptr)
        return false;
    uint8_t* patch = AllocateBytes(state->patchSize);
    bool done = ReadBelow(state, unit, patch, 0, uint32_t(state->patchSize)) &&
                g_applyPatchBuffer(patch, uint32_t(state->patchSize), target, uint32_t(state->patchedSize), baseBytes,
                                   baseSize);
    FreeBytes(patch);
    FreeBytes(baseBytes);
    if (!done || !DigestMatches(target, state->patchedSize, state->patchedMd5))
        return false;
    HandToCache(unit, target, state->patchedSize);
    return true;
}

// A patched size larger than the patch can produce from what its base really gives is damage and
// must not cost that memory.
bool CanDescribe(const PatchState* state) {
    const int64_t baseSize = state->base != nullptr ? ObtainableSize(state->base, 0) : -1;
    return baseSize >= 0 && state->patchedSize <= DescribableSize(uint64_t(baseSize), state->patchSize);
}

bool PatchRead(IOLayer* layer, IOOpParams* p) {
    IOUnit* unit = p->unit;
    PatchState* state = StateOf(unit);
    if (state == nullptr)
        return false;
    if (state->writing)
        return PassDown(layer, p);
    if (RawPatches(unit))
        return PassDown(layer, p);
    if (p->position > state->patchedSize)
        return false;
    const uint32_t count = uint32_t(std::min<uint64_t>(p->count, state->patchedSize - p->position));
    p->count = count;
    if (count == 0)
        return true;
    if (state->kept == nullptr && p->position == 0 && count == state->patchedSize) {
        return PatchInto(state, unit, static_cast<uint8_t*>(p->buffer));
    }
    if (state->kept == nullptr) {
        if (!CanDescribe(state))
            return false;
        uint8_t* result = AllocateBytes(state->patchedSize);
        if (!PatchInto(state, unit, result)) {
            FreeBytes(result);
            return false;
        }
        state->kept = result;
    }
    std::memcpy(p->buffer, state->kept + p->position, count);
    return true;
}

// The size a layer above sees: the patched file's, so that a digest check above this layer
// checks the patched file; the stored patch while it is written or read raw.
bool PatchGetSize(IOLayer* layer, IOOpParams* p) {
    PatchState* state = StateOf(p->unit);
    if (state == nullptr)
        return false;
    if (state->writing)
        return PassDown(layer, p);
    p->position = RawPatches(p->unit) ? state->patchSize : state->patchedSize;
    return true;
}

}  // namespace

bool GetPatchedDigest(IOUnit* unit, uint8_t digest[16]) {
    const PatchState* state = StateOf(unit);
    if (state == nullptr || state->writing)
        return false;
    std::memcpy(digest, state->patchedMd5, 16);
    return true;
}

const IOLayer kIOPatchLayer = {
    kLayerPatch,
    nullptr,
    {PatchOpen, PatchClose, PatchRead, PatchWrite, nullptr, PatchGetSize, nullptr, nullptr, nullptr, nullptr}};

}  // namespace System_Tarnok
