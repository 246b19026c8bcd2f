/*
 * Creates, counts and frees IO units, and implements the file-handle functions on top of them. A
 * KFileHandle is a small box holding one reference on a unit; several boxes may share a unit and
 * with it the file pointer. Reads, writes, size changes and flushes are packed into a parameter
 * block and sent through SendOp to the unit's layer stack, which puts its results back into the
 * block. Releasing the last reference sends the close operation through the stack and then frees
 * the unit.
 */
#include "packages/tarnok/IOUnit.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "System/Memory/Memory.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/IOHandler.h"
#include "packages/tarnok/IOLayers.h"
#include "packages/tarnok/TnkErrorHandler.h"
#include "packages/tarnok/TnkSystem.h"

namespace System_Tarnok {

using namespace Halvorix::Tarnok;

namespace {

constexpr size_t kPieceAlignment = 16;

// Rounds up to a multiple of 16: 32 stays 32 and 33 becomes 48.
size_t AlignUp(size_t value) {
    return (value + kPieceAlignment - 1) & ~(kPieceAlignment - 1);
}

// The size may exceed the unit itself: the extra bytes, zeroed here, hold a member's trailing
// pieces. Placement new is why FreeUnit calls the destructor by hand.
IOUnit* AllocateUnit(size_t size, uint32_t mask) {
    void* block = Memory::Allocate(size, Memory::kFlagZero, __FILE__, __LINE__, "IOUnit");
    auto* unit = new (block) IOUnit{};
    unit->top = BuildIOStack(mask);
    return unit;
}

}  // namespace

// An offset of 0 means the unit has no table space, which cannot clash with a real offset because
// the pieces start behind the unit.
uint32_t* IOUnit::SectorTableSpace() {
    return tableOffset == 0 ? nullptr : reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(this) + tableOffset);
}

// Unlike the table, this has no check for a missing piece: use it only on units from
// CreateMemberUnit, since an offset of 0 would yield the unit's own first bytes. The same holds
// for ErrorHandlerSpace.
void* IOUnit::HandlerSpace() {
    return reinterpret_cast<uint8_t*>(this) + handlerOffset;
}

void* IOUnit::ErrorHandlerSpace() {
    return reinterpret_cast<uint8_t*>(this) + errorHandlerOffset;
}

// Uncompressed members need no table, single units take three entries, and others take two more
// than their sector count, so three sectors reserve five.
uint32_t ReservedTableEntries(const BlockEntry& entry, uint32_t sectorSize) {
    if ((entry.flags & kBlockCompressionField) == 0)
        return 0;
    if (entry.flags & kBlockSingleUnit)
        return 3;
    return Halvorix::Tarnok::SectorCount(entry.fileSize, sectorSize) + 2;
}

IOUnit* CreatePlainUnit(uint32_t mask) {
    return AllocateUnit(sizeof(IOUnit), mask);
}

// One allocation holds the unit, name, sector table, handler and error handler, in that order,
// each starting on a 16-byte step from the unit. A 9-character name takes 10 bytes with its
// terminator, so the table starts 16 bytes after the name; a 3-entry table of 12 bytes puts the
// handler 16 further on. Only the space and offsets are set up here; nothing is copied or
// constructed in the pieces.
IOUnit* CreateMemberUnit(uint32_t mask, const char* name, const BlockEntry& entry, uint32_t sectorSize,
                         uint32_t openFlags) {
    const size_t nameLength = std::strlen(name);
    // A writer may still grow the member, so it never reserves less than a single unit's table.
    const uint32_t tableEntries = std::max<uint32_t>(ReservedTableEntries(entry, sectorSize), 3);
    const size_t nameOffset = AlignUp(sizeof(IOUnit));
    const size_t tableOffset = AlignUp(nameOffset + nameLength + 1);
    const size_t handlerOffset = AlignUp(tableOffset + size_t(tableEntries) * 4);
    const size_t errorOffset = AlignUp(handlerOffset + IOHandler::LargestSize());
    // The repair flag decides how much room the error handler gets, so the one constructed there
    // must match the flag given here.
    const size_t errorSize = (openFlags & KFILE_FILE_REPAIR) ? sizeof(TnkRepairErrorHandler) : sizeof(TnkErrorHandler);
    IOUnit* unit = AllocateUnit(errorOffset + errorSize, mask);
    unit->layoutSectorSize = sectorSize;
    unit->layoutTableEntries = tableEntries;
    unit->nameOffset = uint32_t(nameOffset);
    unit->tableOffset = uint32_t(tableOffset);
    unit->handlerOffset = uint32_t(handlerOffset);
    unit->errorHandlerOffset = uint32_t(errorOffset);
    return unit;
}

