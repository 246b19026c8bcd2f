// The piece-state block: which pieces a stopped download has and where they lie, so that the
// next start need not hash every piece. It rides at the end of the carrier file (Storage).
//
// Layout (little-endian): 256-byte header {magic text (128), info hash (20), CRC-32 (4), files
// checksum (4), N1 place records, N2 holes, H have-bit bytes, P pieces, C1, C2 compressed lengths,
// reserved}, then the zlib-compressed place records (piece, slot: 8 bytes each), the compressed
// holes (4 bytes each), the have bits with a terminating zero byte; then the trailer "ATEM" and
// minus the length of what precedes it.
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "BitTorrent/StorageWrapper.h"
#include "System/Hardware/Hardware.h"
#include "System/Hash/Hash.h"
#include "System/Time/Time.h"

namespace {

constexpr size_t kHeaderSize = 256;
constexpr const char (&kMagic)[40] = Storage::kMetaMagic;
constexpr size_t kOffsetInfoHash = 128;
constexpr size_t kOffsetChecksum = 148;
constexpr size_t kOffsetFilesChecksum = 152;
constexpr size_t kOffsetPlaceCount = 156;
constexpr size_t kOffsetHoleCount = 160;
constexpr size_t kOffsetHaveLength = 164;
constexpr size_t kOffsetPieceCount = 168;
constexpr size_t kOffsetPlaceBytes = 172;
constexpr size_t kOffsetHoleBytes = 176;
constexpr size_t kTempPathCapacity = 260;
static_assert(sizeof Storage::kMetaMagic == 40, "the magic text is 40 bytes with its terminator");

void Put32(std::string& out, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[offset + i] = static_cast<char>(value >> (8 * i));
    }
}

void Append32(std::string& out, uint32_t value) {
    out.append(4, '\0');
    Put32(out, out.size() - 4, value);
}

uint32_t Get32(const std::string& in, size_t offset) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= uint32_t(static_cast<uint8_t>(in[offset + i])) << (8 * i);
    }
    return value;
}

uint32_t Crc(const std::string& data, uint32_t seed) {
    return Hash::CRC32(data.data(), data.size(), seed);
}

// The four count fields, in the order the checksum takes them.
uint32_t CrcOfCounts(const std::string& header, uint32_t seed) {
    for (size_t offset : {kOffsetHaveLength, kOffsetPieceCount, kOffsetPlaceCount, kOffsetHoleCount}) {
        seed = Hash::CRC32(header.data() + offset, 4, seed);
    }
    return seed;
}

bool Compress(const std::string& raw, std::string& packed) {
    uLongf length = static_cast<uLongf>(raw.size() + 100);
    packed.resize(length);
    if (compress(reinterpret_cast<Bytef*>(&packed[0]), &length, reinterpret_cast<const Bytef*>(raw.data()),
                 static_cast<uLong>(raw.size())) != Z_OK) {
        return false;
    }
    packed.resize(length);
    return true;
}

// Exactly `expected` bytes, or false (also when the data would decompress to more or fewer).
bool Decompress(const std::string& packed, size_t expected, std::string& raw) {
    raw.assign(expected + 1, '\0');
    uLongf length = static_cast<uLongf>(raw.size());
    const int result = uncompress(reinterpret_cast<Bytef*>(&raw[0]), &length,
                                  reinterpret_cast<const Bytef*>(packed.data()), static_cast<uLong>(packed.size()));
    if (result != Z_OK || length != expected) {
        return false;
    }
    raw.resize(expected);
    return true;
}

}  // namespace

bool StorageWrapper::MakeTempPath(char* buffer, size_t capacity) const {
    char folder[kTempPathCapacity];
    if (!buffer || capacity == 0 || !Hardware::GetTempPath(folder, sizeof folder)) {
        return false;
    }
    const std::string name = m_session ? m_session->PieceStateName() : std::string("download.meta");
    const int written = std::snprintf(buffer, std::min(capacity, kTempPathCapacity), "%s%s-%08x.tmp", folder,
                                      name.c_str(), static_cast<unsigned>(Time::GetMicroseconds()));
    return written > 0 && static_cast<size_t>(written) < std::min(capacity, kTempPathCapacity);
}

bool StorageWrapper::SaveMetaData() {
    if (!m_saveEnabled || m_restartNeeded) {
        m_storage->SetMetaData(std::string());
        return false;
    }
    const uint32_t state = m_session->GetState();
    if (state != kStateRunning) {
        if (state == kStateComplete) {
            m_storage->SetMetaData(std::string());
        }
        return false;
    }
    std::string header(kHeaderSize, '\0');
    std::memcpy(&header[0], kMagic, sizeof kMagic);
    const std::string infoHash = m_session->InfoHash();
    std::memcpy(&header[kOffsetInfoHash], infoHash.data(), std::min<size_t>(infoHash.size(), 20));

    std::string places;
    for (const auto& [piece, slot] : m_slots.ByPiece()) {
        Append32(places, static_cast<uint32_t>(piece.Value()));
        Append32(places, static_cast<uint32_t>(slot.Value()));
    }
    std::string holes;
    for (SlotIndex hole : m_holes) {
        Append32(holes, static_cast<uint32_t>(hole.Value()));
    }
    std::string packedPlaces;
    std::string packedHoles;
    if ((!places.empty() && !Compress(places, packedPlaces)) || (!holes.empty() && !Compress(holes, packedHoles))) {
        return false;
    }
    std::string have(m_have.Bytes().begin(), m_have.Bytes().end());
    have.push_back('\0');

    Put32(header, kOffsetPlaceCount, static_cast<uint32_t>(m_slots.PlacedCount()));
    Put32(header, kOffsetHoleCount, static_cast<uint32_t>(m_holes.size()));
    Put32(header, kOffsetHaveLength, static_cast<uint32_t>(have.size()));
    Put32(header, kOffsetPieceCount, m_pieceCount);
    Put32(header, kOffsetPlaceBytes, static_cast<uint32_t>(packedPlaces.size()));
    Put32(header, kOffsetHoleBytes, static_cast<uint32_t>(packedHoles.size()));
    if (!m_storage->FlushAll()) {
        return false;  // data not on disk must not be claimed by a saved state
    }
    Put32(header, kOffsetFilesChecksum, m_storage->FilesChecksum());
    uint32_t crc = Crc(have, Crc(holes, Crc(places, 0)));
    Put32(header, kOffsetChecksum, CrcOfCounts(header, crc));

    std::string block = header + packedPlaces + packedHoles + have;
    const int32_t negated = -static_cast<int32_t>(block.size());
    block += Storage::kMetaTag;
    Append32(block, static_cast<uint32_t>(negated));
    m_session->ReportMessage("Saving meta data file...\n");
    m_storage->SetMetaData(std::move(block));
    return true;
}

