// Skin bitmaps as the widgets use them: taken from and given back to the process's manager, drawn
// with their alpha or their key colour, and painted through the double buffer.
#include <gtest/gtest.h>

#include <png.h>

#include <string>

#include "Shared/SkinHandling/SkinArchive.h"
#include "Shared/SkinHandling/SkinBitmaps.h"
#include "Shared/SkinHandling/SkinFixture.h"
#include "Support/TempFolder.h"
#include "Window/SkinDraw.h"

namespace {

// Builds a small skin archive in a temporary folder, opens it as the process's archive, and checks
// how its pictures are loaded, shared and drawn. The fixture ties three things together for each
// test: the open archive, a bitmap manager set as the process's own, and a 20x20 white bitmap
// selected into a memory DC. Tests load pictures by name, draw them into that DC or through a
// double buffer, and read single pixels back. The archive must be open and the manager set before
// a picture is asked for.
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kMagenta = RGB(255, 0, 255);

// A 2x1 picture without an alpha channel: magenta (the key), then blue.
std::string RgbPng() {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng hands the file over in pieces, so each piece is appended to the string passed as its
    // I/O pointer.
    png_set_write_fn(
        png, &out,
        [](png_structp writer, png_bytep data, png_size_t size) {
            static_cast<std::string*>(png_get_io_ptr(writer))->append(reinterpret_cast<const char*>(data), size);
        },
        nullptr);
    png_set_IHDR(png, info, 2, 1, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Two pixels of three 8-bit channels make six bytes, the row length libpng takes from the
    // header written above.
    png_byte row[] = {255, 0, 255, 0, 0, 255};
    png_write_row(png, row);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Gives each test its own archive, cache and surface, so use counts and pixels start fresh.
class SkinDraw : public testing::Test {
protected:
    void SetUp() override {
        const std::string png = SkinFixture::Png("rgba8.png");
        ASSERT_FALSE(png.empty());
        // One RGBA picture goes in under three names to test the name rules: face.png lies only
        // under enUS/ but is asked for by its bare name, loud.PNG has an upper-case ending, and
        // key.pngx has an ending that only begins like PNG.
        ASSERT_TRUE(SkinFixture::MakeArchive(
            m_root.Join("SkinLauncher.tnk"),
            {{"enUS/face.png", png}, {"loud.PNG", png}, {"key.pngx", png}, {"plain.png", RgbPng()}}));
        SkinArchive::Instance()->SetName("SkinLauncher.tnk");
        ASSERT_TRUE(SkinArchive::Instance()->Open(m_root.Path().c_str(), true));
        SetSkinBitmapManager(&m_manager);
        m_dc = CreateCompatibleDC(nullptr);
        m_surface = CreateCompatibleBitmap(m_dc, 20, 20);
        m_previous = SelectObject(m_dc, m_surface);
        Fill(m_dc, 20, 20, kWhite);
    }
    void TearDown() override {
        // GDI does not delete a bitmap that is still selected into a DC, so the earlier one goes
        // back in first.
        SelectObject(m_dc, m_previous);
        DeleteObject(m_surface);
        DeleteDC(m_dc);
        // The process's pointer is taken away before the manager it points to is emptied, and the
        // archive goes last.
        SetSkinBitmapManager(nullptr);
        m_manager.Clear();
        SkinArchive::Release();
    }
    static void Fill(HDC dc, int width, int height, COLORREF colour) {
        HBRUSH brush = CreateSolidBrush(colour);
        RECT all{0, 0, width, height};
        FillRect(dc, &all, brush);
        DeleteObject(brush);
    }

    TestSupport::TempFolder m_root;
    CSkinResMng m_manager;
    HDC m_dc = nullptr;
    HBITMAP m_surface = nullptr;
    HGDIOBJ m_previous = nullptr;
};

TEST_F(SkinDraw, ABitmapIsTheManagersAndGoesBackToIt) {
    CHXBitmap first;
    ASSERT_TRUE(first.LoadBitmap("face.png", 0));
    EXPECT_EQ(first.Width(), 2);
    EXPECT_EQ(first.Height(), 2);
    EXPECT_TRUE(first.HasAlpha());
    HBITMAP handle = first;
    {
        // The inner block is there for its end: the second holder's destructor must bring the use
        // count from 2 back to 1.
        CHXBitmap second;
        ASSERT_TRUE(second.LoadBitmap("face.png", 0));
        EXPECT_EQ(HBITMAP(second), handle);
        EXPECT_TRUE(second.HasAlpha());  // the cache's, from the one decoding
        EXPECT_EQ(m_manager.FindRecord(handle)->useCount, 2u);
    }
    EXPECT_EQ(m_manager.FindRecord(handle)->useCount, 1u);
    EXPECT_TRUE(first.DeleteObject());
    EXPECT_EQ(first.GetSafeHandle(), nullptr);
    EXPECT_EQ(first.Width(), 0);
    EXPECT_EQ(GetObjectType(handle), DWORD(OBJ_BITMAP));  // kept by the cache

    // The bytes equal those of face.png, so any difference in HasAlpha comes from the name alone.
    CHXBitmap loud, key, missing;
    ASSERT_TRUE(loud.LoadBitmap("loud.PNG", 0));
    EXPECT_TRUE(loud.HasAlpha());
    ASSERT_TRUE(key.LoadBitmap("key.pngx", 0));  // decoded as PNG, drawn by its key colour
    EXPECT_FALSE(key.HasAlpha());
    EXPECT_FALSE(missing.LoadBitmap("missing.png", 0));
    SetSkinBitmapManager(nullptr);
    EXPECT_FALSE(missing.LoadBitmap("face.png", 0));
}

TEST_F(SkinDraw, AnImageBlendsItsAlphaOrLeavesOutItsKeyColour) {
    // A failed load still returns an object, which may be drawn without effect and must be deleted
    // like the others.
    CHXImage* alpha = CreateHXImage("face.png", 0, 0, 0);
    CHXImage* keyed = CreateHXImage("key.pngx", kPixelColour, 0, 0);  // the top-left pixel's colour: red
    CHXImage* missing = CreateHXImage("missing.png", 0, 0, 0);
    ASSERT_TRUE(alpha->IsLoaded());
    ASSERT_TRUE(keyed->IsLoaded());
    EXPECT_FALSE(missing->IsLoaded());
    // Draw reads the last two RECT fields as width and height, not as right and bottom: {2, 3, 2,
    // 2} covers x 2 to 3 and y 3 to 4.
    alpha->Draw(m_dc, RECT{2, 3, 2, 2});
    keyed->Draw(m_dc, RECT{10, 10, 2, 2});
    missing->Draw(m_dc, RECT{0, 0, 2, 2});
    struct Probe {
        int x, y;
        COLORREF colour;
    };
    // Half-transparent green is stored as 128. Blended over white it gives 128 + 127 = 255 in
    // green and 127 in red and blue; drawn by key colour, the stored 128 is copied unblended.
    const Probe probes[] = {
        {2, 3, RGB(255, 0, 0)},      // opaque red
        {3, 3, RGB(127, 255, 127)},  // half green over white
        {2, 4, kWhite},              // fully transparent
        {10, 10, kWhite},            // the key colour
        {11, 10, RGB(0, 128, 0)},    // copied as it is (premultiplied)
        {0, 0, kWhite},
    };
    for (const Probe& probe : probes) {
        const COLORREF got = GetPixel(m_dc, probe.x, probe.y);
        // The channels are compared one by one, red in the lowest byte, with 1 allowed for
        // rounding in the blend.
        for (int shift : {0, 8, 16})
            EXPECT_NEAR(int((got >> shift) & 0xFF), int((probe.colour >> shift) & 0xFF), 1)
                << probe.x << "," << probe.y << " " << std::hex << got;
    }
    delete alpha;
    delete keyed;
    delete missing;
}

// A PNG without alpha decodes opaque like any other, yet its key colour is left out, not drawn.
TEST_F(SkinDraw, APngWithoutAlphaIsDrawnByItsKeyColour) {
    CHXBitmap plain;
    ASSERT_TRUE(plain.LoadBitmap("plain.png", 0));
    EXPECT_FALSE(plain.HasAlpha());
    CHXImage* given = CreateHXImage("plain.png", kMagenta, 0, 0);
    CHXImage* picked = CreateHXImage("plain.png", kPixelColour, 0, 0);
    ASSERT_TRUE(given->IsLoaded());
    given->Draw(m_dc, RECT{2, 2, 2, 1});
    picked->Draw(m_dc, RECT{6, 2, 2, 1});
    EXPECT_EQ(GetPixel(m_dc, 2, 2), kWhite);
    EXPECT_EQ(GetPixel(m_dc, 3, 2), RGB(0, 0, 255));
    EXPECT_EQ(GetPixel(m_dc, 6, 2), kWhite);
    EXPECT_EQ(GetPixel(m_dc, 7, 2), RGB(0, 0, 255));
    delete given;
    delete picked;
}

TEST_F(SkinDraw, TheDoubleBufferLandsAtItsOriginOnTheTarget) {
    HDC source = CreateCompatibleDC(nullptr);
    HBITMAP blue = CreateCompatibleBitmap(source, 4, 4);
    HGDIOBJ previous = SelectObject(source, blue);
    Fill(source, 4, 4, RGB(0, 0, 255));
    // A bitmap can be selected into only one DC at a time, so it is released here before the
    // helper draws from it.
    SelectObject(source, previous);
    DeleteDC(source);

    CDrawHelper helper;
    // Here the RECT does hold right and bottom: a 4x4 area whose buffer has its own origin. Buffer
    // point (1, 1) lands at (11, 6) on the target.
    helper.Begin(m_dc, RECT{10, 5, 14, 9});
    ASSERT_TRUE(helper.IsActive());
    Fill(helper.Buffer(), 4, 4, RGB(0, 255, 0));
    helper.DrawBitmap(blue, 1, 1, 2, 2, 0, 0, SRCCOPY);
    // With no target and sizes of -1, the whole buffer goes to the DC given to Begin. The pixels
    // are read before End, so it is Flush that copies them.
    helper.Flush(nullptr, 0, 0, -1, -1, 0, 0);
    EXPECT_EQ(GetPixel(m_dc, 9, 5), kWhite);
    EXPECT_EQ(GetPixel(m_dc, 10, 5), RGB(0, 255, 0));
    EXPECT_EQ(GetPixel(m_dc, 11, 6), RGB(0, 0, 255));
    EXPECT_EQ(GetPixel(m_dc, 13, 8), RGB(0, 255, 0));
    EXPECT_EQ(GetPixel(m_dc, 14, 9), kWhite);
    EXPECT_EQ(helper.End(), 1);
    EXPECT_FALSE(helper.IsActive());
    DeleteObject(blue);
}

}  // namespace
