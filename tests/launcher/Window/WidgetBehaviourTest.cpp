// What the skinned widgets and content pages do apart from their pictures, off-screen over the
// sample skin: layouts, regions, the combo's item rules, focus, the animation's one blank
// interval, the slider's notices and the host's page rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Framework/Dialog.h"
#include "SampleSkin.h"
#include "Window/ContentDlg.h"
#include "Window/HXButton.h"
#include "Window/HXComboBox.h"
#include "Window/HXCounter.h"
#include "Window/HXSlider.h"
#include "Window/ListCtrlColor.h"
#include "Window/Listeners.h"

namespace {

// Drives the widgets and pages by direct calls and window messages, then checks their state, the
// pixels they paint and the notices they give. The fixture opens the sample skin and makes a
// 400x300 parent window, which records the notices that the combo and slider tests read back.
// Posted messages arrive only once Pump has run, so it comes before the checks that depend on
// them. Painting is tested by calling DrawItem on a memory bitmap and watching one marked pixel.
// The page tests register dialog templates, add pages to a host, create it and show it, in that
// order.
constexpr COLORREF kMagenta = 0xFF00FF;

// A parent that keeps the notices its children send and post.
class Parent : public CWnd {
public:
    struct Notice {
        UINT message;
        WPARAM wParam;
    };
    std::vector<Notice> notices;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        // Sent and posted notices both pass through here, so one list keeps them in order of
        // arrival. They stop here; the base class handles the rest, window creation included.
        if (message == WM_COMMAND || message == WM_HSCROLL) {
            notices.push_back({message, wParam});
            return 0;
        }
        return CWnd::WindowProc(message, wParam, lParam);
    }
};

// Empties the thread's queue for all its windows and returns at once when nothing is left, without
// waiting for later messages.
void Pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&message);
}

class WidgetBehaviour : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_skin.IsOpen());
        ASSERT_TRUE(m_parent.CreateEx(0, nullptr, "parent", WS_POPUP | WS_VISIBLE, RECT{0, 0, 400, 300}, nullptr, 0));
    }
    void TearDown() override { m_parent.DestroyWindow(); }

    // Declared before the parent, so the skin is opened first and closed last.
    SampleSkin::Opened m_skin;
    Parent m_parent;
};

// Layout walks the text, adding glyph width and spacing: "42%" gives 0, 11, 22, and 22 + 12 + 1 =
// 35 for the next character. Aligned right, the text without its last spacing is 34 wide, so it
// starts at 90 - 34 = 56, and the next position, 91, lies just past the client. In "7 %" the blank
// moves on by 1 only, from 11 to 12.
TEST_F(WidgetBehaviour, ACounterPlacesItsGlyphsByAlignment) {
    struct Case {
        const char* text;
        int align;
        std::vector<int> xs;  // each character, then where the next would go
    };
    // Glyph widths 10 ('4', '2', '7') and 12 ('%'), spacing 1, a client 90 wide; the blank has no
    // glyph and takes only the spacing.
    const Case cases[] = {
        {"42%", CHXCounter::kLeft, {0, 11, 22, 35}},    {"42%", CHXCounter::kRight, {56, 67, 78, 91}},
        {"42%", CHXCounter::kCentre, {30, 41, 52, 65}}, {"7 %", CHXCounter::kLeft, {0, 11, 12, 25}},
        {"7 %", CHXCounter::kCentre, {35, 46, 47, 60}},
    };
    CHXCounter counter;
    ASSERT_TRUE(counter.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 90, 16}, &m_parent, 1));
    // Each digit's picture is named after it, so the first letter of the name is also the
    // character it stands for.
    for (const char* name : {"4", "2", "7"})
        ASSERT_TRUE(counter.AddGlyph((std::string("global/") + name + ".png").c_str(), name[0]));
    ASSERT_TRUE(counter.AddGlyph("global/percentage.png", '%'));
    EXPECT_FALSE(counter.AddGlyph("global/none.png", 'x'));
    counter.SetSpacing(1);
    // One counter serves all cases, so each new alignment and text must fully replace the last.
    for (const Case& c : cases) {
        counter.SetAlign(c.align);
        counter.SetText(c.text);
        EXPECT_EQ(counter.Layout(90), c.xs) << c.text << " align " << c.align;
    }
}

