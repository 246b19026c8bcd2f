// The progress dialog's layout engine on windows of the stand-in: where it places controls,
// which objects it gives them, what it hides, disables and draws itself, and what Clear undoes.
#include "Platform/Picture/Picture.h"
#include "Platform/Window/Window.h"
#undef ERROR

#include <gtest/gtest.h>

#include <set>

#include "Application/SkinLayout.h"
#include "Shared/SkinHandling/ColorEdit.h"
#include "Shared/SkinHandling/HXBmpButton.h"
#include "Shared/SkinHandling/HXProgressBar.h"
#include "Shared/SkinHandling/HXStatic.h"

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 200;

// The caller owns the bitmap and has to release it with DeleteObject.
HBITMAP Solid(int width, int height, COLORREF colour) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    // A negative height stores the rows from the top down.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    auto* pixels = static_cast<uint32_t*>(bits);
    // A COLORREF has red in its lowest byte and a 32-bit DIB pixel has blue there, so the channels
    // are moved one by one: RGB(200, 100, 0) is 0x0064C8 and becomes 0xFFC86400.
    for (int i = 0; i < width * height; ++i)
        pixels[i] = 0xFF000000u | GetRValue(colour) << 16 | GetGValue(colour) << 8 | GetBValue(colour);
    return bitmap;
}

class SkinLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing unregisters the class, so from the second test on registering it fails because
        // it already exists; the result is dropped for that reason.
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.lpszClassName = u"HxLayoutDialog";
        (void)RegisterClassExW(&windowClass);
        // A bare WS_POPUP window has no frame, so its client area is the full 400 by 200.
        m_dialog = CreateWindowExW(0, u"HxLayoutDialog", u"", WS_POPUP, 0, 0, kWidth, kHeight, nullptr, nullptr,
                                   nullptr, nullptr);
        ASSERT_NE(m_dialog, nullptr);
        // Every control starts at 0,0 with a size of 10 by 10, so a placed one can be told from an
        // untouched one.
        for (int id : {1, 2, 3, 4, 5, 6, 7})
            Child(id, id == 1 || id == 7 ? u"BUTTON" : u"STATIC");
        m_background = Solid(kWidth, kHeight, RGB(20, 30, 40));
        for (HBITMAP& image : m_images)
            image = Solid(60, 20, RGB(200, 100, 0));
    }
    void TearDown() override {
        // Clear comes first, while the windows it takes its objects off still exist. The bitmaps
        // go last, since the layout was given them and does not get copies from this fixture.
        m_layout.Clear();
        DestroyWindow(m_dialog);
        DeleteObject(m_background);
        for (HBITMAP image : m_images)
            DeleteObject(image);
    }

    void Child(int id, const char16_t* className) {
        // For a child window the menu argument carries the control id, which GetDlgItem looks up
        // later.
        ASSERT_NE(CreateWindowExW(0, className, u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, m_dialog,
                                  reinterpret_cast<HMENU>(intptr_t(id)), nullptr, nullptr),
                  nullptr);
    }
    RECT Place(int id) const {
        RECT rect{};
        GetWindowRect(GetDlgItem(m_dialog, id), &rect);
        // GetWindowRect answers in screen coordinates; the rectangle is mapped as two points into
        // those of the dialog.
        MapWindowPoints(nullptr, m_dialog, reinterpret_cast<POINT*>(&rect), 2);
        return rect;
    }

    HWND m_dialog = nullptr;
    HBITMAP m_background = nullptr;
    HBITMAP m_images[4] = {};
    SkinLayout m_layout;
};

