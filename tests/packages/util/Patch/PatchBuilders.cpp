/*
 * Builds patches byte by byte for the tests and converts between two BSDIFF40 forms: the plain
 * one, with uncompressed blocks and 12-byte control triples, and the tool's, with bzip2 blocks and
 * 24-byte triples. MakeBSDiff40 lays out the plain form, and ConvertToolPatch ends in it after
 * unpacking the tool's blocks. PackRLE can pack the result, and MakePtchPatch or MakeLegacyPatch
 * puts a container header in front. The builders check little, so that tests can also make damaged
 * patches.
 */
#include "packages/util/Patch/PatchBuilders.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "System/Hash/Hash.h"
#include "packages/util/Patch/Patch.h"

namespace PatchTest {

// Writes the lowest byte first whatever the byte order of the machine.
void PutWord(Bytes* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out->push_back(uint8_t(value >> (8 * i)));
}

// Bit 31 is the sign and the other bits the magnitude, so -2 becomes 0x80000002 and not the two's
// complement 0xFFFFFFFE. Magnitudes above 0x7FFFFFFF lose their high bits.
void PutSignMagnitude(Bytes* out, int64_t value) {
    const uint64_t magnitude = value < 0 ? uint64_t(-value) : uint64_t(value);
    PutWord(out, uint32_t(magnitude & 0x7FFFFFFFu) | (value < 0 ? 0x80000000u : 0));
}

namespace {

// Header fields are eight bytes wide, but the value and its sign are both in the low word; the
// high word stays 0 even for a negative value.
void PutHeaderValue(Bytes* out, int64_t value) {
    PutSignMagnitude(out, value);
    PutWord(out, 0);
}

void Append(Bytes* out, const Bytes& more) {
    out->insert(out->end(), more.begin(), more.end());
}

Bytes Slice(const Bytes& in, size_t offset, size_t count) {
    return Bytes(in.begin() + std::ptrdiff_t(offset), in.begin() + std::ptrdiff_t(offset + count));
}

// The tool's 8-byte integers: magnitude in the low 63 bits, sign in bit 63.
int64_t ReadToolInteger(const uint8_t* bytes) {
    uint64_t word = 0;
    // Goes from the last byte to the first because the lowest byte is stored first.
    for (int i = 7; i >= 0; --i)
        word = (word << 8) | bytes[i];
    const int64_t magnitude = int64_t(word & 0x7FFFFFFFFFFFFFFFull);
    return (word >> 63) ? -magnitude : magnitude;
}

void PutToolInteger(Bytes* out, int64_t value) {
    // Here -2 becomes 0x8000000000000002, the form that ReadToolInteger reads back.
    uint64_t word = value < 0 ? uint64_t(-value) | (1ull << 63) : uint64_t(value);
    for (int i = 0; i < 8; ++i)
        out->push_back(uint8_t(word >> (8 * i)));
}

// Reads the low word alone, so it serves for the 4-byte control values and for the 8-byte header
// fields, whose high word is ignored.
int64_t ReadPlainValue(const uint8_t* bytes) {
    uint32_t word = 0;
    std::memcpy(&word, bytes, 4);
    const int64_t magnitude = word & 0x7FFFFFFFu;
    return (word & 0x80000000u) ? -magnitude : magnitude;
}

Bytes Bunzip(const uint8_t* data, size_t size) {
    // The zeroed structure leaves the allocator pointers null, which makes bzlib use malloc and
    // free.
    bz_stream stream{};
    EXPECT_EQ(BZ2_bzDecompressInit(&stream, 0, 0), BZ_OK);
    stream.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(data));
    stream.avail_in = unsigned(size);
    Bytes out;
    uint8_t chunk[65536];
    int status = BZ_OK;
    while (status == BZ_OK) {
        stream.next_out = reinterpret_cast<char*>(chunk);
        stream.avail_out = sizeof(chunk);
        status = BZ2_bzDecompress(&stream);
        out.insert(out.end(), chunk, chunk + (sizeof(chunk) - stream.avail_out));
        // With the input used up and room left in the chunk, no further call can make progress.
        // Stopping here keeps a cut stream from looping for ever, and the status, still BZ_OK,
        // fails the check below.
        if (status == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0)
            break;
    }
    EXPECT_EQ(status, BZ_STREAM_END) << "damaged bzip2 block";
    BZ2_bzDecompressEnd(&stream);
    return out;
}

Bytes Bzip(const Bytes& data) {
    // bzlib states that one percent more than the input plus 600 bytes is enough for any data. The
    // capacity comes back as the compressed length.
    unsigned capacity = unsigned(data.size() + data.size() / 100 + 600);
    Bytes out(capacity);
    const int status = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &capacity,
                                                reinterpret_cast<char*>(const_cast<uint8_t*>(data.data())),
                                                unsigned(data.size()), 9, 0, 30);
    EXPECT_EQ(status, BZ_OK);
    out.resize(capacity);
    return out;
}

}  // namespace