// Sends no close operation, so a unit that was opened must go through ReleaseUnit instead. Layer
// state is freed first because it is reached through the unit's fields.
void FreeUnit(IOUnit* unit) {
    if (unit == nullptr)
        return;
    FreeLayerState(unit);
    unit->~IOUnit();
    Memory::Free(unit, 0, __FILE__, __LINE__, "IOUnit");
}

void AddUnitReference(IOUnit* unit) {
    unit->refCount.fetch_add(1);
}

// Returns the references left. The close result is written only when this call drops the last one
// and the unit has a stack, so callers must preset it. The unit is freed even when the close
// fails.
int32_t ReleaseUnit(IOUnit* unit, bool* closed) {
    const int32_t count = unit->refCount.fetch_sub(1) - 1;
    if (count != 0)
        return count;
    if (unit->top != nullptr) {
        IOOpParams params{};
        params.selector = kOpClose;
        params.unit = unit;
        const bool ok = CallTop(unit->top, &params);
        if (closed != nullptr)
            *closed = ok;
    }
    FreeUnit(unit);
    return 0;
}

bool SendOp(IOUnit* unit, IOOpParams* params) {
    if (unit == nullptr || unit->top == nullptr)
        return false;
    params->unit = unit;
    return CallTop(unit->top, params);
}

// Takes over the unit: on failure it is freed without a close, so layers that set themselves up
// must undo that in their own open, as the patch layer does. On success the returned box holds a
// reference.
KFileHandle* OpenUnit(IOUnit* unit, IOOpParams* params) {
    params->selector = kOpOpen;
    if (!SendOp(unit, params)) {
        FreeUnit(unit);
        return nullptr;
    }
    return new KFileHandle(unit);
}

// Points a member's handler at another unit's data from the given base position. If either box
// lacks a unit or the target has no handler, nothing changes.
bool RetargetHandler(KFileHandle* box, KFileHandle* source, uint64_t basePosition) {
    if (box == nullptr || box->Unit() == nullptr || box->Unit()->handler == nullptr)
        return false;
    if (source == nullptr || source->Unit() == nullptr)
        return false;
    box->Unit()->handler->Retarget(source->Unit(), basePosition);
    return true;
}

}  // namespace System_Tarnok

using namespace System_Tarnok;
using namespace Halvorix::Tarnok;

// ---- The handle box ----------------------------------------------------------------------

KFileHandle::KFileHandle(IOUnit* unit) : m_unit(unit) {
    if (m_unit != nullptr)
        AddUnitReference(m_unit);
}

KFileHandle::~KFileHandle() {
    ReleaseUnit();
}

// The new reference is taken before the old one is dropped, so assigning the unit already held
// goes from 1 to 2 and back to 1 instead of closing it.
void KFileHandle::Assign(IOUnit* unit) {
    if (unit != nullptr)
        AddUnitReference(unit);
    IOUnit* old = m_unit;
    m_unit = unit;
    if (old != nullptr)
        System_Tarnok::ReleaseUnit(old);
}

// The box is emptied before the release, because dropping the last reference runs the close. The
// close result is lost here; KFileCloseFile reports it.
void KFileHandle::ReleaseUnit() {
    IOUnit* old = m_unit;
    m_unit = nullptr;
    if (old != nullptr)
        System_Tarnok::ReleaseUnit(old);
}

// The archive pointer is borrowed: no reference is added for the caller.
KArchive* KFileHandle::GetArchive() const {
    return m_unit != nullptr ? m_unit->owner : nullptr;
}

// ---- File-handle functions ---------------------------------------------------------------

namespace {

IOUnit* UnitOf(KFileHandle* handle) {
    return handle != nullptr ? handle->Unit() : nullptr;
}

// For operations that need no buffer; a new file size travels in the position field.
bool SendSimple(KFileHandle* handle, uint32_t selector, uint64_t position = 0) {
    IOOpParams params{};
    params.selector = selector;
    params.position = position;
    return SendOp(UnitOf(handle), &params);
}

std::string Bounded(const char* text) {
    std::string s = text != nullptr ? text : "";
    if (s.size() > 259)
        s.resize(259);
    return s;
}

void ReportReadFailure(IOUnit* unit) {
    std::string text = "KFileReadFile - ";
    if (unit->owner != nullptr) {
        text += Bounded(unit->owner->name.c_str());
        text += " - ";
    }
    text += Bounded(unit->name);
    ReportRecord(text.c_str(), 0);
}

}  // namespace

