/*
 * Finds a block by the MD5 digest in its record, through a map kept in the archive's write state.
 * FindBlockByMD5 has the map built when the built flag is not set; InvalidateMD5Index clears both,
 * so that the next lookup scans the block records again. The four public functions take the
 * archive's lock, which must be recursive because the lookup calls the build while holding it.
 */
#include "packages/tarnok/Md5Index.h"

#include <cstring>

#include "packages/tarnok/ArchiveWriteState.h"
#include "packages/tarnok/CompactIndex.h"

namespace Halvorix::Tarnok {

namespace {

bool IsEncrypted(KArchive* archive, BlockIndex block) {
    BlockEntry record;
    return GetBlockRecord(archive, block, &record) && (record.flags & kBlockEncrypted) != 0;
}

}  // namespace

void BuildMD5Index(KArchive* archive) {
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    ArchiveWriteState& state = WriteState(archive);
    if (state.md5IndexBuilt)
        return;
    state.md5Index.clear();
    const uint32_t count = BlockCount(archive);
    for (uint32_t i = 0; i < count; ++i) {
        BlockEntry record;
        if (!GetBlockRecord(archive, BlockIndex(i), &record))
            continue;
        Md5Digest digest;
        std::memcpy(digest.data(), record.md5, digest.size());
        // Keeps the first of equal digests, but a plain block before an enciphered one: a lookup
        // by digest alone has no name to decipher with.
        const auto [it, added] = state.md5Index.emplace(digest, i);
        // With equal digests in blocks 2 (enciphered), 5 and 7 (both plain), 2 is added, 5
        // replaces it, and 7 changes nothing because the entry is plain by then.
        if (!added && (record.flags & kBlockEncrypted) == 0 && IsEncrypted(archive, BlockIndex(it->second)))
            it->second = i;
    }
    state.md5IndexBuilt = true;
}

BlockIndex FindBlockByMD5(KArchive* archive, const uint8_t md5[16]) {
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    BuildMD5Index(archive);
    Md5Digest digest;
    std::memcpy(digest.data(), md5, digest.size());
    const auto& index = WriteState(archive).md5Index;
    const auto it = index.find(digest);
    return it == index.end() ? kNoBlock : BlockIndex(it->second);
}

void InvalidateMD5Index(KArchive* archive) {
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    ArchiveWriteState& state = WriteState(archive);
    state.md5IndexBuilt = false;
    state.md5Index.clear();
}

// Leaves the map as it is, so later lookups answer from what it holds: call it only when that
// already matches the table.
void MarkMD5IndexBuilt(KArchive* archive) {
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    WriteState(archive).md5IndexBuilt = true;
}

}  // namespace Halvorix::Tarnok
