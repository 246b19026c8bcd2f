// The predefined controls: the state the skinned controls read back, and owner-drawn buttons
// that have their parent draw them.
#include <gtest/gtest.h>

#include <vector>

#include "Platform/Window/Controls.h"

namespace {

// Keeps copies of the fields, because the structure behind a WM_DRAWITEM is there only while that
// message is handled.
struct Drawn {
    UINT id;
    UINT state;
    RECT rect;
};
// The window procedure is given no pointer of the test's own, so it reaches the test's vectors
// through these two. Null means that nothing is recorded. They point at local variables and have
// to be cleared before those go out of scope.
std::vector<Drawn>* g_drawn = nullptr;
std::vector<WPARAM>* g_commands = nullptr;

// Records what a button asks of its parent. A draw request is answered with TRUE to say it was
// handled, while a command is noted and still passed to the default procedure.
LRESULT CALLBACK Parent(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DRAWITEM && g_drawn) {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        EXPECT_EQ(item->CtlType, UINT(ODT_BUTTON));
        EXPECT_TRUE(item->hDC);
        g_drawn->push_back(Drawn{item->CtlID, item->itemState, item->rcItem});
        return TRUE;
    }
    if (message == WM_COMMAND && g_commands) {
        g_commands->push_back(wParam);
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// A class name can be registered only once while it exists, so each test that needs a parent
// brings a name of its own.
bool RegisterParent(const char16_t* name, WNDPROC procedure) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = procedure;
    windowClass.lpszClassName = name;
    return RegisterClassExW(&windowClass) != 0;
}

// Handles what is waiting and returns when the queue is empty, without blocking. Painting is asked
// for through the queue, so the tests call this before they look at what was drawn.
void Pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
}

TEST(Controls, OwnerDrawnButtonAsksItsParentAndClicksCommand) {
    ASSERT_TRUE(RegisterParent(u"HxControlParent", Parent));
    HWND parent = CreateWindowExW(0, u"HxControlParent", u"p", WS_POPUP | WS_VISIBLE, 0, 0, 200, 100, nullptr, nullptr,
                                  nullptr, nullptr);
    HWND button = CreateWindowExW(0, u"BUTTON", u"OK", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 10, 10, 80, 24, parent,
                                  reinterpret_cast<HMENU>(42), nullptr, nullptr);
    std::vector<Drawn> drawn;
    std::vector<WPARAM> commands;
    // Recording starts once both windows exist, so the single draw expected below is the one that
    // Pump delivers.
    g_drawn = &drawn;
    g_commands = &commands;
    Pump();
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].id, 42u);
    // The rectangle is in the button's own coordinates, so its right edge is the width of 80 and
    // not 10 + 80.
    EXPECT_EQ(drawn[0].rect.right, 80);
    EXPECT_EQ(drawn[0].state & ODS_SELECTED, 0u);
    // SendMessageW returns after the button has handled the press, but the redraw in the pressed
    // state only comes with the Pump that follows. The position counts from the button's corner.
    SendMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    Pump();
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[1].state & ODS_SELECTED, ODS_SELECTED);
    EXPECT_EQ(SendMessageW(button, BM_GETSTATE, 0, 0) & BST_PUSHED, BST_PUSHED);
    SendMessageW(button, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
    Pump();
    // The control's id is in the low word and the notification in the high word. Exactly one entry
    // also shows that the press alone sent no command.
    EXPECT_EQ(commands, (std::vector<WPARAM>{MAKEWPARAM(42, BN_CLICKED)}));
    EXPECT_EQ(drawn.back().state & ODS_SELECTED, 0u);
    SendMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    SendMessageW(button, WM_LBUTTONUP, 0, MAKELPARAM(500, 5));  // let go outside: no click
    EXPECT_EQ(commands.size(), 1u);
    // Cleared before the window goes, so that messages sent while it is destroyed do not reach
    // vectors about to go out of scope.
    g_drawn = nullptr;
    g_commands = nullptr;
    DestroyWindow(parent);
}

