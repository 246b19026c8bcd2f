#include "packages/tarnok/ListedMembers.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "System/String/String.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/KFileOpen.h"
#include "packages/tarnok/ReservedMembers.h"
#include "packages/tarnok/TnkConstants.h"
#include "packages/tarnok/TnkTables.h"

namespace Halvorix::Tarnok {

namespace {

// A piece of the listfile: this many names at most, in this many bytes of text at most. Each
// piece costs one walk along the hash table.
constexpr size_t kPieceNames = 8192;
constexpr size_t kPieceText = 256 * 1024;
constexpr size_t kLongestName = 1023;
constexpr uint32_t kWindowEntries = 1024;  // 16 KiB of a table
constexpr uint32_t kNone = kHashEmpty;

// A table of 16-byte entries read a window at a time. The cipher runs on from each word to the
// next, so the state at the start of every window reached is kept: a window is then read and
// deciphered alone. A compressed table can only be read whole, and is.
template <typename Entry>
class TableWindows {
public:
    bool Open(KArchive* archive, uint64_t position, uint64_t stored, uint32_t count, uint32_t key) {
        m_archive = archive;
        m_position = position;
        m_count = count;
        m_whole.clear();
        if (stored != 16ull * count) {
            if (ReadWholeTable(archive, position, stored, count, key, &m_whole))
                return true;
            m_whole.clear();
            return false;
        }
        if (count > kMaxTableEntries || !TableFits(archive, position, stored, stored))
            return false;
        m_states.assign(1, StartCipher(key));
        return true;
    }
    uint32_t Count() const { return m_count; }
    uint32_t Windows() const { return (m_count + kWindowEntries - 1) / kWindowEntries; }
    // The entries of window w; null when they cannot be read.
    const Entry* Read(uint32_t w, uint32_t* entries) {
        const uint32_t first = w * kWindowEntries;
        *entries = std::min(kWindowEntries, m_count - first);
        if (!m_whole.empty())
            return m_whole.data() + first;
        for (uint32_t at = uint32_t(m_states.size()) - 1; at < w; ++at)
            if (ReadWindow(at) == nullptr)
                return nullptr;
        return ReadWindow(w);
    }

private:
    const Entry* ReadWindow(uint32_t w) {
        const uint32_t first = w * kWindowEntries;
        const uint32_t n = std::min(kWindowEntries, m_count - first);
        m_window.resize(n);
        uint32_t got = 0;
        const uint64_t at = m_archive->archiveStart + m_position + 16ull * first;
        if (!KFileReadFileAt(m_archive->archiveFile, m_window.data(), at, 16 * n, &got) || got != 16 * n)
            return nullptr;
        CipherState state = m_states[w];
        DecryptWords(&state, m_window.data(), 16 * n);
        if (m_states.size() == w + 1)
            m_states.push_back(state);
        return m_window.data();
    }

    KArchive* m_archive = nullptr;
    uint64_t m_position = 0;
    uint32_t m_count = 0;
    std::vector<Entry> m_whole;
    std::vector<Entry> m_window;
    std::vector<CipherState> m_states;
};

// The archive's tables, checked as their load checks them before anything is taken from them.
class Tables {
public:
    explicit Tables(KArchive* archive) : m_archive(archive) {}

    // False, with the table load's message, when the load would fail.
    bool Open() {
        const char* name = m_archive->name.c_str();
        if (!OpenHashTable() || !CheckHashTable()) {
            PrintDiagnostic("Unable to read archive hash table: \"%s\"\n", name);
            return false;
        }
        if (!OpenBlockTable() || !ReadThrough(m_blocks)) {
            PrintDiagnostic("Unable to read archive block table: \"%s\"\n", name);
            return false;
        }
        if (!CheckExtendedTable()) {
            PrintDiagnostic("Unable to read extended block table: \"%s\"\n", name);
            return false;
        }
        return true;
    }

    TableWindows<HashEntry>& Hash() { return m_hash; }
    TableWindows<DiskBlockEntry>& Blocks() { return m_blocks; }

