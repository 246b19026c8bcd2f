/*
 * Makes an archive's write state on first need without a lock, and checks writes to the archive
 * file against the write-cache backup. NoteArchiveWrite marks the file as unflushed and
 * NoteArchiveFlushed clears the mark. Functions that go through WriteState create the state even
 * when they only ask about it.
 */
#include "packages/tarnok/ArchiveWriteState.h"

#include "System/Debug/Check.h"
#include "packages/tarnok/WriteCacheBackup.h"

namespace Halvorix::Tarnok {

ArchiveWriteState& WriteState(KArchive* archive) {
    ArchiveWriteState* state = archive->writeState.load(std::memory_order_acquire);
    if (state != nullptr)
        return *state;
    auto* made = new ArchiveWriteState;
    // On failure the exchange loads the winner's pointer into state, so the losing thread deletes
    // its own object and returns the shared one.
    if (archive->writeState.compare_exchange_strong(state, made, std::memory_order_acq_rel))
        return *made;
    delete made;  // another thread made it first
    return *state;
}

void DestroyWriteState(KArchive* archive) {
    delete archive->writeState.exchange(nullptr);
}

void NoteArchiveWrite(KArchive* archive, uint64_t position, uint64_t length) {
    ArchiveWriteState& state = WriteState(archive);
    HX_CHECK(state.backupSaved || ArchiveFilePath(archive).empty(),
             "rule 1: an archive file is changed only under a saved write-cache backup");
    const uint64_t headerEnd = archive->archiveStart + (archive->header.version == 0 ? kHeaderSizeV0 : kHeaderSizeV1);
    HX_CHECK(!state.backupSaved || position >= state.protectedEnd ||
                 (position >= archive->archiveStart && position + length <= headerEnd),
             "rule 2: nothing but the header is written below the backup's tail");
    state.unflushed.store(true, std::memory_order_relaxed);
}

bool IsBelowBackupTail(KArchive* archive, uint64_t position) {
    const ArchiveWriteState& state = WriteState(archive);
    return state.backupSaved && position < state.protectedEnd;
}

void NoteArchiveFlushed(KArchive* archive) {
    WriteState(archive).unflushed.store(false, std::memory_order_relaxed);
}

}  // namespace Halvorix::Tarnok
