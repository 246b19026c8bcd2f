// The zlib method against zlib itself: what we write, zlib reads within the window our header
// declares; what zlib writes, we read; what zlib refuses, we refuse.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "packages/tarnok/CompressionMethods.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/TnkFormat.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/TnkTestWriter.h"

using namespace TnkTest;
using namespace Halvorix::Tarnok;

namespace {

// Machine code and text, as archives carry them: this program's own bytes, then test text.
Bytes RealBytes(size_t size) {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    // The program gives at most half of the bytes and the text fills up the rest, so the result
    // has the asked size even when the program is smaller than that half.
    bytes.resize(std::min(bytes.size(), size / 2));
    const Bytes text = MakeData(size - bytes.size(), 7);
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// The range must lie inside the bytes; nothing here checks it.
Bytes Slice(const Bytes& bytes, size_t at, size_t size) {
    return Bytes(bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(at + size));
}

// zlib's inflate with the window the stream's header declares, and no larger.
bool ZlibInflate(const Bytes& stream, size_t expected, Bytes* out) {
    if (stream.size() < 2)
        return false;
    z_stream z{};
    // The high four bits of the first byte hold the window's bits less 8: 0x58 gives 5 + 8 = 13, a
    // window of 8 KiB. A stream with a match reaching further back than it declares therefore
    // fails here.
    if (inflateInit2(&z, (stream[0] >> 4) + 8) != Z_OK)
        return false;
    out->assign(expected, 0);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = out->data();
    z.avail_out = uInt(out->size());
    // The whole input and all the room are given at once, so one call must finish. Z_STREAM_END
    // also means that the Adler-32 trailer matched.
    const int result = inflate(&z, Z_FINISH);
    // A stream that decodes to less than expected comes back shorter and so compares unequal.
    out->resize(z.total_out);
    inflateEnd(&z);
    return result == Z_STREAM_END;
}

Bytes ZlibDeflate(const Bytes& data, int level, int windowBits, int strategy = Z_DEFAULT_STRATEGY) {
    z_stream z{};
    EXPECT_EQ(Z_OK, deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, strategy));
    // deflateBound needs the initialised stream, since the bound depends on its settings. With
    // that much room a single Z_FINISH call completes the stream.
    Bytes out(deflateBound(&z, uLong(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

bool OurCompress(const Bytes& data, uint8_t parameter, Bytes* out) {
    out->assign(data.size(), 0);
    // The size goes in one byte below the data's own, so that success means a real saving, and
    // comes back as the length to keep. Empty data passes 0, as 0 - 1 would wrap to a huge size.
    uint32_t size = uint32_t(data.size() == 0 ? 0 : data.size() - 1);
    uint32_t extra = 0;
    if (!KCompZlibCompress(out->data(), &size, data.data(), uint32_t(data.size()), &extra, parameter))
        return false;
    out->resize(size);
    return true;
}

bool OurDecompress(const Bytes& stream, uint32_t capacity, Bytes* out) {
    out->assign(capacity, 0);
    // The size goes in as the room available and comes back as the number of bytes produced.
    uint32_t size = capacity;
    if (!KCompZlibDecompress(out->data(), &size, stream.data(), uint32_t(stream.size())))
        return false;
    out->resize(size);
    return true;
}

// Gives the zlib level whose header is compared with ours for this parameter: 1 stands against
// level 9, 2 against level 1, and other values against zlib's default.
int ZlibLevelOf(uint8_t parameter) {
    return parameter == 1 ? 9 : parameter == 2 ? 1 : Z_DEFAULT_COMPRESSION;
}

}  // namespace

TEST(ZlibMethod, ZlibReadsWhatWeWriteWithTheHeaderZlibWrites) {
    const Bytes real = RealBytes(1 << 17);
    // Pairs such as 4096 and 4097 lie on either side of a power of two, where a window just large
    // enough for the data has to grow by one bit.
    for (const size_t size : {size_t(256), size_t(257), size_t(1000), size_t(4096), size_t(4097),
                              size_t(16384), size_t(16385), size_t(65536)}) {
        for (const uint8_t parameter : {0, 1, 2}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, parameter " + std::to_string(parameter));
            // From the middle, where the program's code meets the text.
            const Bytes data = Slice(real, real.size() / 2 - size / 2, size);
            Bytes ours;
            ASSERT_TRUE(OurCompress(data, parameter, &ours));
            const Bytes zlibs = ZlibDeflate(data, ZlibLevelOf(parameter), KCompZlibWindowBits(uint32_t(size)));
            // The first byte holds the method and window, the second the level hint and check
            // bits. The compressed bodies may differ, so they are not compared; ours only has to
            // inflate to the data.
            EXPECT_EQ(zlibs[0], ours[0]);
            EXPECT_EQ(zlibs[1], ours[1]);
            Bytes back;
            ASSERT_TRUE(ZlibInflate(ours, size, &back));
            EXPECT_EQ(data, back);
        }
    }
}

TEST(ZlibMethod, WeReadWhatZlibWrites) {
    // Bytes 20000 to 24095 lie within the first 32 KiB, the half taken from the program when it is
    // large enough.
    const Bytes data = Slice(RealBytes(1 << 16), 20000, 4096);
    struct Case {
        int level, windowBits, strategy;
    };
    // Level 0 gives stored blocks, Z_FIXED the fixed Huffman codes, Z_HUFFMAN_ONLY no matches and
    // Z_RLE only matches at distance one. The windows run from 512 bytes (9) to 32 KiB (15).
    const Case cases[] = {{0, 15, Z_DEFAULT_STRATEGY}, {1, 12, Z_DEFAULT_STRATEGY}, {6, 9, Z_DEFAULT_STRATEGY},
                          {9, 15, Z_DEFAULT_STRATEGY}, {6, 12, Z_HUFFMAN_ONLY},     {6, 12, Z_RLE},
                          {6, 12, Z_FIXED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << ", window " << c.windowBits << ", strategy "
                                        << c.strategy);
        Bytes back;
        ASSERT_TRUE(OurDecompress(ZlibDeflate(data, c.level, c.windowBits, c.strategy), 4096, &back));
        EXPECT_EQ(data, back);
    }
    // A sector may decode to less than its capacity; the size produced comes back.
    Bytes back;
    // 1000 bytes are decoded with room for 4096, so the comparison fails unless the returned size
    // is 1000.
    ASSERT_TRUE(OurDecompress(ZlibDeflate(Slice(data, 0, 1000), 6, 10), 4096, &back));
    EXPECT_EQ(Slice(data, 0, 1000), back);
}

TEST(ZlibMethod, RefusesWhatZlibRefuses) {
    const Bytes data = Slice(RealBytes(1 << 16), 20000, 4096);
    const Bytes good = ZlibDeflate(data, 6, 12);
    // Works on a copy, so each case differs from the good stream in its own byte alone.
    const auto with = [&good](size_t at, uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    // A header with the dictionary flag, its check bits made right again.
    Bytes dictionary = good;
    // 0x20 is the dictionary flag, and the mask 0xE0 clears the five check bits so they can be
    // computed anew.
    dictionary[1] = uint8_t((dictionary[1] | 0x20) & 0xE0);
    // The two header bytes, read as a big-endian number, must be a multiple of 31. With 0x48 and
    // 0xA0 the number is 18592, which leaves 23, so 8 is added and 18600 is 600 * 31. The most
    // that can be added is 31, which still fits in the five cleared bits.
    dictionary[1] = uint8_t(dictionary[1] + 31 - (dictionary[0] * 256 + dictionary[1]) % 31);
    struct Case {
        const char* label;
        Bytes stream;
        uint32_t capacity;
    };
    const Case cases[] = {
        {"a byte of the body changed", with(good.size() / 2, uint8_t(good[good.size() / 2] ^ 0x41)), 4096},
        {"a wrong Adler-32", with(good.size() - 1, uint8_t(good.back() ^ 1)), 4096},
        {"the trailer cut", Slice(good, 0, good.size() - 1), 4096},
        {"half the stream", Slice(good, 0, good.size() / 2), 4096},
        {"the header alone", Slice(good, 0, 2), 4096},
        {"nothing", {}, 4096},
        {"header check bits wrong", with(1, uint8_t(good[1] ^ 1)), 4096},
        {"method 7", with(0, uint8_t((good[0] & 0xF0) | 7)), 4096},
        {"a window of 64 KiB", with(0, 0x88), 4096},
        {"a preset dictionary", dictionary, 4096},
        {"one byte too little room", good, 4095},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes out(c.capacity);
        uLongf zlibSize = c.capacity;
        // zlib must refuse the stream first; a row that zlib accepts is a mistake in the table and
        // stops the test.
        ASSERT_NE(Z_OK, uncompress(out.data(), &zlibSize, c.stream.data(), uLong(c.stream.size())));
        EXPECT_FALSE(OurDecompress(c.stream, c.capacity, &out));
    }
}

TEST(ZlibMethod, ArchiveSectorsCrossBetweenZlibAndUs) {
    // 13788 bytes make three full sectors of 4096 and a last one of 1500.
    const Bytes real = RealBytes(3 * 4096 + 1500);
    // Builds one stored sector: the method byte 0x02, then a zlib stream whose window is chosen
    // for this sector's size.
    const auto zlibSector = [](const uint8_t* data, uint32_t size) {
        Bytes sector{0x02};
        const Bytes stream = ZlibDeflate(Bytes(data, data + size), 9, KCompZlibWindowBits(size));
        sector.insert(sector.end(), stream.begin(), stream.end());
        return sector;
    };
    Member ours{"ours.bin", real, kBlockCompressed, {0x0102}};
    Member zlibs{"zlib.bin", real, kBlockCompressed, {0x02}, zlibSector};
    const BuiltArchive built = BuildArchive({ours, zlibs});

    // Every sector we wrote inflates with zlib to its bytes.
    const uint8_t* table = built.bytes.data() + built.dataPositions[0];
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("sector " + std::to_string(i));
        // The member's data starts with a table of 4-byte offsets counted from the table itself.
        // Entry i is where sector i begins and entry i + 1 where it ends, so four sectors need
        // five entries.
        uint32_t from, to;
        std::memcpy(&from, table + 4 * i, 4);
        std::memcpy(&to, table + 4 * i + 4, 4);
        const size_t size = std::min<size_t>(4096, real.size() - 4096 * i);
        // The sector, method byte included, must be smaller than its data, which shows that it was
        // stored compressed.
        ASSERT_LT(to - from, size);
        ASSERT_EQ(0x02, table[from]);
        Bytes back;
        // The stream starts one byte in, after the method byte.
        ASSERT_TRUE(ZlibInflate(Bytes(table + from + 1, table + to), size, &back));
        EXPECT_EQ(Slice(real, 4096 * i, size), back);
    }

    // Both members read back through the archive; a damaged zlib-written sector fails the read.
    MemoryArchive archive(built.bytes);
    ASSERT_TRUE(archive.IsOpen());
    for (const char* name : {"ours.bin", "zlib.bin"}) {
        Bytes got;
        EXPECT_TRUE(ReadMember(archive.Handle(), name, &got)) << name;
        EXPECT_EQ(real, got) << name;
    }
    Bytes damaged = built.bytes;
    const size_t zlibAt = size_t(built.dataPositions[1]);
    uint32_t from, to;
    // Table entries 1 and 2 bound the second sector, so the byte changed below is in the middle of
    // that sector's stream and the offset table stays intact.
    std::memcpy(&from, damaged.data() + zlibAt + 4, 4);
    std::memcpy(&to, damaged.data() + zlibAt + 8, 4);
    damaged[zlibAt + (from + to) / 2] ^= 0x5A;
    MemoryArchive broken(damaged);
    ASSERT_TRUE(broken.IsOpen());
    KFileHandle* file = nullptr;
    ASSERT_NE(0, KFileOpenFileEx(broken.Handle(), "zlib.bin", 0, &file));
    Bytes got(real.size());
    uint32_t read = 0;
    // Clears the last error so that the code checked below can only come from this read.
    KFileSetLastError(0);
    EXPECT_FALSE(KFileReadFile(file, got.data(), uint32_t(got.size()), &read));
    EXPECT_EQ(KFILE_ERROR_FILE_INVALID, KFileGetLastError());
    EXPECT_TRUE(KFileCloseFile(file));
}