    // Bits 32-47 of the positions of the window's blocks (none without an extended table).
    const uint16_t* HighWords(uint32_t w) {
        const uint64_t ext = m_archive->header.extBlockTablePos;
        if (ext == 0)
            return nullptr;
        const uint32_t first = w * kWindowEntries;
        const uint32_t n = std::min(kWindowEntries, m_blocks.Count() - first);
        m_high.resize(n);
        uint32_t got = 0;
        const uint64_t at = m_archive->archiveStart + ext + 2ull * first;
        if (!KFileReadFileAt(m_archive->archiveFile, m_high.data(), at, 2 * n, &got) || got != 2 * n)
            return nullptr;
        return m_high.data();
    }

private:
    bool OpenHashTable() {
        const ArchiveHeader& h = m_archive->header;
        if (h.hashCount == 0 || (h.hashCount & (h.hashCount - 1)) != 0 || h.hashCount > kMaxTableEntries)
            return false;
        const uint64_t stored = uint32_t(h.BlockTablePosition() - h.HashTablePosition());
        return m_hash.Open(m_archive, h.HashTablePosition(), stored, h.hashCount, Format::kHashTableKey);
    }

    // Every live entry names a block of the table.
    bool CheckHashTable() {
        const uint32_t blockCount = m_archive->header.blockCount;
        for (uint32_t w = 0; w < m_hash.Windows(); ++w) {
            uint32_t n = 0;
            const HashEntry* entries = m_hash.Read(w, &n);
            if (entries == nullptr)
                return false;
            for (uint32_t i = 0; i < n; ++i)
                if (entries[i].blockIndex < kHashDeleted && entries[i].blockIndex >= blockCount)
                    return false;
        }
        return true;
    }

    // Where the load reads the block table: at the end the header gives, plain at the extent
    // when it does not decode there.
    bool OpenBlockTable() {
        const ArchiveHeader& h = m_archive->header;
        if (h.blockCount > kMaxTableEntries)
            return false;
        const uint64_t blockPos = h.BlockTablePosition();
        const uint64_t plainEnd = blockPos + 16ull * h.blockCount;
        const uint64_t end = h.extBlockTablePos != 0 ? h.extBlockTablePos : WrittenBlockTableEnd(h);
        if (end < blockPos)
            return false;
        const uint32_t key = Format::kBlockTableKey;
        return m_blocks.Open(m_archive, blockPos, end - blockPos, h.blockCount, key) ||
               (h.extBlockTablePos == 0 && end != plainEnd &&
                m_blocks.Open(m_archive, blockPos, plainEnd - blockPos, h.blockCount, key));
    }

    template <typename Entry>
    static bool ReadThrough(TableWindows<Entry>& table) {
        uint32_t n = 0;
        for (uint32_t w = 0; w < table.Windows(); ++w)
            if (table.Read(w, &n) == nullptr)
                return false;
        return true;
    }

    bool CheckExtendedTable() {
        if (m_archive->header.extBlockTablePos == 0)
            return true;
        for (uint32_t w = 0; w < m_blocks.Windows(); ++w)
            if (HighWords(w) == nullptr)
                return false;
        return true;
    }

    KArchive* m_archive;
    TableWindows<HashEntry> m_hash;
    TableWindows<DiskBlockEntry> m_blocks;
    std::vector<uint16_t> m_high;
};

// One name of a piece on its way to its block record: the probe's state until the entry is
// found, then the record, in the same bytes, as a piece holds thousands of names.
struct Name {
    struct Probe {
        uint32_t start;  // hash type 0, its start slot once the table's size is known
        uint32_t a, b;   // its name checks
        uint32_t steps;  // entries the probe has looked at
    };
    struct Record {
        uint64_t position, storedSize, fileSize;
        uint32_t flags, crc32;
    };
    uint32_t text = 0;       // where it starts in the piece's text
    uint32_t block = kNone;  // the entry found; with the fallback, the candidate so far
    union {
        Probe probe;
        Record record;
    };

