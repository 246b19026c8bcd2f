// The platform's PNG decoder (icons, the browser's pictures, the launcher's splash) against
// libpng's own simplified reader as the oracle, and files whose chunks lie about their length.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Picture/PictureLoader.h"
#include "Support/OverlongPng.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes SkinFixture(const std::string& name) {
    const char* data = std::getenv("HX_TEST_DATA");
    std::ifstream in(std::string(data ? data : "tests/data") + "/skin/png/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file as libpng's simplified reader gives it in BGRA.
bool OracleDecode(const Bytes& file, Platform::Picture* picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size()))
        return false;
    image.format = PNG_FORMAT_BGRA;
    picture->width = int32_t(image.width);
    picture->height = int32_t(image.height);
    picture->pixels.assign(size_t(image.width) * image.height, 0);
    if (!png_image_finish_read(&image, nullptr, picture->pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    return true;
}

// The file with a chunk of that type and data inserted after its header chunk (33 bytes in).
Bytes WithChunk(const Bytes& file, const char* type, const Bytes& data) {
    Bytes chunk;
    auto put32 = [&chunk](uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            chunk.push_back(uint8_t(value >> shift));
    };
    put32(uint32_t(data.size()));
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    put32(uint32_t(crc32(0, chunk.data() + 4, uInt(chunk.size() - 4))));
    Bytes out = file;
    out.insert(out.begin() + 33, chunk.begin(), chunk.end());
    return out;
}

// A grey picture of that size written by libpng.
Bytes GreyPng(uint32_t width, uint32_t height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_GRAY;
    const Bytes pixels(size_t(width) * height, 0x80);
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
        return Bytes();
    Bytes file(size);
    if (!png_image_write_to_memory(&image, file.data(), &size, 0, pixels.data(), 0, nullptr))
        return Bytes();
    file.resize(size);
    return file;
}

TEST(PngDecoding, EveryKindOfFileDecodesAsLibpngsSimplifiedReaderDecodesIt) {
    for (const char* name :
         {"rgba8.png", "rgba16.png", "palette-trns.png", "grey.png", "grey4.png", "grey-alpha.png", "gamma.png"}) {
        SCOPED_TRACE(name);
        const Bytes file = SkinFixture(name);
        ASSERT_FALSE(file.empty());
        Platform::Picture expected, actual;
        ASSERT_TRUE(OracleDecode(file, &expected));
        ASSERT_TRUE(Platform::DecodePngBytes(file.data(), file.size(), &actual));
        EXPECT_EQ(actual.width, expected.width);
        EXPECT_EQ(actual.height, expected.height);
        EXPECT_EQ(Platform::ComparePictures(expected, actual, 1).differing, 0);
    }
}

TEST(PngDecoding, AChunkClaimingMoreThanTheFileHoldsIsRefusedWithoutTakingItsSize) {
    const Bytes file = TestSupport::OverlongPng();
    ASSERT_EQ(file.size(), 41u);
    const uint64_t before = TestSupport::PeakResidentBytes();
    Platform::Picture picture;
    EXPECT_FALSE(Platform::DecodePngBytes(file.data(), file.size(), &picture));
    EXPECT_LT(TestSupport::PeakResidentBytes() - before, uint64_t(TestSupport::kOverlongPngClaim) / 8);

    // A whole file cut inside any of its chunks is refused too.
    const Bytes whole = SkinFixture("rgba8.png");
    for (size_t cut = 9; cut < whole.size(); ++cut) {
        const Bytes shortened(whole.begin(), whole.begin() + cut);
        EXPECT_FALSE(Platform::DecodePngBytes(shortened.data(), shortened.size(), &picture)) << cut;
    }
}

TEST(PngDecoding, TextAndProfilesAreSkippedAndOversizedPicturesRefused) {
    const Bytes plain = SkinFixture("rgba8.png");
    Platform::Picture expected, actual;
    ASSERT_TRUE(Platform::DecodePngBytes(plain.data(), plain.size(), &expected));
    // Text of 2 MB (above what any chunk may take) is passed over, not refused.
    const Bytes text = WithChunk(plain, "tEXt", Bytes(2 << 20, 'a'));
    ASSERT_TRUE(Platform::DecodePngBytes(text.data(), text.size(), &actual));
    EXPECT_EQ(Platform::ComparePictures(expected, actual).differing, 0);

    // No picture is wider or higher than 16384 pixels.
    for (const auto& [width, height, decodes] : {std::tuple{16384u, 1u, true}, std::tuple{16385u, 1u, false},
                                                 std::tuple{1u, 16385u, false}}) {
        const Bytes file = GreyPng(width, height);
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(Platform::DecodePngBytes(file.data(), file.size(), &actual), decodes) << width << "x" << height;
    }
}

// A few kilobytes of zero rows would inflate to a gigabyte of pixels: no picture holds more than
// 4096 x 4096 of them, and one that claims more is refused before its pixels are made.
TEST(PngDecoding, APictureOfMorePixelsThanAnyPageNeedsIsRefusedUnmade) {
    Platform::Picture picture;
    const std::vector<uint8_t> bomb = TestSupport::ZeroRowsPng(16384, 16384);
    ASSERT_LT(bomb.size(), 64u << 10);
    const uint64_t before = TestSupport::PeakResidentBytes();
    EXPECT_FALSE(Platform::DecodePngBytes(bomb.data(), bomb.size(), &picture));
    EXPECT_LT(TestSupport::PeakResidentBytes() - before, uint64_t(32) << 20);
    for (const auto& [width, height, decodes] : {std::tuple{4096u, 4096u, true}, std::tuple{4097u, 4096u, false},
                                                 std::tuple{16384u, 1024u, true}, std::tuple{16384u, 1025u, false}}) {
        const std::vector<uint8_t> file = TestSupport::ZeroRowsPng(width, height);
        EXPECT_EQ(Platform::DecodePngBytes(file.data(), file.size(), &picture), decodes) << width << "x" << height;
    }
}

}  // namespace
