// The picture decoders against outside decoders of the same files (djpeg for JPEG, netpbm's
// bmptopnm for BMP, files written by ppmtobmp), files cut short or lying about their size, and
// OLE's picture loader over a memory stream as the skin code uses it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/Picture/PictureLoader.h"
#include "Platform/Gdi/Surface.h"
#include "Support/TempFolder.h"
#include "Support/Xvfb.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Without HX_TEST_DATA the path is relative, so the tests must then be started from the folder
// that holds tests/data.
std::string DataPath(const std::string& name) {
    const char* data = std::getenv("HX_TEST_DATA");
    return std::string(data ? data : "tests/data") + "/Platform/picture/" + name;
}

// A file that cannot be opened gives empty bytes and no error, which is why the tests assert that
// the JPEG is not empty before they rely on it.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command and gives what it wrote.
Bytes Output(const std::string& command) {
    // Stays empty when the command cannot be started. The exit status is dropped as well, so a
    // tool that writes nothing is noticed when ParsePnm finds no magic.
    Bytes out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    unsigned char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    pclose(pipe);
    return out;
}

// A binary PPM (P6, maxval 255) as 0x00RRGGBB pixels; a PGM (P5) as grey ones.
bool ParsePnm(const Bytes& bytes, Platform::Picture* picture) {
    // The same bytes as text, for find and substr; at is an offset into both.
    std::string text(bytes.begin(), bytes.end());
    size_t at = 0;
    // Gives the next header word, past white space and # comments. The search for a comment's end
    // stops on the newline itself, which the next turn skips as white space.
    auto token = [&]() {
        while (at < text.size() && (isspace(static_cast<unsigned char>(text[at])) || text[at] == '#')) {
            if (text[at] == '#')
                at = text.find('\n', at);
            else
                ++at;
        }
        const size_t start = at;
        while (at < text.size() && !isspace(static_cast<unsigned char>(text[at])))
            ++at;
        return text.substr(start, at - start);
    };
    const std::string magic = token();
    if (magic != "P6" && magic != "P5")
        return false;
    picture->width = std::stoi(token());
    picture->height = std::stoi(token());
    if (std::stoi(token()) != 255)
        return false;
    // Exactly one white-space byte ends the header. Skipping more, as token does, would swallow
    // first pixels whose bytes happen to be 0x20 or 0x0A.
    ++at;
    const size_t channels = magic == "P6" ? 3 : 1;
    const size_t count = size_t(picture->width) * size_t(picture->height);
    if (bytes.size() < at + count * channels)
        return false;
    picture->pixels.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = bytes.data() + at + i * channels;
        // A grey value is repeated in all three channels: 0x80 becomes 0x808080.
        picture->pixels[i] =
            channels == 3 ? (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2] : (uint32_t(p[0]) * 0x010101u);
    }
    return true;
}

// Leaves the top byte out of the comparison and counts the differences, so a wrong picture gives
// one failure and not one for each pixel. The size checks come first because the loop indexes both
// pixel lists by the expected one's length; they leave this function only, and the calling test
// goes on.
void ExpectSamePixels(const Platform::Picture& expected, const Platform::Picture& actual) {
    ASSERT_EQ(actual.width, expected.width);
    ASSERT_EQ(actual.height, expected.height);
    int64_t differing = 0;
    for (size_t i = 0; i < expected.pixels.size(); ++i)
        differing += (expected.pixels[i] & 0xFFFFFF) != (actual.pixels[i] & 0xFFFFFF);
    EXPECT_EQ(differing, 0);
}

bool HaveTools(std::initializer_list<const char*> tools) {
    for (const char* tool : tools) {
        if (!TestSupport::HaveTool(tool))
            return false;
    }
    return true;
}

// A macro because FAIL and GTEST_SKIP return from the function they stand in: inside a helper they
// would end the helper and the test would run on. Use it directly in a test body.
#define NEED_TOOLS(...)                                                              \
    if (!HaveTools({__VA_ARGS__})) {                                                 \
        if (TestSupport::UnderCI())                                                  \
            FAIL() << "netpbm and libjpeg-turbo-progs are needed (install-deps.sh)"; \
        GTEST_SKIP() << "netpbm or libjpeg-turbo-progs is not installed";            \
    }

