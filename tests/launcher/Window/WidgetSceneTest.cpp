// Every skinned widget in each of its states on a real X server (an Xvfb of the test's own), over
// the sample skin: what the server shows of each is compared with its golden picture; hover and
// press made with xdotool change a button's picture and click it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Platform/Display/Display.h"
#include "Platform/Picture/Picture.h"
#include "SampleSkin.h"
#include "Support/Golden.h"
#include "Support/Xvfb.h"
#include "Window/HXButton.h"
#include "Window/HXComboBox.h"
#include "Window/HXCounter.h"
#include "Window/HXProgress.h"
#include "Window/HXSlider.h"
#include "Window/TransparentStatic.h"

namespace {

using TestSupport::PumpUntil;

// Red and blue are equal here, so the value is the same in COLORREF's blue-green-red order and in
// RGB order.
constexpr COLORREF kMagenta = 0xFF00FF;
// Where the backdrop stands on the screen; xdotool takes screen coordinates, so these are added to
// a widget's place in the client area.
constexpr int kSceneX = 40;
constexpr int kSceneY = 40;

// The parent every widget stands on: it paints the skin's message box background and counts the
// clicks of its buttons.
class Backdrop : public CWnd {
public:
    // Borrowed from Scene, which deletes it after this window is destroyed.
    HBITMAP background = nullptr;
    int clicks = 0;

protected:
    void OnPaint() override {
        CPaintDC paint(m_hWnd);
        CDC memory;
        memory.CreateCompatibleDC(paint);
        memory.SelectObject(background);
        paint.BitBlt(0, 0, 625, 454, memory, 0, 0, SRCCOPY);
    }
    // Claims the erase as done, so that no default fill comes before OnPaint, which covers the
    // whole client area itself.
    bool OnEraseBkgnd(HDC) override { return true; }
    bool OnCommand(WPARAM wParam, LPARAM) override {
        // BN_CLICKED is 0, a code that other controls' notifications can carry too. The id limit
        // keeps the labels, created as 200 and 201, out of the count; the widgets made by Add have
        // ids from 1 to 16.
        clicks += HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) < 100;
        return true;
    }
};

// The name is also the name of the widget's golden picture.
struct Placed {
    std::string name;
    RECT rect;  // in the backdrop's client area
};

