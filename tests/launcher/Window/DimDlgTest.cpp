// The dim overlay: a layered window at half alpha, black, cut to the main window's outline
// whatever size it is given.
#include <gtest/gtest.h>

#include "Platform/Window/LayeredWindow.h"
#include "Platform/Picture/Picture.h"
#include "Window/DimDlg.h"

namespace {

class DimDlg : public testing::Test {
protected:
    void SetUp() override {
        RegisterDimTemplate();
        ASSERT_TRUE(m_dim.Create(kDimTemplateId));
    }
    void TearDown() override { m_dim.DestroyWindow(); }

    CDimDlg m_dim;
};

TEST_F(DimDlg, IsLayeredAtHalfAlphaAndPaintsBlack) {
    EXPECT_TRUE(DWORD(GetWindowLongPtrW(m_dim, GWL_EXSTYLE)) & WS_EX_LAYERED);
    COLORREF key = 1;
    BYTE alpha = 0;
    DWORD flags = 0;
    ASSERT_TRUE(GetLayeredWindowAttributes(m_dim, &key, &alpha, &flags));
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(alpha, 128);
    EXPECT_EQ(flags, LWA_ALPHA);

    m_dim.SetWindowPos(nullptr, 20, 30, 750, 464, SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    Platform::Picture picture;
    ASSERT_TRUE(Platform::CaptureWindow(m_dim, &picture));
    ASSERT_EQ(picture.width, 750);
    ASSERT_EQ(picture.height, 464);
    for (const POINT at : {POINT{375, 230}, POINT{20, 20}, POINT{700, 450}})
        EXPECT_EQ(picture.pixels[size_t(at.y) * 750 + size_t(at.x)] & 0xFFFFFFu, 0u) << at.x << "," << at.y;
}

// Points on either side of the outline's notches and edges.
struct OutlinePoint {
    int x, y;
    bool inside;
};

TEST_F(DimDlg, EverySizeGetsTheMainWindowsOutline) {
    const OutlinePoint points[] = {
        {375, 230, true},  {0, 0, false},    {3, 3, false},     {6, 6, true},       // top left bevel
        {172, 1, true},    {200, 1, false},  {200, 3, true},    {639, 0, false},    // top edge steps
        {741, 1, true},    {748, 1, false},  {749, 100, true},  {745, 180, false},  // top right, right side
        {741, 180, true},  {742, 210, true}, {740, 220, false}, {739, 220, true},   // right notch
        {745, 445, false}, {745, 455, true}, {745, 463, false}, {742, 463, true},   // bottom right
        {4, 463, false},   {7, 463, true},   {5, 300, false},   {9, 300, true},     // bottom left, left side
        {9, 330, false},   {12, 330, true},  {5, 230, false},   {7, 240, false},   {9, 240, true},  // left notches
        {2, 155, false},   {2, 100, true},   {1, 457, true},    {0, 450, false},   {641, 0, true},
    };
    // As made, then after each new size (the region taken away before each).
    for (const SIZE size : {SIZE{0, 0}, SIZE{400, 300}, SIZE{900, 600}, SIZE{750, 464}}) {
        if (size.cx) {
            SetWindowRgn(m_dim, nullptr, FALSE);
            m_dim.SetWindowPos(nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        HRGN shape = CreateRectRgn(0, 0, 0, 0);
        ASSERT_NE(GetWindowRgn(m_dim, shape), ERROR) << size.cx << "x" << size.cy;
        RECT box;
        GetRgnBox(shape, &box);
        EXPECT_EQ(box.left, 0);
        EXPECT_EQ(box.top, 0);
        EXPECT_EQ(box.right, 750);
        EXPECT_EQ(box.bottom, 464);
        for (const OutlinePoint& point : points)
            EXPECT_EQ(bool(PtInRegion(shape, point.x, point.y)), point.inside)
                << point.x << "," << point.y << " at " << size.cx << "x" << size.cy;
        DeleteObject(shape);
    }
}

}  // namespace
