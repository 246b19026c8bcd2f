/*
 * Turns reads and writes at member positions into operations on the archive file, decoding or
 * encoding the data on the way. Construct picks one of six handlers from the member's flags and
 * the open flags, builds it inside the unit and installs the unit's read and write functions.
 * Stored members pass through RawRead and RawWrite almost unchanged, while sector members go
 * through an offset table, optional checksums, encryption and compression. Writers take data
 * strictly in order, obtain archive space when first needed, and must be ended with Finish if
 * fewer bytes arrive than announced. The unit's entry is the working copy, and RewriteEntry stores
 * it in the archive's record.
 */
#include "packages/tarnok/IOHandler.h"

#include "System/Hash/Hash.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/ArchiveSpace.h"
#include "packages/tarnok/ArchiveWriteState.h"
#include "packages/tarnok/Compression.h"
#include "packages/tarnok/Explode.h"
#include "packages/tarnok/TnkErrorHandler.h"

namespace System_Tarnok {

using namespace Halvorix::Tarnok;

namespace {

// The unit holds plain function pointers, so these thunks carry the call on to the handler's
// methods.
bool ReadThunk(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* count) {
    return handler->Read(buffer, offset, count);
}

bool FirstReadThunk(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* count) {
    return handler->FirstRead(buffer, offset, count);
}

bool WriteThunk(IOHandler* handler, const void* buffer, uint64_t offset, uint32_t* count) {
    return handler->Write(buffer, offset, *count);
}

// Adler-32 as the sector checksums record it: started from 0, and 0 itself stands for "unchecked".
uint32_t SectorChecksum(const uint8_t* data, uint32_t size) {
    const uint32_t sum = Hash::Adler32(data, size, 0);
    // A sector of zero bytes sums to 0 and is recorded as 0xFFFFFFFF, so DecodeSector still checks
    // it.
    return sum == 0 ? 0xFFFFFFFF : sum;
}

// Upper limit, 256 MiB, for the buffer that LoadSectorBuffer allocates for partial reads.
constexpr uint32_t kMaxSectorBuffer = 256u << 20;

IOUnit* ArchiveFileOf(IOUnit* unit) {
    KArchive* owner = unit->owner;
    if (owner == nullptr || owner->archiveFile == nullptr)
        return nullptr;
    return owner->archiveFile->Unit();
}

}  // namespace

// ---- IOHandler ---------------------------------------------------------------------------

IOHandler::IOHandler(IOUnit* unit)
    : m_unit(unit), m_archiveFile(ArchiveFileOf(unit)), m_base(int64_t(unit->entry.position)) {
    // The handler holds one reference on the archive file for as long as it points at it. Retarget
    // swaps it and the destructor gives it back.
    if (m_archiveFile != nullptr)
        AddUnitReference(m_archiveFile);
}

IOHandler::~IOHandler() {
    if (m_archiveFile != nullptr)
        ReleaseUnit(m_archiveFile);
}

// A negative base means that the member has no space in the archive yet, so there is nothing to
// read.
bool IOHandler::Read(void* buffer, uint64_t position, uint32_t* count) {
    return m_base >= 0 && RawRead(buffer, uint64_t(m_base) + position, *count);
}

bool IOHandler::FirstRead(void* buffer, uint64_t position, uint32_t* count) {
    return Read(buffer, position, count);
}

bool IOHandler::Write(const void* buffer, uint64_t position, uint32_t count) {
    return m_base >= 0 && RawWrite(buffer, uint64_t(m_base) + position, count);
}

bool IOHandler::Finish() {
    return true;
}

// Limits a read to the decoded size: with 1000 bytes, 200 wanted at 900 become 100, and at 1000 or
// beyond the result is 0. The comparison comes first because the unsigned subtraction would wrap
// past the end.
uint32_t IOHandler::ClampRead(uint32_t count, IOUnit* unit, uint64_t position) {
    const uint64_t size = unit->entry.fileSize;
    return position >= size ? 0 : uint32_t(std::min<uint64_t>(count, size - position));
}

// Needed after the entry's position has been changed from outside, since the handler works from
// its own copy.
void IOHandler::RefreshBase() {
    m_base = int64_t(m_unit->entry.position);
}

bool IOHandler::Grow() {
    return true;
}

// Reads stored bytes at a position relative to the member. When that fails the error handler
// decides the result, so true can also mean that it accepted the failure.
bool IOHandler::ReadStored(void* buffer, uint64_t position, uint32_t count) {
    if (m_base >= 0 && RawRead(buffer, uint64_t(m_base) + position, count))
        return true;
    return m_unit->errorHandler->OnStoredReadFailed(m_unit, buffer, position, count);
}

bool IOHandler::WriteStored(const void*, uint64_t, uint32_t) {
    return false;
}

void IOHandler::Retarget(IOUnit* archiveFile, uint64_t basePosition) {
    // The new reference is taken before the old one is dropped, so retargeting at the same unit
    // cannot release its last reference in between.
    AddUnitReference(archiveFile);
    if (m_archiveFile != nullptr)
        ReleaseUnit(m_archiveFile);
    m_archiveFile = archiveFile;
    m_base = int64_t(basePosition);
}

// Reads at an absolute archive position, all or nothing: a short count is a failure even if the
// operation itself succeeded.
bool IOHandler::RawRead(void* buffer, uint64_t absolute, uint32_t count) {
    if (m_archiveFile == nullptr)
        return false;
    IOOpParams params{};
    params.selector = kOpRead;
    params.unit = m_archiveFile;
    params.buffer = buffer;
    params.position = absolute;
    params.count = count;
    if (SendOp(m_archiveFile, &params) && params.count == count)
        return true;
    // A stored span that lies past the end of the archive file.
    m_unit->failureCode = KFILE_ERROR_HANDLE_EOF;
    return false;
}

bool IOHandler::RawWrite(const void* buffer, uint64_t absolute, uint32_t count) {
    if (m_archiveFile == nullptr)
        return false;
    // A writer retargeted at memory (the repack compressor) does not touch the archive file.
    KArchive* owner = m_unit->owner;
    // The write is noted before the bytes are sent, and only when the target is the owner's own
    // archive file.
    if (owner != nullptr && owner->archiveFile != nullptr && owner->archiveFile->Unit() == m_archiveFile)
        NoteArchiveWrite(owner, absolute, count);
    IOOpParams params{};
    params.selector = kOpWrite;
    params.unit = m_archiveFile;
    // Reads and writes share one parameter block with a non-const buffer pointer, hence the cast.
    params.buffer = const_cast<void*>(buffer);
    params.position = absolute;
    params.count = count;
    return SendOp(m_archiveFile, &params) && params.count == count;
}

// A whole-member rewrite of bytes that the change's backup does not hold goes to new space: the
// old bytes stay until the write-back has made the new record durable (rule 2 of KFileWrite.cpp).
bool IOHandler::MustMove() const {
    return m_unit->owner != nullptr && m_base >= 0 && IsBelowBackupTail(m_unit->owner, uint64_t(m_base));
}

// The rewritten bytes have no known digest until the checksum layer gives them one.
void IOHandler::ClearDigests(BlockEntry* entry) {
    entry->crc32 = 0;
    std::memset(entry->md5, 0, sizeof entry->md5);
}

// Stores the unit's working entry as the archive's record of this block. A unit without an owner
// has no such record.
void IOHandler::RewriteEntry() {
    if (m_unit->owner == nullptr)
        return;
    SetBlockRecord(m_unit->owner, m_unit->blockIndex, m_unit->entry);
}

// Construct builds its handlers in place with no allocation, so a class added there must be added
// here too.
size_t IOHandler::LargestSize() {
    return std::max({sizeof(TarnokReadHandler), sizeof(TarnokReadWriteHandler), sizeof(TarnokInPlaceReadWriteHandler),
                     sizeof(SectorReadHandler), sizeof(SectorReadWriteHandler), sizeof(SectorInPlaceReadWriteHandler)});
}

IOHandler* IOHandler::Construct(IOUnit* unit, uint32_t openFlags) {
    const uint32_t flags = unit->entry.flags;
    // Opening with KFILE_FILE_READ_STORED treats a compressed member as a stored one, so its raw
    // bytes are delivered undecoded.
    const bool compressed = (flags & kBlockCompressionField) != 0 && (openFlags & KFILE_FILE_READ_STORED) == 0;
    const bool inPlace = (openFlags & KFILE_FILE_IN_PLACE) != 0;
    // Writing needs the write flag on both the file and its archive. The in-place flag is tested
    // before this one and takes precedence.
    const bool readWrite = (openFlags & KFILE_FILE_WRITE) != 0 && unit->owner != nullptr &&
                           (unit->owner->openFlags & KFILE_OPEN_WRITE) != 0;
    void* space = unit->HandlerSpace();
    IOHandler* handler;
    if (compressed) {
        if (inPlace)
            handler = new (space) SectorInPlaceReadWriteHandler(unit);
        else if (readWrite)
            handler = new (space) SectorReadWriteHandler(unit);
        else
            handler = new (space) SectorReadHandler(unit);
    } else {
        if (inPlace)
            handler = new (space) TarnokInPlaceReadWriteHandler(unit);
        else if (readWrite)
            handler = new (space) TarnokReadWriteHandler(unit);
        else
            handler = new (space) TarnokReadHandler(unit);
    }
    unit->handler = handler;
    unit->write = &WriteThunk;
    // A single unit gets its table from the constructor and an empty member has no sectors, so
    // only the other compressed members need the table read first.
    const bool needsTables = compressed && (flags & kBlockSingleUnit) == 0 && unit->entry.fileSize != 0;
    unit->read = needsTables ? &FirstReadThunk : &ReadThunk;
    return handler;
}

// ---- Stored members ----------------------------------------------------------------------

bool TarnokReadHandler::Read(void* buffer, uint64_t position, uint32_t* count) {
    return ReadStored(buffer, position, *count);
}

bool TarnokReadHandler::Write(const void*, uint64_t, uint32_t) {
    return false;
}

// These handlers deliver stored bytes, so the stored size is the limit. A member of 1000 bytes
// compressed to 400 and opened in stored form ends at 400.
uint32_t TarnokReadHandler::ClampRead(uint32_t count, IOUnit* unit, uint64_t position) {
    const uint64_t size = unit->entry.storedSize;
    return position >= size ? 0 : uint32_t(std::min<uint64_t>(count, size - position));
}

// Reloads the entry from the archive's record and gives it new space. Changes made to the entry
// before this call are lost, so callers set sizes and digests afterwards.
bool TarnokReadWriteHandler::Place(uint64_t bytes) {
    KArchive* owner = m_unit->owner;
    if (owner == nullptr)
        return false;
    {
        // The lock covers just the copy of the record and is released before space is allocated.
        std::lock_guard<std::recursive_mutex> guard(owner->lock);
        if (const BlockEntry* stored = BlockAt(owner, m_unit->blockIndex))
            m_unit->entry = *stored;
    }
    m_base = int64_t(AllocateSpace(owner, bytes));
    m_unit->entry.position = uint64_t(m_base);
    return true;
}

// A member written in its stored form (its compressed block information copied from a
// compressor before the bytes) takes its stored size in bytes; any other takes its file size.
uint64_t TarnokReadWriteHandler::WrittenLength() const {
    const BlockEntry& e = m_unit->entry;
    return (e.flags & kBlockCompressionField) != 0 && e.storedSize != 0 ? e.storedSize : e.fileSize;
}

bool TarnokReadWriteHandler::Write(const void* buffer, uint64_t position, uint32_t count) {
    BlockEntry& e = m_unit->entry;
    // Data must arrive without gaps or repeats. The larger of the two sizes is the limit, because
    // a member may be written in its stored or its decoded form.
    if (position != m_written || position + count > std::max(e.storedSize, e.fileSize))
        return false;
    if (m_base < 0) {
        // Space for the whole member is taken at the first write, using the stored size if it is
        // already known.
        if (!Place(e.storedSize != 0 ? e.storedSize : e.fileSize))
            return false;
        RewriteEntry();
    }
    if (!RawWrite(buffer, uint64_t(m_base) + position, count))
        return false;
    m_written += count;
    // Reaching the file size means the bytes were written uncompressed, so both sizes become
    // equal. A member of 1000 bytes written in a stored form of 400 stops earlier and keeps its
    // two sizes.
    if (m_written == e.fileSize) {
        e.storedSize = e.fileSize;
        RewriteEntry();
    }
    return true;
}

bool TarnokReadWriteHandler::Finish() {
    BlockEntry& e = m_unit->entry;
    // Nothing was written and no space was taken, so the member gets position 0. If a size had
    // been announced, the check below then sets both sizes to 0.
    if (m_written == 0 && m_base < 0) {
        e.position = 0;
        e.storedSize = e.fileSize;
        RewriteEntry();
    }
    const uint64_t length = WrittenLength();
    // The member ended short. With 1000 bytes planned and 600 written, the space is trimmed from
    // 1000 to 600 and both sizes become 600.
    if (m_written != length) {
        if (m_base >= 0 && m_unit->owner != nullptr)
            TrimSpace(m_unit->owner, uint64_t(m_base), length, m_written);
        e.fileSize = e.storedSize = m_written;
        RewriteEntry();
    }
    return true;
}

// Replaces the whole content in one call, with no more bytes than the member has now.
bool TarnokInPlaceReadWriteHandler::Write(const void* buffer, uint64_t position, uint32_t count) {
    if (position != 0 || count > m_unit->entry.fileSize)
        return false;
    // Space is reserved before the base is given up, so a refusal leaves the handler pointing at
    // the old bytes. The base of -1 then makes the next step place the member anew.
    if (MustMove()) {
        if (!ReserveSpace(m_unit->owner, count))
            return false;
        m_base = -1;
    }
    if (m_base < 0 && !Place(count))
        return false;
    BlockEntry& e = m_unit->entry;  // placing reloads it from the archive's record
    e.storedSize = e.fileSize = count;
    ClearDigests(&e);
    if (!RawWrite(buffer, uint64_t(m_base), count))
        return false;
    m_written = count;
    // The record is stored only after the bytes have been written, so a failed write does not
    // publish the new sizes.
    RewriteEntry();
    return true;
}

// ---- Sector members: reading -------------------------------------------------------------

SectorReadHandler::SectorReadHandler(IOUnit* unit) : TarnokReadHandler(unit) {
    const BlockEntry& e = unit->entry;
    const uint32_t archiveSectorSize = unit->owner != nullptr ? unit->owner->sectorSize : unit->layoutSectorSize;
    m_table = unit->SectorTableSpace();
    // A single unit has no table in the archive, so one is made up to let it share the sector
    // code. For 1000 bytes stored in 400 the table is 0, 400, 400: one sector, and equal last
    // entries meaning no checksums.
    if (e.flags & kBlockSingleUnit) {
        m_sectorSize = uint32_t(std::min<uint64_t>(e.fileSize, 0xFFFFFFFFu));
        m_sectorCount = e.fileSize == 0 ? 0 : 1;
        m_table[0] = 0;
        m_table[1] = uint32_t(std::min<uint64_t>(e.storedSize, 0xFFFFFFFFu));
        m_table[2] = m_table[1];
        m_tablesLoaded = true;
    } else {
        m_sectorSize = archiveSectorSize;
        m_sectorCount = Halvorix::Tarnok::SectorCount(e.fileSize, m_sectorSize);
        m_tablesLoaded = m_sectorCount == 0;
    }
    m_encrypted = (e.flags & kBlockEncrypted) != 0;
    if (m_encrypted) {
        // The key takes the position relative to the start of the archive, not of the disk file.
        const uint64_t start = unit->owner != nullptr ? unit->owner->archiveStart : 0;
        m_fileKey = MemberFileKey(unit->name, e.flags, e.position - start, e.fileSize);
    }
    // A compression field other than exactly kBlockCompressed selects the explode decoder.
    m_explode = (e.flags & kBlockCompressionField) != kBlockCompressed;
}

SectorReadHandler::~SectorReadHandler() = default;

// Callers see decoded bytes here, so the limit goes back from the stored size to the file size.
uint32_t SectorReadHandler::ClampRead(uint32_t count, IOUnit* unit, uint64_t position) {
    return IOHandler::ClampRead(count, unit, position);
}

bool SectorReadHandler::Write(const void*, uint64_t, uint32_t) {
    return false;
}

// Gives the decoded size of a sector. With 4096-byte sectors, a file of 10000 bytes has sectors of
// 4096, 4096 and 1808, while in a file of 8192 the remainder 0 stands for a full last sector.
uint32_t SectorReadHandler::ExpectedSize(uint32_t sector) const {
    if (sector + 1 < m_sectorCount)
        return m_sectorSize;
    const uint32_t rest = uint32_t(m_unit->entry.fileSize % m_sectorSize);
    return rest == 0 ? m_sectorSize : rest;
}

bool SectorReadHandler::FirstRead(void* buffer, uint64_t position, uint32_t* count) {
    if (!m_tablesLoaded && !LoadTables())
        return false;
    // Later reads skip the table check. If loading failed, this line is not reached and the next
    // read tries again.
    m_unit->read = &ReadThunk;
    return Read(buffer, position, count);
}

// Reads n + 2 offsets: the start of each sector, the end of the last one, and the end of the
// checksum block. They are checked before any sector is read through them.
bool SectorReadHandler::LoadTables() {
    const uint32_t n = m_sectorCount;
    const uint64_t storedSize = m_unit->entry.storedSize;
    if (!ReadStored(m_table, 0, (n + 2) * 4)) {
        m_unit->errorHandler->OnSectorTableUnreadable(m_unit);
        return false;
    }
    // The table uses the file key minus 1, and sector i uses the key plus i. WriteTable and
    // EncipherSectors must follow the same scheme.
    if (m_encrypted)
        DecryptBlock(m_fileKey - 1, m_table, (n + 2) * 4);
    // Every sector must lie inside the member and hold no more than its decoded size, so that an
    // aligned read's stored span always fits behind the bytes it decodes to.
    for (uint32_t i = 1; i <= n; ++i) {
        if (m_table[i] <= m_table[i - 1] || m_table[i] > storedSize ||
            m_table[i] - m_table[i - 1] > ExpectedSize(i - 1)) {
            m_unit->failureCode = KFILE_ERROR_FILE_INVALID;
            return false;
        }
    }
    // The first sector's offset shows whether the last entry exists. With 3 sectors, 20 leaves 4
    // bytes after the four offsets, so it does. With 16 there is no room, and the value read there
    // already belongs to the sector data.
    const int64_t room = int64_t(m_table[0]) - int64_t(n + 1) * 4;
    if (room >= 4 && m_table[n + 1] != m_table[n]) {
        const bool inside = m_table[n + 1] > m_table[n] && m_table[n + 1] <= storedSize;
        const uint32_t blockSize = inside ? m_table[n + 1] - m_table[n] : 0;
        // One buffer serves as input and output of the decompression. The limit of n * 4 on the
        // block size keeps the read inside it. The block is not deciphered, because Complete
        // writes it in the clear.
        auto checksums = std::make_unique<uint32_t[]>(n);
        uint32_t decoded = n * 4;
        const bool usable = inside && blockSize <= n * 4 && ReadStored(checksums.get(), m_table[n], blockSize) &&
                            System_KComp::Decompress(checksums.get(), &decoded, checksums.get(), blockSize) &&
                            decoded == n * 4;
        if (!usable) {
            m_unit->failureCode = KFILE_ERROR_FILE_INVALID;
            m_unit->errorHandler->OnSectorChecksumsUnusable(m_unit);
            return false;
        }
        m_checksums = std::move(checksums);
    }
    m_tablesLoaded = true;
    return true;
}

// The order mirrors the writer in reverse: decipher, verify the checksum of the compressed bytes,
// then expand.
bool SectorReadHandler::DecodeSector(uint8_t* destination, uint8_t* stored, uint32_t storedSize, uint32_t expected,
                                     uint32_t sector) {
    // Only whole 4-byte words are enciphered. Of 1001 stored bytes, the last one is left as it is.
    if (m_encrypted)
        DecryptBlock(m_fileKey + sector, stored, storedSize & ~3u);
    if (m_checksums && m_checksums[sector] != 0 && SectorChecksum(stored, storedSize) != m_checksums[sector])
        return false;
    // Equal sizes mark a sector that was stored uncompressed. Source and destination may overlap
    // in ReadAligned's buffer, so memmove is required.
    if (storedSize == expected) {
        std::memmove(destination, stored, expected);
        return true;
    }
    uint32_t produced = expected;
    if (m_explode) {
        // The explode decoder streams its output and would overrun input it has not read yet.
        m_explodeInput.assign(stored, stored + storedSize);
        return KCompExplodeSectorDecompress(destination, &produced, m_explodeInput.data(), storedSize) &&
               produced == expected;
    }
    return System_KComp::Decompress(destination, &produced, stored, storedSize) && produced == expected;
}

// Decodes whole sectors straight into the caller's buffer. The count must not be 0, the position
// must be on a sector boundary, and the range must end on a boundary or at the end of the file.
bool SectorReadHandler::ReadAligned(uint8_t* buffer, uint32_t position, uint32_t count) {
    const uint32_t first = position / m_sectorSize;
    const uint32_t last = (position + count - 1) / m_sectorSize;
    const uint32_t spanStart = m_table[first];
    const uint32_t span = m_table[last + 1] - spanStart;
    // The stored bytes go to the tail of the same buffer. Two 4096-byte sectors stored in 1000 and
    // 2000 bytes are read to offset 5192. The first decodes into 0 to 4096, and the second,
    // waiting at 6192, is still untouched. The size check in LoadTables keeps this true.
    uint8_t* stored = buffer + count - span;
    if (!ReadStored(stored, spanStart, span))
        return false;
    for (uint32_t i = first; i <= last; ++i) {
        uint8_t* destination = buffer + size_t(i - first) * m_sectorSize;
        const uint32_t expected = ExpectedSize(i);
        if (DecodeSector(destination, stored + (m_table[i] - spanStart), m_table[i + 1] - m_table[i], expected, i))
            continue;
        // Going on leaves the sector's bytes as they are, for a repair to look at.
        if (!m_unit->errorHandler->OnSectorDamaged(i)) {
            m_unit->failureCode = KFILE_ERROR_FILE_INVALID;
            return false;
        }
    }
    return true;
}

// Keeps one decoded sector, so small reads in a row within it decode it once.
bool SectorReadHandler::LoadSectorBuffer(uint32_t sector) {
    if (m_bufferedSector == SectorIndex(sector))
        return true;
    if (!m_sectorBuffer) {
        // A single unit is one sector of the whole file; beyond this only aligned reads work.
        if (m_sectorSize > kMaxSectorBuffer) {
            m_unit->failureCode = KFILE_ERROR_FILE_INVALID;
            return false;
        }
        m_sectorBuffer.reset(new uint8_t[m_sectorSize]);
    }
    // The buffer is marked empty before it is refilled, because a failed read may leave it half
    // overwritten.
    m_bufferedSector = kNoSector;
    if (!ReadAligned(m_sectorBuffer.get(), sector * m_sectorSize, ExpectedSize(sector)))
        return false;
    m_bufferedSector = SectorIndex(sector);
    return true;
}

bool SectorReadHandler::Read(void* buffer, uint64_t position64, uint32_t* count) {
    if (*count == 0)
        return true;
    if (!m_tablesLoaded && !LoadTables())
        return false;
    // The range must already be clamped to the file. Sector offsets are 32 bits wide, so larger
    // files are refused.
    const uint64_t fileSize = m_unit->entry.fileSize;
    if (position64 + *count > fileSize || fileSize > 0xFFFFFFFFu)
        return false;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t position = uint32_t(position64);
    uint32_t remaining = *count;
    const uint32_t size32 = uint32_t(fileSize);
    const uint32_t end = position + remaining;
    if (position % m_sectorSize == 0 && (end == size32 || end % m_sectorSize == 0))
        return ReadAligned(out, position, remaining);

    // An unaligned range is served in up to three parts. With 4096-byte sectors, 10000 bytes at
    // 5000 become 3192 from the buffered sector 1, 4096 decoded directly, and 2712 from the
    // buffered sector 3.
    if (position % m_sectorSize != 0) {
        const uint32_t sector = position / m_sectorSize;
        if (!LoadSectorBuffer(sector))
            return false;
        const uint32_t offset = position - sector * m_sectorSize;
        const uint32_t take = std::min(ExpectedSize(sector) - offset, remaining);
        std::memcpy(out, m_sectorBuffer.get() + offset, take);
        out += take;
        position += take;
        remaining -= take;
    }
    if (remaining >= m_sectorSize) {
        // A range that runs to the end of the file can include the short last sector in the direct
        // read. Otherwise it is cut down to whole sectors.
        const bool toBoundary = position + remaining == size32 || (position + remaining) % m_sectorSize == 0;
        const uint32_t take = toBoundary ? remaining : remaining / m_sectorSize * m_sectorSize;
        if (!ReadAligned(out, position, take))
            return false;
        out += take;
        position += take;
        remaining -= take;
    }
    if (remaining > 0) {
        const uint32_t sector = position / m_sectorSize;
        if (!LoadSectorBuffer(sector))
            return false;
        std::memcpy(out, m_sectorBuffer.get(), remaining);
    }
    return true;
}

// ---- Sector members: writing -------------------------------------------------------------

SectorReadWriteHandler::SectorReadWriteHandler(IOUnit* unit)
    : SectorReadHandler(unit), m_singleUnit((unit->entry.flags & kBlockSingleUnit) != 0) {
    if (unit->owner != nullptr)
        m_methods = unit->owner->compressionMasks;
    // A single unit is one sector of the whole file; every other member gets the archive's
    // sectors, whatever the entry said.
    m_sectorSize = unit->owner != nullptr ? unit->owner->sectorSize : unit->layoutSectorSize;
    if (m_singleUnit)
        m_sectorSize = UnitSectorSize(unit->entry.fileSize);
    m_sectorCount = Halvorix::Tarnok::SectorCount(unit->entry.fileSize, m_sectorSize);
    // The writer fills the table itself, so it must not be loaded from the archive.
    m_tablesLoaded = true;
}

// The sector size is used as a divisor, so an empty file gets 1 instead of 0.
uint32_t SectorReadWriteHandler::UnitSectorSize(uint64_t fileSize) {
    return uint32_t(std::clamp<uint64_t>(fileSize, 1, 0xFFFFFFFFu));
}

SectorReadWriteHandler::~SectorReadWriteHandler() {
    // A member abandoned half-written must not keep the archive's append lock.
    if (m_placed && !m_completed && m_unit->owner != nullptr)
        EndAllocation(m_unit->owner, 0, 0);
}

// Adapts the sector count and table to a file size changed after construction. This works only
// before the first byte, since written sectors depend on the layout.
bool SectorReadWriteHandler::Grow() {
    if (m_written != 0)
        return false;
    if (m_singleUnit)
        m_sectorSize = UnitSectorSize(m_unit->entry.fileSize);
    const uint32_t n = Halvorix::Tarnok::SectorCount(m_unit->entry.fileSize, m_sectorSize);
    if (n > m_sectorCount || n + 2 > m_unit->layoutTableEntries) {
        m_ownedTable = std::make_unique<uint32_t[]>(n + 2);
        m_table = m_ownedTable.get();
    }
    m_sectorCount = n;
    return true;
}

// Prepares an empty table for a new content of the given size and sets the flags to match the
// resulting layout.
void SectorReadWriteHandler::Begin(uint64_t fileSize) {
    BlockEntry& e = m_unit->entry;
    if (m_singleUnit)
        m_sectorSize = UnitSectorSize(fileSize);
    m_sectorCount = Halvorix::Tarnok::SectorCount(fileSize, m_sectorSize);
    if (m_sectorCount + 2 > m_unit->layoutTableEntries && m_table != m_ownedTable.get()) {
        m_ownedTable = std::make_unique<uint32_t[]>(m_sectorCount + 2);
        m_table = m_ownedTable.get();
    }
    std::fill(m_table, m_table + m_sectorCount + 2, 0u);
    if (m_sectorCount > 1) {
        // Sector data starts behind the table: 3 sectors need 5 entries, so the first offset is
        // 20. That always leaves room for the checksum entry LoadTables looks for.
        m_table[0] = (m_sectorCount + 2) * 4;
        e.flags &= ~kBlockSingleUnit;
    } else {
        // One sector or none is written as a single unit: no table in the archive, data from
        // offset 0 and no sector checksums.
        m_table[0] = 0;
        e.flags = (e.flags | kBlockSingleUnit) & ~kBlockSectorChecksums;
    }
}

// Takes archive space at the first need and does nothing after that. The allocation stays open
// until Complete ends it, or the destructor if the member is abandoned.
bool SectorReadWriteHandler::Place() {
    if (m_base >= 0)
        return true;
    if (m_unit->owner == nullptr)
        return false;
    m_base = int64_t(BeginAllocation(m_unit->owner));
    m_unit->entry.position = uint64_t(m_base);
    m_placed = true;
    // The key depends on the position, so it cannot be worked out before the base is known.
    m_fileKey = KeyFor(m_unit->entry.fileSize);
    return true;
}

uint32_t SectorReadWriteHandler::KeyFor(uint64_t fileSize) const {
    const uint64_t start = m_unit->owner != nullptr ? m_unit->owner->archiveStart : 0;
    return MemberFileKey(m_unit->name, m_unit->entry.flags, uint64_t(m_base) - start, fileSize);
}

// The buffer begins at member offset "at", which is subtracted from the table's offsets to find
// each sector.
void SectorReadWriteHandler::EncipherSectors(uint8_t* stored, uint32_t first, uint32_t count, uint32_t at) const {
    for (uint32_t i = first; i < first + count; ++i)
        EncryptBlock(m_fileKey + i, stored + (m_table[i] - at), (m_table[i + 1] - m_table[i]) & ~3u);
}

// Enciphers the sectors already in the archive again under a new key. With 10000 bytes taken and
// 1808 pending, these are the two full sectors. The pending one gets the new key when it is
// flushed.
bool SectorReadWriteHandler::Rekey(uint32_t newKey) {
    const uint32_t written = (m_written - m_pending) / m_sectorSize;
    std::vector<uint8_t> sector;
    for (uint32_t i = 0; i < written; ++i) {
        const uint32_t size = m_table[i + 1] - m_table[i];
        sector.resize(size);
        const uint64_t at = uint64_t(m_base) + m_table[i];
        if (!RawRead(sector.data(), at, size))
            return false;
        DecryptBlock(m_fileKey + i, sector.data(), size & ~3u);
        EncryptBlock(newKey + i, sector.data(), size & ~3u);
        if (!RawWrite(sector.data(), at, size))
            return false;
    }
    // The old key is needed for deciphering throughout the loop, so it is replaced only at the
    // end.
    m_fileKey = newKey;
    return true;
}

// Enciphers a copy, because the plain offsets in m_table are still used afterwards.
bool SectorReadWriteHandler::WriteTable(uint32_t n) {
    std::vector<uint32_t> table(m_table, m_table + n + 2);
    if (m_encrypted)
        EncryptBlock(m_fileKey - 1, table.data(), table.size() * 4);
    return WriteStored(table.data(), 0, uint32_t(table.size() * 4));
}

bool SectorReadWriteHandler::WriteStored(const void* buffer, uint64_t position, uint32_t count) {
    return Place() && RawWrite(buffer, uint64_t(m_base) + position, count);
}

// Compresses consecutive sectors and appends the results to out. Each end offset builds on the one
// before, so sectors must be handled in ascending order. Only the last of the batch may be shorter
// than a sector.
bool SectorReadWriteHandler::CompressSectors(const uint8_t* data, uint32_t first, uint32_t count, uint32_t lastSize,
                                             std::vector<uint8_t>* out) {
    const uint32_t n = m_sectorCount;
    std::vector<uint8_t> scratch(m_sectorSize);
    for (uint32_t j = 0; j < count; ++j) {
        const uint32_t sector = first + j;
        const uint32_t inSize = j + 1 == count ? lastSize : m_sectorSize;
        uint32_t outSize = inSize;
        uint8_t needsChecksum = 0;
        if (!System_KComp::Compress(scratch.data(), &outSize, &needsChecksum, data + size_t(j) * m_sectorSize, inSize,
                                    uint32_t(m_methods.size()), m_methods.data()))
            return false;
        m_table[sector + 1] = m_table[sector] + outSize;
        // The array starts out zeroed, so sectors that need no checksum keep 0, which the reader
        // takes as unchecked.
        if (needsChecksum && n > 1) {
            if (!m_checksums)
                m_checksums = std::make_unique<uint32_t[]>(n);
            m_checksums[sector] = SectorChecksum(scratch.data(), outSize);
        }
        out->insert(out->end(), scratch.data(), scratch.data() + outSize);
    }
    return true;
}

bool SectorReadWriteHandler::WriteSectors(const uint8_t* data, uint32_t first, uint32_t count, uint32_t lastSize) {
    std::vector<uint8_t> out;
    if (!CompressSectors(data, first, count, lastSize, &out))
        return false;
    const uint32_t at = (m_unit->entry.flags & kBlockSingleUnit) ? 0 : m_table[first];
    // The member must have its place before enciphering, because the key comes from it.
    // Unenciphered data is placed by WriteStored.
    if (m_encrypted) {
        if (!Place())
            return false;
        EncipherSectors(out.data(), first, count, at);
    }
    return WriteStored(out.data(), at, uint32_t(out.size()));
}

// Cuts the incoming data into sectors. With 4096-byte sectors and a file of 10000, a first write
// of 5000 stores sector 0 and keeps 904 bytes. A second adds 3192 to complete sector 1, then
// stores the last 1808 as sector 2 and completes the member.
bool SectorReadWriteHandler::Write(const void* buffer, uint64_t position, uint32_t count) {
    const uint64_t fileSize = m_unit->entry.fileSize;
    if (m_completed || position != m_written || position + count > fileSize)
        return false;
    if (position == 0) {
        Begin(fileSize);
        // A file that fits in one sector is buffered and compressed as a whole.
        if (m_sectorCount <= 1)
            m_sectorSize = uint32_t(std::max<uint64_t>(fileSize, 1));
        if (!m_sectorBuffer)
            m_sectorBuffer = std::make_unique<uint8_t[]>(m_sectorSize);
    }
    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    uint32_t remaining = count;
    uint32_t done = m_written;
    if (m_pending > 0) {
        const uint32_t take = std::min(m_sectorSize - m_pending, remaining);
        std::memcpy(m_sectorBuffer.get() + m_pending, data, take);
        m_pending += take;
        data += take;
        remaining -= take;
        done += take;
        if (m_pending == m_sectorSize || done == fileSize) {
            // The sector index comes from the last byte taken, since done may already stand on the
            // next boundary: 8192 belongs to sector 1.
            if (!WriteSectors(m_sectorBuffer.get(), (done - 1) / m_sectorSize, 1, m_pending))
                return false;
            m_pending = 0;
        }
    }
    uint32_t whole = remaining / m_sectorSize;
    uint32_t lastSize = m_sectorSize;
    // The end of the file closes its short last sector at once instead of leaving it pending.
    if (done + remaining == fileSize && remaining % m_sectorSize != 0) {
        ++whole;
        lastSize = remaining % m_sectorSize;
    }
    if (whole > 0) {
        if (!WriteSectors(data, done / m_sectorSize, whole, lastSize))
            return false;
        const uint32_t used = (whole - 1) * m_sectorSize + lastSize;
        data += used;
        remaining -= used;
        done += used;
    }
    if (remaining > 0) {
        std::memcpy(m_sectorBuffer.get(), data, remaining);
        m_pending = remaining;
    }
    m_written += count;
    return m_written == fileSize ? Complete() : true;
}

// Ends the member: flushes what is pending, writes the checksum block and the table behind and
// before the sectors, releases the allocation and stores the record.
bool SectorReadWriteHandler::Complete() {
    if (m_completed)
        return true;
    BlockEntry& e = m_unit->entry;
    bool ok = true;
    if (m_written == 0 && !m_placed) {
        e.position = 0;
        Begin(0);
    } else if (m_written < e.fileSize) {
        const bool nothingFlushed = m_pending == m_written;
        // The sectors written so far were enciphered with a key made from the announced size. They
        // must be moved to the key for the real size before the pending sector is written.
        if (m_encrypted && m_placed && (e.flags & kBlockKeyAdjusted) != 0)
            ok = Rekey(KeyFor(m_written));
        e.fileSize = m_written;
        m_sectorCount = Halvorix::Tarnok::SectorCount(m_written, m_sectorSize);
        // Only while all data is still in the buffer can the member become a single unit. Once a
        // sector has been written behind the space for the table, the table layout has to stay.
        if (m_sectorCount <= 1 && nothingFlushed) {
            m_table[0] = 0;
            e.flags = (e.flags | kBlockSingleUnit) & ~kBlockSectorChecksums;
            m_checksums.reset();
        }
        if (m_pending > 0) {
            ok = ok && WriteSectors(m_sectorBuffer.get(), (m_written - 1) / m_sectorSize, 1, m_pending);
            m_pending = 0;
        }
    }
    const uint32_t n = m_sectorCount;
    if (n == 0) {
        e.storedSize = 0;
    } else if (e.flags & kBlockSingleUnit) {
        e.storedSize = m_table[1];
    } else {
        // Equal last entries mean that there are no checksums. The value is raised below if a
        // checksum block is written.
        m_table[n + 1] = m_table[n];
        if (m_checksums && n > 1) {
            uint32_t size = n * 4;
            std::vector<uint8_t> block(size);
            uint8_t needsChecksum = 0;
            const uint16_t sparse = System_KComp::kSparse;
            ok = ok &&
                 System_KComp::Compress(block.data(), &size, &needsChecksum, m_checksums.get(), n * 4, 1, &sparse) &&
                 WriteStored(block.data(), m_table[n], size);
            m_table[n + 1] = m_table[n] + size;
        }
        ok = ok && WriteTable(n);
        e.storedSize = m_table[n + 1];
    }
    // The append lock goes before the record is stored: the archive's lock is always taken first.
    m_completed = true;
    // m_completed is already set, so the destructor does not end the allocation a second time.
    if (m_placed && m_unit->owner != nullptr)
        EndAllocation(m_unit->owner, e.storedSize, e.fileSize);
    RewriteEntry();
    return ok;
}

// Needed for members that end short. A member written to its full size was completed by its last
// write.
bool SectorReadWriteHandler::Finish() {
    return m_completed ? true : Complete();
}

// Takes the whole new content in one call and works on an existing member only, so a negative base
// is refused.
bool SectorInPlaceReadWriteHandler::Write(const void* buffer, uint64_t position, uint32_t count) {
    BlockEntry& e = m_unit->entry;
    if (position != 0 || count > e.fileSize || m_base < 0)
        return false;
    const bool move = MustMove();
    if (move && !ReserveSpace(m_unit->owner, count))
        return false;
    const BlockEntry before = e;
    if (Rewrite(static_cast<const uint8_t*>(buffer), count, move))
        return true;
    e = before;  // the member's record stays as it was
    return false;
}

bool SectorInPlaceReadWriteHandler::Rewrite(const uint8_t* data, uint32_t count, bool move) {
    BlockEntry& e = m_unit->entry;
    // The old stored size is the space available in place, and is read before Complete replaces
    // it.
    const uint64_t room = e.storedSize;
    e.fileSize = count;
    ClearDigests(&e);
    Begin(count);
    const uint32_t n = m_sectorCount;
    if (n <= 1)
        m_sectorSize = std::max<uint32_t>(count, 1);
    // Compress into memory first: a result that no longer fits fails before anything is written.
    std::vector<uint8_t> out;
    m_checksums.reset();
    if (n > 0 && !CompressSectors(data, 0, n, count - (n - 1) * m_sectorSize, &out))
        return false;
    // The checksum block is counted at its raw size, before compression. With 3 sectors ending at
    // 9000 the check asks for 9012 bytes of room.
    const uint64_t checksumBytes = m_checksums ? uint64_t(n) * 4 : 0;
    if (move) {
        m_base = -1;
        if (!Place())
            return false;
    } else if (m_table[n] + checksumBytes > room) {
        return false;
    }
    const uint32_t at = (e.flags & kBlockSingleUnit) ? 0 : m_table[0];
    // The file size, and with a move the position, go into the key, so it is computed again before
    // enciphering.
    if (m_encrypted) {
        m_fileKey = KeyFor(count);
        EncipherSectors(out.data(), 0, n, at);
    }
    if (!RawWrite(out.data(), uint64_t(m_base) + at, uint32_t(out.size())))
        return false;
    // With all bytes counted as written, Complete has no data left to flush and adds only the
    // checksums and the table.
    m_written = count;
    return Complete();
}

}  // namespace System_Tarnok