TEST(Controls, ProgressAndScrollBarKeepTheirRangesAndPositions) {
    HWND progress =
        CreateWindowExW(0, u"msctls_progress32", nullptr, WS_POPUP, 0, 0, 100, 10, nullptr, nullptr, nullptr, nullptr);
    // The low word is the lower limit and the high word the upper one.
    SendMessageW(progress, PBM_SETRANGE, 0, MAKELPARAM(10, 50));
    EXPECT_EQ(SendMessageW(progress, PBM_SETPOS, 70, 0), 0);  // the previous position
    EXPECT_EQ(SendMessageW(progress, PBM_GETPOS, 0, 0), 50);  // kept within the range
    PBRANGE range{};
    // The return value is the lower limit because wParam is TRUE; FALSE would ask for the upper
    // one. The structure receives both.
    EXPECT_EQ(SendMessageW(progress, PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range)), 10);
    EXPECT_EQ(range.iHigh, 50);
    DestroyWindow(progress);
    HWND scroll = CreateWindowExW(0, u"ScrollBar", nullptr, WS_POPUP | SBS_VERT, 0, 0, 17, 100, nullptr, nullptr,
                                  nullptr, nullptr);
    // The values after the flags are minimum 0, maximum 99, page 10, position 95 and track
    // position 0. The last position that still shows a full page is 99 - 10 + 1 = 90, so 95 is
    // pulled back to it.
    SCROLLINFO info{sizeof info, SIF_RANGE | SIF_PAGE | SIF_POS, 0, 99, 10, 95, 0};
    EXPECT_EQ(SendMessageW(scroll, SBM_SETSCROLLINFO, TRUE, reinterpret_cast<LPARAM>(&info)),
              90);  // at most max - page + 1
    SCROLLINFO back{sizeof back, SIF_ALL, 0, 0, 0, 0, 0};
    SendMessageW(scroll, SBM_GETSCROLLINFO, 0, reinterpret_cast<LPARAM>(&back));
    // Read back separately, to show that the limited position was stored and not just returned.
    EXPECT_EQ(back.nPos, 90);
    EXPECT_EQ(back.nPage, 10u);
    DestroyWindow(scroll);
    HWND check = CreateWindowExW(0, u"Button", u"x", WS_POPUP | BS_AUTOCHECKBOX, 0, 0, 10, 10, nullptr, nullptr,
                                 nullptr, nullptr);
    SendMessageW(check, BM_SETCHECK, BST_CHECKED, 0);
    EXPECT_EQ(SendMessageW(check, BM_GETCHECK, 0, 0), BST_CHECKED);
    // A stock font belongs to the system, so the test does not delete it. The control has to give
    // back the very same handle.
    HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    SendMessageW(check, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
    EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(check, WM_GETFONT, 0, 0)), font);
    DestroyWindow(check);
}

}  // namespace

namespace {

TEST(Controls, ListViewKeepsColumnsItemsStatesAndColoursInItsHeader) {
    HWND list = CreateWindowExW(0, u"SysListView32", nullptr, WS_POPUP | LVS_REPORT, 0, 0, 300, 200, nullptr, nullptr,
                                nullptr, nullptr);
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    ASSERT_TRUE(header);
    // The header is a child window of the list, which the check after DestroyWindow relies on.
    EXPECT_EQ(GetParent(header), list);
    // The texts are arrays that can be written to, because pszText is a pointer to non-const
    // characters.
    WCHAR name[] = u"Name";
    WCHAR size[] = u"Size";
    // The values are mask, format, width and text, then text capacity and subitem. Only members
    // named in the mask are read. The message returns the new column's index, 0 here and 1 for the
    // next.
    LVCOLUMNW column{LVCF_TEXT | LVCF_WIDTH | LVCF_FMT, LVCFMT_LEFT, 120, name, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column)), 0);
    column = LVCOLUMNW{LVCF_TEXT | LVCF_WIDTH | LVCF_FMT, LVCFMT_RIGHT, 80, size, 0, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(SendMessageW(list, LVM_INSERTCOLUMNW, 1, reinterpret_cast<LPARAM>(&column)), 1);
    EXPECT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 2);
    RECT second;
    ASSERT_TRUE(SendMessageW(header, HDM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&second)));
    // The second column starts where the first ends, at 120, and is 80 wide, so it reaches 200.
    EXPECT_EQ(second.left, 120);
    EXPECT_EQ(second.right, 200);
    // LVCF_TEXT is left out, so the null text pointer is not used.
    LVCOLUMNW read{LVCF_FMT | LVCF_WIDTH, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(SendMessageW(list, LVM_GETCOLUMNW, 1, reinterpret_cast<LPARAM>(&read)));
    EXPECT_EQ(read.fmt, LVCFMT_RIGHT);
    EXPECT_EQ(SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0), 120);
    WCHAR file[] = u"game.tnk";
    WCHAR bytes[] = u"1,024 KB";
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_STATE;
    item.pszText = file;
    item.state = LVIS_SELECTED;
    // The state mask says which bits of state are meant. Without it the selected bit would not be
    // taken over.
    item.stateMask = LVIS_SELECTED;
    EXPECT_EQ(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)), 0);
    LVITEMW sub{};
    // For this message the row is in wParam and the column in iSubItem. Column 1 is Size.
    sub.iSubItem = 1;
    sub.pszText = bytes;
    EXPECT_TRUE(SendMessageW(list, LVM_SETITEMTEXTW, 0, reinterpret_cast<LPARAM>(&sub)));
    WCHAR text[32];
    LVITEMW get{};
    get.iSubItem = 1;
    get.pszText = text;
    get.cchTextMax = 32;
    // The result counts the characters copied without the terminator, and 1,024 KB has 8.
    EXPECT_EQ(SendMessageW(list, LVM_GETITEMTEXTW, 0, reinterpret_cast<LPARAM>(&get)), 8);
    EXPECT_EQ(std::u16string(text), u"1,024 KB");
    // Both bits are asked for but only selected comes back, so inserting a selected item did not
    // give it the focus.
    EXPECT_EQ(SendMessageW(list, LVM_GETITEMSTATE, 0, LVIS_SELECTED | LVIS_FOCUSED), LVIS_SELECTED);
    // On the way in, the left member says which part of the row is wanted, and the call overwrites
    // it with the answer. Each query therefore needs a rectangle set up anew.
    RECT bounds{LVIR_BOUNDS, 0, 0, 0};
    RECT label{LVIR_LABEL, 0, 0, 0};
    ASSERT_TRUE(SendMessageW(list, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&bounds)));
    ASSERT_TRUE(SendMessageW(list, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&label)));
    // The bounds cover both columns, 120 + 80, while the label covers only the first.
    EXPECT_EQ(bounds.right, 200);
    EXPECT_EQ(label.right, 120);
    // The list has one row, so asking for row 5 fails.
    EXPECT_FALSE(SendMessageW(list, LVM_GETITEMRECT, 5, reinterpret_cast<LPARAM>(&bounds)));
    SendMessageW(list, LVM_SETTEXTCOLOR, 0, RGB(1, 2, 3));
    SendMessageW(list, LVM_SETBKCOLOR, 0, RGB(4, 5, 6));
    EXPECT_EQ(COLORREF(SendMessageW(list, LVM_GETTEXTCOLOR, 0, 0)), RGB(1, 2, 3));
    EXPECT_EQ(COLORREF(SendMessageW(list, LVM_GETBKCOLOR, 0, 0)), RGB(4, 5, 6));
    DestroyWindow(list);
    // Destroying a window takes its children with it, so the header's handle is no longer valid.
    EXPECT_FALSE(IsWindow(header));
}

}  // namespace

