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

// A 1-bit grey PNG of width x height zero pixels: a few kilobytes per hundred million pixels, as
// a hostile page or skin would send it. Compressed row by row, so making it takes no more memory
// than a row.
inline std::vector<uint8_t> ZeroRowsPng(uint32_t width, uint32_t height) {
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto put32 = [&file](uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            file.push_back(uint8_t(value >> shift));
    };
    auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
        put32(uint32_t(data.size()));
        const size_t typeAt = file.size();
        file.insert(file.end(), type, type + 4);
        file.insert(file.end(), data.begin(), data.end());
        put32(uint32_t(crc32(0, file.data() + typeAt, uInt(file.size() - typeAt))));
    };
    std::vector<uint8_t> header;
    for (uint32_t value : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            header.push_back(uint8_t(value >> shift));
    header.insert(header.end(), {1, 0, 0, 0, 0});  // 1 bit, grey, deflate, no filter, no interlace
    chunk("IHDR", header);
    z_stream stream{};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    std::vector<uint8_t> row(1 + (size_t(width) + 7) / 8, 0), packed, out(1 << 16);
    for (uint32_t y = 0; y <= height; ++y) {
        stream.next_in = row.data();
        stream.avail_in = y < height ? uInt(row.size()) : 0;
        const int flush = y < height ? Z_NO_FLUSH : Z_FINISH;
        do {
            stream.next_out = out.data();
            stream.avail_out = uInt(out.size());
            deflate(&stream, flush);
            packed.insert(packed.end(), out.data(), out.data() + (out.size() - stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    chunk("IDAT", packed);
    chunk("IEND", {});
    return file;
}

// The most the process has held in memory at once, in bytes.
inline uint64_t PeakResidentBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return uint64_t(usage.ru_maxrss) * 1024;
}

}  // namespace TestSupport
