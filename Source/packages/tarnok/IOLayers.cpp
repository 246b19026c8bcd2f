// The member, memory, checksum, lock and deferred patch layers.
#include <algorithm>
#include <cstring>
#include <new>

#include "System/Hash/Hash.h"
#include "System/Memory/Buffer.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/ArchiveSpace.h"
#include "packages/tarnok/ExpectedDigests.h"
#include "packages/tarnok/IOHandler.h"
#include "packages/tarnok/IOLayers.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/TnkErrorHandler.h"
#include "packages/tarnok/TnkSystem.h"

namespace System_Tarnok {

using namespace Halvorix::Tarnok;
using ByteBuffer = Halvorix::Util::Buffer<0, unsigned char>;

namespace {

// ---- Archive entry layer -----------------------------------------------------------------

void FillUnitFromBlock(IOUnit* unit, const IOOpParams* p) {
    // The unit works on its own copy of the entry. Changes made during the open stay private until
    // something records them, as ChecksumFinal does through SetBlockRecord.
    unit->entry = *p->entry;
    unit->blockIndex = p->blockIndex;
    unit->filePointer = 0;
    // The name is stored inside the unit's own allocation, so the space from nameOffset on must
    // hold the string and its terminator. A null name becomes an empty string.
    char* name = reinterpret_cast<char*>(unit) + unit->nameOffset;
    const char* source = p->name != nullptr ? p->name : "";
    std::memcpy(name, source, std::strlen(source) + 1);
    unit->name = name;
    // This reference is given back once, by EntryClose or, when resolving a deferred patch fails
    // at the reopen, by DeferredResolve.
    if (unit->owner != nullptr)
        AddArchiveReference(unit->owner);
}

bool EntryOpen(IOLayer*, IOOpParams* p) {
    IOUnit* unit = p->unit;
    const bool reopen = (p->openFlags & kReopenUnit) != 0;
    // On a reopen DeferredOpen has already filled the unit. Filling it again would take a second
    // owner reference, and the reopen request carries no entry to copy.
    if (!reopen)
        FillUnitFromBlock(unit, p);
    if (unit->handler == nullptr)
        IOHandler::Construct(unit, p->openFlags & ~kReopenUnit);
    if (unit->errorHandler == nullptr) {
        // The error handler is built in space the unit reserves for it, so EntryClose runs its
        // destructor directly and must not delete it.
        void* space = unit->ErrorHandlerSpace();
        unit->errorHandler =
            (p->openFlags & KFILE_FILE_REPAIR) ? new (space) TnkRepairErrorHandler : new (space) TnkErrorHandler;
    }
    return true;
}

bool EntryClose(IOLayer*, IOOpParams* p) {
    IOUnit* unit = p->unit;
    bool result = true;
    if (unit->handler != nullptr) {
        // Finish comes first because it still needs the handler and the owning archive. The later
        // steps run even when it fails, so a failed close still drops the archive reference.
        result = unit->handler->Finish();
        unit->handler->~IOHandler();
        unit->handler = nullptr;
    }
    if (unit->errorHandler != nullptr) {
        unit->errorHandler->~TnkErrorHandler();
        unit->errorHandler = nullptr;
    }
    if (unit->owner != nullptr) {
        if (!ReleaseArchivePtr(unit->owner))
            result = false;  // the last reference's write-back failed
        unit->owner = nullptr;
    }
    return result;
}

bool EntryRead(IOLayer*, IOOpParams* p) {
    IOUnit* unit = p->unit;
    if (unit->handler == nullptr)
        return false;
    unit->filePointer = p->position;
    // A clamp to zero is a successful read of no bytes, not an error, and the handler is not
    // called for it.
    uint32_t count = unit->handler->ClampRead(p->count, unit, p->position);
    if (count == 0) {
        p->count = 0;
        return true;
    }
    // The count goes in as the clamped length and comes back as the bytes delivered, and the file
    // pointer advances by that number.
    if (unit->read(unit->handler, p->buffer, p->position, &count)) {
        unit->filePointer += count;
        p->count = count;
        return true;
    }
    // p->count is still the length the caller asked for, before clamping, because it is
    // overwritten only on success or below. The read fails whatever the error handler does.
    unit->errorHandler->OnEntryReadFailed(unit, p->buffer, p->position, p->count);
    p->count = 0;
    return false;
}

bool EntryWrite(IOLayer*, IOOpParams* p) {
    IOUnit* unit = p->unit;
    if (unit->handler == nullptr)
        return false;
    // Writes go to the unit's file pointer and p->position is ignored, so consecutive writes
    // follow one another. A read moves the same pointer, and a failed write leaves it where it
    // was.
    uint32_t count = p->count;
    if (unit->write(unit->handler, p->buffer, unit->filePointer, &count)) {
        unit->filePointer += count;
        return true;
    }
    unit->errorHandler->OnEntryWriteFailed(unit, p->buffer, unit->filePointer);
    return false;
}

// EntryClose calls Finish again later, so the handler of a flushed member must cope with a second
// call.
bool EntryFlush(IOLayer*, IOOpParams* p) {
    return p->unit->handler != nullptr && p->unit->handler->Finish();
}

bool EntryGetSize(IOLayer*, IOOpParams* p) {
    p->position = p->unit->entry.fileSize;
    return true;
}

bool EntrySetSize(IOLayer*, IOOpParams* p) {
    IOUnit* unit = p->unit;
    // The handler hears only of growth, and the new size is already in the entry when Grow runs.
    // Shrinking changes nothing but the entry.
    const bool grew = p->position > unit->entry.fileSize;
    unit->entry.fileSize = p->position;
    return !grew || (unit->handler != nullptr && unit->handler->Grow());
}

// ---- Memory layer ------------------------------------------------------------------------

struct MemoryState {
    ByteBuffer* buffer;
    bool owned;
};

MemoryState* MemoryOf(IOUnit* unit) {
    return static_cast<MemoryState*>(unit->memoryState);
}

bool MemoryOpen(IOLayer*, IOOpParams* p) {
    // A buffer handed in through p->buffer stays the caller's and must outlive the unit. With
    // none, the layer makes its own of 0x8000 bytes and MemoryClose deletes it.
    auto* state = new MemoryState{static_cast<ByteBuffer*>(p->buffer), false};
    if (state->buffer == nullptr) {
        state->buffer = new ByteBuffer;
        state->buffer->Resize(0x8000);
        state->owned = true;
    }
    p->unit->memoryState = state;
    p->unit->filePointer = 0;
    return true;
}

bool MemoryClose(IOLayer*, IOOpParams* p) {
    MemoryState* state = MemoryOf(p->unit);
    if (state == nullptr)
        return true;
    if (state->owned)
        delete state->buffer;
    delete state;
    p->unit->memoryState = nullptr;
    return true;
}

bool MemoryRead(IOLayer*, IOOpParams* p) {
    ByteBuffer* buffer = MemoryOf(p->unit)->buffer;
    // With 100 bytes held, a read of 20 at position 90 gives 10, one at 100 succeeds with 0, and
    // one at 101 fails.
    if (p->position > buffer->Size())
        return false;
    p->count = uint32_t(std::min<uint64_t>(p->count, buffer->Size() - p->position));
    if (p->count != 0)
        std::memcpy(p->buffer, buffer->Data() + p->position, p->count);
    return true;
}

bool MemoryWrite(IOLayer*, IOOpParams* p) {
    ByteBuffer* buffer = MemoryOf(p->unit)->buffer;
    // The buffer grows only when the write passes its end: 20 bytes at position 90 of a 100-byte
    // buffer make it 110. Unlike EntryWrite, this honours p->position.
    const uint64_t end = p->position + p->count;
    if (end > 0xFFFFFFFFull)
        return false;
    if (buffer->Size() < end)
        buffer->Resize(size_t(end));
    if (p->count != 0)
        std::memcpy(buffer->Data() + p->position, p->buffer, p->count);
    return true;
}

bool MemoryGetSize(IOLayer*, IOOpParams* p) {
    p->position = MemoryOf(p->unit)->buffer->Size();
    return true;
}

bool MemorySetSize(IOLayer*, IOOpParams* p) {
    if (p->position > 0xFFFFFFFFull)
        return false;
    MemoryOf(p->unit)->buffer->Resize(size_t(p->position));
    return true;
}

// ---- Checksum layer ----------------------------------------------------------------------

struct ChecksumState {
    uint32_t crc = 0;
    Hash::MD5Context md5;
    // Length of the unbroken run of bytes from the member's start that the running sums cover.
    uint64_t hashed = 0;
    bool wantCrc = false;
    bool wantMd5 = false;
    // Set when the digest is compared with the expected one; otherwise the sums are recorded in
    // the entry.
    bool verify = false;
    bool finished = false;
    bool matched = true;  // a member whose digest differed stays failed, also for a repeated read
};

ChecksumState* ChecksumOf(IOUnit* unit) {
    return static_cast<ChecksumState*>(unit->checksumState);
}

// The size this layer shows, which it has from the layers below: a patch layer there gives the
// patched file's, not the entry's.
uint64_t ShownSize(IOLayer* layer, IOUnit* unit) {
    IOOpParams request{};
    request.selector = kOpGetSize;
    request.unit = unit;
    return CallTop(layer, &request) ? request.position : unit->entry.fileSize;
}

bool ChecksumOpen(IOLayer* layer, IOOpParams* p) {
    // The lower layers open first because they fill the entry and owner that the choice below
    // reads.
    if (!PassDown(layer, p))
        return false;
    IOUnit* unit = p->unit;
    if (unit->checksumState != nullptr)
        return true;  // a re-open keeps the running sums
    auto* state = new ChecksumState;
    Hash::MD5Init(&state->md5);
    const bool writing = (p->openFlags & KFILE_FILE_WRITE) != 0;
    if (unit->entry.verifyPending && Options().digestCheck.load() && !writing) {
        state->verify = state->wantMd5 = true;
        // A digest registered for the name overrides the one stored with the member.
        uint8_t expected[16];
        if (p->name != nullptr && FindExpectedDigest(p->name, expected))
            std::memcpy(unit->entry.md5, expected, 16);
    } else {
        // These flags apply to reads as well as writes: a member read through to its end also gets
        // its sums recorded. Without an owner no sum is computed.
        const uint32_t flags = unit->owner != nullptr ? unit->owner->checksumFlags : 0;
        state->wantCrc = (flags & KFILE_CHECKSUM_CRC32) != 0;
        state->wantMd5 = (flags & KFILE_CHECKSUM_MD5) != 0;
    }
    unit->checksumState = state;
    return true;
}

bool ChecksumFinal(IOUnit* unit, ChecksumState* state) {
    state->finished = true;
    uint8_t digest[16] = {};
    if (state->wantMd5)
        Hash::MD5Final(&state->md5, digest);
    KArchive* owner = unit->owner;
    if (state->verify) {
        const bool match = std::memcmp(digest, unit->entry.md5, 16) == 0;
        if (!match && Options().digestMismatch != nullptr)
            Options().digestMismatch(unit->name);
        // The check is made once per member: the pending mark is cleared on either outcome, in the
        // unit's copy and in the archive's entry. The latter is shared, hence the owner's lock.
        unit->entry.verifyPending = 0;
        if (owner != nullptr) {
            std::lock_guard<std::recursive_mutex> guard(owner->lock);
            if (BlockEntry* stored = BlockAt(owner, unit->blockIndex))
                stored->verifyPending = 0;
        }
        state->matched = match;
        return match;
    }
    if (state->wantCrc)
        unit->entry.crc32 = state->crc;
    if (state->wantMd5)
        std::memcpy(unit->entry.md5, digest, 16);
    if (owner != nullptr)
        SetBlockRecord(owner, unit->blockIndex, unit->entry);
    return true;
}

bool ChecksumTransfer(IOLayer* layer, IOOpParams* p) {
    IOUnit* unit = p->unit;
    // Start and count are taken before passing down, because EntryWrite advances the file pointer
    // and a read replaces the count with the bytes delivered.
    const uint64_t start = p->selector == kOpRead ? p->position : unit->filePointer;
    const uint32_t asked = p->count;
    if (!PassDown(layer, p))
        return false;
    ChecksumState* state = ChecksumOf(unit);
    const uint32_t done = p->selector == kOpRead ? p->count : asked;
    if (state == nullptr)
        return true;
    if (state->finished)
        return state->matched;
    const uint64_t end = start + done;
    // Only bytes that extend the covered run are hashed. With 100 hashed, a transfer of 80 to 130
    // skips its first 20 bytes and adds 30; a repeat of 0 to 100 adds nothing, and one starting at
    // 150 is left out because it would leave a gap.
    if (start <= state->hashed && end > state->hashed) {
        const uint8_t* data = static_cast<const uint8_t*>(p->buffer) + (state->hashed - start);
        const size_t length = size_t(end - state->hashed);
        if (state->wantCrc)
            state->crc = Hash::CRC32(data, length, state->crc);
        if (state->wantMd5)
            Hash::MD5Update(&state->md5, data, length);
        state->hashed = end;
    }
    const uint64_t size = ShownSize(layer, unit);
    // Reaching the shown size ends the sums, so a digest mismatch makes the very read that
    // delivers the last byte fail.
    if (state->hashed >= size && size != 0)
        return ChecksumFinal(unit, state);
    return true;
}

bool ChecksumClose(IOLayer* layer, IOOpParams* p) {
    IOUnit* unit = p->unit;
    // A member read only in part, say 300 of 1000 bytes, closes without a verdict. For an empty
    // one the test 0 < 0 is false, so ChecksumFinal runs.
    ChecksumState* state = ChecksumOf(unit);
    // No transfer finishes the sums of a member without bytes: they finish here, before the
    // member's own close records its entry.
    const bool finished =
        state == nullptr || state->finished || state->hashed < ShownSize(layer, unit) || ChecksumFinal(unit, state);
    delete state;
    unit->checksumState = nullptr;
    // The lower layers are closed first in this expression, so a failed digest cannot keep them
    // from releasing what they hold.
    return PassDown(layer, p) && finished;
}

// ---- Lock layer --------------------------------------------------------------------------

bool LockOpen(IOLayer* layer, IOOpParams* p) {
    if (!PassDown(layer, p))
        return false;
    // A reopen must keep the existing mutex, since DeferredResolve can run while LockAround holds
    // it. It is recursive because DeferredRead then enters the new stack from its top on the same
    // thread.
    if (p->unit->lock == nullptr)
        p->unit->lock = new std::recursive_mutex;
    return true;
}

bool LockClose(IOLayer* layer, IOOpParams* p) {
    // Closing takes no lock and ends by deleting the mutex, so no other operation on the unit may
    // be running or waiting.
    const bool result = PassDown(layer, p);
    delete p->unit->lock;
    p->unit->lock = nullptr;
    return result;
}

bool LockAround(IOLayer* layer, IOOpParams* p) {
    std::recursive_mutex* lock = p->unit->lock;
    if (lock == nullptr)
        return PassDown(layer, p);
    std::lock_guard<std::recursive_mutex> guard(*lock);
    return PassDown(layer, p);
}

// ---- Deferred patch layer ----------------------------------------------------------------

bool DeferredResolve(IOUnit* unit) {
    // Once resolved, the stack no longer has this flag, so repeated calls return at once.
    if ((unit->top->flags & kLayerDeferredPatch) == 0)
        return true;
    KArchive* owner = unit->owner;
    if (owner == nullptr || owner->archiveFile == nullptr)
        return false;
    // These are the member's stored bytes, read straight from the archive file without a handler,
    // which does not exist yet.
    uint8_t head[256];
    uint32_t got = 0;
    if (!KFileReadFileAt(owner->archiveFile, head, unit->entry.position, sizeof(head), &got))
        return false;
    uint32_t word = 0;
    if (got >= 8)
        std::memcpy(&word, head + 4, 4);
    // A short or unexpected head fails before the stack is touched, so the unit stays deferred and
    // a later read tries again.
    if (got < 8 || head[2] != 0 || word != 0x80000000u)
        return false;
    // The new stack keeps the other layers' flags and must be in place before the reopen, which is
    // sent through it.
    unit->top = BuildIOStack((unit->top->flags & ~kLayerDeferredPatch) | kLayerPatch);
    IOOpParams reopen{};
    reopen.selector = kOpOpen;
    reopen.unit = unit;
    reopen.name = unit->name;
    reopen.openFlags = kReopenUnit;
    // The bytes live on this function's stack, so the patch layer may use them only during the
    // reopen call.
    reopen.buffer = head;  // the patch layer reads the member's patch header from these
    reopen.count = got;
    if (CallTop(unit->top, &reopen))
        return true;
    // Every later operation fails, and the close can no longer reach the layer that would drop
    // the owner's reference: drop it now.
    unit->top = BuildIOStack(0);
    (void)ReleaseArchivePtr(unit->owner);  // the reopen has failed and says so
    unit->owner = nullptr;
    return false;
}

bool DeferredOpen(IOLayer*, IOOpParams* p) {
    // This layer does not pass the open down, so it fills the unit and takes the owner reference
    // itself. No handler is built until the patch is resolved.
    if ((p->openFlags & kReopenUnit) == 0)
        FillUnitFromBlock(p->unit, p);
    if (p->unit->owner != nullptr && (p->unit->owner->openFlags & KFILE_OPEN_RAW_PATCHES))
        return DeferredResolve(p->unit);
    return true;
}

bool DeferredRead(IOLayer*, IOOpParams* p) {
    if (!DeferredResolve(p->unit))
        return false;
    // The request starts again at the top of the new stack, because this layer is no longer part
    // of it.
    return CallTop(p->unit->top, p);
}

// Asking for the size does not resolve the patch, so until then the entry's size is shown, which
// can differ from the patched file's.
bool DeferredGetSize(IOLayer*, IOOpParams* p) {
    p->position = p->unit->entry.fileSize;
    return true;
}

}  // namespace

const IOLayer kIOEntryLayer = {
    kLayerEntry,
    nullptr,
    {EntryOpen, EntryClose, EntryRead, EntryWrite, EntryFlush, EntryGetSize, EntrySetSize, nullptr, nullptr, nullptr}};

const IOLayer kIOMemoryLayer = {kLayerMemory,
                                nullptr,
                                {MemoryOpen, MemoryClose, MemoryRead, MemoryWrite, nullptr, MemoryGetSize,
                                 MemorySetSize, nullptr, nullptr, nullptr}};

// One function serves both reads and writes and tells them apart by the request's selector.
const IOLayer kIOChecksumLayer = {kLayerChecksum,
                                  nullptr,
                                  {ChecksumOpen, ChecksumClose, ChecksumTransfer, ChecksumTransfer, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr}};

// LockAround fills every slot but open and close, which create and delete the mutex it holds.
const IOLayer kIOLockLayer = {kLayerLock,
                              nullptr,
                              {LockOpen, LockClose, LockAround, LockAround, LockAround, LockAround, LockAround,
                               LockAround, LockAround, LockAround}};

const IOLayer kIODeferredPatchLayer = {
    kLayerDeferredPatch,
    nullptr,
    {DeferredOpen, nullptr, DeferredRead, nullptr, nullptr, DeferredGetSize, nullptr, nullptr, nullptr, nullptr}};

bool ResolveDeferredPatch(IOUnit* unit) {
    return DeferredResolve(unit);
}

// Frees what the checksum and lock layers left on a unit whose close did not reach them, as after
// a failed reopen empties the stack. Null pointers are harmless and the fields are cleared, so it
// may run after a normal close; the mutex must not be held.
void FreeLayerState(IOUnit* unit) {
    delete ChecksumOf(unit);
    unit->checksumState = nullptr;
    delete unit->lock;
    unit->lock = nullptr;
}

}  // namespace System_Tarnok