namespace {

LRESULT CALLBACK Colouring(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Made on the first message and kept. The control paints with the brush after this procedure
    // has returned, so it cannot be deleted here, and making one for each message would pile them
    // up.
    static HBRUSH red = CreateSolidBrush(RGB(200, 0, 0));
    if (message == WM_CTLCOLORSTATIC || message == WM_CTLCOLOREDIT) {
        // wParam is the DC the control is about to paint with. The text colour is set on it
        // directly, while the background comes from the brush returned.
        SetTextColor(reinterpret_cast<HDC>(wParam), RGB(255, 255, 255));
        return reinterpret_cast<LRESULT>(red);
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST(Controls, StaticsAndEditsTakeTheirParentsColours) {
    ASSERT_TRUE(RegisterParent(u"HxColouring", Colouring));
    HWND parent = CreateWindowExW(0, u"HxColouring", nullptr, WS_POPUP | WS_VISIBLE, 0, 0, 100, 60, nullptr, nullptr,
                                  nullptr, nullptr);
    HWND label =
        CreateWindowExW(0, u"Static", u"", WS_CHILD | WS_VISIBLE, 0, 0, 50, 20, parent, nullptr, nullptr, nullptr);
    HWND edit =
        CreateWindowExW(0, u"Edit", u"", WS_CHILD | WS_VISIBLE, 0, 30, 50, 20, parent, nullptr, nullptr, nullptr);
    HWND rich = CreateWindowExW(0, u"RichEdit20W", u"", WS_CHILD | WS_VISIBLE, 50, 30, 50, 20, parent, nullptr, nullptr,
                                nullptr);
    Pump();
    // All texts are empty, so the point (5, 5) shows plain background. The controls must have
    // painted in Pump before the pixel is read.
    for (HWND control : {label, edit}) {
        HDC dc = GetDC(control);
        EXPECT_EQ(GetPixel(dc, 5, 5), RGB(200, 0, 0));
        ReleaseDC(control, dc);
    }
    HDC dc = GetDC(rich);
    // The rich edit keeps the system's window colour, although the parent would answer an edit's
    // colour request with red.
    EXPECT_EQ(GetPixel(dc, 5, 5), GetSysColor(COLOR_WINDOW));
    ReleaseDC(rich, dc);
    DestroyWindow(parent);
}

}  // namespace
