// Icons read from icon files: the large and the small image picked from those a file holds, each
// drawn with its transparency, whatever the image's form.
#include "Platform/Resource/IconFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Picture/Picture.h"
#include "Platform/Picture/PictureLoader.h"
#include "Platform/Resource/IconFiles.h"
#include "Shared/Oracle.h"
#include "Support/TempFolder.h"

namespace {

using IconFiles::Bytes;
using IconFiles::Entry;
using IconFiles::Put16;
using IconFiles::Put32;
using IconFiles::WriteIconFile;

// What each image shows: two colours that name its size in 4-pixel squares, transparent in its
// top-left quarter of the width and half of the height.
uint32_t Expected(int x, int y, int size) {
    // Zero marks a transparent pixel for the other helpers; no visible pixel can be zero, because
    // both colours below carry an alpha of 0xFF. At size 32 the clear corner is x below 8 and y
    // below 16.
    if (x < size / 4 && y < size / 2)
        return 0;
    // The size goes into the low byte of one colour and the green byte of the other: size 32 gives
    // 0xFFC03020 and 0xFF1020C0, size 16 gives 0xFFC03010 and 0xFF1010C0. An image picked at the
    // wrong size therefore differs in colour even after it is scaled.
    return (x / 4 + y / 4) % 2 ? 0xFFC03000u | uint32_t(size) : 0xFF1000C0u | uint32_t(size) << 8;
}

// An icon image as a bitmap of that many bits: the header (height doubled), a colour table for
// the palette forms, the colour rows and the mask rows, bottom-up. alpha: 32 bits with alpha,
// else the mask says what shows.
Bytes BitmapImage(int size, int bits, bool alpha) {
    Bytes out;
    std::vector<uint32_t> palette;
    if (bits <= 8) {
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                // Table entries hold no alpha, so the colour is compared without it. Transparent
                // pixels are skipped and add no entry, which leaves two colours, just enough for
                // the 1-bit form.
                const uint32_t colour = Expected(x, y, size) & 0xFFFFFF;
                if (Expected(x, y, size) != 0 && std::find(palette.begin(), palette.end(), colour) == palette.end())
                    palette.push_back(colour);
            }
        }
        // The table is filled up with black to its full length, 2 entries for 1 bit and 16 for 4
        // bits, because the header below leaves its count of used colours at zero, which means a
        // full table.
        palette.resize(size_t(1) << bits, 0);  // the sizes below need no more colours than fit
    }
    Put32(out, 40);
    Put32(out, uint32_t(size));
    Put32(out, uint32_t(size * 2));
    Put16(out, 1);
    Put16(out, uint32_t(bits));
    // The remaining header fields are zero: no compression, no stated image size or resolution,
    // and the default number of colours.
    for (int i = 0; i < 6; ++i)
        Put32(out, 0);
    for (uint32_t colour : palette)
        Put32(out, colour);
    // Rows are padded to whole 32-bit words: 16 pixels of 4 bits are 64 bits and take 8 bytes, 48
    // pixels of 24 bits take 144.
    const size_t stride = (size_t(size) * bits + 31) / 32 * 4;
    for (int y = size - 1; y >= 0; --y) {
        Bytes row(stride, 0);
        for (int x = 0; x < size; ++x) {
            const uint32_t pixel = Expected(x, y, size);
            if (bits == 32) {
                // Without alpha the top byte of every pixel is zero, so a reader that took it for
                // real alpha would show nothing; the mask has to decide.
                const uint32_t value = alpha ? pixel : pixel & 0xFFFFFF;
                for (int b = 0; b < 4; ++b)
                    row[size_t(x) * 4 + b] = uint8_t(value >> (8 * b));
            } else if (bits == 24) {
                for (int b = 0; b < 3; ++b)
                    row[size_t(x) * 3 + b] = uint8_t(pixel >> (8 * b));
            } else if (pixel != 0) {
                // The search cannot miss, as the table was built from these same pixels. A
                // transparent pixel is left at index 0, which is a visible colour, so only the
                // mask hides it.
                const uint32_t index =
                    uint32_t(std::find(palette.begin(), palette.end(), pixel & 0xFFFFFF) - palette.begin());
                const size_t bit = size_t(x) * bits;
                // The leftmost pixel takes the highest bits of its byte. With 4 bits, x = 0 is
                // shifted by 4 and x = 1 by 0; with 1 bit, x = 0 is shifted by 7; with 8 bits the
                // shift is always 0.
                row[bit / 8] |= uint8_t(index << (8 - bits - bit % 8));
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    // The mask has one bit a pixel and the same padding, so a 16-pixel row takes 4 bytes although
    // 2 would hold it.
    const size_t maskStride = (size_t(size) + 31) / 32 * 4;
    for (int y = size - 1; y >= 0; --y) {
        Bytes row(maskStride, 0);
        for (int x = 0; x < size; ++x) {
            // A set bit means transparent. For x = 9 it is 0x40 in the second byte.
            if (Expected(x, y, size) == 0)
                row[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// The picture goes through the file at scratch because SavePng writes to a path; an existing file
// there is replaced, and the bytes are read back unchanged as the icon's image.
Bytes PngImage(int size, const std::string& scratch) {
    Platform::Picture picture;
    picture.width = picture.height = size;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x)
            picture.pixels.push_back(Expected(x, y, size));
    }
    EXPECT_TRUE(Platform::SavePng(picture, scratch));
    std::ifstream in(scratch, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Platform::Picture Drawn(HICON icon, int size) {
    return IconFiles::Drawn(icon, size, 0xFF808080u);
}

// Pixels are either fully opaque or fully transparent, so the expected result needs no blending:
// each is the image's own colour or the grey that Drawn puts beneath.
Platform::Picture ExpectedOverGrey(int size) {
    Platform::Picture picture;
    picture.width = picture.height = size;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const uint32_t pixel = Expected(x, y, size);
            picture.pixels.push_back(pixel == 0 ? 0xFF808080u : pixel);
        }
    }
    return picture;
}

// Each byte becomes one UTF-16 unit, which is right for ASCII paths only. The host path keeps its
// forward slashes behind the drive letter.
std::u16string Wide(const std::string& path) {
    return std::u16string(u"Z:") + std::u16string(path.begin(), path.end());
}

TEST(IconFile, TheLargeAndTheSmallIconAreTheImagesNearestTheirSizes) {
    TestSupport::TempFolder folder;
    const std::string png = folder.Join("image.png");
    struct Row {
        const char* what;
        std::vector<Entry> entries;
        int large, small;  // the sizes picked
    };
    // The wanted sizes are 32 and 16. With only 48 and 24 in the file, the large icon is 48
    // although 24 is nearer to 32, and the small one is 24. A single image serves as both.
    const Row rows[] = {
        {"32 bits with alpha and 4 bits with a mask",
         {{48, 24, BitmapImage(48, 24, false)},
          {32, 32, BitmapImage(32, 32, true)},
          {16, 4, BitmapImage(16, 4, false)}},
         32,
         16},
        {"32 bits without alpha show by the mask; 8 and 1 bits",
         {{16, 8, BitmapImage(16, 8, false)}, {32, 32, BitmapImage(32, 32, false)}},
         32,
         16},
        {"no exact size: the smallest larger one",
         {{48, 24, BitmapImage(48, 24, false)}, {24, 24, BitmapImage(24, 24, false)}},
         48,
         24},
        {"a PNG image", {{64, 32, PngImage(64, png)}}, 64, 64},
        {"one bit", {{32, 1, BitmapImage(32, 1, false)}}, 32, 32},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = folder.Join("test.ico");
        WriteIconFile(path, row.entries);
        HICON large = nullptr, small = nullptr;
        // The count is 1 although two handles are filled, since the images of an icon file form
        // one icon. The assertion stops the test before null handles are drawn.
        ASSERT_EQ(ExtractIconExW(reinterpret_cast<LPCWSTR>(Wide(path).c_str()), 0, &large, &small, 1), 1u);
        // Each icon is drawn at the size of the image expected, so no scaling blurs the
        // comparison, and is then destroyed because the caller owns the handles.
        for (const auto& [icon, size] : {std::pair<HICON, int>{large, row.large}, {small, row.small}}) {
            const Platform::PictureDifference difference =
                Platform::ComparePictures(ExpectedOverGrey(size), Drawn(icon, size));
            EXPECT_EQ(difference.differing, 0) << size;
            DestroyIcon(icon);
        }
    }
}

TEST(IconFile, AFileWithoutAnIconGivesNone) {
    TestSupport::TempFolder folder;
    const std::string one = folder.Join("one.ico");
    WriteIconFile(one, {{16, 32, BitmapImage(16, 32, true)}});
    // Cutting 10 bytes shortens only the mask, whose 16 rows of 4 bytes come last. WriteIconFile
    // records the shortened length, so the directory agrees with the file and the fault lies in
    // the image alone.
    Bytes truncated = BitmapImage(16, 32, true);
    truncated.resize(truncated.size() - 10);
    const std::string cut = folder.Join("cut.ico");
    WriteIconFile(cut, {{16, 32, truncated}});
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the file is read.
    std::ofstream(folder.Join("text.ico")) << "not an icon at all";
    const struct {
        std::string path;
        int index;
    } cases[] = {{folder.Join("missing.ico"), 0}, {folder.Join("text.ico"), 0}, {cut, 0}, {one, 1}, {one, -1}};
    // The last two cases use a good file, so there the index alone is the reason for failure: 1 is
    // past its only icon, and -1 gives none either.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path + " " + std::to_string(row.index));
        HICON large = nullptr, small = nullptr;
        EXPECT_EQ(ExtractIconExW(reinterpret_cast<LPCWSTR>(Wide(row.path).c_str()), row.index, &large, &small, 1), 0u);
        EXPECT_EQ(large, nullptr);
        EXPECT_EQ(small, nullptr);
    }
}

// A Windows program built by mingw-w64 with two icon groups: each index gives its group's
// images, and there is no third.
TEST(IconFile, AProgramsIconGroupsAreItsIconsInTheirOrder) {
#ifdef HX_VERSION_FIXTURES
    const std::string program = std::string(HX_VERSION_FIXTURES) + "/pe/icons.exe";
#else
    const std::string program;
#endif
    // Without the fixtures the test is skipped on a developer's machine but fails under CI, so
    // that a missing toolchain cannot go unnoticed there.
    if (program.empty()) {
        if (Oracle::UnderCI())
            FAIL() << "mingw-w64 (the Windows fixtures) is missing";
        GTEST_SKIP() << "mingw-w64 (the Windows fixtures) is missing";
    }
    const std::u16string path = Wide(program);
    const auto solid = [](int size, uint32_t colour) {
        Platform::Picture picture;
        picture.width = picture.height = size;
        picture.pixels.assign(size_t(size) * size_t(size), 0xFF000000u | colour);
        return picture;
    };
    // One call fills both arrays, entry i holding the icon of group i, and returns the number of
    // groups extracted.
    HICON large[2] = {}, small[2] = {};
    ASSERT_EQ(ExtractIconExW(reinterpret_cast<LPCWSTR>(path.c_str()), 0, large, small, 2), 2u);
    // The first group has a different colour for each size, so mixing up its large and small
    // images would show. The second has one colour for both, and its small icon is compared at 32.
    EXPECT_EQ(Platform::ComparePictures(solid(32, 0xC02010), Drawn(large[0], 32)).differing, 0);
    EXPECT_EQ(Platform::ComparePictures(solid(16, 0x10C020), Drawn(small[0], 16)).differing, 0);
    EXPECT_EQ(Platform::ComparePictures(solid(32, 0x2010C0), Drawn(large[1], 32)).differing, 0);
    EXPECT_EQ(Platform::ComparePictures(solid(32, 0x2010C0), Drawn(small[1], 32)).differing, 0);
    for (HICON icon : {large[0], large[1], small[0], small[1]})
        DestroyIcon(icon);
    // Only the large handle is asked for here; the small one may be null.
    HICON third = nullptr;
    EXPECT_EQ(ExtractIconExW(reinterpret_cast<LPCWSTR>(path.c_str()), 2, &third, nullptr, 1), 0u);
    EXPECT_EQ(third, nullptr);
}

}  // namespace
