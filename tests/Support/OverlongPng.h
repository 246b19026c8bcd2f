#pragma once
// A PNG file that ends in the header of a text chunk claiming 1.9 GB: the signature, a 1x1
// header chunk, then only the text chunk's length and type (41 bytes in all). A reader that
// believes the length allocates (and clears) the 1.9 GB before its read fails.
#include <sys/resource.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace TestSupport {

constexpr uint32_t kOverlongPngClaim = 1900000000;

inline std::vector<uint8_t> OverlongPng() {
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto put32 = [&file](uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            file.push_back(uint8_t(value >> shift));
    };
    put32(13);
    const size_t typeAt = file.size();
    const uint8_t header[] = {'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0};
    file.insert(file.end(), header, header + sizeof(header));
    put32(uint32_t(crc32(0, file.data() + typeAt, uInt(file.size() - typeAt))));
    put32(kOverlongPngClaim);
    const uint8_t text[] = {'t', 'E', 'X', 't'};
    file.insert(file.end(), text, text + sizeof(text));
    return file;
}

// The most the process has held in memory at once, in bytes.
inline uint64_t PeakResidentBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return uint64_t(usage.ru_maxrss) * 1024;
}

}  // namespace TestSupport