// Leaves the file pointer alone. Success may still be a short read, because layers lower the
// block's count to what they delivered; on failure bytesRead is not written.
bool KFileReadFileAt(KFileHandle* handle, void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead) {
    IOOpParams params{};
    params.selector = kOpRead;
    params.buffer = buffer;
    params.position = offset;
    params.count = size;
    if (!SendOp(UnitOf(handle), &params))
        return false;
    if (bytesRead != nullptr)
        *bytesRead = params.count;
    return true;
}

// Reads at the file pointer and advances it by the bytes delivered. If 10 of 20 requested bytes
// come back, the call returns true, the pointer moves by 10 and the last error is
// KFILE_ERROR_HANDLE_EOF. A null handle fails with a count of 0.
bool KFileReadFile(KFileHandle* handle, void* buffer, uint32_t size, uint32_t* bytesRead) {
    IOUnit* unit = UnitOf(handle);
    const uint64_t start = unit != nullptr ? unit->filePointer : ~0ull;
    if (unit != nullptr)
        unit->failureCode = 0;
    uint32_t count = 0;
    bool ok = KFileReadFileAt(handle, buffer, start, size, &count);
    // A failed read gets one more try unless streaming has started. The failure code is cleared
    // first so that it describes the second attempt.
    if (!ok && unit != nullptr && !Options().streamingStarted.load()) {
        unit->failureCode = 0;
        ok = KFileReadFileAt(handle, buffer, start, size, &count);
    }
    // A failed read counts as 0 bytes, which leaves the file pointer at its starting position.
    if (!ok)
        count = 0;
    if (unit != nullptr)
        unit->filePointer = start + count;
    if (bytesRead != nullptr)
        *bytesRead = count;
    if (count != size) {
        // A member whose stored data is damaged says so; anything else is a short read.
        const uint32_t code =
            !ok && unit != nullptr && unit->failureCode != 0 ? unit->failureCode : uint32_t(KFILE_ERROR_HANDLE_EOF);
        KFileSetLastError(code);
    }
    if (!ok && unit != nullptr)
        ReportReadFailure(unit);
    return ok;
}

// Cuts the name to fit and terminates it: a 4-byte buffer gets "abc" from "abcdef", still with
// success. A handle without a unit gives an empty string and false.
bool KFileGetFileName(KFileHandle* handle, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return false;
    IOUnit* unit = UnitOf(handle);
    const char* name = unit != nullptr && unit->name != nullptr ? unit->name : "";
    const size_t length = std::min(std::strlen(name), size - 1);
    std::memcpy(buffer, name, length);
    buffer[length] = 0;
    return unit != nullptr;
}

// Asks the layers rather than the entry, so a patched member reports its patched size. Returns -1
// when the operation fails.
int64_t KFileGetFileSize(KFileHandle* handle) {
    IOOpParams params{};
    params.selector = kOpGetSize;
    if (!SendOp(UnitOf(handle), &params))
        return -1;
    return int64_t(params.position);
}

bool KFileSetFileSize(KFileHandle* handle, int64_t size) {
    if (UnitOf(handle) == nullptr)
        return true;
    return SendSimple(handle, kOpSetSize, uint64_t(size));
}

// Taken from the unit's own entry, which layers adjust: once PatchOpen has run, a patch member
// reports 28 bytes less here and an archive offset 28 higher, because the header is skipped.
int64_t KFileGetFileCompressedSize(KFileHandle* handle) {
    IOUnit* unit = UnitOf(handle);
    return unit != nullptr ? int64_t(unit->entry.storedSize) : -1;
}

uint64_t KFileGetFileArchiveOffset(KFileHandle* handle) {
    IOUnit* unit = UnitOf(handle);
    return unit != nullptr ? unit->entry.position : 0;
}

// A result of 0 can also mean no unit, or a member just stored as a patch, whose CRC-32 is not
// known.
uint32_t KFileGetFileCRC32(KFileHandle* handle) {
    IOUnit* unit = UnitOf(handle);
    return unit != nullptr ? unit->entry.crc32 : 0;
}

bool KFileIsFileCompressed(KFileHandle* handle) {
    IOUnit* unit = UnitOf(handle);
    return unit != nullptr && (unit->entry.flags & kBlockCompressed) != 0;
}