bool StorageWrapper::LoadMetaData() {
    // The block is taken from the storage: a state that is not saved again must not go back
    // onto the carrier when the storage closes.
    const std::string block = m_storage->GetMetaData();
    m_storage->SetMetaData(std::string());
    if (!m_saveEnabled || block.size() < kHeaderSize + 8) {
        return false;
    }
    const std::string data = block.substr(0, block.size() - 8);
    const std::string header = data.substr(0, kHeaderSize);
    const std::string infoHash = m_session->InfoHash();
    if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0 ||
        header.compare(kOffsetInfoHash, 20, infoHash, 0, 20) != 0 ||
        Get32(header, kOffsetFilesChecksum) != m_storage->FilesChecksum()) {
        return false;
    }
    const uint32_t placeCount = Get32(header, kOffsetPlaceCount);
    const uint32_t holeCount = Get32(header, kOffsetHoleCount);
    const uint32_t haveLength = Get32(header, kOffsetHaveLength);
    const uint32_t pieceCount = Get32(header, kOffsetPieceCount);
    const uint32_t placeBytes = Get32(header, kOffsetPlaceBytes);
    const uint32_t holeBytes = Get32(header, kOffsetHoleBytes);
    // Counts that do not fit this download, or a block of another length, are damage. Every slot
    // is a place or a hole: one left out could never be allocated.
    if (pieceCount != m_pieceCount || uint64_t(placeCount) + holeCount != m_pieceCount ||
        haveLength != (m_pieceCount + 7) / 8 + 1 || (placeCount == 0) != (placeBytes == 0) ||
        (holeCount == 0) != (holeBytes == 0) ||
        uint64_t(kHeaderSize) + placeBytes + holeBytes + haveLength != data.size()) {
        return false;
    }
    std::string places;
    std::string holes;
    if ((placeCount && !Decompress(data.substr(kHeaderSize, placeBytes), size_t(placeCount) * 8, places)) ||
        (holeCount && !Decompress(data.substr(kHeaderSize + placeBytes, holeBytes), size_t(holeCount) * 4, holes))) {
        return false;
    }
    const std::string have = data.substr(kHeaderSize + placeBytes + holeBytes, haveLength);
    const uint32_t crc = CrcOfCounts(header, Crc(have, Crc(holes, Crc(places, 0))));
    if (crc != Get32(header, kOffsetChecksum)) {
        return false;
    }
    bool ok = true;
    std::vector<bool> slotTaken(m_pieceCount, false);
    for (size_t i = 0; ok && i < places.size(); i += 8) {
        const uint32_t piece = Get32(places, i);
        const uint32_t slot = Get32(places, i + 4);
        ok = piece < m_pieceCount && slot < m_pieceCount && !slotTaken[slot] &&
             !m_slots.SlotOf(PieceIndex(static_cast<int32_t>(piece)));
        if (ok) {
            slotTaken[slot] = true;
            m_slots.Place(PieceIndex(static_cast<int32_t>(piece)), SlotIndex(static_cast<int32_t>(slot)));
        }
    }
    for (size_t i = 0; ok && i < holes.size(); i += 4) {
        const uint32_t slot = Get32(holes, i);
        ok = slot < m_pieceCount && !slotTaken[slot];
        if (ok) {
            slotTaken[slot] = true;
            m_holes.push_back(SlotIndex(static_cast<int32_t>(slot)));
        }
    }
    const Bitfield restored = Bitfield::FromBytes(reinterpret_cast<const uint8_t*>(have.data()), m_pieceCount);
    for (uint32_t i = 0; ok && i < m_pieceCount; ++i) {
        // A present piece without a place could not be read.
        ok = !restored.Get(PieceIndex(static_cast<int32_t>(i))) ||
             m_slots.SlotOf(PieceIndex(static_cast<int32_t>(i))).has_value();
    }
    if (!ok) {
        UndoLoad();
        return false;
    }
    const uint32_t publishStep = std::max<uint32_t>(1, m_pieceCount / 5);
    for (uint32_t i = 0; i < m_pieceCount; ++i) {
        const PieceIndex piece(static_cast<int32_t>(i));
        if (restored.Get(piece)) {
            MarkPresent(piece, false);  // hashed before its first read
            UpdateProgress();
        }
        if ((i + 1) % publishStep == 0) {
            m_session->PublishStatus();
        }
    }
    m_session->PublishStatus();
    m_session->ReportMessage("Loading meta data file...\n");
    return true;
}

void StorageWrapper::UndoLoad() {
    m_slots.Reset(m_pieceCount);
    m_holes.clear();
    m_have = Bitfield(m_pieceCount);
}
