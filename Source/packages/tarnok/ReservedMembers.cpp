/*
 * Reads and writes two of the archive's own members: the listfile, which fills the name set in the
 * write state, and the attributes, which fill the CRC, file time, MD5 and delta flag of the
 * blocks. The name set is held by count: the first AcquireListfile loads the tables and reads the
 * names, the last ReleaseListfile empties it, and WriteArchiveListfile writes what it holds at
 * that moment. ReadAttributes checks the size of the arrays before it stores from them.
 * WriteArchiveAttributes gathers the same fields from the block records and writes them in the
 * order in which they are read.
 */
#include "packages/tarnok/ReservedMembers.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "packages/tarnok/ArchiveWriteState.h"
#include "packages/tarnok/CompactIndex.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/TnkTables.h"

namespace Halvorix::Tarnok {

namespace {

constexpr size_t kListfileChunk = 4096;
constexpr size_t kListfileLine = 1024;
constexpr const char* kSpecialNames[] = {kListfileName, kAttributesName, kSignatureName, kPatchMetadataName};

bool IsLineEnd(char ch) {
    return ch == 0x0D || ch == 0x0A;
}

// One live hash-table slot. The order uses the two checks only, so that equal_range finds a name's
// records whatever their slots, and setting `named` does not disturb the sorted vector.
struct NameCheck {
    uint32_t a;
    uint32_t b;
    uint32_t slot;
    bool named;
    bool operator<(const NameCheck& o) const { return std::tie(a, b) < std::tie(o.a, o.b); }
};

// Marks every record with the name's checks; gives the slot of the first, or -1 when none holds it.
int64_t MarkNamed(std::vector<NameCheck>& checks, const char* name, uint32_t* unnamed) {
    const NameCheck probe{HashName(name, 1), HashName(name, 2), 0, false};
    auto range = std::equal_range(checks.begin(), checks.end(), probe);
    if (range.first == range.second)
        return -1;
    // The count falls only on a record's first mark: a name with two records takes 2 off, and the
    // same name listed again takes off nothing.
    for (auto it = range.first; it != range.second; ++it) {
        if (!it->named)
            --*unnamed;
        it->named = true;
    }
    return range.first->slot;
}

class ListfileStream {
public:
    explicit ListfileStream(KFileHandle* file) : m_file(file) {}
    // Calls the visitor with every non-empty line until the text ends or a line is too long.
    template <typename Visitor>
    void ForEachLine(Visitor&& visit) {
        char chunk[kListfileChunk];
        char line[kListfileLine];
        // The line and its length outlive a chunk, so that a name cut by the 4,096-byte border is
        // joined again.
        size_t length = 0;
        for (;;) {
            uint32_t got = 0;
            // A read that fails but still delivered bytes has them used; only a read without bytes
            // ends the loop.
            if (!KFileReadFile(m_file, chunk, sizeof(chunk), &got) && got == 0)
                break;
            if (got == 0)
                break;
            for (uint32_t i = 0; i < got; ++i) {
                if (IsLineEnd(chunk[i])) {
                    if (length > 0) {
                        line[length] = 0;
                        visit(line);
                    }
                    length = 0;
                    continue;
                }
                line[length++] = chunk[i];
                // The last byte of the buffer is kept for the closing 0: 1,023 bytes still fit,
                // while the 1,024th ends the walk, and the lines after it are not visited.
                if (length == kListfileLine)
                    return;
            }
        }
        if (length > 0) {
            line[length] = 0;
            visit(line);
        }
    }

private:
    KFileHandle* m_file;
};

}  // namespace

// Terminates lines in place by writing 0 over the end byte, so the text must be writable and must
// outlive the lines given out. Runs of end bytes are skipped, so blank lines give nothing. After
// the text, or at once when it is empty, come the listfile's and the attributes' names, flagged as
// special.
bool ListfileLineReader::Next(const char** line, bool* special) {
    while (m_at < m_size) {
        while (m_at < m_size && (IsLineEnd(m_text[m_at]) || m_text[m_at] == 0))
            ++m_at;
        if (m_at >= m_size)
            break;
        const size_t start = m_at;
        while (m_at < m_size && !IsLineEnd(m_text[m_at]) && m_text[m_at] != 0)
            ++m_at;
        if (m_at < m_size) {
            const bool crlf = m_text[m_at] == 0x0D && m_at + 1 < m_size && m_text[m_at + 1] == 0x0A;
            m_text[m_at] = 0;
            m_at += crlf ? 2 : 1;
            *line = m_text + start;
            *special = false;
            return true;
        }
        // The last line has no end: copy it out so that it can be terminated.
        m_lastLine.assign(m_text + start, m_size - start);
        *line = m_lastLine.c_str();
        *special = false;
        return true;
    }
    if (m_specialsGiven < 2) {
        *line = m_specialsGiven == 0 ? kListfileName : kAttributesName;
        *special = true;
        ++m_specialsGiven;
        return true;
    }
    return false;
}

void ReadListfile(KArchive* archive) {
    ArchiveWriteState& state = WriteState(archive);
    std::vector<NameCheck> checks;
    for (uint32_t slot = 0; slot < archive->hashTable.size(); ++slot) {
        const HashEntry& e = archive->hashTable[slot];
        if (e.blockIndex < kHashDeleted)
            checks.push_back({e.nameA, e.nameB, slot, false});
    }
    std::sort(checks.begin(), checks.end());
    uint32_t unnamed = uint32_t(checks.size());
    // The library's own members count as named even when the text leaves them out, as
    // WriteArchiveListfile does; otherwise such an archive would be reported as incomplete.
    for (const char* special : kSpecialNames)
        if (MarkNamed(checks, special, &unnamed) >= 0)
            state.names[special] = kSpecialName;

    KFileHandle* file = nullptr;
    if (KFileOpenFileEx(archive->handle, kListfileName, KFILE_FILE_CLOSED_ARCHIVES, &file) != 0) {
        ListfileStream(file).ForEachLine([&](const char* name) {
            const int64_t slot = MarkNamed(checks, name, &unnamed);
            if (slot < 0) {
                PrintDiagnostic("Listfile references unknown file \"%s\"!\n", name);
                return;
            }
            // A special name that the text also lists keeps its mark, or WriteArchiveListfile
            // would write it out.
            auto it = state.names.find(name);
            if (it == state.names.end() || it->second != kSpecialName)
                state.names[name] = int32_t(archive->hashTable[size_t(slot)].blockIndex);
        });
        (void)KFileCloseFile(file);  // only read from
    }
    // With 5 live records, 2 of them special and 3 listed, the count reaches 0. If the listfile
    // does not open, it stays at 3.
    state.listfileComplete = unnamed == 0;
    if (!state.listfileComplete)
        PrintDiagnostic("Archive \"%s\" has an incomplete listfile!\n", archive->name.c_str());
}

void ReadListfileCompact(KArchive* archive) {
    ArchiveWriteState& state = WriteState(archive);
    void* text = nullptr;
    uint64_t size = 0;
    const bool loaded = KFileLoadFileData(archive->handle, kListfileName, &text, &size, 1, KFILE_FILE_CLOSED_ARCHIVES);
    ListfileLineReader reader(static_cast<char*>(text), loaded ? size_t(size) : 0);
    const char* line = nullptr;
    bool special = false;
    while (reader.Next(&line, &special)) {
        // The reader adds these names to any text, even an empty one, so they tell nothing about
        // this archive.
        if (special)
            continue;
        // A listed name with no entry is kept as a special one: listed, never enumerated.
        const BlockIndex block = FindBlockIndex(archive, line);
        state.names[line] = block.IsNone() ? kSpecialName : int32_t(block.Value());
    }
    // Lines from the reader point into this buffer, so it has to last until the loop is over.
    KFileFreeFileData(text);
    state.listfileComplete = true;
}

bool AcquireListfile(KArchive* archive) {
    ArchiveWriteState& state = WriteState(archive);
    // Later holders get the result of the first read. The tables are loaded before the names
    // because the choice of reader depends on whether the hash table is empty.
    if (state.listfileAcquired++ == 0) {
        EnsureTablesLoaded(archive);
        state.names.clear();
        if (archive->hashTable.empty() && state.compactNames)
            ReadListfileCompact(archive);
        else
            ReadListfile(archive);
    }
    return state.listfileComplete;
}

void ReleaseListfile(KArchive* archive) {
    ArchiveWriteState& state = WriteState(archive);
    if (--state.listfileAcquired >= 1)
        return;
    state.listfileAcquired = 0;
    state.names.clear();
    state.listfileComplete = false;
}

// ---- Attributes --------------------------------------------------------------------------

namespace {

template <typename T>
T LoadAt(const uint8_t* data, size_t offset) {
    // Copied with memcpy because the arrays need not be aligned: for 3 blocks with CRCs, the
    // 8-byte times start at offset 20.
    T value;
    std::memcpy(&value, data + offset, sizeof(T));
    return value;
}

void StoreAttributes(KArchive* archive, const uint8_t* data, uint32_t flags, uint32_t n, size_t deltaBytes) {
    // Skips the version and the flags, 4 bytes each. An array moves the offset on only when its
    // flag is set: with 3 blocks and all four flags, the CRCs start at 8, the times at 20, the
    // digests at 44 and the delta bits at 92.
    size_t at = 8;
    if (flags & kAttributeCRC) {
        for (uint32_t i = 0; i < n; ++i)
            SetBlockCRC(i, archive, LoadAt<uint32_t>(data, at + 4ull * i));
        at += 4ull * n;
    }
    if (flags & kAttributeFileTime) {
        for (uint32_t i = 0; i < n; ++i)
            SetBlockFileTime(i, archive, LoadAt<uint64_t>(data, at + 8ull * i));
        at += 8ull * n;
    }
    if (flags & kAttributeMD5) {
        for (uint32_t i = 0; i < n; ++i)
            SetBlockMD5(i, archive, data + at + 16ull * i);
        at += 16ull * n;
    }
    if (flags & kAttributeDeltaFlag) {
        for (uint32_t i = 0; i < n; ++i) {
            // The lowest bit comes first: block 10 is bit 2 of byte 1. A block past the stored
            // bytes gets 0.
            const uint8_t bit = i / 8 < deltaBytes ? (data[at + i / 8] >> (i % 8)) & 1 : 0;
            SetBlockDeltaFlag(i, archive, bit);
        }
    }
}

}  // namespace

bool AttributeArraysFit(uint32_t flags, uint64_t size, uint32_t n, size_t* deltaBytes) {
    // Needs a size of at least 8, or the subtraction wraps; ReadAttributes tests that first.
    const uint64_t have = size - 8;
    uint64_t expected = 0;
    if (flags & kAttributeCRC)
        expected += 4ull * n;
    if (flags & kAttributeFileTime)
        expected += 8ull * n;
    if (flags & kAttributeMD5)
        expected += 16ull * n;
    *deltaBytes = 0;
    if (flags & kAttributeDeltaFlag) {
        // The delta bits may leave out the last block, as WriteArchiveAttributes does: 17 blocks
        // then take (16 + 7) / 8 = 2 bytes. Unless that meets the size exactly, 4 bytes per block
        // are counted, here 68.
        const uint64_t packed = n > 0 ? (uint64_t(n) - 1 + 7) / 8 : 0;
        *deltaBytes = size_t(expected + packed == have ? packed : 4ull * n);
        expected += *deltaBytes;
    }
    if (have < expected)
        return false;
    // Flags above the low four allow further bytes after the known arrays; without them the size
    // must match exactly.
    return (flags & ~0xFu) != 0 || have == expected;
}

bool ReadAttributes(KArchive* archive) {
    KFileHandle* file = nullptr;
    // An archive without the member is a success; one whose tables hold it although it does not
    // open is a failure.
    if (KFileOpenFileEx(archive->handle, kAttributesName, KFILE_FILE_CLOSED_ARCHIVES, &file) == 0)
        return FindBlockIndex(archive, kAttributesName).IsNone();
    const uint32_t n = BlockCount(archive);
    const int64_t size = KFileGetFileSize(file);
    // Limits the buffer before it is allocated. The four known arrays take at most 4 + 8 + 16 + 4
    // = 32 bytes per block, well under the 512 allowed.
    bool ok = size >= 8 && uint64_t(size) <= 512ull * n + 8;
    std::vector<uint8_t> data;
    if (ok) {
        data.resize(size_t(size));
        uint32_t got = 0;
        ok = KFileReadFile(file, data.data(), uint32_t(size), &got) && got == uint64_t(size);
    }
    (void)KFileCloseFile(file);  // only read from
    if (!ok)
        return false;
    const uint32_t flags = LoadAt<uint32_t>(data.data(), 4);
    size_t deltaBytes = 0;
    if (!AttributeArraysFit(flags, uint64_t(size), n, &deltaBytes))
        return false;
    StoreAttributes(archive, data.data(), flags, n, deltaBytes);
    // Reached only once the arrays are stored; the failures above return with these marks
    // unchanged.
    for (uint32_t i = 0; i < n; ++i)
        ClearVerifyPending(archive, i);
    return true;
}

namespace {

// Nothing to write counts as success, so an empty name set gives a listfile of 0 bytes.
bool WriteAll(KFileHandle* file, const void* data, size_t size) {
    return size == 0 || KFileWriteFile(file, data, uint32_t(size));
}

}  // namespace

bool WriteArchiveListfile(KArchive* archive) {
    ArchiveWriteState& state = WriteState(archive);
    std::string text;
    text.reserve(260 * state.names.size());
    // Special names stay in the set (the hash-table rebuild needs them) but are never listed.
    for (const auto& entry : state.names) {
        if (entry.second == kSpecialName)
            continue;
        text += entry.first;
        text += "\r\n";
    }
    KFileHandle* file = nullptr;
    if (!CreateArchiveFile(archive, kListfileName, text.size(), kBlockCompressed, &file)) {
        PrintDiagnostic("*** WriteArchiveChanges: creating listfile failed\n", nullptr);
        return false;
    }
    bool ok = WriteAll(file, text.data(), text.size());
    // The close comes before the test of ok, so that the handle is closed after a failed write
    // too.
    ok = KFileCloseFile(file) && ok;
    if (!ok)
        PrintDiagnostic("*** WriteArchiveChanges: writing listfile failed\n", nullptr);
    return ok;
}

bool WriteArchiveAttributes(KArchive* archive) {
    const uint32_t existing = BlockCount(archive);
    // One row more than there are blocks now, for the block this member may add itself; that row
    // stays 0. The delta bits get no extra place: 16 blocks give 17 rows but 2 delta bytes, the
    // packed size AttributeArraysFit expects for 17.
    const uint32_t n = existing + 1;
    std::vector<uint32_t> crcs(n, 0);
    std::vector<uint64_t> times(n, 0);
    std::vector<uint8_t> md5s(size_t(n) * 16, 0);
    std::vector<uint8_t> delta((existing + 7) / 8, 0);
    uint32_t flags = 0;
    static const uint8_t kNoDigest[16] = {};
    for (uint32_t i = 0; i < existing; ++i) {
        BlockEntry e;
        (void)GetBlockRecord(archive, BlockIndex(i), &e);  // i is below the count: it is there
        crcs[i] = e.crc32;
        times[i] = e.fileTime;
        std::memcpy(&md5s[size_t(i) * 16], e.md5, 16);
        if (e.deltaFlag)
            delta[i / 8] |= uint8_t(1u << (i % 8));
        // One block with a value is enough to have the whole array written; an array of zeros is
        // left out.
        if (e.crc32 != 0)
            flags |= kAttributeCRC;
        if (e.fileTime != 0)
            flags |= kAttributeFileTime;
        if (std::memcmp(e.md5, kNoDigest, 16) != 0)
            flags |= kAttributeMD5;
        if (e.deltaFlag)
            flags |= kAttributeDeltaFlag;
    }
    if (flags == 0)
        return true;
    // An upper limit, as if all four arrays were written: 16 blocks give 8 + 68 + 136 + 272 + 2 =
    // 486 bytes, while CRCs alone take 76 with the header.
    const uint64_t room = 8 + 4ull * n + 8ull * n + 16ull * n + delta.size();
    KFileHandle* file = nullptr;
    if (!CreateArchiveFile(archive, kAttributesName, room, kBlockCompressed, &file)) {
        PrintDiagnostic("*** WriteArchiveChanges: creating attributes file failed\n", nullptr);
        return false;
    }
    const uint32_t header[2] = {kAttributesVersion, flags};
    // The pieces stand in the order in which StoreAttributes reads them. The header's flag has all
    // bits set, so it passes the test below for any flags but 0, which has already returned.
    struct Piece {
        uint32_t flag;
        const void* data;
        size_t size;
        const char* message;
    } pieces[] = {
        {~0u, header, sizeof(header), "*** WriteArchiveChanges: writing attributes file header failed\n"},
        {kAttributeCRC, crcs.data(), crcs.size() * 4,
         "*** WriteArchiveChanges: writing attributes file CRC block failed\n"},
        {kAttributeFileTime, times.data(), times.size() * 8,
         "*** WriteArchiveChanges: writing attributes file time block failed\n"},
        {kAttributeMD5, md5s.data(), md5s.size(),
         "*** WriteArchiveChanges: writing attributes file MD5 block failed\n"},
        {kAttributeDeltaFlag, delta.data(), delta.size(),
         "*** WriteArchiveChanges: writing attributes file deltaFlag block failed\n"},
    };
    bool ok = true;
    for (const Piece& piece : pieces) {
        if ((piece.flag & flags) == 0)
            continue;
        if (!WriteAll(file, piece.data, piece.size)) {
            PrintDiagnostic(piece.message, nullptr);
            ok = false;
            break;
        }
    }
    return KFileCloseFile(file) && ok;
}

}  // namespace Halvorix::Tarnok