    BlockEntry Entry() const {
        BlockEntry e;
        e.position = record.position;
        e.storedSize = record.storedSize;
        e.fileSize = record.fileSize;
        e.flags = record.flags;
        e.crc32 = record.crc32;
        return e;
    }
};

// Walks the probes of all the names along the hash table, in slot order, a window at a time:
// each name gets the block that FindHashEntry would give it (neutral fallback allowed).
bool FindBlocks(KArchive* archive, TableWindows<HashEntry>& hash, std::vector<Name>& names) {
    const uint32_t count = hash.Count();
    for (Name& name : names) {
        name.probe.start &= count - 1;
        name.probe.steps = 0;
        name.block = kNone;
    }
    std::vector<uint32_t> order(names.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&names](uint32_t x, uint32_t y) { return names[x].probe.start < names[y].probe.start; });
    std::vector<uint32_t> active;  // names whose probe is under way
    size_t next = 0;
    uint32_t slot = 0;
    while (next < order.size() || !active.empty()) {
        if (active.empty())
            slot = names[order[next]].probe.start;
        const uint32_t w = slot / kWindowEntries;
        uint32_t n = 0;
        const HashEntry* entries = hash.Read(w, &n);
        if (entries == nullptr)
            return false;
        const uint32_t end = w * kWindowEntries + n;
        for (; slot < end; ++slot) {
            while (next < order.size() && names[order[next]].probe.start == slot)
                active.push_back(order[next++]);
            if (active.empty()) {
                if (next == order.size() || names[order[next]].probe.start >= end)
                    break;
                slot = names[order[next]].probe.start - 1;
                continue;
            }
            const HashEntry& e = entries[slot - w * kWindowEntries];
            auto ended = [&](uint32_t i) {
                Name& name = names[i];
                const ProbeStep step =
                    ProbeHashEntry(e, name.probe.a, name.probe.b, archive->locale, archive->platform, true);
                if (step == ProbeStep::kFound || step == ProbeStep::kCandidate)
                    name.block = e.blockIndex;
                return step == ProbeStep::kFound || step == ProbeStep::kEnd || ++name.probe.steps == count;
            };
            active.erase(std::remove_if(active.begin(), active.end(), ended), active.end());
        }
        if (slot == count)
            slot = 0;  // probes wrap around; every name has been started by then
    }
    return true;
}

// The CRC-32 array of "(attributes)", read a window at a time; zeros when the archive has none
// or one that the table load would not take.
class AttributeCRCs {
public:
    // A present but unreadable member gets the table load's message.
    void Open(KArchive* archive, const Name& found) {
        if (found.block == kNone)
            return;  // none: no attributes
        const BlockEntry entry = found.Entry();
        LocateResult located;
        located.archive = archive;
        located.blockIndex = BlockIndex(found.block);
        located.entry = entry;
        located.memberName = kAttributesName;
        const uint32_t n = archive->header.blockCount;
        if ((entry.flags & kBlockDeleteMarker) || !OpenMember(archive, located, KFILE_FILE_CLOSED_ARCHIVES, &m_file) ||
            !Check(n)) {
            PrintDiagnostic("Unable to read extra attributes: \"%s\"\n", archive->name.c_str());
            Close();
        }
    }
    ~AttributeCRCs() { Close(); }