TEST_F(WidgetBehaviour, ACornerCutGivesTheButtonAnOctagon) {
    CHXButton button;
    ASSERT_TRUE(button.Create("", CHXButton::kVisibleStyle, RECT{10, 10, 30, 20}, &m_parent, 1));
    button.SetCornerCut(3);
    // GetWindowRgn copies into a region that already exists, so an empty one is made first, and
    // the test owns it.
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    ASSERT_NE(GetWindowRgn(button, region), 0);
    struct Point {
        int x, y;
        bool inside;
    };
    // Points are relative to the button's own corner, in a 20x10 area whose last column is 19 and
    // last row 9. With a cut of 3, (3, 0) and (16, 0) are the ends of the top edge, while (1, 1)
    // falls in the cut-off corner.
    const Point points[] = {{0, 0, false}, {1, 1, false}, {3, 0, true}, {10, 5, true},  {19, 0, false},
                            {0, 5, true},  {0, 9, false}, {4, 8, true}, {19, 9, false}, {16, 0, true}};
    for (const Point& p : points)
        EXPECT_EQ(PtInRegion(region, p.x, p.y) != FALSE, p.inside) << p.x << "," << p.y;
    DeleteObject(region);
}

TEST_F(WidgetBehaviour, TheComboKeepsItsSelectionWithinItsItems) {
    CHXComboBox combo;
    ASSERT_TRUE(combo.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 150, 22}, &m_parent, 7));
    // AddString returns the new number of items, not the index of the added one, so the first call
    // gives 1.
    EXPECT_EQ(combo.AddString("one"), 1);
    EXPECT_EQ(combo.AddString("two"), 2);
    EXPECT_TRUE(combo.SetItemData(1, 42));
    // With two items the valid indexes are 0 and 1; an index equal to the count is refused just as
    // a negative one is.
    EXPECT_FALSE(combo.SetItemData(2, 1));
    EXPECT_FALSE(combo.SetItemData(-1, 1));
    EXPECT_EQ(combo.GetItemData(1), 42u);
    // Reading data outside the items gives 0, which a caller cannot tell from an item whose data
    // is 0.
    EXPECT_EQ(combo.GetItemData(5), 0u);
    EXPECT_EQ(combo.SetCurSel(1), 1);
    // A refused selection returns -1 and leaves the current one as it was.
    EXPECT_EQ(combo.SetCurSel(2), -1);
    EXPECT_EQ(combo.GetCurSel(), 1);
    // Starts with text in it to show that an index outside the items empties the string rather
    // than leaving it alone.
    std::string text = "stale";
    combo.GetText(3, text);
    EXPECT_EQ(text, "");
    combo.GetText(0, text);
    EXPECT_EQ(text, "one");
    // A selection message beyond the items changes nothing but still tells the parent.
    m_parent.notices.clear();
    combo.SendMessage(CB_SETCURSEL, 9);
    EXPECT_EQ(combo.GetCurSel(), 1);
    combo.SendMessage(CB_SETCURSEL, 0);
    EXPECT_EQ(combo.GetCurSel(), 0);
    // No Pump is needed: the combo sends its notice, so it has arrived when SendMessage returns.
    // The control's id, 7, is in the low word and the code in the high word.
    ASSERT_EQ(m_parent.notices.size(), 2u);
    EXPECT_EQ(m_parent.notices[1].wParam, MAKEWPARAM(7, CBN_SELCHANGE));
}

TEST_F(WidgetBehaviour, AButtonWithoutItsNormalImagePaintsNothing) {
    CHXButton button;
    ASSERT_TRUE(button.Create("", CHXButton::kVisibleStyle, RECT{0, 0, 120, 40}, &m_parent, 1));
    button.SetImages("missing.png", "btn_play_over.png", "btn_play_down.png", "btn_play_disabled.png", kMagenta, 0, 0);
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP surface = CreateCompatibleBitmap(dc, 120, 40);
    HGDIOBJ previous = SelectObject(dc, surface);
    // A marker in the middle of the button's area: it survives if nothing is painted and changes
    // when a picture covers it.
    SetPixel(dc, 60, 20, RGB(1, 2, 3));
    DRAWITEMSTRUCT item{};
    item.hDC = dc;
    // The pressed state calls for the down picture, which is in the skin; even so, nothing is
    // painted while the normal one is missing.
    item.itemState = ODS_SELECTED;
    button.DrawItem(item);
    EXPECT_EQ(GetPixel(dc, 60, 20), RGB(1, 2, 3));
    button.SetImages("btn_play_off.png", "btn_play_over.png", "btn_play_down.png", "btn_play_disabled.png", kMagenta, 0,
                     0);
    button.DrawItem(item);
    EXPECT_NE(GetPixel(dc, 60, 20), RGB(1, 2, 3));
    SelectObject(dc, previous);
    DeleteObject(surface);
    DeleteDC(dc);
}

