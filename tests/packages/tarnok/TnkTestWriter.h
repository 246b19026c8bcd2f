#pragma once
// A small archive writer of the tests' own: it lays members out as the reader expects them
// (stored, sectors with a method list, single unit, sector checksums, enciphered sectors) and
// writes the header and the enciphered tables, optionally compressed.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace TnkTest {

using Bytes = std::vector<uint8_t>;

struct Member {
    std::string name;
    Bytes data;
    uint32_t flags = 0;                 // block flags besides "exists"
    std::vector<uint16_t> masks{0x02};  // compression method list of sector members
    // When set, stores each sector of a compressed member in place of the method list: the
    // stored form, method byte first; a result that is not shorter is stored raw.
    std::function<Bytes(const uint8_t* data, uint32_t size)> compressSector = nullptr;
};

struct ArchiveOptions {
    uint16_t version = 1;
    uint16_t sectorShift = 3;     // 4096-byte sectors
    bool compressTables = false;  // version 1 and later only
    bool extendedTable = false;   // write an extended block table (all high words 0)
    uint32_t hashCount = 0;       // 0: chosen from the member count
    // Encodes one sector without a method byte, for members whose compression field is neither
    // 0 nor 0x0200; a result that is not shorter is stored raw.
    std::function<Bytes(const uint8_t* data, uint32_t size)> encodeSector;
};

struct BuiltArchive {
    Bytes bytes;                          // starts at the archive start
    std::vector<uint64_t> dataPositions;  // per member, relative to the archive start
    std::vector<uint64_t> storedSizes;
    uint64_t hashTablePos = 0;
    uint64_t blockTablePos = 0;
};

BuiltArchive BuildArchive(const std::vector<Member>& members, const ArchiveOptions& options = {});

// Deterministic test data: text-like runs with some noise, so every method compresses it.
Bytes MakeData(size_t size, uint32_t seed);
// Bytes that no method makes smaller.
Bytes MakeNoise(size_t size, uint32_t seed);

// The archive behind `prefix` bytes of filler (a multiple of 512 for a findable archive).
Bytes Embed(const Bytes& archive, size_t prefix, size_t trailing = 0);
// A user-data header with `userData` bytes in front of the archive.
Bytes WithUserData(const Bytes& archive, const Bytes& userData);

}  // namespace TnkTest