TEST_F(SkinLayoutTest, ControlsArePlacedFromTheEdgesTheirCoordinatesNameAndGetTheirKindsObjects) {
    // Negative coordinates count from the right or bottom edge: -120 and -40 in 400 by 200 give
    // 280 and 160. The table is not const because Apply writes resolved positions, objects and
    // marks into it. An entry with id 0 ends it.
    SkinLayoutEntry table[] = {
        {1, -120, -40, 60, 20, nullptr, 0x84, nullptr, 0, 0},          // button, from the bottom right
        {2, 10, -30, 300, 16, nullptr, 0x82, nullptr, 0, 0},           // progress bar
        {3, 20, 10, 100, 18, "Status", 0x20A0, nullptr, 0xC8C8C8, 0},  // static text
        {4, 5, 5, 50, 50, nullptr, 0x90, nullptr, 0, 0},               // placed only
        {5, 0, 0, 0, 0, nullptr, 0x4010, nullptr, 0, 0},               // hidden, not placed
        {6, 0, 0, 0, 0, nullptr, 0x8010, nullptr, 0, 0},               // disabled
        {7, 7, 7, 0, 0, nullptr, 0x04, nullptr, 0, 0},                 // a button that is not placed
        {0, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0},
    };
    const SkinButtonImages images[] = {{1, {m_images[0], m_images[1], m_images[2], m_images[3], nullptr, nullptr}},
                                       {2, {m_images[0], m_images[1], nullptr, nullptr, nullptr, nullptr}}};
    // Table and pictures have to be in place before Apply, which creates the objects from both.
    m_layout.SetTable(table, m_background);
    ASSERT_TRUE(m_layout.AddButtonImages(images, 2));
    m_layout.Apply(m_dialog);

    RECT client{};
    GetClientRect(m_dialog, &client);
    EXPECT_EQ(Place(1).left, client.right - 120);
    EXPECT_EQ(Place(1).top, client.bottom - 40);
    EXPECT_EQ(Place(1).right - Place(1).left, 60) << "sized to its picture";
    EXPECT_EQ(Place(2).top, client.bottom - 30);
    EXPECT_EQ(Place(4).left, 5);
    EXPECT_EQ(Place(4).right - Place(4).left, 50);
    EXPECT_NE(dynamic_cast<CHXBmpButton*>(m_layout.GetControl(1)), nullptr);
    EXPECT_NE(dynamic_cast<CHXProgressBar*>(m_layout.GetControl(2)), nullptr);
    EXPECT_NE(dynamic_cast<CHXStatic*>(m_layout.GetControl(3)), nullptr);
    EXPECT_EQ(m_layout.GetControl(4), nullptr);
    EXPECT_EQ(m_layout.GetControl(7), nullptr) << "only placed entries get an object";
    WCHAR text[32] = {};
    GetWindowTextW(GetDlgItem(m_dialog, 3), text, 32);
    EXPECT_EQ(std::u16string(text), u"Status");
    // Reads the style bit because the dialog is never shown, and IsWindowVisible would be false
    // for every child of a hidden parent.
    EXPECT_FALSE(GetWindowLongW(GetDlgItem(m_dialog, 5), GWL_STYLE) & WS_VISIBLE);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(m_dialog, 6)));
    EXPECT_TRUE(GetWindowLongW(GetDlgItem(m_dialog, 1), GWL_STYLE) & WS_VISIBLE);

    auto* bar = static_cast<CHXProgressBar*>(m_layout.GetControl(2));
    bar->SetRange(0, 100, false);
    SendMessageW(GetDlgItem(m_dialog, 2), PBM_SETPOS, 50, 0);
    // Half of the range fills half of the 276 pixels between the margins: 12 + 138 = 150.
    EXPECT_EQ(bar->FillEdge(), 12 + (300 - 24) / 2) << "the fill runs from 12 to the width less 12";

    // Clear takes the objects back off their windows and unmarks their entries.
    m_layout.Clear();
    EXPECT_EQ(table[0].control, nullptr);
    EXPECT_EQ(table[0].flags, 0x84u);
    EXPECT_EQ(table[4].flags, 0x4010u) << "a hidden entry stays hidden";
    // Only objects and marks are undone: x is now 280, no longer -120.
    EXPECT_EQ(table[0].x, client.right - 120) << "the table stays resolved";
    EXPECT_NE(GetWindowLongPtrW(GetDlgItem(m_dialog, 1), GWL_WNDPROC), 0);
    EXPECT_EQ(GetWindowLongPtrW(GetDlgItem(m_dialog, 1), GWL_USERDATA), 0) << "the button's own data is back";
}

TEST_F(SkinLayoutTest, ButtonImagesAreTakenOncePerControl) {
    // The short braces fill the first picture and leave the others null.
    const SkinButtonImages first[] = {{1, {m_images[0]}}, {2, {m_images[1]}}};
    const SkinButtonImages again[] = {{3, {m_images[2]}}, {1, {m_images[3]}}, {4, {m_images[3]}}};
    EXPECT_TRUE(m_layout.AddButtonImages(first, 2));
    // Taking stops at the repeated id: 3 is added, 1 is refused and keeps its first picture, and 4
    // is never reached.
    EXPECT_FALSE(m_layout.AddButtonImages(again, 3));
    ASSERT_NE(m_layout.FindButtonImages(3), nullptr) << "those before the repeated id are kept";
    EXPECT_EQ(m_layout.FindButtonImages(1)->images[0], m_images[0]);
    EXPECT_EQ(m_layout.FindButtonImages(4), nullptr);
}

TEST_F(SkinLayoutTest, TheLayoutDrawsItsOwnTextsGreyWhenDisabledAndNotWhenHidden) {
    // The three entries share the flags for a text drawn by the layout; 0x8000 adds disabled and
    // 0x4000 hidden. They lie 40 apart and are 20 high, so each can be examined on its own.
    SkinLayoutEntry table[] = {
        {1, 0, 0, 200, 20, "Ready", 0x810, nullptr, RGB(255, 255, 255), 0},
        {2, 0, 40, 200, 20, "Disabled", 0x8810, nullptr, RGB(255, 255, 255), 0},
        {3, 0, 80, 200, 20, "Hidden", 0x4810, nullptr, RGB(255, 255, 255), 0},
        {0, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0},
    };
    m_layout.SetTable(table, m_background);
    m_layout.Apply(m_dialog);
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    // Starts black, so any other colour found later was drawn by Paint.
    HBITMAP surface = Solid(kWidth, kHeight, 0);
    HGDIOBJ old = SelectObject(dc, surface);
    m_layout.Paint(m_dialog, dc);
    // The bitmap is taken out of the DC before the DC is deleted and the pixels are captured.
    SelectObject(dc, old);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    Platform::Picture picture;
    ASSERT_TRUE(Platform::CaptureBitmap(surface, &picture));
    DeleteObject(surface);
    // Collects the distinct colours of a strip of 200 by 20 pixels. The mask drops the alpha byte,
    // and a row is kWidth pixels long.
    const auto colours = [&](int top) {
        std::set<uint32_t> found;
        for (int y = top; y < top + 20; ++y)
            for (int x = 0; x < 200; ++x)
                found.insert(picture.pixels[size_t(y) * kWidth + x] & 0xFFFFFF);
        return found;
    };
    // Asks only whether the colour occurs, as the edges of letters may be blended into other
    // shades.
    EXPECT_TRUE(colours(0).count(0xFFFFFF));
    EXPECT_TRUE(colours(40).count(0x7F7F7F));
    EXPECT_FALSE(colours(40).count(0xFFFFFF));
    // Black as the only colour means that nothing was drawn for the hidden entry.
    EXPECT_EQ(colours(80), std::set<uint32_t>{0});
}

}  // namespace