TEST_F(WidgetBehaviour, ANonFocusableButtonGivesTheFocusBack) {
    CHXButton keeper, passer;
    ASSERT_TRUE(keeper.Create("", CHXButton::kVisibleStyle, RECT{0, 0, 20, 20}, &m_parent, 1));
    ASSERT_TRUE(passer.Create("", CHXButton::kVisibleStyle, RECT{30, 0, 50, 20}, &m_parent, 2));
    passer.SetFocusable(false);
    // The focus needs a holder before the refusing button is tried, since that is where it must
    // return.
    SetFocus(keeper);
    EXPECT_TRUE(keeper.HasFocusFlag());
    SetFocus(passer);
    EXPECT_EQ(GetFocus(), keeper.GetSafeHwnd());
    EXPECT_FALSE(passer.HasFocusFlag());
}

TEST_F(WidgetBehaviour, AnAnimationBlanksTheButtonForOneInterval) {
    CHXAniButton button;
    ASSERT_TRUE(button.Create("", CHXButton::kVisibleStyle, RECT{0, 0, 120, 40}, &m_parent, 1));
    button.SetImages("btn_play_off.png", "btn_play_over.png", "btn_play_down.png", "btn_play_disabled.png", kMagenta, 0,
                     0);
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP surface = CreateCompatibleBitmap(dc, 120, 40);
    HGDIOBJ previous = SelectObject(dc, surface);
    // Zeroed, so the state is neither pressed nor disabled and the first draws are of the button
    // at rest.
    DRAWITEMSTRUCT item{};
    item.hDC = dc;
    button.StartAnimation();
    EXPECT_TRUE(button.IsAnimating());
    SetPixel(dc, 60, 20, RGB(1, 2, 3));
    button.DrawItem(item);
    EXPECT_EQ(GetPixel(dc, 60, 20), RGB(1, 2, 3));  // blank while it runs
    // The tick is sent by hand, so the test does not depend on a real timer running out.
    button.SendMessage(WM_TIMER, CHXAniButton::kTimerId);
    EXPECT_FALSE(button.IsAnimating());  // no frames: the first tick ends it
    button.DrawItem(item);
    EXPECT_NE(GetPixel(dc, 60, 20), RGB(1, 2, 3));
    // A press stops a running animation and draws the pressed image.
    button.StartAnimation();
    item.itemState = ODS_SELECTED;
    button.DrawItem(item);
    EXPECT_FALSE(button.IsAnimating());
    SelectObject(dc, previous);
    DeleteObject(surface);
    DeleteDC(dc);
}

TEST_F(WidgetBehaviour, TheSliderTellsItsParentOfTrackingAndTheEndOfADrag) {
    CHXSlider slider;
    ASSERT_TRUE(slider.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 200, 20}, &m_parent, 3));
    slider.SetImages("slider_thumb.png", "slider_track.png", "slider_fill.png");
    slider.SetRange(0, 100, false);
    // A press and release where the thumb already is: nothing moved, nothing told.
    const int start = WidgetGeometry::LayOutSlider(200, 20, 0, 0, {13, 17, 200, 7}, 0, 0, 100).thumbX + 6;
    slider.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(start, 10));
    slider.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(start, 10));
    // Posted notices would still be in the queue, so an empty list proves something only after the
    // queue is drained.
    Pump();
    EXPECT_TRUE(m_parent.notices.empty());
    // A press on the track away from the thumb moves the thumb there at once and counts as the
    // first tracking step.
    slider.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(100, 10));
    // The position is read after each message because each notice carries the value of its own
    // moment.
    const int pressed = slider.GetPos();
    slider.SendMessage(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(150, 10));
    const int dragged = slider.GetPos();
    // Released where the last move ended, so the final notice repeats the dragged position under
    // the code for a finished drag.
    slider.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(150, 10));
    Pump();
    EXPECT_GT(pressed, 0);
    EXPECT_GT(dragged, pressed);
    ASSERT_EQ(m_parent.notices.size(), 3u);
    // The code is in the low word and the position in the high word: position 50 with
    // TB_THUMBTRACK (5) would give 50 * 65536 + 5 = 3276805.
    EXPECT_EQ(m_parent.notices[0].wParam, WPARAM(TB_THUMBTRACK | pressed << 16));
    EXPECT_EQ(m_parent.notices[1].wParam, WPARAM(TB_THUMBTRACK | dragged << 16));
    EXPECT_EQ(m_parent.notices[2].wParam, WPARAM(TB_THUMBPOSITION | dragged << 16));
    EXPECT_EQ(slider.SendMessage(TBM_GETPOS), dragged);
}