    // One window is kept: blocks asked for in rising order read each window once.
    uint32_t Of(uint32_t block) {
        if (m_file == nullptr)
            return 0;
        const uint32_t first = block / kWindowEntries * kWindowEntries;
        if (m_crcs.empty() || first != m_first) {
            const uint32_t n = std::min(kWindowEntries, m_count - first);
            m_crcs.resize(n);
            uint32_t got = 0;
            if (!KFileReadFileAt(m_file, m_crcs.data(), 8 + 4ull * first, 4 * n, &got) || got != 4 * n)
                m_crcs.assign(n, 0);  // read whole by the check: not met
            m_first = first;
        }
        return m_crcs[block - first];
    }
    AttributeCRCs() = default;
    AttributeCRCs(const AttributeCRCs&) = delete;
    AttributeCRCs& operator=(const AttributeCRCs&) = delete;

private:
    // As the table load reads it: its size, then every byte readable, then the arrays' lengths.
    bool Check(uint32_t n) {
        const int64_t size = KFileGetFileSize(m_file);
        if (size < 8 || uint64_t(size) > 512ull * n + 8)
            return false;
        std::vector<uint8_t> piece(64 * 1024);
        uint32_t flags = 0;
        for (uint64_t at = 0; at < uint64_t(size);) {
            const uint32_t want = uint32_t(std::min<uint64_t>(piece.size(), uint64_t(size) - at));
            uint32_t got = 0;
            if (!KFileReadFileAt(m_file, piece.data(), at, want, &got) || got != want)
                return false;
            if (at == 0)
                std::memcpy(&flags, piece.data() + 4, 4);
            at += want;
        }
        size_t deltaBytes = 0;
        if (!AttributeArraysFit(flags, uint64_t(size), n, &deltaBytes))
            return false;
        if ((flags & kAttributeCRC) == 0)
            Close();
        m_count = n;
        return true;
    }
    void Close() {
        if (m_file != nullptr)
            (void)KFileCloseFile(m_file);  // only read from
        m_file = nullptr;
    }

    KFileHandle* m_file = nullptr;
    uint32_t m_count = 0;
    uint32_t m_first = 0;
    std::vector<uint32_t> m_crcs;
};

bool IsLibraryMember(const char* name) {
    for (const char* special : {kListfileName, kAttributesName, kSignatureName, kPatchMetadataName})
        if (String::EqualsNoCase(name, special))
            return true;
    return false;
}

// A piece of names with the hashes their search starts from.
struct Piece {
    std::vector<char> text;
    std::vector<Name> names;

    // Room for a full piece from the start: grown by doubling, the text could take twice that.
    Piece() {
        text.reserve(kPieceText);
        names.reserve(kPieceNames);
    }

    void Clear() {
        text.clear();
        names.clear();
    }
    void Add(const char* name, size_t length) {
        Name added;
        added.text = uint32_t(text.size());
        text.insert(text.end(), name, name + length);
        text.push_back(0);
        const char* stored = text.data() + added.text;
        added.probe = {HashName(stored, 0), HashName(stored, 1), HashName(stored, 2), 0};
        names.push_back(added);
    }
    bool Full() const { return names.size() == kPieceNames || text.size() + kLongestName + 1 > kPieceText; }
    const char* NameOf(const Name& name) const { return text.data() + name.text; }
};

// The block records of the piece's found names, read block by block in rising order.
bool ReadRecords(KArchive* archive, Tables& tables, AttributeCRCs& crcs, std::vector<Name>& names) {
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < names.size(); ++i)
        if (names[i].block != kNone)
            order.push_back(i);
    std::sort(order.begin(), order.end(), [&names](uint32_t x, uint32_t y) { return names[x].block < names[y].block; });
    for (size_t k = 0; k < order.size();) {
        const uint32_t w = names[order[k]].block / kWindowEntries;
        uint32_t n = 0;
        const DiskBlockEntry* disk = tables.Blocks().Read(w, &n);
        const uint16_t* high = tables.HighWords(w);
        if (disk == nullptr || (high == nullptr && archive->header.extBlockTablePos != 0))
            return false;
        for (; k < order.size() && names[order[k]].block / kWindowEntries == w; ++k) {
            Name& name = names[order[k]];
            const uint32_t i = name.block - w * kWindowEntries;
            const DiskBlockEntry& d = disk[i];
            const uint64_t highWord = high != nullptr ? uint64_t(high[i]) << 32 : 0;
            name.record = {archive->archiveStart + d.position + highWord, d.storedSize, d.fileSize, d.flags,
                           crcs.Of(name.block)};
        }
    }
    return true;
}

// The names of the listfile, read a chunk at a time.
class ListfileReader {
public:
    explicit ListfileReader(KFileHandle* file)
        : m_file(file), m_left(uint64_t(std::max<int64_t>(KFileGetFileSize(file), 0))), m_chunk(64 * 1024) {}