// The match must be exact, with no tolerance for rounding. djpeg writes a greyscale JPEG as P5 and
// a colour one as P6, so ParsePnm has to take both.
TEST(PictureDecoding, JpegFilesDecodeAsDjpegDecodesThem) {
    NEED_TOOLS("djpeg");
    for (const char* name : {"photo.jpg", "progressive.jpg", "grey.jpg"}) {
        SCOPED_TRACE(name);
        const Bytes file = ReadFile(DataPath(name));
        ASSERT_FALSE(file.empty());
        Platform::Picture expected, actual;
        ASSERT_TRUE(ParsePnm(Output("djpeg '" + DataPath(name) + "'"), &expected));
        ASSERT_TRUE(Platform::DecodeJpeg(file.data(), file.size(), &actual));
        ExpectSamePixels(expected, actual);
    }
}

TEST(PictureDecoding, BmpFilesDecodeAsBmptopnmDecodesThem) {
    NEED_TOOLS("ppmtobmp", "bmptopnm", "pnmquant", "ppmtopgm", "pgmtopbm");
    TestSupport::TempFolder folder;
    const std::string photo = DataPath("photo.ppm");
    struct Row {
        const char* name;
        std::string make;  // writes the BMP to stdout
    };
    // pnmquant brings the colours down to what the palette can hold: 200 fit the 256 entries of 8
    // bits, 16 just fill those of 4 bits.
    const Row rows[] = {
        {"24 bits, Windows header", "ppmtobmp -windows -bpp 24 '" + photo + "'"},
        {"24 bits, OS/2 core header", "ppmtobmp -os2 -bpp 24 '" + photo + "'"},
        {"8 bits with a palette", "pnmquant 200 '" + photo + "' | ppmtobmp -windows -bpp 8"},
        {"4 bits with a palette", "pnmquant 16 '" + photo + "' | ppmtobmp -windows -bpp 4"},
        {"4 bits, OS/2 palette of 3-byte entries", "pnmquant 16 '" + photo + "' | ppmtobmp -os2 -bpp 4"},
        {"1 bit", "ppmtopgm '" + photo + "' | pgmtopbm | ppmtobmp -windows -bpp 1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string bmp = folder.Join("picture.bmp");
        // In a pipeline the redirections belong to the last command, and the status checked is
        // that command's too.
        ASSERT_EQ(std::system((row.make + " > '" + bmp + "' 2>/dev/null").c_str()), 0);
        const Bytes file = ReadFile(bmp);
        Platform::Picture expected, actual;
        // ppmtoppm makes the result a P6 whatever kind bmptopnm chose; a 1-bit picture may come as
        // P4, which ParsePnm refuses.
        ASSERT_TRUE(ParsePnm(Output("bmptopnm '" + bmp + "' 2>/dev/null | ppmtoppm"), &expected));
        ASSERT_TRUE(Platform::DecodeBmp(file.data(), file.size(), &actual));
        ExpectSamePixels(expected, actual);
    }
}

// A BMP file of the given header and rows (rows padded to four bytes by the caller).
Bytes MakeBmp(int32_t width, int32_t height, uint16_t bits, uint32_t compression, const std::vector<uint32_t>& masks,
              const Bytes& rows) {
    // A file header of 14 bytes, an info header of 40, then the masks, which therefore start at
    // 54.
    Bytes file(14 + 40 + 4 * masks.size(), 0);
    // The numbers are copied in the host's byte order, so this needs a little-endian host, as BMP
    // fields are little-endian. memcpy is used because offsets such as 10 and 18 are not aligned
    // for 32-bit writes.
    const auto put32 = [&](size_t at, uint32_t v) { std::memcpy(file.data() + at, &v, 4); };
    const auto put16 = [&](size_t at, uint16_t v) { std::memcpy(file.data() + at, &v, 2); };
    file[0] = 'B';
    file[1] = 'M';
    // Where the pixels start, taken before the rows are added: 54 without masks, 66 with three.
    put32(10, uint32_t(file.size()));
    put32(14, 40);
    put32(18, uint32_t(width));
    // A negative height keeps its bits in the cast; that is how a top-down file is marked.
    put32(22, uint32_t(height));
    put16(26, 1);
    put16(28, bits);
    put32(30, compression);
    for (size_t i = 0; i < masks.size(); ++i)
        put32(54 + 4 * i, masks[i]);
    file.insert(file.end(), rows.begin(), rows.end());
    // The file's full size, known only now that the rows are in.
    put32(2, uint32_t(file.size()));
    return file;
}

TEST(PictureDecoding, SixteenAndThirtyTwoBitPixelsScaleEveryChannelToItsFullRange) {
    struct Row {
        const char* name;
        uint16_t bits;
        uint32_t compression;
        std::vector<uint32_t> masks;
        Bytes pixel;  // one pixel, padded to four bytes
        uint32_t expected;
    };
    // Pixels are little-endian. For the mid grey, 0x10 0x42 is 0x4210, 16 in each 5-bit channel;
    // 16 * 255 / 31 is about 132, or 0x84, where a bare shift would give 0x80. Plain 32 bits are
    // stored blue, green, red, and the fourth byte (0xEE) must not reach the colour.
    const Row rows[] = {
        {"5-5-5 white", 16, 0, {}, {0xFF, 0x7F, 0, 0}, 0xFFFFFF},
        {"5-5-5 magenta key", 16, 0, {}, {0x1F, 0x7C, 0, 0}, 0xFF00FF},
        {"5-5-5 mid grey", 16, 0, {}, {0x10, 0x42, 0, 0}, 0x848484},
        {"5-6-5 white", 16, 3, {0xF800, 0x07E0, 0x001F}, {0xFF, 0xFF, 0, 0}, 0xFFFFFF},
        {"5-6-5 pure green", 16, 3, {0xF800, 0x07E0, 0x001F}, {0xE0, 0x07, 0, 0}, 0x00FF00},
        {"32 bits plain", 32, 0, {}, {0x30, 0x20, 0x10, 0xEE}, 0x102030},
        {"32 bits with masks", 32, 3, {0x000000FF, 0x0000FF00, 0x00FF0000}, {0x30, 0x20, 0x10, 0}, 0x302010},
        {"32 bits, 10-bit masks", 32, 3, {0x3FF00000, 0x000FFC00, 0x000003FF}, {0xFF, 0xFF, 0xFF, 0x3F}, 0xFFFFFF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes file = MakeBmp(1, 1, row.bits, row.compression, row.masks, row.pixel);
        Platform::Picture picture;
        ASSERT_TRUE(Platform::DecodeBmp(file.data(), file.size(), &picture));
        EXPECT_EQ(picture.pixels.at(0) & 0xFFFFFF, row.expected);
    }
}

TEST(PictureDecoding, RowsAreBottomUpUnlessTheHeightIsNegative) {
    // One pixel of 24 bits takes 3 bytes, blue first, and a fourth to pad the row.
    const Bytes rows = {0, 0, 0xFF, 0, 0xFF, 0, 0, 0};  // 24 bits: a red row, then a blue one
    Platform::Picture up, down;
    const Bytes bottomUp = MakeBmp(1, 2, 24, 0, {}, rows);
    const Bytes topDown = MakeBmp(1, -2, 24, 0, {}, rows);
    ASSERT_TRUE(Platform::DecodeBmp(bottomUp.data(), bottomUp.size(), &up));
    ASSERT_TRUE(Platform::DecodeBmp(topDown.data(), topDown.size(), &down));
    // The file's first row is the lowest one, so the blue row comes out on top. The whole value is
    // compared here, so the top byte must be zero too.
    EXPECT_EQ(up.pixels, (std::vector<uint32_t>{0x0000FF, 0xFF0000}));
    EXPECT_EQ(down.pixels, (std::vector<uint32_t>{0xFF0000, 0x0000FF}));
}

TEST(PictureDecoding, FilesCutShortOrLyingAboutTheirSizeAreRefused) {
    const Bytes jpeg = ReadFile(DataPath("photo.jpg"));
    ASSERT_FALSE(jpeg.empty());
    // Three pixels take 9 bytes, padded to 12, so three rows make 36 and the file 90. The longest
    // cut below lacks just the last padding byte and must still be refused.
    const Bytes bmp = MakeBmp(3, 3, 24, 0, {}, Bytes(36, 0x55));
    Platform::Picture picture;
    // Every cut of a BMP before its last row fails; a JPEG cut anywhere never reads past its end
    // (libjpeg pads a cut file, so some cuts still give a picture).
    for (size_t cut = 0; cut < bmp.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(Platform::DecodeBmp(bmp.data(), cut, &picture));
    }
    for (size_t cut = 0; cut < jpeg.size(); cut += 7) {
        // Each cut gets a buffer of its own length, so a read past its end leaves the buffer and
        // does not land on the rest of the file, where a memory checker would see nothing.
        Bytes part(jpeg.begin(), jpeg.begin() + long(cut));
        (void)Platform::DecodeJpeg(part.data(), part.size(), &picture);
    }
    struct Row {
        const char* name;
        Bytes file;
    };
    // The sizes are chosen to strain the arithmetic: 2^31-1 pixels of 3 bytes overflow 32 bits,
    // and 2^15 by 2^14 pixels of 4 bytes are 2^31 bytes, one more than a signed 32-bit number
    // holds. Both files carry only 16 bytes of rows.
    const Row rows[] = {
        {"a width of 2^31-1", MakeBmp(0x7FFFFFFF, 1, 24, 0, {}, Bytes(16, 0))},
        {"too many pixels", MakeBmp(1 << 15, 1 << 14, 32, 0, {}, Bytes(16, 0))},
        {"zero width", MakeBmp(0, 1, 24, 0, {}, Bytes(16, 0))},
        {"zero height", MakeBmp(1, 0, 24, 0, {}, Bytes(16, 0))},
        {"run-length compression", MakeBmp(1, 1, 8, 1, {}, Bytes(16, 0))},
        {"2 bits a pixel", MakeBmp(1, 1, 2, 0, {}, Bytes(16, 0))},
        {"not a BMP", Bytes{'M', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(Platform::DecodeBmp(row.file.data(), row.file.size(), &picture));
    }
    Bytes huge = jpeg;  // the frame header's height and width (SOF0 at its offset) set to 65500
    // Looks for the first baseline (C0) or progressive (C2) frame marker. After its two bytes come
    // two of length and one of precision, so the height is at +5 and +6 and the width at +7 and
    // +8. 0xFFDC is 65500, and 65500 by 65500 is just under 2^32 pixels. The loop's bound keeps
    // these writes inside the file.
    for (size_t i = 0; i + 9 < huge.size(); ++i) {
        if (huge[i] == 0xFF && (huge[i + 1] == 0xC0 || huge[i + 1] == 0xC2)) {
            huge[i + 5] = huge[i + 7] = 0xFF;
            huge[i + 6] = huge[i + 8] = 0xDC;
            break;
        }
    }
    EXPECT_FALSE(Platform::DecodeJpeg(huge.data(), huge.size(), &picture));
}

// The skin code's way: the file copied into a zero-filled movable block one byte longer, a stream
// on it, OleLoadPicture reading the stream to its end.
HRESULT LoadThroughStream(const Bytes& file, IPicture** picture) {
    // The extra byte also means that an empty file still gets a real block, of one zero.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, file.size() + 1);
    void* bytes = GlobalLock(block);
    // An empty vector may give a null pointer, which memcpy must not be handed even for no bytes.
    if (!file.empty())
        std::memcpy(bytes, file.data(), file.size());
    GlobalUnlock(block);
    IStream* stream = nullptr;
    // FALSE leaves the block with the caller: the stream's release does not free it, and
    // GlobalFree below does, once the stream is gone. With TRUE it would be freed twice.
    HRESULT result = CreateStreamOnHGlobal(block, FALSE, &stream);
    if (SUCCEEDED(result)) {
        // On success the caller has to release the picture, which must not lean on the stream or
        // the block, as both are gone on return.
        result = OleLoadPicture(stream, 0, FALSE, IID_IPicture, reinterpret_cast<void**>(picture));
        stream->Release();
    }
    EXPECT_EQ(GlobalFree(block), nullptr);
    return result;
}

TEST(OlePictures, LoadPictureGivesABitmapThePictureOwns) {
    const Bytes jpeg = ReadFile(DataPath("photo.jpg"));
    IPicture* picture = nullptr;
    ASSERT_EQ(LoadThroughStream(jpeg, &picture), S_OK);
    SHORT type = 0;
    EXPECT_EQ(picture->get_Type(&type), S_OK);
    EXPECT_EQ(type, PICTYPE_BITMAP);
    LONG width = 0, height = 0;
    EXPECT_EQ(picture->get_Width(&width), S_OK);
    EXPECT_EQ(picture->get_Height(&height), S_OK);
    // Adding 48, half of 96, rounds to the nearest: 37 pixels give 94028 / 96 = 979, and 23 give
    // 609.
    EXPECT_EQ(width, (37 * 2540 + 48) / 96);  // HIMETRIC at 96 pixels an inch
    EXPECT_EQ(height, (23 * 2540 + 48) / 96);
    // The picture keeps the bitmap; the test must not delete this handle.
    HANDLE handle = nullptr;
    ASSERT_EQ(picture->get_Handle(&handle), S_OK);
    Platform::Picture shown, decoded;
    ASSERT_TRUE(Platform::CaptureBitmap(static_cast<HBITMAP>(handle), &shown));
    ASSERT_TRUE(Platform::DecodeJpeg(jpeg.data(), jpeg.size(), &decoded));
    ExpectSamePixels(decoded, shown);

    // A copy that is not the original outlives the picture; the original goes with it.
    HANDLE same = CopyImage(handle, IMAGE_BITMAP, 0, 0, LR_COPYRETURNORG);
    // Without LR_COPYRETURNORG a new bitmap is made even at the same size, and the test has to
    // delete it.
    HANDLE copy = CopyImage(handle, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION);
    EXPECT_EQ(same, handle);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, handle);
    // The count of 0 shows that this was the last reference, so the bitmap goes now and its handle
    // no longer names an object.
    EXPECT_EQ(picture->Release(), 0u);
    EXPECT_EQ(GetObjectType(handle), 0u);
    EXPECT_EQ(GetObjectType(copy), DWORD(OBJ_BITMAP));
    // Read only after the original is gone, so a copy that merely shared its pixels would be found
    // out.
    ASSERT_TRUE(Platform::CaptureBitmap(static_cast<HBITMAP>(copy), &shown));
    ExpectSamePixels(decoded, shown);
    DeleteObject(copy);
}

// A copy of another size takes, for each of its pixels, the source's nearest at the same
// proportion; the original goes when the copy is asked to delete it.
TEST(OlePictures, ACopyOfAnotherSizeTakesTheNearestPixels) {
    Platform::Picture source;
    source.width = 3;
    source.height = 2;
    source.pixels = {0x010101, 0x020202, 0x030303, 0x040404, 0x050505, 0x060606};
    struct Case {
        int width, height;
        std::vector<uint32_t> pixels;
    };
    // A pixel at x comes from column x * 3 / width, rounded down, and rows go the same way with 2
    // and the height. At 6 wide, x = 3 takes column 1 (0x020202); at 3 high, rows 0, 1 and 2 take
    // source rows 0, 0 and 1, hence 0x010101 twice and then 0x040404.
    const Case cases[] = {
        {6, 4, {0x010101, 0x010101, 0x020202, 0x020202, 0x030303, 0x030303,  //
                0x010101, 0x010101, 0x020202, 0x020202, 0x030303, 0x030303,  //
                0x040404, 0x040404, 0x050505, 0x050505, 0x060606, 0x060606,  //
                0x040404, 0x040404, 0x050505, 0x050505, 0x060606, 0x060606}},
        {2, 1, {0x010101, 0x020202}},
        {3, 1, {0x010101, 0x020202, 0x030303}},
        {1, 3, {0x010101, 0x010101, 0x040404}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Made anew for each case, because LR_COPYDELETEORG uses it up.
        HBITMAP original = Platform::BitmapFromPicture(source);
        ASSERT_NE(original, nullptr);
        HANDLE copy = CopyImage(original, IMAGE_BITMAP, c.width, c.height, LR_COPYDELETEORG);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(GetObjectType(original), 0u);
        Platform::Picture shown;
        ASSERT_TRUE(Platform::CaptureBitmap(static_cast<HBITMAP>(copy), &shown));
        EXPECT_EQ(shown.width, c.width);
        EXPECT_EQ(shown.height, c.height);
        std::vector<uint32_t> colours;
        for (uint32_t pixel : shown.pixels)
            colours.push_back(pixel & 0xFFFFFFu);
        EXPECT_EQ(colours, c.pixels);
        DeleteObject(copy);
    }
}

TEST(OlePictures, WhatIsNoPictureIsRefused) {
    const Bytes jpeg = ReadFile(DataPath("photo.jpg"));
    // Nothing at all, the signature of another format, a JPEG that stops after 20 bytes, and a BMP
    // with no more than its two letters.
    const Bytes rows[] = {
        Bytes{},
        Bytes{'G', 'I', 'F', '8', '9', 'a'},
        Bytes(jpeg.begin(), jpeg.begin() + 20),
        Bytes{'B', 'M'},
    };
    for (const Bytes& file : rows) {
        SCOPED_TRACE(file.size());
        // Starts as a value that is not null, so that the null found afterwards proves the failed
        // load cleared it.
        IPicture* picture = reinterpret_cast<IPicture*>(1);
        EXPECT_EQ(LoadThroughStream(file, &picture), CTL_E_INVALIDPICTURE);
        EXPECT_EQ(picture, nullptr);
    }
}

TEST(OlePictures, StreamsOnGlobalBlocksReadWriteSeekAndGrow) {
    IStream* stream = nullptr;
    // With no block given the stream makes its own, and TRUE has it freed with the stream; the
    // block fetched below is therefore not freed by the test.
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ULONG done = 0;
    EXPECT_EQ(stream->Write("abcdef", 6, &done), S_OK);
    EXPECT_EQ(done, 6u);
    LARGE_INTEGER move{};
    move.QuadPart = 2;
    ULARGE_INTEGER at{};
    EXPECT_EQ(stream->Seek(move, STREAM_SEEK_SET, &at), S_OK);
    EXPECT_EQ(at.QuadPart, 2u);
    char buffer[8] = {};
    // From position 2 only 4 of the 6 bytes are left. done gives the count, and the string is
    // built by it.
    EXPECT_EQ(stream->Read(buffer, 8, &done), S_FALSE);  // fewer bytes than asked
    EXPECT_EQ(std::string(buffer, done), "cdef");
    move.QuadPart = 2;
    // Two past the end at 6 is position 8; the seek itself is allowed, and the one byte written
    // there makes the size 9, with zeros at 6 and 7.
    EXPECT_EQ(stream->Seek(move, STREAM_SEEK_END, nullptr), S_OK);
    EXPECT_EQ(stream->Write("z", 1, nullptr), S_OK);  // past the end: the gap reads as zeros
    HGLOBAL block = nullptr;
    ASSERT_EQ(GetHGlobalFromStream(stream, &block), S_OK);
    ASSERT_EQ(GlobalSize(block), 9u);
    const auto* bytes = static_cast<const char*>(GlobalLock(block));
    // The lengths are given because the text holds zeros, at which a plain C string would end.
    EXPECT_EQ(std::string(bytes, 9), std::string("abcdef\0\0z", 9));
    GlobalUnlock(block);
    // A position before the start is refused.
    move.QuadPart = -1;
    EXPECT_EQ(stream->Seek(move, STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(stream->Release(), 0u);
}

}  // namespace