// A page shape for the host tests, with the host's own.
void RegisterPageTemplate(UINT id) {
    // The host is created from a template of its own, so this must run before Create. It runs
    // again for each page id a test registers.
    RegisterContentTemplates();
    DialogTemplate shape;
    shape.width = 100;
    shape.height = 80;
    shape.style = WS_POPUP;
    RegisterDialogTemplate(id, shape);
}

// A page whose answer to being shown is fixed when it is made, to play both the willing and the
// refusing case.
class Page : public CContentDlg {
public:
    explicit Page(UINT id, bool accept = true) : CContentDlg(id), m_accept(accept) {}
    bool OnShowPage(UINT) override { return m_accept; }

private:
    bool m_accept;
};

TEST_F(WidgetBehaviour, TheHostShowsOnlyPagesThatAcceptAndThatItHas) {
    RegisterPageTemplate(9001);
    RegisterPageTemplate(9002);
    CDialogFrameEx host;
    // Declared after the host, so the pages are destructed before it; the host's window is
    // therefore destroyed by hand at the end, while they still exist.
    Page first(9001), refusing(9002, false);
    ASSERT_TRUE(host.AddPage(&first, 9001));
    ASSERT_TRUE(host.AddPage(&refusing, 9002));
    ASSERT_TRUE(host.Create(kHostTemplateId));
    host.ShowWindow(SW_SHOW);
    // Nobody called ShowPage: the first page added comes up with the host.
    ASSERT_TRUE(first.IsWindowVisible());
    EXPECT_FALSE(host.ShowPage(9002));
    EXPECT_EQ(host.CurrentPageId(), 9001u);
    EXPECT_FALSE(refusing.IsWindowVisible());
    EXPECT_FALSE(host.ShowPage(4711));
    // After the two failed calls the first page is hidden, yet its id is still the current one, so
    // CurrentPageId alone does not tell that a page is on show.
    EXPECT_FALSE(first.IsWindowVisible());
    EXPECT_EQ(host.CurrentPageId(), 9001u);
    // The default drag band: the top 30 pixels across the whole page.
    EXPECT_TRUE(first.IsInDragArea(90, 29));
    // The band covers rows 0 to 29, so row 30 is the first one outside it.
    EXPECT_FALSE(first.IsInDragArea(10, 30));
    // Setting areas replaces the default band instead of adding to it: (15, 10), inside the band
    // before, no longer drags.
    first.SetDragAreas({RECT{10, 40, 20, 50}});
    EXPECT_TRUE(first.IsInDragArea(15, 45));
    EXPECT_FALSE(first.IsInDragArea(15, 10));
    host.DestroyWindow();
}

// A host that keeps the drag requests its pages post.
class DragHost : public CDialogFrameEx {
public:
    std::vector<POINT> drags;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        // Taken here and not passed on, because the default handling of a caption press would
        // start a real window move, which waits for the mouse.
        if (message == WM_NCLBUTTONDOWN && wParam == HTCAPTION) {
            // These macros keep the sign, so a point left of or above the screen's origin stays
            // negative.
            drags.push_back({GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
            return 0;
        }
        return CDialogFrameEx::WindowProc(message, wParam, lParam);
    }
};

// A page that counts the broadcasts it hears.
class ListeningPage : public CContentDlg {
public:
    using CContentDlg::CContentDlg;
    int heard = 0;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        // Counted and then still passed on, so the page behaves as it would without the counter.
        if (message == WM_APP + 100)
            ++heard;
        return CContentDlg::WindowProc(message, wParam, lParam);
    }
};

