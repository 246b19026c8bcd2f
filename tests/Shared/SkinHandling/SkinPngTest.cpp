// The skin's PNG decoder: every kind of PNG file comes out as a top-down 32-bit DIB section in
// BGRA order, colours premultiplied where the file has alpha; a broken file is a null bitmap and a
// report with the library's reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "Shared/SkinHandling/SkinBitmaps.h"
#include "Shared/SkinHandling/SkinPng.h"
#include "Support/OverlongPng.h"

namespace {

// A file that cannot be opened gives an empty vector, not an error, so tests that depend on the
// content check for that or fail on the decoded result.
std::vector<uint8_t> Fixture(const std::string& name) {
    const char* data = std::getenv("HX_TEST_DATA");
    std::ifstream in(std::string(data ? data : "tests/data") + "/skin/png/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The reporter is a plain function without a context argument, so the reports gather in a global.
// Each test that installs it clears the list first.
std::vector<std::string> g_reports;
void Collect(const char* text) {
    g_reports.emplace_back(text);
}

struct Decoded {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    bool alpha = false;
    std::vector<uint8_t> bytes;
};

// Decodes a fixture and copies out everything the tests compare, so that no bitmap handle outlives
// the call. False means either no bitmap or one whose pixels are not directly reachable.
bool DecodeFixture(const std::string& name, Decoded* decoded) {
    const std::vector<uint8_t> file = Fixture(name);
    HBITMAP bitmap = LoadPngFromBuffer(file.data(), uint32_t(file.size()), &decoded->alpha);
    if (!bitmap)
        return false;
    BITMAP info{};
    GetObjectW(bitmap, sizeof(info), &info);
    decoded->width = info.bmWidth;
    decoded->height = info.bmHeight;
    decoded->bitsPerPixel = info.bmBitsPixel;
    // GetObject fills bmBits only for a DIB section; a device-dependent bitmap leaves it null and
    // makes the function return false.
    const auto* bits = static_cast<const uint8_t*>(info.bmBits);
    if (bits)
        decoded->bytes.assign(bits, bits + size_t(info.bmWidth) * info.bmHeight * 4);
    DeleteObject(bitmap);
    return bits != nullptr;
}

struct Case {
    const char* file;
    int width;
    int height;
    bool alpha;                 // the file has alpha or a transparent colour
    std::vector<uint8_t> bgra;  // rows top to bottom
};

TEST(SkinPng, EveryKindOfFileGivesPremultipliedBgraRowsTopDown) {
    // Premultiplied means colour * alpha / 255: a sample of 255 at alpha 128 is stored as 128, and
    // one of 100 at alpha 51 as 20. A fully transparent pixel becomes four zeros. In the two-row
    // picture the first eight bytes are the top row, so a bottom-up bitmap would fail.
    const Case cases[] = {
        {"rgba8.png", 2, 2, true, {0, 0, 255, 255, 0, 128, 0, 128, /**/ 0, 0, 0, 0, 12, 25, 50, 64}},
        // 16-bit samples keep their high byte
        {"rgba16.png", 2, 1, true, {0, 128, 255, 255, 128, 96, 32, 128}},
        // 2-bit indices, the second entry fully transparent through tRNS
        {"palette-trns.png", 4, 1, true, {0, 0, 255, 255, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 255}},
        // no alpha in the file: opaque
        {"grey.png", 3, 1, false, {0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}},
        {"grey4.png", 2, 1, false, {0, 0, 0, 255, 255, 255, 255, 255}},
        {"grey-alpha.png", 2, 1, true, {200, 200, 200, 255, 20, 20, 20, 51}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Decoded decoded;
        ASSERT_TRUE(DecodeFixture(c.file, &decoded));
        EXPECT_EQ(decoded.width, c.width);
        EXPECT_EQ(decoded.height, c.height);
        EXPECT_EQ(decoded.bitsPerPixel, 32);
        EXPECT_EQ(decoded.alpha, c.alpha);
        EXPECT_EQ(decoded.bytes, c.bgra);
    }
}

TEST(SkinPng, AFileGammaIsCorrectedForTheScreen) {
    Decoded decoded;
    ASSERT_TRUE(DecodeFixture("gamma.png", &decoded));  // gAMA 1.0: samples rise by the power 1/2.2
    const int rgb[] = {64, 128, 255, 0, 16, 200};
    ASSERT_EQ(decoded.bytes.size(), 8u);
    for (int pixel = 0; pixel < 2; ++pixel) {
        for (int channel = 0; channel < 3; ++channel) {
            // For the sample 64 this is 255 * (64 / 255)^(1 / 2.2), about 136; 0 and 255 stay as
            // they are.
            const double expected = 255 * std::pow(rgb[pixel * 3 + channel] / 255.0, 1 / 2.2);
            // The samples are listed as red, green, blue but stored as blue, green, red, so
            // channel 0 is found at byte 2 of the pixel. The tolerance of 1 allows for rounding
            // either way.
            EXPECT_NEAR(decoded.bytes[pixel * 4 + 2 - channel], expected, 1.0) << pixel << " " << channel;
        }
        EXPECT_EQ(decoded.bytes[pixel * 4 + 3], 255);
    }
}

TEST(SkinPng, ABrokenFileIsNullAndReportedWithItsReason) {
    g_reports.clear();
    SkinFaultReporter previous = SetSkinFaultReporter(Collect);
    const std::vector<uint8_t> truncated = Fixture("truncated.png");
    ASSERT_FALSE(truncated.empty());
    EXPECT_EQ(LoadPngFromBuffer(truncated.data(), uint32_t(truncated.size())), nullptr);
    std::vector<uint8_t> badCrc = Fixture("rgba8.png");
    // The signature takes 8 bytes, the chunk's length and type 4 each and the IHDR data 13, so its
    // checksum starts at byte 29.
    badCrc[29] ^= 0xFF;  // the header's checksum
    EXPECT_EQ(LoadPngFromBuffer(badCrc.data(), uint32_t(badCrc.size())), nullptr);
    // not a PNG at all: null without a report
    const std::string text = "not a picture";
    EXPECT_EQ(LoadPngFromBuffer(text.data(), uint32_t(text.size())), nullptr);
    EXPECT_EQ(LoadPngFromBuffer(nullptr, 100), nullptr);
    // The former reporter is put back before the fatal assertion below, which would otherwise
    // leave Collect installed for later tests.
    SetSkinFaultReporter(previous);
    // Four loads but two reports: the plain text and the null buffer added nothing.
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[0], "Read Error");
    EXPECT_NE(g_reports[1].find("CRC"), std::string::npos) << g_reports[1];
}

// The buffer is refused before the decoder sees it; a source read through the decoder meets the
// decoder's limits, which pass over a text chunk instead of holding it.
TEST(SkinPng, AChunkClaimingMoreThanTheFileHoldsIsRefusedWithoutTakingItsSize) {
    g_reports.clear();
    SkinFaultReporter previous = SetSkinFaultReporter(Collect);
    const std::vector<uint8_t> file = TestSupport::OverlongPng();
    // The peak never falls, so the difference taken later shows only memory use that rose above
    // this mark. An allocation of the claimed size that was really touched would push it past the
    // limit of one eighth.
    const uint64_t before = TestSupport::PeakResidentBytes();
    EXPECT_EQ(LoadPngFromBuffer(file.data(), uint32_t(file.size())), nullptr);
    CReadFromBuffer source(file.data(), uint32_t(file.size()));
    EXPECT_THROW(LoadPng(source), CPngLoadError);
    EXPECT_LT(TestSupport::PeakResidentBytes() - before, uint64_t(TestSupport::kOverlongPngClaim) / 8);
    SetSkinFaultReporter(previous);
    // A single report: loading from the buffer reports the fault, while calling LoadPng directly
    // throws and leaves the reporting to its caller.
    EXPECT_EQ(g_reports, std::vector<std::string>{"Read Error"});
}

TEST(SkinPng, APictureOfMorePixelsThanAnySkinNeedsIsRefusedUnmade) {
    g_reports.clear();
    SkinFaultReporter previous = SetSkinFaultReporter(Collect);
    // At 4 bytes a pixel this picture would need 16384 * 16384 * 4 bytes, or 1 GiB, against the 32
    // MiB of growth allowed below.
    const std::vector<uint8_t> bomb = TestSupport::ZeroRowsPng(16384, 16384);
    const uint64_t before = TestSupport::PeakResidentBytes();
    EXPECT_EQ(LoadPngFromBuffer(bomb.data(), uint32_t(bomb.size())), nullptr);
    EXPECT_LT(TestSupport::PeakResidentBytes() - before, uint64_t(32) << 20);
    // The two sizes sit on either side of the limit: 4096 * 4096 = 16777216 pixels still decode,
    // and one more row is refused.
    for (const auto& [width, height, decodes] : {std::tuple{4096u, 4096u, true}, std::tuple{4096u, 4097u, false}}) {
        const std::vector<uint8_t> file = TestSupport::ZeroRowsPng(width, height);
        HBITMAP bitmap = LoadPngFromBuffer(file.data(), uint32_t(file.size()));
        EXPECT_EQ(bitmap != nullptr, decodes) << width << "x" << height;
        if (bitmap)
            DeleteObject(bitmap);
    }
    SetSkinFaultReporter(previous);
    // One report for the huge picture and one for 4096 by 4097; the size that decodes adds none.
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[0], "picture too large.");
}

TEST(SkinPng, TheBufferReaderCopiesWhatIsLeftThenEnds) {
    const char data[] = "abcde";
    CReadFromBuffer reader(data, 5);
    char out[8] = {};
    EXPECT_EQ(reader.Read(out, 3), 3);
    // Eight bytes are asked for but two are left, so two are copied and their count returned. Only
    // the next read, with nothing left, gives -1. The zero-filled array ends the string.
    EXPECT_EQ(reader.Read(out + 3, 8), 2);
    EXPECT_EQ(std::string(out), "abcde");
    EXPECT_EQ(reader.Read(out, 1), -1);
    CReadFromBuffer closed(data, 5);
    closed.Close();
    EXPECT_EQ(closed.Read(out, 1), -1);
}

}  // namespace
