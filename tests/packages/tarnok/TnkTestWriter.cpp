/*
 * Builds complete archives in memory, so that tests know where each part lies. Members are encoded
 * one after another behind space kept for the header, then come the hash table, the block table
 * and an optional extended table, and the header is written last, once all positions are known. A
 * member's bytes depend on its position when it is enciphered, so encoding and appending must go
 * in step. Helpers at the end produce repeatable data and wrap a finished archive in filler or
 * user data.
 */
#include "packages/tarnok/TnkTestWriter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "packages/tarnok/Compression.h"
#include "packages/tarnok/TnkConstants.h"
#include "packages/tarnok/TnkFormat.h"
#include "System/Hash/Hash.h"

namespace TnkTest {

using namespace Halvorix::Tarnok;

namespace {

void Put32(Bytes& out, uint32_t v) {
    // Lowest byte first, whatever the host's order: 0x1234 becomes 34 12 00 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

void Append(Bytes& out, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}

Bytes CompressSector(const uint8_t* data, uint32_t size, const std::vector<uint16_t>& masks, bool* needsChecksum) {
    // The output gets as much room as the input. The size variable passes that capacity in and
    // brings the used length back, to which the buffer is then cut.
    Bytes out(size);
    uint32_t outSize = size;
    uint8_t checksum = 0;
    if (!System_KComp::Compress(out.data(), &outSize, &checksum, data, size, uint32_t(masks.size()), masks.data()))
        throw std::runtime_error("sector compression failed");
    out.resize(outSize);
    *needsChecksum = checksum != 0;
    return out;
}

uint32_t SectorChecksum(const Bytes& stored) {
    const uint32_t sum = Hash::Adler32(stored.data(), stored.size(), 0);
    // A sum of 0 is replaced by all ones, so a stored checksum is never 0.
    return sum == 0 ? 0xFFFFFFFF : sum;
}

using SectorEncoder = std::function<Bytes(const uint8_t*, uint32_t)>;

Bytes EncodeSector(const Member& m, const SectorEncoder& encoder, const uint8_t* data, uint32_t size,
                   bool* needsChecksum) {
    // A member with another compression field uses the encoder from the options; when none is set,
    // it falls back to the method list like an ordinary compressed member.
    const bool compressed = (m.flags & kBlockCompressionField) == kBlockCompressed || !encoder;
    if (compressed && !m.compressSector)
        return CompressSector(data, size, m.masks, needsChecksum);
    Bytes out = compressed ? m.compressSector(data, size) : encoder(data, size);
    // A result that saves nothing is replaced by the clear bytes: a sector of 4096 bytes encoded
    // to 4096 or 4100 is stored as its original 4096.
    if (out.size() >= size)
        out.assign(data, data + size);
    return out;
}

// The member's stored bytes as the sector reader expects them.
Bytes EncodeMember(const Member& m, uint32_t sectorSize, uint64_t relativePosition, const SectorEncoder& encoder) {
    // A member without a compression field is laid down as it is, with no sector table in front.
    if ((m.flags & kBlockCompressionField) == 0)
        return m.data;
    const bool encrypted = (m.flags & kBlockEncrypted) != 0;
    // The key is derived from the position among other things, so the caller must pass the very
    // offset at which the result will be appended.
    const uint32_t key = encrypted ? MemberFileKey(m.name.c_str(), m.flags, relativePosition, m.data.size()) : 0;
    bool needsChecksum = false;
    if (m.flags & kBlockSingleUnit) {
        Bytes one = EncodeSector(m, encoder, m.data.data(), uint32_t(m.data.size()), &needsChecksum);
        if (encrypted)
            EncryptBlock(key, one.data(), one.size() & ~size_t(3));
        return one;
    }
    const uint32_t n = SectorCount(m.data.size(), sectorSize);
    if (n == 0)
        return {};
    // For n sectors there are n + 1 offsets plus one for the end of the checksums. Two sectors
    // give 4 entries, so the first begins at 16; stored sizes of 100 and 50 continue the table
    // with 116 and 166.
    std::vector<uint32_t> table(n + 2);
    std::vector<uint32_t> checksums(n, 0);
    table[0] = (n + 2) * 4;
    Bytes sectors;
    for (uint32_t i = 0; i < n; ++i) {
        // The last sector takes the remainder: 50000 bytes in sectors of 4096 make 12 full ones
        // and a last one of 848.
        const uint32_t size = uint32_t(std::min<uint64_t>(sectorSize, m.data.size() - uint64_t(i) * sectorSize));
        Bytes s = EncodeSector(m, encoder, m.data.data() + size_t(i) * sectorSize, size, &needsChecksum);
        // The checksum covers the stored bytes before they are enciphered, so this has to come
        // before the next step.
        checksums[i] = SectorChecksum(s);
        // Adding the index gives each sector its own key, so equal sectors do not look alike.
        if (encrypted)
            EncryptBlock(key + i, s.data(), s.size() & ~size_t(3));
        Append(sectors, s.data(), s.size());
        table[i + 1] = table[i] + uint32_t(s.size());
    }
    // Without checksums the last two offsets are equal, which describes an empty checksum block.
    table[n + 1] = table[n];
    Bytes checksumBlock;
    if (m.flags & kBlockSectorChecksums) {
        checksumBlock.resize(n * 4);
        uint32_t size = n * 4;
        uint8_t unused = 0;
        const uint16_t sparse = 0x20;
        System_KComp::Compress(checksumBlock.data(), &size, &unused, checksums.data(), n * 4, 1, &sparse);
        checksumBlock.resize(size);
        // The end offset can be set only now, because the block's compressed size is not known
        // earlier.
        table[n + 1] = table[n] + size;
    }
    // The offsets are enciphered last, as the loop above still reads them, and with the key just
    // below that of sector 0.
    if (encrypted)
        EncryptBlock(key - 1, table.data(), table.size() * 4);
    Bytes out;
    Append(out, table.data(), table.size() * 4);
    Append(out, sectors.data(), sectors.size());
    Append(out, checksumBlock.data(), checksumBlock.size());
    return out;
}

// Compresses a table with zlib when that makes it smaller, then enciphers it.
Bytes EncodeTable(const void* entries, size_t size, uint32_t key, bool compress) {
    Bytes table(static_cast<const uint8_t*>(entries), static_cast<const uint8_t*>(entries) + size);
    if (compress) {
        Bytes packed(size);
        uint32_t packedSize = uint32_t(size);
        uint8_t unused = 0;
        const uint16_t zlib = 0x02;
        // The packed form is kept only when strictly smaller, so a stored length equal to the full
        // size means an uncompressed table.
        if (System_KComp::Compress(packed.data(), &packedSize, &unused, table.data(), uint32_t(size), 1, &zlib) &&
            packedSize < size) {
            packed.resize(packedSize);
            table = packed;
        }
    }
    EncryptBlock(key, table.data(), table.size());
    return table;
}

uint32_t ChooseHashCount(size_t members) {
    uint32_t n = 4;
    // The count stays a power of two because the search masks with it, and it exceeds the member
    // count, so an empty slot is left to end a probe. Four members need at least 6 slots and get
    // 8.
    while (n < members * 4 / 3 + 1)
        n <<= 1;
    return n;
}

}  // namespace

BuiltArchive BuildArchive(const std::vector<Member>& members, const ArchiveOptions& options) {
    BuiltArchive built;
    const uint32_t headerSize = options.version == 0 ? kHeaderSizeV0 : kHeaderSizeV1;
    const uint32_t sectorSize = 512u << options.sectorShift;
    Bytes& out = built.bytes;
    // Reserving the header first makes every later size of the buffer an offset from the archive
    // start.
    out.assign(headerSize, 0);
    std::vector<DiskBlockEntry> blocks;
    for (const Member& m : members) {
        const uint64_t position = out.size();
        const Bytes stored = EncodeMember(m, sectorSize, position, options.encodeSector);
        Append(out, stored.data(), stored.size());
        blocks.push_back(
            {uint32_t(position), uint32_t(stored.size()), uint32_t(m.data.size()), m.flags | kBlockExists});
        built.dataPositions.push_back(position);
        built.storedSizes.push_back(stored.size());
    }
    const uint32_t hashCount = options.hashCount != 0 ? options.hashCount : ChooseHashCount(members.size());
    std::vector<HashEntry> hash(hashCount);
    // All ones marks every slot as empty, which the search for a free slot relies on.
    std::memset(hash.data(), 0xFF, hash.size() * sizeof(HashEntry));
    for (size_t i = 0; i < members.size(); ++i) {
        const HashSlot slot = FindFreeHashSlot(hash.data(), hashCount, members[i].name.c_str());
        if (slot.IsNone())
            throw std::runtime_error("hash table full");
        // The entry refers to its member by index, so the blocks must stay in member order.
        hash[slot.Value()] =
            HashEntry{HashName(members[i].name.c_str(), 1), HashName(members[i].name.c_str(), 2), 0, 0, 0, uint32_t(i)};
    }
    const bool compress = options.compressTables && options.version >= 1;
    built.hashTablePos = out.size();
    const Bytes hashBytes = EncodeTable(hash.data(), hash.size() * 16, Format::kHashTableKey, compress);
    Append(out, hashBytes.data(), hashBytes.size());
    built.blockTablePos = out.size();
    const Bytes blockBytes = EncodeTable(blocks.data(), blocks.size() * 16, Format::kBlockTableKey, compress);
    Append(out, blockBytes.data(), blockBytes.size());
    uint64_t extPos = 0;
    if (options.extendedTable && options.version >= 1) {
        extPos = out.size();
        out.resize(out.size() + 2 * blocks.size(), 0);
    }

    ArchiveHeader h;
    h.magic = kArchiveMagic;
    h.headerSize = headerSize;
    h.archiveSize = uint32_t(out.size());
    h.version = options.version;
    h.sectorShift = options.sectorShift;
    h.hashTablePos = uint32_t(built.hashTablePos);
    h.blockTablePos = uint32_t(built.blockTablePos);
    h.hashCount = hashCount;
    h.blockCount = uint32_t(blocks.size());
    h.extBlockTablePos = extPos;
    uint8_t raw[kHeaderSizeV1];
    WriteArchiveHeader(h, raw);
    // The raw buffer has room for the longer header. Copying only the chosen size keeps a version
    // 0 header from overwriting the first member.
    std::memcpy(out.data(), raw, headerSize);
    return built;
}

Bytes MakeData(size_t size, uint32_t seed) {
    Bytes data(size);
    uint32_t state = seed * 2654435761u + 1;
    static const char kWords[] = "archive sector member table cipher hash block ";
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        // About one byte in 16 is noise, when the top four bits of the state are 0; the rest
        // repeat the word list, shifted by the seed. The size less one leaves out the string's
        // terminating zero.
        data[i] = (state >> 28) == 0 ? uint8_t(state >> 16) : uint8_t(kWords[(i + seed) % (sizeof(kWords) - 1)]);
    }
    return data;
}

Bytes MakeNoise(size_t size, uint32_t seed) {
    Bytes data(size);
    // The shifts and xors below would keep a state of 0 at 0 forever. The constant plus a 32-bit
    // seed cannot overflow to 0.
    uint64_t state = seed + 0x9E3779B97F4A7C15ull;
    for (auto& b : data) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        b = uint8_t(state);
    }
    return data;
}

Bytes Embed(const Bytes& archive, size_t prefix, size_t trailing) {
    Bytes out(prefix, 0xCC);
    Append(out, archive.data(), archive.size());
    out.resize(out.size() + trailing, 0xEE);
    return out;
}

Bytes WithUserData(const Bytes& archive, const Bytes& userData) {
    // Rounds the 12-byte header and the user data up to a multiple of 512: 500 bytes of data give
    // offset 512, 501 give 1024.
    const size_t offset = (12 + userData.size() + 511) / 512 * 512;
    Bytes out;
    Put32(out, kUserDataMagic);
    Put32(out, uint32_t(userData.size()));
    Put32(out, uint32_t(offset));
    Append(out, userData.data(), userData.size());
    out.resize(offset, 0);
    Append(out, archive.data(), archive.size());
    return out;
}

}  // namespace TnkTest