TEST_F(WidgetBehaviour, APressInTheDragBandMovesTheHostAndPagesHearBroadcasts) {
    RegisterPageTemplate(9003);
    DragHost host;
    ListeningPage page(9003);
    ASSERT_TRUE(host.AddPage(&page, 9003));
    ASSERT_TRUE(host.Create(kHostTemplateId));
    host.ShowWindow(SW_SHOW);
    // Both presses have the same x, so only the row decides: 10 is inside the 30-pixel band, 40 is
    // below it.
    page.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(50, 10));
    page.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(50, 40));
    Pump();
    ASSERT_EQ(host.drags.size(), 1u);  // only the press in the top band
    // Non-client mouse messages carry screen coordinates, so the page must have converted its
    // client point; the test does the same to compare.
    POINT screen{50, 10};
    ClientToScreen(page, &screen);
    EXPECT_EQ(host.drags[0].x, screen.x);
    EXPECT_EQ(host.drags[0].y, screen.y);
    // The test never signs the page up as a listener. The count of exactly 1 also shows that it is
    // not listed twice.
    EXPECT_TRUE(Listeners::BroadcastToListeners(WM_APP + 100, 0, 0));
    Pump();
    EXPECT_EQ(page.heard, 1);
    host.DestroyWindow();
}

TEST_F(WidgetBehaviour, TheListAndItsHeaderTakeTheSkinsColours) {
    CListCtrlColor list;
    ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE | LVS_REPORT, RECT{0, 0, 200, 100}, &m_parent, 5));
    EXPECT_EQ(COLORREF(list.SendMessage(LVM_GETTEXTCOLOR)), RGB(215, 215, 215));
    EXPECT_EQ(COLORREF(list.SendMessage(LVM_GETBKCOLOR)), RGB(0, 0, 0));
    HWND header = reinterpret_cast<HWND>(list.SendMessage(LVM_GETHEADER));
    ASSERT_NE(header, nullptr);
    // The button style is switched on first, so that finding it gone later shows SetHeaderColors
    // removed it.
    SetWindowLongPtrW(header, GWL_STYLE, GetWindowLongPtrW(header, GWL_STYLE) | HDS_BUTTONS);
    ASSERT_TRUE(list.SetHeaderColors(RGB(1, 2, 3), RGB(4, 5, 6)));
    const auto style = DWORD(GetWindowLongPtrW(header, GWL_STYLE));
    EXPECT_EQ(style & HDS_BUTTONS, 0u);
    EXPECT_EQ(style & HDS_FLAT, HDS_FLAT);
    EXPECT_EQ(list.Header().GetSafeHwnd(), header);
    // The header's custom draw, as the list hears it from its child.
    HDC dc = CreateCompatibleDC(nullptr);
    NMCUSTOMDRAW draw{};
    draw.hdr = {header, 0, NM_CUSTOMDRAW};
    draw.hdc = dc;
    // Custom draw goes in stages: the answer to the first asks to be called for each item, and
    // only then can an item's colours be set.
    draw.dwDrawStage = CDDS_PREPAINT;
    EXPECT_EQ(list.SendMessage(WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&draw)), CDRF_NOTIFYITEMDRAW);
    draw.dwDrawStage = CDDS_ITEMPREPAINT;
    EXPECT_EQ(list.SendMessage(WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&draw)), CDRF_NEWFONT);
    // The header's colours are set in the DC itself, text first and background second, in the
    // order given to SetHeaderColors.
    EXPECT_EQ(GetTextColor(dc), RGB(1, 2, 3));
    EXPECT_EQ(GetBkColor(dc), RGB(4, 5, 6));
    DeleteDC(dc);
    // The list's own rows: both colours at the sub-item stage.
    NMLVCUSTOMDRAW row{};
    // The last stage is one cell of a row. The same struct goes through all three, and the colours
    // are read from its own fields afterwards, not from a DC.
    const DWORD stages[] = {CDDS_PREPAINT, CDDS_ITEMPREPAINT, CDDS_ITEMPREPAINT | CDDS_SUBITEM};
    // CDRF_NOTIFYSUBITEMDRAW has the same value as CDRF_NOTIFYITEMDRAW, so the first answer asks
    // for the rows and the second for the cells.
    const LRESULT answers[] = {CDRF_NOTIFYSUBITEMDRAW, CDRF_NOTIFYSUBITEMDRAW, CDRF_DODEFAULT};
    for (int i = 0; i < 3; ++i) {
        row.nmcd.dwDrawStage = stages[i];
        EXPECT_EQ(list.CustomDraw(row), answers[i]) << i;
    }
    EXPECT_EQ(row.clrText, RGB(215, 215, 215));
    EXPECT_EQ(row.clrTextBk, RGB(0, 0, 0));
}

}  // namespace