// Owns the backdrop, its bitmap and the widgets. m_windows and m_placed grow together, so one
// index means the same widget in both, and the order in Build matters: the four buttons come first
// because Button(i) and the hover test find them by index.
class Scene {
public:
    // Gives up when the background, the backdrop or a label cannot be made. A widget that Add
    // cannot create is reported as a test failure there, and building goes on.
    bool Build() {
        m_background = LoadSkinBitmap("global/error_back.png", 0, true);
        m_backdrop.background = m_background;
        if (!m_background || !m_backdrop.CreateEx(0, nullptr, "widgets", WS_POPUP | WS_VISIBLE,
                                                  RECT{kSceneX, kSceneY, kSceneX + 625, kSceneY + 454}, nullptr, 0))
            return false;
        const char* states[] = {"normal", "hover", "pressed", "disabled"};
        for (int i = 0; i < 4; ++i) {
            CHXButton& button = Add<CHXButton>(std::string("button-") + states[i], RECT{10 + 130 * i, 10, 0, 50});
            // All four stand on the same piece of background, so that their pictures compare.
            SendBackground(button, m_background, 10, 10);
            button.SetImages("btn_options_off.png", "btn_options_over.png", "btn_options_down.png",
                             "btn_options_disabled.png", kMagenta, 0, 0);
        }
        // The states are set by messages, so the picture does not depend on where the pointer is.
        // BM_SETSTATE shows the button pressed without clicking it, which leaves the click count
        // at 0. Button 0 stays untouched for the xdotool test.
        Button(1).SendMessage(WM_MOUSEHOVER);
        Button(2).SendMessage(BM_SETSTATE, TRUE);
        Button(3).EnableWindow(false);
        for (int i = 0; i < 2; ++i) {
            CHXButton& box =
                Add<CHXButton>(i ? "check-disabled" : "check-on", RECT{540 + 30 * i, 20, 556 + 30 * i, 36});
            // One picture for all four states: the base image is the same whether the box is
            // enabled or not.
            box.SetImages("check_box.png", "check_box.png", "check_box.png", "check_box.png", kMagenta, 0, 0);
            box.SetOverlayImages("check_on.png", "check_off.png");
            box.ShowOverlay(true);
            if (i)
                box.EnableWindow(false);
        }
        const int positions[] = {0, 500, 999};
        for (int i = 0; i < 3; ++i) {
            // The bottom of 0 becomes top + 38 in Add, so the bars, 42 apart, leave 4 pixels
            // between them.
            CHXProgress& bar =
                Add<CHXProgress>("progress-" + std::to_string(positions[i]), RECT{10, 60 + 42 * i, 528, 0});
            bar.SetImages("element_progressbarempty.png", "element_progressbarfull.png", RECT{9, 9, 509, 29});
            bar.SetRange(0, 999, false);
            bar.SetPos(positions[i], false);
            if (i == 1)
                bar.SetWindowText("50%");
        }
        const int slides[] = {0, 50, 100};
        for (int i = 0; i < 3; ++i) {
            CHXSlider& slider =
                Add<CHXSlider>("slider-" + std::to_string(slides[i]), RECT{10 + 205 * i, 190, 210 + 205 * i, 210});
            slider.SetImages("slider_thumb.png", "slider_track.png", "slider_fill.png");
            slider.SetRange(0, 100, false);
            slider.SetPos(slides[i]);
        }
        const char* aligns[] = {"left", "right", "centre"};
        for (int i = 0; i < 3; ++i) {
            CHXCounter& counter =
                Add<CHXCounter>(std::string("counter-") + aligns[i], RECT{10 + 100 * i, 222, 100 + 100 * i, 240});
            // C++ guarantees that the digits are contiguous, so the loop meets each one, and the
            // character itself names its picture: global/0.png to global/9.png.
            for (char c = '0'; c <= '9'; ++c)
                counter.AddGlyph((std::string("global/") + c + ".png").c_str(), c);
            counter.AddGlyph("global/percentage.png", '%');
            // The loop index doubles as the alignment value, so the names in aligns must keep this
            // order.
            counter.SetAlign(i);
            counter.SetSpacing(1);
            counter.SetText(i == 2 ? "7 %" : "42%");  // the blank has no glyph: only the spacing
        }
        CHXComboBox& combo = Add<CHXComboBox>("combo", RECT{10, 250, 170, 272});
        // The last literal is split because a hex escape takes in every hex digit that follows:
        // without the split the a of "ais" would become part of \xa7. The two escaped bytes are a
        // c with cedilla in UTF-8.
        for (const char* item : {"English", "Deutsch",
                                 "Fran\xc3\xa7"
                                 "ais"})
            combo.AddString(item);
        // The index counts from zero, so this is the second entry. The drop list test picks index
        // 2, which therefore shows as a change.
        combo.SendMessage(CB_SETCURSEL, 1);
        const char* labels[] = {"label-centred", "label-wrapped"};
        const char* texts[] = {"Centred text", "A label whose text wraps onto a second line"};
        for (int i = 0; i < 2; ++i) {
            auto label = std::make_unique<CTransparentStatic>();
            const RECT rect{10 + 210 * i, 285, 210 + 210 * i, 325};
            // Labels do not go through Add: they need a text and a style of their own, and they
            // load their own background instead of being sent the backdrop's.
            if (!label->Create(texts[i], WS_CHILD | WS_VISIBLE | (i ? 0 : SS_CENTER), rect, &m_backdrop, 200 + i))
                return false;
            (void)label->Background().LoadBitmap("label_back.png", 0);
            label->SetTextColor(RGB(216, 159, 26));
            m_placed.push_back({labels[i], rect});
            m_windows.push_back(std::move(label));
        }
        return true;
    }
    // Children go first, while their parent window still exists. The bitmap goes last, because the
    // backdrop paints from it and the widgets were handed it.
    ~Scene() {
        m_windows.clear();
        m_backdrop.DestroyWindow();
        if (m_background)
            DeleteObject(m_background);
    }