Bytes MakeBSDiff40(const std::vector<Control>& controls, const Bytes& diff, const Bytes& extra, int64_t newSize) {
    // A negative size asks for the sum of the add and extra lengths: {4, 2, -2} and {2, 0, 0} give
    // 8. A size of 0 or more is written as given, even when it contradicts the controls.
    if (newSize < 0) {
        newSize = 0;
        for (const Control& c : controls)
            newSize += c.add + c.extra;
    }
    Bytes out{'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    PutHeaderValue(&out, int64_t(controls.size() * 12));
    PutHeaderValue(&out, int64_t(diff.size()));
    PutHeaderValue(&out, newSize);
    for (const Control& c : controls) {
        PutSignMagnitude(&out, c.add);
        PutSignMagnitude(&out, c.extra);
        PutSignMagnitude(&out, c.seek);
    }
    Append(&out, diff);
    Append(&out, extra);
    return out;
}

Bytes PackRLE(const Bytes& data, uint32_t headerAdjust) {
    Bytes out;
    // The adjustment is added to the stored size alone; no bytes are added to the runs.
    PutWord(&out, uint32_t(data.size()) + headerAdjust);
    size_t i = 0;
    while (i < data.size()) {
        size_t n = 0;
        if (data[i] == 0) {
            while (i + n < data.size() && data[i + n] == 0 && n < 128)
                ++n;
            // A run holds 1 to 128 zeros and is stored less one, as 0x00 to 0x7F, which leaves the
            // top bit free to mark literal runs.
            out.push_back(uint8_t(n - 1));
        } else {
            // A lone zero stays in the literal run, since ending the run for it would cost more
            // control bytes; two zeros in a row end it. So 7, 0, 8, 0, 0 packs to 0x82, 7, 0, 8
            // and then 0x01.
            while (i + n < data.size() && n < 128 &&
                   !(data[i + n] == 0 && i + n + 1 < data.size() && data[i + n + 1] == 0))
                ++n;
            out.push_back(uint8_t(0x80 | (n - 1)));
            out.insert(out.end(), data.begin() + std::ptrdiff_t(i), data.begin() + std::ptrdiff_t(i + n));
        }
        i += n;
    }
    return out;
}

Bytes MD5Of(const Bytes& data) {
    Bytes digest(16);
    Hash::MD5Context context;
    Hash::MD5Init(&context);
    Hash::MD5Update(&context, data.data(), data.size());
    Hash::MD5Final(&context, digest.data());
    return digest;
}

Bytes MakePtchPatch(const Bytes& oldData, uint32_t sizeAfter, const Bytes& newData, uint32_t tag,
                    const Bytes& payload) {
    Bytes out{'P', 'T', 'C', 'H'};
    // The total counts 16 bytes of header, 40 of the MD5 block (its tag, its length and two
    // digests of 16) and 12 in front of the payload (XFRM, the length and the transform tag).
    PutWord(&out, uint32_t(16 + 40 + 12 + payload.size()));
    PutWord(&out, uint32_t(oldData.size()));
    PutWord(&out, sizeAfter);
    Append(&out, {'M', 'D', '5', '_'});
    PutWord(&out, 40);
    Append(&out, MD5Of(oldData));
    // The digest comes from the data passed in and not from applying the payload, so a test can
    // make the two disagree.
    Append(&out, MD5Of(newData));
    Append(&out, {'X', 'F', 'R', 'M'});
    PutWord(&out, uint32_t(12 + payload.size()));
    PutWord(&out, tag);
    Append(&out, payload);
    return out;
}

Bytes MakeLegacyPatch(uint8_t flag, const Bytes& oldData, uint32_t sizeAfter, const Bytes& payload) {
    // The header is 24 bytes long: these four, the CRC-32 of the old data, the sizes before and
    // after, and two zero words.
    Bytes out{24, 0, 4, flag};
    PutWord(&out, Hash::CRC32(oldData.data(), oldData.size(), 0));
    PutWord(&out, uint32_t(oldData.size()));
    PutWord(&out, sizeAfter);
    PutWord(&out, 0);
    PutWord(&out, 0);
    Append(&out, payload);
    return out;
}

Bytes ConvertToolPatch(const Bytes& toolPatch) {
    EXPECT_GE(toolPatch.size(), 32u);
    // The size is tested first because the header fields are read from the first 32 bytes.
    if (toolPatch.size() < 32 || std::memcmp(toolPatch.data(), "BSDIFF40", 8) != 0) {
        ADD_FAILURE() << "not a bsdiff file";
        return {};
    }
    const int64_t controlLength = ReadToolInteger(&toolPatch[8]);
    const int64_t diffLength = ReadToolInteger(&toolPatch[16]);
    const int64_t newSize = ReadToolInteger(&toolPatch[24]);
    const size_t diffAt = 32 + size_t(controlLength);
    // The header gives no length for the extra block; it runs from here to the end of the patch.
    const size_t extraAt = diffAt + size_t(diffLength);
    const Bytes control = Bunzip(&toolPatch[32], size_t(controlLength));
    const Bytes diff = Bunzip(&toolPatch[diffAt], size_t(diffLength));
    const Bytes extra = Bunzip(toolPatch.data() + extraAt, toolPatch.size() - extraAt);
    EXPECT_EQ(control.size() % 24, 0u);
    std::vector<Control> controls;
    for (size_t at = 0; at + 24 <= control.size(); at += 24) {
        Control c{ReadToolInteger(&control[at]), ReadToolInteger(&control[at + 8]), ReadToolInteger(&control[at + 16])};
        // The plain form has 31 bits for a magnitude, so a larger value would be cut without
        // notice when it is written.
        for (int64_t v : {c.add, c.extra, c.seek})
            EXPECT_LT(v < 0 ? -v : v, int64_t(0x80000000)) << "too wide";
        controls.push_back(c);
    }
    return MakeBSDiff40(controls, diff, extra, newSize);
}

// Expects a well-formed plain patch: the lengths are taken from its header without a check against
// its size.
Bytes ConvertToToolPatch(const Bytes& plainPatch) {
    const int64_t controlLength = ReadPlainValue(&plainPatch[8]);
    const int64_t diffLength = ReadPlainValue(&plainPatch[16]);
    const int64_t newSize = ReadPlainValue(&plainPatch[24]);
    Bytes control;
    // Each plain triple of 12 bytes becomes one of 24, because the three values widen from four
    // bytes to eight.
    for (int64_t at = 0; at + 12 <= controlLength; at += 12) {
        for (int k = 0; k < 3; ++k)
            PutToolInteger(&control, ReadPlainValue(&plainPatch[size_t(32 + at + 4 * k)]));
    }
    const size_t diffAt = size_t(32 + controlLength);
    const size_t extraAt = diffAt + size_t(diffLength);
    // The blocks are compressed before the header is written, because the header holds the
    // compressed lengths of the control and diff blocks.
    const Bytes packedControl = Bzip(control);
    const Bytes packedDiff = Bzip(Slice(plainPatch, diffAt, size_t(diffLength)));
    const Bytes packedExtra = Bzip(Slice(plainPatch, extraAt, plainPatch.size() - extraAt));
    Bytes out{'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    PutToolInteger(&out, int64_t(packedControl.size()));
    PutToolInteger(&out, int64_t(packedDiff.size()));
    PutToolInteger(&out, newSize);
    Append(&out, packedControl);
    Append(&out, packedDiff);
    Append(&out, packedExtra);
    return out;
}

Bytes ReadFileBytes(const std::string& path) {
    // Opening at the end makes tellg give the file's size. A file that cannot be opened yields
    // empty bytes, and the calls after that do nothing.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    Bytes bytes(in ? size_t(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
    // Replaces what the file held before. The stream closes on return, so a tool started
    // afterwards sees the written bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace PatchTest