    // The next name; false at the end or when a read fails (Failure).
    bool Next(std::string* name) {
        name->clear();
        bool tooLong = false;
        for (;;) {
            if (m_at == m_filled && !Refill())
                return !name->empty() && !tooLong;
            const char ch = m_chunk[m_at++];
            if (ch == 0x0D || ch == 0x0A || ch == 0) {
                if (!name->empty() && !tooLong)
                    return true;
                name->clear();
                tooLong = false;
            } else if (name->size() < kLongestName) {
                name->push_back(ch);
            } else {
                tooLong = true;
            }
        }
    }
    // The error of the read that failed, or 0.
    uint32_t Failure() const { return m_failure; }

private:
    bool Refill() {
        if (m_left == 0 || m_failure != 0)
            return false;
        const uint32_t want = uint32_t(std::min<uint64_t>(m_chunk.size(), m_left));
        uint32_t got = 0;
        if (!KFileReadFile(m_file, m_chunk.data(), want, &got) || got != want) {
            m_failure = KFileGetLastError();
            if (m_failure == 0)
                m_failure = KFILE_ERROR_FILE_INVALID;
            return false;
        }
        m_left -= got;
        m_at = 0;
        m_filled = got;
        return true;
    }

    KFileHandle* m_file;
    uint64_t m_left;
    std::vector<char> m_chunk;
    size_t m_at = 0, m_filled = 0;
    uint32_t m_failure = 0;
};

}  // namespace

bool WalkListedMembers(ArchiveHandle handle,
                       const std::function<void(const char* name, const BlockEntry& entry)>& visit) {
    ArchiveRef ref(handle);
    if (!ref) {
        KFileSetLastError(KFILE_ERROR_INVALID_HANDLE);
        return false;
    }
    KArchive* archive = ref.get();
    if (archive->archiveFile == nullptr || archive->IsView())
        return true;  // no tables of its own
    Tables tables(archive);
    if (!tables.Open())
        return true;  // as a load that fails leaves the archive without members

    // The two members the walk reads, found as every name is.
    Piece piece;
    piece.Add(kListfileName, std::strlen(kListfileName));
    piece.Add(kAttributesName, std::strlen(kAttributesName));
    if (!FindBlocks(archive, tables.Hash(), piece.names))
        return true;
    AttributeCRCs crcs;
    if (!ReadRecords(archive, tables, crcs, piece.names))
        return true;
    const Name listed = piece.names[0], attributes = piece.names[1];
    crcs.Open(archive, attributes);
    if (listed.block == kNone || (listed.record.flags & kBlockDeleteMarker))
        return true;
    LocateResult located;
    located.archive = archive;
    located.blockIndex = BlockIndex(listed.block);
    located.entry = listed.Entry();
    located.memberName = kListfileName;
    KFileHandle* listfile = nullptr;
    if (!OpenMember(archive, located, 0, &listfile))
        return true;  // no names: nothing to walk

    ListfileReader reader(listfile);
    std::string name;
    for (bool more = true; more;) {
        piece.Clear();
        while (!piece.Full() && (more = reader.Next(&name)))
            if (!IsLibraryMember(name.c_str()))
                piece.Add(name.data(), name.size());
        if (!FindBlocks(archive, tables.Hash(), piece.names) || !ReadRecords(archive, tables, crcs, piece.names)) {
            // Read once already when the tables were checked: the file changed or failed since.
            (void)KFileCloseFile(listfile);  // only read from
            if (KFileGetLastError() == 0)
                KFileSetLastError(KFILE_ERROR_FILE_INVALID);
            return false;
        }
        for (const Name& listedName : piece.names)
            if (listedName.block != kNone && (listedName.record.flags & kBlockDeleteMarker) == 0)
                visit(piece.NameOf(listedName), listedName.Entry());
    }
    (void)KFileCloseFile(listfile);  // only read from
    if (reader.Failure() == 0)
        return true;
    KFileSetLastError(reader.Failure());
    return false;
}

}  // namespace Halvorix::Tarnok