    HWND Window() const { return m_backdrop; }
    // The cast holds for indexes 0 to 5 only: the four state buttons and the two check boxes.
    CHXButton& Button(int i) const { return *static_cast<CHXButton*>(m_windows[size_t(i)].get()); }
    // Valid only once Build has added the combo box; the pointer is null before.
    CHXComboBox& Combo() const { return *m_combo; }
    const std::vector<Placed>& Widgets() const { return m_placed; }
    int Clicks() const { return m_backdrop.clicks; }

private:
    // right or bottom 0: the widget's picture size.
    template <typename Widget>
    Widget& Add(const std::string& name, RECT rect) {
        // The object stays where it is on the heap when the unique_ptr moves into m_windows, so
        // the returned reference remains good until the scene is destroyed.
        auto widget = std::make_unique<Widget>();
        Widget& made = *widget;
        // The completed rectangle is what goes into m_placed, so that a crop covers the widget's
        // real size. The first button's {10, 10, 0, 50} becomes {10, 10, 130, 50}.
        if (rect.right == 0)
            rect.right = rect.left + 120;
        if (rect.bottom == 0)
            rect.bottom = rect.top + 38;
        const UINT id = UINT(m_windows.size() + 1);
        bool created;
        // A button's Create takes a caption first and the others' does not. With if constexpr the
        // branch that does not fit the type is not instantiated, so the template compiles for
        // both.
        if constexpr (std::is_same_v<Widget, CHXButton>)
            created = made.Create("", CHXButton::kVisibleStyle, rect, &m_backdrop, id);
        else
            created = made.Create(WS_CHILD | WS_VISIBLE, rect, &m_backdrop, id);
        // An ASSERT would need a function that returns void.
        EXPECT_TRUE(created) << name;
        // The widget's own corner is passed along, so that it can show the piece of background it
        // covers.
        SendBackground(made, m_background, rect.left, rect.top);
        if constexpr (std::is_same_v<Widget, CHXComboBox>)
            m_combo = &made;
        m_placed.push_back({name, rect});
        m_windows.push_back(std::move(widget));
        return made;
    }

    Backdrop m_backdrop;
    HBITMAP m_background = nullptr;
    std::vector<std::unique_ptr<CWnd>> m_windows;
    std::vector<Placed> m_placed;
    CHXComboBox* m_combo = nullptr;
};

// Copies row by row and makes each pixel opaque, so that comparisons see colours and not whatever
// alpha the source left. A place beyond the right or bottom edge becomes 0, which differs from
// every opaque pixel. The rectangle's left and top must not be negative.
Platform::Picture Crop(const Platform::Picture& picture, const RECT& rect) {
    Platform::Picture piece;
    piece.width = rect.right - rect.left;
    piece.height = rect.bottom - rect.top;
    for (int y = rect.top; y < rect.bottom; ++y)
        for (int x = rect.left; x < rect.right; ++x)
            piece.pixels.push_back(x < picture.width && y < picture.height
                                       ? picture.pixels[size_t(y) * size_t(picture.width) + size_t(x)] | 0xFF000000u
                                       : 0);
    return piece;
}

bool SamePixels(const Platform::Picture& a, const Platform::Picture& b) {
    return Platform::ComparePictures(a, b).differing == 0;
}

// What the server shows of the window, once it shows what the window drew.
bool Shown(HWND window, Platform::Picture& shown) {
    // Polls until the server's picture equals the window's own drawing. Both sides pass through
    // Crop, which evens out their alpha and limits the server's picture to the drawn size. After
    // success shown holds the picture that matched; after a timeout its content means nothing.
    return PumpUntil([&] {
        Platform::Picture drawn;
        return Platform::DisplayWindowOf(window) != 0 && Platform::CaptureWindow(window, &drawn) &&
               Platform::ReadDisplayWindow(window, &shown) &&
               SamePixels(Crop(drawn, {0, 0, drawn.width, drawn.height}),
                          Crop(shown, {0, 0, drawn.width, drawn.height}));
    });
}

class WidgetScene : public SampleSkin::DisplayTest {
protected:
    void SetUp() override {
        SampleSkin::DisplayTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be asked for here before windows are made.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(m_scene.Build());
    }

    Scene m_scene;
};

