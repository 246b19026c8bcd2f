/*
 * Hands out room behind the last stored member and keeps a total of the bytes promised to members
 * still being written. ReserveSpace makes a promise; AllocateSpace, or the pair BeginAllocation
 * and EndAllocation, turns it into a position and lowers the total again. The append position is
 * worked out from the block table on first need, and both values are shared under the append lock.
 */
#include "packages/tarnok/ArchiveSpace.h"

#include "packages/tarnok/ArchiveWriteState.h"
#include "packages/tarnok/Md5Index.h"
#include "packages/tarnok/TnkTables.h"
#include "System/Debug/Check.h"

namespace Halvorix::Tarnok {

namespace {

// The append position starts behind the header and the data of every stored member.
void EnsureAppendPosition(KArchive* archive) {
    if (archive->appendPosition >= 0)
        return;
    uint64_t end = archive->archiveStart + kHeaderSizeV1;
    for (const BlockEntry& block : archive->blocks)
        if ((block.flags & kBlockExists) && block.position + block.storedSize > end)
            end = block.position + block.storedSize;
    archive->appendPosition = int64_t(end);
    archive->reserved = 0;
}

// Clamps at 0, as an unsigned subtraction would wrap: 100 reserved less 150 gives 0, less 30 gives
// 70.
uint64_t Unreserve(uint64_t reserved, uint64_t bytes) {
    return bytes > reserved ? 0 : reserved - bytes;
}

}  // namespace

uint64_t GetRemainingSpace(KArchive* archive) {
    std::lock_guard<std::recursive_mutex> guard(archive->appendLock);
    EnsureAppendPosition(archive);
    const uint64_t limit = archive->header.version == 0 ? kMaxPositionV0 : kMaxPositionV1;
    const uint64_t used = 58ull * archive->blocks.size() + 1 + 262ull * WriteState(archive).names.size() +
                          16ull * archive->hashTable.size() + uint64_t(archive->appendPosition) + archive->reserved +
                          65536;
    return used >= limit ? 0 : limit - used;
}

bool ReserveSpace(KArchive* archive, uint64_t bytes) {
    std::lock_guard<std::recursive_mutex> guard(archive->appendLock);
    // GetRemainingSpace takes the append lock again, which works only because the lock is
    // recursive. Holding it across the test and the addition keeps two callers from being promised
    // the same bytes.
    if (bytes > GetRemainingSpace(archive))
        return false;
    archive->reserved += bytes;
    return true;
}

uint64_t AllocateSpace(KArchive* archive, uint64_t bytes) {
    std::lock_guard<std::recursive_mutex> guard(archive->appendLock);
    EnsureAppendPosition(archive);
    const uint64_t position = uint64_t(archive->appendPosition);
    archive->appendPosition += int64_t(bytes);
    archive->reserved = Unreserve(archive->reserved, bytes);
    return position;
}

void TrimSpace(KArchive* archive, uint64_t position, uint64_t oldLength, uint64_t newLength) {
    std::lock_guard<std::recursive_mutex> guard(archive->appendLock);
    // Only the last allocation can shrink: 400 bytes at 1000 trimmed to 250 move the append
    // position from 1400 to 1250. With data already placed behind them, nothing changes.
    if (uint64_t(archive->appendPosition) == position + oldLength)
        archive->appendPosition = int64_t(position + newLength);
}

uint64_t BeginAllocation(KArchive* archive) {
    // Locked by hand, so the same thread must reach EndAllocation on every path, with used = 0 if
    // it wrote nothing.
    archive->appendLock.lock();
    EnsureAppendPosition(archive);
    return uint64_t(archive->appendPosition);
}

void EndAllocation(KArchive* archive, uint64_t used, uint64_t unreserve) {
    archive->appendPosition += int64_t(used);
    archive->reserved = Unreserve(archive->reserved, unreserve);
    archive->appendLock.unlock();
}

BlockEntry* BlockAt(KArchive* archive, BlockIndex block) {
    return archive != nullptr && block.Within(archive->blocks.size()) ? &archive->blocks[block.Value()] : nullptr;
}

void SetBlockRecord(KArchive* archive, BlockIndex block, const BlockEntry& record) {
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    HX_INVARIANT_CHECK_WITH(*archive, CheckTablesInvariant);
    BlockEntry* stored = BlockAt(archive, block);
    if (stored == nullptr)
        return;
    *stored = record;
    InvalidateMD5Index(archive);  // the record may carry the member's digest only now
}

}  // namespace Halvorix::Tarnok