int64_t KFileGetFilePointer(KFileHandle* handle) {
    IOUnit* unit = UnitOf(handle);
    return unit != nullptr ? int64_t(unit->filePointer) : -1;
}

// Method 1 counts from the current pointer, 2 from the end, and other values from the start.
// Moving back past the start stops at 0, so -20 from position 10 gives 0; nothing limits moves
// past the end.
int64_t KFileSetFilePointer(KFileHandle* handle, int64_t distance, void*, uint32_t method) {
    IOUnit* unit = UnitOf(handle);
    if (unit == nullptr)
        return distance;
    int64_t base = 0;
    if (method == 1)
        base = int64_t(unit->filePointer);
    if (method == 2)
        base = KFileGetFileSize(handle);
    const int64_t target = distance < 0 && -distance > base ? 0 : base + distance;
    unit->filePointer = uint64_t(target);
    return target;
}

bool KFileWriteFileAt(KFileHandle* handle, const void* buffer, uint64_t offset, uint32_t size) {
    IOOpParams params{};
    params.selector = kOpWrite;
    // Reads and writes share one buffer field, which is not const.
    params.buffer = const_cast<void*>(buffer);
    params.position = offset;
    params.count = size;
    return SendOp(UnitOf(handle), &params);
}

// Advances the pointer by the full size, and only on success; unlike a read, a failed write is not
// tried again.
bool KFileWriteFile(KFileHandle* handle, const void* buffer, uint32_t size) {
    IOUnit* unit = UnitOf(handle);
    if (unit == nullptr)
        return false;
    const uint64_t start = unit->filePointer;
    if (!KFileWriteFileAt(handle, buffer, start, size))
        return false;
    unit->filePointer = start + size;
    return true;
}

void KFileDiscardCache(KFileHandle* handle) {
    SendSimple(handle, kOpDropCache);
}

// A handle without a unit has nothing to flush and succeeds, while a unit without a stack fails.
bool KFileFlushFile(KFileHandle* handle) {
    IOUnit* unit = UnitOf(handle);
    if (unit == nullptr || unit->top == nullptr)
        return unit != nullptr ? false : true;
    return SendSimple(handle, kOpFlush);
}

// The copy shares the unit, so moving the file pointer through one handle moves it for the other,
// and the file closes when the last one goes. A null handle gives an empty box that must still be
// closed.
KFileHandle* KFileDuplicateHandle(KFileHandle* handle) {
    return new KFileHandle(UnitOf(handle));
}

bool KFileGetFileArchive(KFileHandle* handle, ArchiveHandle* out) {
    IOUnit* unit = UnitOf(handle);
    if (out != nullptr)
        *out = 0;
    if (unit == nullptr || unit->owner == nullptr)
        return false;
    // A view's handle takes precedence over the owning archive's own.
    if (out != nullptr)
        *out = unit->viewHandle != 0 ? unit->viewHandle : unit->owner->handle;
    return true;
}

// Detaches the member from its archive, after which KFileGetFileArchive fails for it. If the patch
// cannot be resolved, the unit keeps its owner and reference.
bool KFileReleaseFileArchive(KFileHandle* handle) {
    IOUnit* unit = UnitOf(handle);
    if (unit == nullptr)
        return false;
    if (unit->owner == nullptr)
        return true;
    // A patch member reads its base through the archive when first read: do that now.
    if (!ResolveDeferredPatch(unit))
        return false;
    KArchive* owner = unit->owner;
    // The unit forgets the archive before the reference is dropped, since that release may be the
    // last.
    unit->owner = nullptr;
    unit->viewHandle = 0;
    return ReleaseArchivePtr(owner);
}

// With a single handle the count goes from 1 to 2, back to 1 when the box is deleted, and to 0 in
// the release that closes. While other handles share the unit nothing is closed and the result is
// true. The handle must not be used afterwards.
bool KFileCloseFile(KFileHandle* handle) {
    IOUnit* unit = UnitOf(handle);
    if (unit == nullptr) {
        delete handle;
        return true;
    }
    // The box's own release would swallow the close's result (a member that could not be
    // completed, or the archive's write-back when this was its last reference).
    AddUnitReference(unit);
    delete handle;
    bool closed = true;
    System_Tarnok::ReleaseUnit(unit, &closed);
    return closed;
}

// The cache is dropped first because closing deletes the handle; only the close decides the
// result.
bool KFileCloseFileDiscardCache(KFileHandle* handle) {
    KFileDiscardCache(handle);
    return KFileCloseFile(handle);
}