TEST_F(WidgetScene, EveryWidgetInEachStateShowsItsGoldenPicture) {
    Platform::Picture shown;
    ASSERT_TRUE(Shown(m_scene.Window(), shown));
    // All crops come from the one picture read above, so the widgets are compared as they stood at
    // the same moment.
    for (const Placed& placed : m_scene.Widgets())
        TestSupport::ExpectGolden("launcher/widgets", placed.name, Crop(shown, placed.rect));
}

TEST_F(WidgetScene, TheDropListShowsTheItemsUnderTheField) {
    Platform::Picture shown;
    ASSERT_TRUE(Shown(m_scene.Window(), shown));  // the list opens over the window the user sees
    CHXComboBox& combo = m_scene.Combo();
    combo.DropButton().SendMessage(BM_CLICK);
    ASSERT_TRUE(combo.IsDropped());
    CHXComboSub& list = combo.DropList();
    const RECT field = combo.GetWindowRect();
    const RECT placed = list.GetWindowRect();
    EXPECT_EQ(placed.left, field.left);
    // The list's first row of pixels lies over the field's last one.
    EXPECT_EQ(placed.top, field.bottom - 1);
    // Three items, each as high as the distance between two neighbouring tops, and 10 pixels more.
    EXPECT_EQ(placed.bottom - placed.top, 3 * (list.ItemRect(1).top - list.ItemRect(0).top) + 10);
    // The mouse over the second item lights it; a click there picks it and closes the list.
    const RECT second = list.ItemRect(2);
    list.SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(second.left + 3, second.top + 2));
    EXPECT_EQ(list.HotItem(), 2);
    ASSERT_TRUE(Shown(list, shown));
    TestSupport::ExpectGolden("launcher/widgets", "combo-droplist", shown);
    list.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(second.left + 3, second.top + 2));
    EXPECT_FALSE(combo.IsDropped());
    EXPECT_EQ(combo.GetCurSel(), 2);
    // Below the last item: an index beyond the count leaves the selection.
    list.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(5, list.ItemRect(5).top + 1));
    EXPECT_EQ(combo.GetCurSel(), 2);
}

TEST_F(WidgetScene, HoverAndPressThroughXEventsChangeTheButton) {
    HWND window = m_scene.Window();
    Platform::Picture shown;
    ASSERT_TRUE(Shown(window, shown));
    const Placed& normal = m_scene.Widgets()[0];
    // Kept to check at the end that leaving the button brings back exactly its first picture.
    const Platform::Picture before = Crop(shown, normal.rect);
    // Comparing button 0 with another button's golden works only because Build gave all four the
    // same piece of background. A golden that cannot be loaded counts as no match.
    auto showsLike = [&](int goldenIndex) {
        // The normal button drawn as the golden of button goldenIndex.
        Platform::Picture golden;
        if (!Platform::LoadPng(TestSupport::GoldenPath("launcher/widgets", m_scene.Widgets()[size_t(goldenIndex)].name),
                               &golden))
            return false;
        return PumpUntil([&] {
            Platform::Picture now;
            return Platform::ReadDisplayWindow(window, &now) && SamePixels(golden, Crop(now, normal.rect));
        });
    };
    // The middle of button 0: 40 + (10 + 130) / 2 = 110 across and 40 + (10 + 50) / 2 = 70 down.
    const int x = kSceneX + (normal.rect.left + normal.rect.right) / 2;
    const int y = kSceneY + (normal.rect.top + normal.rect.bottom) / 2;
    Xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y));
    EXPECT_TRUE(showsLike(1));
    EXPECT_TRUE(m_scene.Button(0).IsHovering());
    Xdotool("mousedown 1");
    EXPECT_TRUE(showsLike(2));
    // Released over the button, so the picture returns to hover and the backdrop receives exactly
    // one click.
    Xdotool("mouseup 1");
    EXPECT_TRUE(showsLike(1));
    EXPECT_TRUE(PumpUntil([&] { return m_scene.Clicks() == 1; }));
    // Row 440 is still inside the backdrop, 454 high, but below the labels, which end at 325: the
    // pointer leaves the button without entering another widget.
    Xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(kSceneY + 440));
    EXPECT_TRUE(PumpUntil([&] {
        Platform::Picture now;
        return Platform::ReadDisplayWindow(window, &now) && SamePixels(before, Crop(now, normal.rect));
    }));
    EXPECT_FALSE(m_scene.Button(0).IsHovering());
}

}  // namespace
