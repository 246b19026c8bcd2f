#pragma once
// What an archive record keeps for its special members and its write-back: the listfile name
// set, the compact index and the state of the write-cache backup.
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "System/String/String.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/CompactIndex.h"

namespace Halvorix::Tarnok {

constexpr int32_t kSpecialName = -1;

// Names compare ignoring ASCII letter case: names that differ only in case are one entry.
using NameSet = std::map<std::string, int32_t, String::LessNoCaseStd>;

// std::array compares its bytes as unsigned values, in order.
using Md5Digest = std::array<uint8_t, 16>;

struct ArchiveWriteState {
    NameSet names;
    int32_t listfileAcquired = 0;
    bool listfileComplete = false;

    std::unique_ptr<CompactBlockTable> compactBlocks;
    std::unique_ptr<CompactNameTable> compactNames;

    std::map<Md5Digest, uint32_t> md5Index;
    bool md5IndexBuilt = false;

    // The write-cache backup of the current change.
    bool backupSaved = false;
    std::string backupArchivePath;
    // New data never goes below this position while a backup protects the archive: the bytes
    // below it are not in the backup.
    uint64_t protectedEnd = 0;
    // The archive file was written since its last flush (checked by the write-back's rules).
    std::atomic<bool> unflushed{false};
};

// The record's write state, made on first use.
ArchiveWriteState& WriteState(KArchive* archive);

// Every writer of the archive's own file (member data, tables, header) reports each write of
// [position, position + length) here before it is issued, and the write-back each flush after
// it succeeded; builds with checks check the write-back's rules (KFileWrite.cpp) on them.
void NoteArchiveWrite(KArchive* archive, uint64_t position, uint64_t length);
void NoteArchiveFlushed(KArchive* archive);
// True when bytes at `position` are not in the backup that protects the current change: they
// must stay as they are until the write-back is done (rule 2 of KFileWrite.cpp).
bool IsBelowBackupTail(KArchive* archive, uint64_t position);

}  // namespace Halvorix::Tarnok
