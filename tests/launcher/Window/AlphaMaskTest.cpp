// A colour picture and its grey mask make one premultiplied 32-bit picture: black in the mask is
// opaque, white transparent, at every depth the mask may come in.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Window/AlphaMask.h"

namespace {

using AlphaMask::Rows;

Rows RowsOf(const std::vector<uint8_t>& bytes, int width, int height, int bits) {
    return Rows{width, height, bits, bytes.data(), ptrdiff_t(width * bits / 8)};
}

std::vector<uint8_t> Pixels16(const std::vector<uint16_t>& values) {
    std::vector<uint8_t> bytes;
    for (uint16_t v : values) {
        bytes.push_back(uint8_t(v));
        bytes.push_back(uint8_t(v >> 8));
    }
    return bytes;
}

// The mask's white must leave nothing of the pixel (a mask scaled to 247 would leave alpha 8).
TEST(AlphaMask, AWhiteSixteenBitMaskIsTransparentAndBlackOpaque) {
    const std::vector<uint8_t> colour = Pixels16({0x7FFF, 0x7C00, 0x03E0, 0x001F});  // white, red, green, blue
    const std::vector<uint8_t> mask = Pixels16({0x7FFF, 0x0000, 0x4210, 0x0000});    // white, black, grey, black
    const Rows colourRows = RowsOf(colour, 4, 1, 16);
    const Rows maskRows = RowsOf(mask, 4, 1, 16);
    std::vector<uint32_t> out;
    ASSERT_TRUE(AlphaMask::Combine(colourRows, &maskRows, out));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], 0x00000000u);
    EXPECT_EQ(out[1], 0xFFFF0000u);
    // Grey 16 of 31: alpha 255 - 131 = 124, green 255 premultiplied to 124.
    EXPECT_EQ(out[2], 0x7C007C00u);
    EXPECT_EQ(out[3], 0xFF0000FFu);
}

TEST(AlphaMask, TwentyFourBitPicturesTakeTheMasksFirstByte) {
    const std::vector<uint8_t> colour = {10, 20, 30, 200, 100, 50};
    const std::vector<uint8_t> mask = {0, 255, 255, 155, 0, 0};  // black; blue 155 (alpha 100), the rest ignored
    const Rows colourRows = RowsOf(colour, 2, 1, 24);
    const Rows maskRows = RowsOf(mask, 2, 1, 24);
    std::vector<uint32_t> out;
    ASSERT_TRUE(AlphaMask::Combine(colourRows, &maskRows, out));
    EXPECT_EQ(out[0], 0xFF1E140Au);
    EXPECT_EQ(out[1], uint32_t(100u << 24 | (50 * 100 / 255) << 16 | (100 * 100 / 255) << 8 | (200 * 100 / 255)));
}

TEST(AlphaMask, WithoutAUsableMaskThePictureIsOpaque) {
    const std::vector<uint8_t> colour = {1, 2, 3, 4, 5, 6};
    const std::vector<uint8_t> small = {255, 255, 255};
    const Rows colourRows = RowsOf(colour, 2, 1, 24);
    const Rows smallRows = RowsOf(small, 1, 1, 24);
    const Rows eightBit = RowsOf(colour, 6, 1, 8);
    for (const Rows* mask : {static_cast<const Rows*>(nullptr), &smallRows, &eightBit}) {
        std::vector<uint32_t> out;
        ASSERT_TRUE(AlphaMask::Combine(colourRows, mask, out));
        EXPECT_EQ(out[0], 0xFF030201u);
        EXPECT_EQ(out[1], 0xFF060504u);
    }
    std::vector<uint32_t> out;
    EXPECT_FALSE(AlphaMask::Combine(eightBit, nullptr, out));
}

// The bitmaps of the stand-in are 32-bit: one whose every pixel is opaque stands for a picture
// without alpha and is combined; one with an alpha channel of its own is refused.
TEST(AlphaMask, BitmapsWithTheirOwnAlphaAreRefused) {
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), 2, -1, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* colourBits = nullptr;
    void* maskBits = nullptr;
    HBITMAP colour = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &colourBits, nullptr, 0);
    HBITMAP mask = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &maskBits, nullptr, 0);
    ASSERT_TRUE(colour && mask);
    auto* c = static_cast<uint32_t*>(colourBits);
    auto* m = static_cast<uint32_t*>(maskBits);
    c[0] = 0xFF204060;
    c[1] = 0xFF204060;
    m[0] = 0xFFFFFFFF;
    m[1] = 0xFF000000;
    HBITMAP combined = CombineAlphaMask(colour, mask);
    ASSERT_NE(combined, nullptr);
    BITMAP made{};
    ASSERT_TRUE(GetObjectW(combined, sizeof(made), &made));
    const auto* pixels = static_cast<const uint32_t*>(made.bmBits);
    EXPECT_EQ(pixels[0], 0x00000000u);
    EXPECT_EQ(pixels[1], 0xFF204060u);
    DeleteObject(combined);
    c[1] = 0x80102030;  // an alpha channel of its own
    EXPECT_EQ(CombineAlphaMask(colour, mask), nullptr);
    DeleteObject(colour);
    DeleteObject(mask);
}

}  // namespace
