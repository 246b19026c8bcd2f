// Skin bitmaps as the widgets use them: taken from and given back to the process's manager, drawn
// with their alpha or their key colour, and painted through the double buffer.
#include <gtest/gtest.h>

#include <string>

#include "Shared/SkinHandling/SkinArchive.h"
#include "Shared/SkinHandling/SkinBitmaps.h"
#include "Shared/SkinHandling/SkinFixture.h"
#include "Support/TempFolder.h"
#include "Window/SkinDraw.h"

namespace {

constexpr COLORREF kWhite = RGB(255, 255, 255);

class SkinDraw : public testing::Test {
protected:
    void SetUp() override {
        const std::string png = SkinFixture::Png("rgba8.png");
        ASSERT_FALSE(png.empty());
        ASSERT_TRUE(SkinFixture::MakeArchive(m_root.Join("SkinLauncher.tnk"),
                                             {{"enUS/face.png", png}, {"loud.PNG", png}, {"key.pngx", png}}));
        SkinArchive::Instance()->SetName("SkinLauncher.tnk");
        ASSERT_TRUE(SkinArchive::Instance()->Open(m_root.Path().c_str(), true));
        SetSkinBitmapManager(&m_manager);
        m_dc = CreateCompatibleDC(nullptr);
        m_surface = CreateCompatibleBitmap(m_dc, 20, 20);
        m_previous = SelectObject(m_dc, m_surface);
        Fill(m_dc, 20, 20, kWhite);
    }
    void TearDown() override {
        SelectObject(m_dc, m_previous);
        DeleteObject(m_surface);
        DeleteDC(m_dc);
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
        CHXBitmap second;
        ASSERT_TRUE(second.LoadBitmap("face.png", 0));
        EXPECT_EQ(HBITMAP(second), handle);
        EXPECT_EQ(m_manager.FindRecord(handle)->useCount, 2u);
    }
    EXPECT_EQ(m_manager.FindRecord(handle)->useCount, 1u);
    EXPECT_TRUE(first.DeleteObject());
    EXPECT_EQ(first.GetSafeHandle(), nullptr);
    EXPECT_EQ(first.Width(), 0);
    EXPECT_EQ(GetObjectType(handle), DWORD(OBJ_BITMAP));  // kept by the cache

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
    CHXImage* alpha = CreateHXImage("face.png", 0, 0, 0);
    CHXImage* keyed = CreateHXImage("key.pngx", kPixelColour, 0, 0);  // the top-left pixel's colour: red
    CHXImage* missing = CreateHXImage("missing.png", 0, 0, 0);
    ASSERT_TRUE(alpha->IsLoaded());
    ASSERT_TRUE(keyed->IsLoaded());
    EXPECT_FALSE(missing->IsLoaded());
    alpha->Draw(m_dc, RECT{2, 3, 2, 2});
    keyed->Draw(m_dc, RECT{10, 10, 2, 2});
    missing->Draw(m_dc, RECT{0, 0, 2, 2});
    struct Probe {
        int x, y;
        COLORREF colour;
    };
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
        for (int shift : {0, 8, 16})
            EXPECT_NEAR(int((got >> shift) & 0xFF), int((probe.colour >> shift) & 0xFF), 1)
                << probe.x << "," << probe.y << " " << std::hex << got;
    }
    delete alpha;
    delete keyed;
    delete missing;
}

TEST_F(SkinDraw, TheDoubleBufferLandsAtItsOriginOnTheTarget) {
    HDC source = CreateCompatibleDC(nullptr);
    HBITMAP blue = CreateCompatibleBitmap(source, 4, 4);
    HGDIOBJ previous = SelectObject(source, blue);
    Fill(source, 4, 4, RGB(0, 0, 255));
    SelectObject(source, previous);
    DeleteDC(source);

    CDrawHelper helper;
    helper.Begin(m_dc, RECT{10, 5, 14, 9});
    ASSERT_TRUE(helper.IsActive());
    Fill(helper.Buffer(), 4, 4, RGB(0, 255, 0));
    helper.DrawBitmap(blue, 1, 1, 2, 2, 0, 0, SRCCOPY);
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
