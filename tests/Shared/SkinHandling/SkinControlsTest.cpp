// The skinned controls on the window stand-in: subclassing and answer routing, the dialog's
// caption drag and system menu, the button and dialog regions, the progress fill edge, the
// scroll bar's auto-repeat on the test clock, the coloured controls' repaint notice and the
// coloured list's rows and header.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "Platform/Core/LastError.h"
#include "Platform/Picture/Picture.h"
#include "Shared/SkinHandling/ColorEdit.h"
#include "Shared/SkinHandling/HXBmpButton.h"
#include "Shared/SkinHandling/HXProgressBar.h"
#include "Shared/SkinHandling/HXScrollBar.h"
#include "Shared/SkinHandling/HXStatic.h"
#include "Support/Golden.h"

namespace {

// Every message the plain window procedure gets, with the clock of the test at the time.
struct Received {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    // The value of g_now on arrival, in milliseconds. It stays 0 except in the scroll bar test,
    // which moves the clock.
    int at;
};
// Points at a vector local to the running test; null turns recording off. A test must set it back
// to null before its vector goes, or the next message would be written to a dead object.
std::vector<Received>* g_received = nullptr;
int g_now = 0;

// Records first and answers afterwards, so a message is noted whatever its answer is. The old
// procedure of a subclassed window is this one, which lets a test see whether a control passed a
// message on.
LRESULT CALLBACK Recording(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (g_received)
        g_received->push_back(Received{message, wParam, lParam, g_now});
    // An answer that DefWindowProcW would not give, so 42 proves that the message came through
    // here.
    if (message == 0x7777)
        return 42;
    return DefWindowProcW(window, message, wParam, lParam);
}

// Registers the class once per name.
const char16_t* TestClass(const char16_t* name, WNDPROC procedure) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = procedure;
    windowClass.lpszClassName = name;
    // A second registration of the name fails, and the class keeps the procedure it was first
    // registered with. One name must therefore not be used with two procedures.
    if (!RegisterClassExW(&windowClass)) {
        EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    }
    return name;
}

const char16_t* RecordingClass() {
    return TestClass(u"HxSkinRecording", Recording);
}

// A window with a parent becomes a visible child; without one it is a popup, which needs no
// parent. Without a class name it gets the recording class.
HWND MakeWindow(HWND parent, int width, int height, const char16_t* cls = nullptr) {
    const DWORD style = parent ? WS_CHILD | WS_VISIBLE : WS_POPUP | WS_VISIBLE;
    return CreateWindowExW(0, cls ? cls : RecordingClass(), u"w", style, 0, 0, width, height, parent, nullptr, nullptr,
                           nullptr);
}

// Empties the queue without waiting. Tests call it after setting up, so that messages from
// creating and attaching are not counted later.
void Pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&message);
}

// Takes the matching messages out of the queue without dispatching them, so a test can look at a
// posted message without setting off its effect. Passing 0 gives the range 0 to 0, which means no
// filter at all.
std::vector<Received> Posted(HWND window, UINT message) {
    std::vector<Received> found;
    MSG m;
    while (PeekMessageW(&m, window, message, message, PM_REMOVE))
        found.push_back(Received{m.message, m.wParam, m.lParam, g_now});
    return found;
}

// A control that answers by a table: message -> answer, with the result word 7.
class Routing : public CHXCustomWnd {
public:
    // The return value picks the route and the result word is filled in every time: 1 passes the
    // message to the previous procedure, -1 to the default one, and 0 answers with the result,
    // here 7. Messages not in the table are passed on, so the window keeps working.
    int WindowProc(UINT message, WPARAM, LPARAM, LRESULT* result) override {
        *result = 7;
        if (message == 0x7001)
            return 1;
        if (message == 0x7002)
            return -1;
        if (message == 0x7003)
            return 0;
        return 1;
    }
    // Counts of the attach and detach hooks, to show that each ran exactly once per object.
    int attached = 0;
    int detached = 0;
    void OnAttach() override { ++attached; }
    void OnDetach() override { ++detached; }
};

// Two controls on one window behave like a stack. Each attach saves the procedure and user data it
// finds and the matching detach puts them back; here the control attached last is always detached
// first. The loop runs twice with the two objects in swapped roles.
TEST(SkinControls, AttachAndDetachRestoreProcedureAndUserData) {
    HWND window = MakeWindow(nullptr, 50, 50);
    SetWindowLongPtrW(window, GWL_USERDATA, 0x1234);
    const LONG_PTR original = GetWindowLongPtrW(window, GWL_WNDPROC);
    for (bool firstOut : {false, true}) {
        Routing a, b;
        Routing* first = firstOut ? &b : &a;
        Routing* second = firstOut ? &a : &b;
        first->Attach(window);
        EXPECT_NE(GetWindowLongPtrW(window, GWL_WNDPROC), original);
        second->Attach(window);
        // The user data holds the object attached last. The caller's 0x1234 comes back only when
        // the first control has gone too.
        EXPECT_EQ(GetWindowLongPtrW(window, GWL_USERDATA), reinterpret_cast<LONG_PTR>(second));
        second->Detach();
        EXPECT_EQ(GetWindowLongPtrW(window, GWL_USERDATA), reinterpret_cast<LONG_PTR>(first));
        // The first control answers 0x7003 with its result word 7; the window's own procedure
        // would have given 0.
        EXPECT_EQ(SendMessageW(window, 0x7003, 0, 0), 7);  // the first still answers
        first->Detach();
        EXPECT_EQ(GetWindowLongPtrW(window, GWL_WNDPROC), original);
        EXPECT_EQ(GetWindowLongPtrW(window, GWL_USERDATA), 0x1234);
        EXPECT_EQ(first->attached, 1);
        EXPECT_EQ(first->detached, 1);
    }
    {
        Routing scoped;
        scoped.Attach(window);
    }  // the destructor detaches
    EXPECT_EQ(GetWindowLongPtrW(window, GWL_WNDPROC), original);
    EXPECT_EQ(GetWindowLongPtrW(window, GWL_USERDATA), 0x1234);
    DestroyWindow(window);
}

TEST(SkinControls, AnswersRouteToThePreviousProcedureDefaultOrResult) {
    HWND window = MakeWindow(nullptr, 50, 50);
    Routing control;
    control.Attach(window);
    // Recording starts after the attach, so messages caused by attaching are not in the list.
    std::vector<Received> received;
    g_received = &received;
    struct Row {
        UINT message;
        LRESULT result;
        bool reachesOld;
    };
    // 0x7777 answers 42 in the old procedure; DefWindowProcW answers 0.
    const Row rows[] = {{0x7001, 0, true}, {0x7002, 0, false}, {0x7003, 7, false}};
    for (const Row& row : rows) {
        // The same vector serves all rows, so it is emptied before each message; otherwise one
        // that reached the old procedure would count for the next row too.
        received.clear();
        EXPECT_EQ(SendMessageW(window, row.message, 0, 0), row.result) << std::hex << row.message;
        EXPECT_EQ(!received.empty(), row.reachesOld) << std::hex << row.message;
    }
    EXPECT_EQ(SendMessageW(window, 0x7777, 0, 0), 42);  // passed on by default
    // Recording stops before the control is detached and the window destroyed, as both can send
    // further messages.
    g_received = nullptr;
    control.Detach();
    DestroyWindow(window);
}

TEST(SkinControls, ModifyStyleRemovesABitNamedInBoth) {
    HWND window = MakeWindow(nullptr, 50, 50);
    // 0x0100 is both removed and added and ends up cleared, so removal wins. 0x0200 is only added
    // and stays, which leaves 0x0200 under the mask 0x0300.
    ModifyStyle(window, 0x0100, 0x0100 | 0x0200, true);
    const DWORD style = DWORD(GetWindowLongW(window, GWL_STYLE));
    EXPECT_EQ(style & 0x0300, 0x0200u);
    DestroyWindow(window);
}

// A COLORREF keeps red in its low byte, a picture's pixel keeps blue there, so the two swap places
// and the alpha is set to full. 0x0000F0, a red, becomes 0xFFF00000.
uint32_t Argb(COLORREF colour) {
    return 0xFF000000u | (colour & 0xFF) << 16 | (colour & 0xFF00) | (colour >> 16 & 0xFF);
}

// Pixels lie row after row without padding. The position is not checked, so it has to be inside
// the picture.
uint32_t At(const Platform::Picture& picture, int x, int y) {
    return picture.pixels[size_t(y) * size_t(picture.width) + size_t(x)];
}

// The right and bottom edges are exclusive, as in any RECT, and the area must lie inside the
// picture.
int64_t CountInside(const Platform::Picture& picture, const RECT& area, uint32_t argb) {
    int64_t count = 0;
    for (int y = area.top; y < area.bottom; ++y)
        for (int x = area.left; x < area.right; ++x)
            count += At(picture, x, y) == argb;
    return count;
}

// The pixel columns from left to right between top and bottom that hold the colour.
std::vector<int> ColumnsHolding(const Platform::Picture& picture, int left, int right, int top, int bottom,
                                COLORREF colour) {
    std::vector<int> found;
    // A strip one pixel wide is tested for each x, so one matching pixel anywhere in the column is
    // enough.
    for (int x = left; x < right; ++x)
        if (CountInside(picture, RECT{x, top, x + 1, bottom}, Argb(colour)) > 0)
            found.push_back(x);
    return found;
}

// The box of every pixel that is not the background colour (empty when there is none).
RECT InkBox(const Platform::Picture& picture, COLORREF background) {
    // The box starts inside out, with left and top at the picture's size and right and bottom at
    // 0, so the first inked pixel sets all four sides. A lone pixel at (5, 7) gives 5, 7, 6, 8.
    // Without ink, right stays 0 and the result is the empty box.
    RECT box{picture.width, picture.height, 0, 0};
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            if (At(picture, x, y) != Argb(background)) {
                box = RECT{std::min(box.left, LONG(x)), std::min(box.top, LONG(y)), std::max(box.right, LONG(x + 1)),
                           std::max(box.bottom, LONG(y + 1))};
            }
        }
    }
    return box.right > box.left ? box : RECT{0, 0, 0, 0};
}

// The caller owns the bitmap and has to delete it.
HBITMAP SolidBitmap(int width, int height, COLORREF colour) {
    HDC screen = GetDC(nullptr);
    // Made to match the screen and not the memory DC: a new memory DC holds a monochrome bitmap,
    // and a bitmap made to match that would have no colours.
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HDC dc = CreateCompatibleDC(screen);
    HGDIOBJ old = SelectObject(dc, bitmap);
    HBRUSH brush = CreateSolidBrush(colour);
    RECT all{0, 0, width, height};
    FillRect(dc, &all, brush);
    DeleteObject(brush);
    // The old bitmap goes back in before the DC is deleted, so that the new one is no longer
    // selected anywhere and can be used or deleted by others.
    SelectObject(dc, old);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return bitmap;
}

TEST(SkinControls, SetBitmapMessageTakesOffsetsAndLeavesTheOldBitmapAlive) {
    HWND window = MakeWindow(nullptr, 50, 50);
    CHXBmpWnd control;
    control.Attach(window);
    HBITMAP first = SolidBitmap(4, 4, 0x123456);
    HBITMAP second = SolidBitmap(4, 4, 0x654321);
    control.SetBitmap(first, 0, 0);
    // The low word of lParam is the x offset and the high word the y offset, so 0x00050003 means 3
    // and 5.
    SendMessageW(window, WM_HX_SETBITMAP, reinterpret_cast<WPARAM>(second), 0x00050003);
    EXPECT_EQ(control.GetBitmap(), second);
    EXPECT_EQ(control.GetOffsetX(), 3);
    EXPECT_EQ(control.GetOffsetY(), 5);
    // Setting another bitmap does not delete the one before it. Both stay the test's, which
    // deletes them after the detach.
    EXPECT_EQ(GetObjectType(first), DWORD(OBJ_BITMAP));
    control.Detach();
    EXPECT_EQ(GetObjectType(second), DWORD(OBJ_BITMAP));  // the caller's
    DeleteObject(first);
    DeleteObject(second);
    DestroyWindow(window);
}

TEST(SkinControls, CaptionStripDragsUpToRow26) {
    HWND window = MakeWindow(nullptr, 200, 120);
    CHXBmpDlg dialog;
    dialog.Attach(window);
    Pump();
    struct Row {
        int x, y;
        bool drags;
    };
    // The strip includes row 26 and ends there: y = 26 drags and y = 27 does not, while x makes no
    // difference.
    const Row rows[] = {{10, 0, true}, {10, 10, true}, {100, 26, true}, {100, 27, false}, {10, 80, false}};
    for (const Row& row : rows) {
        SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(row.x, row.y));
        // The press is posted on as one on the caption, which is what makes Windows move a window.
        // Taking it from the queue here keeps it from being dispatched and starting a move.
        const std::vector<Received> posted = Posted(window, WM_NCLBUTTONDOWN);
        ASSERT_EQ(posted.size(), row.drags ? 1u : 0u) << row.y;
        if (row.drags) {
            EXPECT_EQ(posted[0].wParam, WPARAM(HTCAPTION));
            EXPECT_EQ(posted[0].lParam, MAKELPARAM(row.x, row.y));
        }
    }
    dialog.Detach();
    DestroyWindow(window);
}

// The items of a menu by position with their states.
std::vector<std::pair<UINT, UINT>> MenuItems(HMENU menu) {
    // IDs and states are read by position, as a separator has no command to look it up by; it
    // shows up with ID 0.
    std::vector<std::pair<UINT, UINT>> items;
    for (int i = 0; i < GetMenuItemCount(menu); ++i)
        items.emplace_back(GetMenuItemID(menu, i), GetMenuState(menu, UINT(i), MF_BYPOSITION));
    return items;
}

TEST(SkinControls, InitMenuTrimsTheSystemMenuByTheWindowsState) {
    HWND window = CreateWindowExW(0, RecordingClass(), u"d", WS_POPUP | WS_VISIBLE | WS_SYSMENU, 0, 0, 200, 120,
                                  nullptr, nullptr, nullptr, nullptr);
    CHXBmpDlg dialog;
    dialog.Attach(window);
    HMENU menu = GetSystemMenu(window, FALSE);
    struct Row {
        bool minimised;
        UINT restore, minimise;
    };
    // The first state comes back in the third row, which shows that the items are set anew each
    // time and that a menu already trimmed is not trimmed further.
    const Row rows[] = {{false, MF_GRAYED, MF_ENABLED}, {true, MF_ENABLED, MF_GRAYED}, {false, MF_GRAYED, MF_ENABLED}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.minimised ? "minimised" : "not minimised");
        const DWORD style = DWORD(GetWindowLongW(window, GWL_STYLE));
        // Only the style bit changes and the window is not really minimised. The dialog goes by
        // that bit when it sets the menu's items.
        SetWindowLongW(window, GWL_STYLE, LONG(row.minimised ? style | WS_MINIMIZE : style & ~WS_MINIMIZE));
        EXPECT_EQ(SendMessageW(window, WM_INITMENU, reinterpret_cast<WPARAM>(menu), 0), 0)
            << "the dialog's procedure goes on to the window's own";
        // The size and maximise commands are gone and Move stays grayed in both states. Restore
        // and Minimise swap with the state, and Close is the default item.
        const std::vector<std::pair<UINT, UINT>> expected = {{SC_RESTORE, row.restore},
                                                             {SC_MOVE, MF_GRAYED},
                                                             {SC_MINIMIZE, row.minimise},
                                                             {0, MF_SEPARATOR | MF_GRAYED | MF_DISABLED},
                                                             {SC_CLOSE, MF_DEFAULT}};
        EXPECT_EQ(MenuItems(menu), expected);
    }
    dialog.Detach();
    DestroyWindow(window);
}

HICON MakeIcon() {
    ICONINFO info{};
    info.fIcon = TRUE;
    // The pixels are left unset, since the tests need an icon's place and size but not its looks.
    info.hbmColor = CreateBitmap(16, 16, 1, 32, nullptr);
    info.hbmMask = CreateBitmap(16, 16, 1, 1, nullptr);
    HICON icon = CreateIconIndirect(&info);
    // CreateIconIndirect copies both bitmaps, so these two still belong to this function and would
    // leak without the deletes.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return icon;
}

// A click on the icon opens the trimmed system menu at the icon's lower left corner; a chosen
// command comes back as WM_SYSCOMMAND with the click point. The caption still drags.
TEST(SkinControls, IconClickOpensTheSystemMenu) {
    struct Row {
        const char* name;
        bool icon, iconMenu;
        int x, y;
        UINT choice;
        bool menuOpens;
        UINT command;  // 0: none posted
    };
    // The point (8, 23) hits the icon and (24, 10) misses it, which fits a 16-pixel icon whose
    // edges end before 24. The rows also cover a grayed command, a menu closed without a choice,
    // and a dialog without an icon or without its icon menu.
    const Row rows[] = {
        {"close chosen", true, true, 10, 10, SC_CLOSE, true, SC_CLOSE},
        {"icon corner", true, true, 8, 23, SC_MINIMIZE, true, SC_MINIMIZE},
        {"grayed move cannot be chosen", true, true, 10, 10, SC_MOVE, true, 0},
        {"dismissed", true, true, 10, 10, 0, true, 0},
        {"beside the icon", true, true, 24, 10, SC_CLOSE, false, 0},
        {"no icon", false, true, 10, 10, SC_CLOSE, false, 0},
        {"no icon menu", true, false, 10, 10, SC_CLOSE, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The window is not at the screen's origin, so client and screen positions differ. The
        // command's lParam below is expected to hold the client position of the click.
        HWND window = CreateWindowExW(0, RecordingClass(), u"d", WS_POPUP | WS_VISIBLE | WS_SYSMENU, 50, 60, 200, 120,
                                      nullptr, nullptr, nullptr, nullptr);
        CHXBmpDlg dialog;
        dialog.Attach(window);
        if (row.icon)
            dialog.SetIcon(MakeIcon());  // the dialog destroys it at detach
        dialog.SetIconMenu(row.iconMenu);
        Pump();
        // The choice has to be set before the click, because the menu opens and closes while that
        // message is being handled. It is set back to 0 afterwards so that it cannot answer a
        // later menu.
        Platform::ScriptMenuChoice(row.choice);
        SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(row.x, row.y));
        Platform::ScriptMenuChoice(0);
        // A filter of WM_NULL would take every message: all of them, sorted here.
        std::vector<Received> nulls, commands, drags;
        for (const Received& posted : Posted(window, 0)) {
            if (posted.message == WM_NULL)
                nulls.push_back(posted);
            else if (posted.message == WM_SYSCOMMAND)
                commands.push_back(posted);
            else if (posted.message == WM_NCLBUTTONDOWN)
                drags.push_back(posted);
        }
        // One WM_NULL follows a menu that opened, even if nothing was chosen, so it tells a
        // dismissed menu from one that never opened.
        EXPECT_EQ(nulls.size(), row.menuOpens ? 1u : 0u);
        ASSERT_EQ(commands.size(), row.command ? 1u : 0u);
        if (row.command) {
            EXPECT_EQ(commands[0].wParam, WPARAM(row.command));
            EXPECT_EQ(commands[0].lParam, MAKELPARAM(row.x, row.y));
        }
        if (row.menuOpens) {
            EXPECT_EQ(GetMenuItemCount(GetSystemMenu(window, FALSE)), 5) << "trimmed before it opened";
        }
        // The clicks of all rows lie at or above row 26, so the caption drag is posted whether or
        // not the menu opened first.
        EXPECT_EQ(drags.size(), 1u) << "the caption strip still drags";
        dialog.Detach();
        DestroyWindow(window);
    }
}

TEST(SkinControls, ButtonOctagonReplacesTheEllipseAndSurvivesReapplying) {
    HWND parent = MakeWindow(nullptr, 200, 200);
    HWND window =
        CreateWindowExW(0, u"Button", u"b", WS_CHILD | WS_VISIBLE, 0, 0, 40, 20, parent, nullptr, nullptr, nullptr);
    CHXBmpButton button;
    button.Attach(window);
    // The button was created as a plain push button. The low four bits of the style hold its type,
    // and attaching turns that into owner-drawn.
    EXPECT_EQ(DWORD(GetWindowLongW(window, GWL_STYLE)) & 0xF, DWORD(BS_OWNERDRAW));
    // The elliptic shape is set first so that the octagon has something to replace. The points
    // checked below fit the octagon.
    button.SetElliptic(true);
    button.SetShape(4);
    SendMessageW(window, WM_SIZE, 0, MAKELPARAM(40, 20));  // applies again: no double delete
    // GetWindowRgn copies into a region that must already exist, hence the empty one. It returns
    // ERROR when the window has none, so the check also proves that a region was set.
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    ASSERT_NE(GetWindowRgn(window, region), ERROR);
    // The cut at the upper left runs from (4, 0) to (0, 4): both ends belong to the button, while
    // (0, 0) and (1, 1) lie outside. The other points test the remaining corners and edges in the
    // same way.
    struct Row {
        int x, y;
        bool inside;
    };
    // Corners cut by 4, the bottom edge at H - 1 = 19.
    const Row rows[] = {{0, 0, false}, {1, 1, false},  {4, 0, true},   {20, 0, true},   {39, 3, false}, {0, 4, true},
                        {0, 10, true}, {0, 16, false}, {20, 18, true}, {20, 19, false}, {1, 18, false}, {35, 15, true}};
    for (const Row& row : rows)
        EXPECT_EQ(PtInRegion(region, row.x, row.y) != 0, row.inside) << row.x << "," << row.y;
    DeleteObject(region);
    button.Detach();
    DestroyWindow(parent);
}

TEST(SkinControls, DialogRegionRoundsTheTopCorners) {
    HWND window = MakeWindow(nullptr, 10, 10);
    CHXBmpDlg dialog;
    HBITMAP background = SolidBitmap(100, 60, 0x202020);
    // The bitmap is set before the attach because attaching takes the window's size from it: 10 x
    // 10 becomes 100 x 60.
    dialog.SetBitmap(background, 0, 0);
    dialog.Attach(window);  // sizes to the background
    SendMessageW(window, WM_SIZE, 0, MAKELPARAM(100, 60));
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    ASSERT_NE(GetWindowRgn(window, region), ERROR);
    struct Row {
        int x, y;
        bool inside;
    };
    // The two upper corners are cut, but (0, 59) and (99, 59) are inside, so the lower ones stay
    // square. (50, 60) is the first row below the window.
    const Row rows[] = {{0, 0, false},  {2, 0, false}, {0, 3, false}, {5, 0, true},  {50, 0, true},  {97, 0, false},
                        {99, 1, false}, {0, 5, true},  {99, 5, true}, {0, 59, true}, {99, 59, true}, {50, 60, false}};
    for (const Row& row : rows)
        EXPECT_EQ(PtInRegion(region, row.x, row.y) != 0, row.inside) << row.x << "," << row.y;
    DeleteObject(region);
    dialog.Detach();
    DestroyWindow(window);
    DeleteObject(background);
}

// The dialog reflects owner-draw requests as a skinned dialog's owner does.
LRESULT CALLBACK Reflecting(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Windows sends the draw request of an owner-drawn control to its parent. Without this
    // hand-back the button would never get to draw its faces.
    if (message == WM_DRAWITEM)
        return ReflectDrawItem(window, UINT(wParam), reinterpret_cast<DRAWITEMSTRUCT*>(lParam));
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST(SkinControls, DisabledWinsOverPressedAndHover) {
    HWND parent = CreateWindowExW(0, TestClass(u"HxSkinReflecting", Reflecting), u"d", WS_POPUP | WS_VISIBLE, 0, 0, 100,
                                  60, nullptr, nullptr, nullptr, nullptr);
    HWND window =
        CreateWindowExW(0, u"Button", u"", WS_CHILD | WS_VISIBLE, 10, 10, 20, 20, parent, nullptr, nullptr, nullptr);
    // Distinct faces; no key pixel, so key 0 (black) leaves every face drawn.
    HBITMAP states[4] = {SolidBitmap(20, 20, 0x0000F0), SolidBitmap(20, 20, 0x00F000), SolidBitmap(20, 20, 0xF00000),
                         SolidBitmap(20, 20, 0x808080)};
    CHXBmpButton button;
    button.SetStateBitmaps(states[0], states[1], states[2], states[3], 0);
    button.Attach(window);
    // Attached over the reflecting procedure, which still gets WM_DRAWITEM because the dialog
    // passes it on.
    CHXBmpDlg none;  // no caption bitmaps: no caption buttons
    none.Attach(parent);
    EXPECT_EQ(none.GetCloseButton(), nullptr);
    EXPECT_EQ(none.GetMinimizeButton(), nullptr);
    // UpdateWindow makes a pending paint happen at once, so the pixel read next shows the present
    // state and not the last one.
    auto centre = [&] {
        UpdateWindow(window);
        HDC dc = GetDC(window);
        const COLORREF colour = GetPixel(dc, 10, 10);
        ReleaseDC(window, dc);
        return colour;
    };
    EXPECT_EQ(centre(), COLORREF(0x0000F0));
    // The states add up from here: the hover is still on when the button is pressed, and both are
    // still on when it is disabled. The colours show that pressed wins over hover and disabled
    // over both.
    SendMessageW(window, WM_MOUSEHOVER, 0, 0);
    EXPECT_EQ(centre(), COLORREF(0x00F000));
    SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    EXPECT_EQ(centre(), COLORREF(0xF00000));
    EnableWindow(window, FALSE);
    InvalidateRect(window, nullptr, FALSE);
    EXPECT_EQ(centre(), COLORREF(0x808080));
    button.Detach();
    none.Detach();
    DestroyWindow(parent);
    // Deleted after the windows are gone. Success shows that neither the button nor its detach
    // deleted them.
    for (HBITMAP bitmap : states)
        EXPECT_TRUE(DeleteObject(bitmap));  // still the caller's
}

// An owner-drawn button of 40 x 20 in a dialog that reflects its draw requests, drawn from a
// face of one colour with black as the key.
struct ReflectedButton {
    static constexpr COLORREF kFace = 0x0000F0;
    HWND parent = nullptr;
    HWND window = nullptr;
    HBITMAP face = SolidBitmap(40, 20, kFace);
    CHXBmpButton button;

    // The button gets its faces but is not attached, so a test can set overlays or a text style
    // first and then attach it.
    explicit ReflectedButton(const char16_t* text = u"") {
        parent = CreateWindowExW(0, TestClass(u"HxSkinReflecting", Reflecting), u"d", WS_POPUP | WS_VISIBLE, 0, 0, 100,
                                 60, nullptr, nullptr, nullptr, nullptr);
        window = CreateWindowExW(0, u"Button", text, WS_CHILD | WS_VISIBLE, 10, 10, 40, 20, parent, nullptr, nullptr,
                                 nullptr);
        // One face for all four states: hover or disabling changes no pixel by itself, so a
        // difference in the picture comes from an overlay or from text.
        button.SetStateBitmaps(face, face, face, face, 0);
    }
    // A test may have detached the button already, so this can be a second detach. The face goes
    // last, when nothing can draw with it any more.
    ~ReflectedButton() {
        button.Detach();
        DestroyWindow(parent);
        DeleteObject(face);
    }
    Platform::Picture Draw() {
        // Invalidating first makes the whole button draw again even if nothing changed, and
        // UpdateWindow does it before the capture.
        InvalidateRect(window, nullptr, FALSE);
        UpdateWindow(window);
        Platform::Picture picture;
        EXPECT_TRUE(Platform::CaptureWindow(window, &picture));
        return picture;
    }
};

// A checked button shows the overlay of its enabled state, only when it has both overlays.
TEST(SkinControls, CheckedButtonShowsItsOverlayOnlyWithBoth) {
    constexpr COLORREF kEnabledOverlay = 0x00F000, kDisabledOverlay = 0xF00000;
    struct Row {
        const char* name;
        bool enabledOverlay, disabledOverlay, windowEnabled;
        COLORREF checked;
    };
    // With one overlay missing the checked button shows its plain face, even when the missing one
    // is for the other state. Two rows disable the window to reach the second overlay.
    const Row rows[] = {
        {"both overlays", true, true, true, kEnabledOverlay},
        {"both overlays, disabled window", true, true, false, kDisabledOverlay},
        {"only the enabled overlay", true, false, true, ReflectedButton::kFace},
        {"only the disabled overlay", false, true, false, ReflectedButton::kFace},
        {"no overlay", false, false, true, ReflectedButton::kFace},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReflectedButton scene;
        HBITMAP enabled = row.enabledOverlay ? SolidBitmap(40, 20, kEnabledOverlay) : nullptr;
        HBITMAP disabled = row.disabledOverlay ? SolidBitmap(40, 20, kDisabledOverlay) : nullptr;
        scene.button.SetOverlayBitmaps(enabled, disabled);
        scene.button.Attach(scene.window);
        EnableWindow(scene.window, row.windowEnabled);
        EXPECT_EQ(At(scene.Draw(), 20, 10), Argb(ReflectedButton::kFace)) << "unchecked";
        SendMessageW(scene.window, BM_SETCHECK, 1, 0);
        // The button keeps its check in all rows, including those where no overlay shows it.
        EXPECT_EQ(SendMessageW(scene.window, BM_GETCHECK, 0, 0), 1);
        EXPECT_EQ(At(scene.Draw(), 20, 10), Argb(row.checked)) << "checked";
        // Detached before the overlays are deleted, so the button cannot draw with a dead bitmap.
        // The scene's destructor detaches once more.
        scene.button.Detach();
        for (HBITMAP overlay : {enabled, disabled}) {
            if (overlay) {
                EXPECT_TRUE(DeleteObject(overlay));  // still the caller's
            }
        }
    }
}

// The shadow is drawn as n x n copies of the text, each one pixel further up or left, with n
// the shadow size clamped to 0..5: the inked box grows by n - 1 each way.
TEST(SkinControls, ShadowCopiesFollowTheClampedShadowSize) {
    constexpr COLORREF kInk = 0xFFFFFF;
    // The box of every pixel the text touched, blended edges too.
    auto inkedBox = [&](int shadowSize) {
        ReflectedButton scene(u"I");
        CHXBmpButton::TextStyle& style = scene.button.Style();
        // Outline and offset are switched off, so the shadow's copies are the one thing that can
        // make the box larger than the text.
        style.outline = 0;
        style.shadowOffset = 0;
        style.shadowSize = shadowSize;
        // Text and shadow share one colour, which does not matter to the box: it takes in whatever
        // differs from the button's face.
        style.shadowColour = style.normalColour = style.hoverColour = kInk;
        scene.button.SetDrawText(true);
        scene.button.Attach(scene.window);
        const RECT box = InkBox(scene.Draw(), ReflectedButton::kFace);
        return SIZE{box.right - box.left, box.bottom - box.top};
    };
    const SIZE plain = inkedBox(0);
    ASSERT_GT(plain.cx, 0);
    // The size is clamped and then n copies reach n - 1 pixels further: 5 gives 4, 9 is clamped to
    // 5 and gives 4, and -3 is clamped to 0 and gives none. Size 1 adds nothing, as its single
    // copy lies exactly under the text.
    struct Row {
        int size;
        int extra;
    } rows[] = {{-3, 0}, {0, 0}, {1, 0}, {2, 1}, {5, 4}, {9, 4}};
    for (const Row& row : rows) {
        const SIZE box = inkedBox(row.size);
        EXPECT_EQ(box.cx, plain.cx + row.extra) << "shadow size " << row.size;
        EXPECT_EQ(box.cy, plain.cy + row.extra) << "shadow size " << row.size;
    }
}

TEST(SkinControls, StaticStylesChooseTheTextFlags) {
    struct Row {
        DWORD style;
        UINT extra;
        UINT format;
    };
    // The extra flags are added to those of the style, as DT_VCENTER is for SS_RIGHT. Style 0xC is
    // different: it drops both the word break and the extra DT_END_ELLIPSIS and leaves a single
    // line. SS_PATHELLIPSIS brings the word ellipsis along with its own flag.
    const Row rows[] = {
        {SS_LEFT, 0, DT_NOPREFIX | DT_WORDBREAK},
        {SS_CENTER, 0, DT_NOPREFIX | DT_WORDBREAK | DT_CENTER},
        {SS_RIGHT, DT_VCENTER, DT_NOPREFIX | DT_WORDBREAK | DT_RIGHT | DT_VCENTER},
        {SS_ENDELLIPSIS, 0, DT_NOPREFIX | DT_WORDBREAK | DT_WORD_ELLIPSIS},
        {0xC, DT_END_ELLIPSIS, DT_NOPREFIX | DT_SINGLELINE},
        {SS_PATHELLIPSIS, 0, DT_NOPREFIX | DT_WORDBREAK | DT_WORD_ELLIPSIS | DT_PATH_ELLIPSIS | DT_SINGLELINE},
    };
    for (const Row& row : rows)
        EXPECT_EQ(CHXStatic::FormatFor(row.style, row.extra), row.format) << std::hex << row.style;
}

// Right-aligned text at the top, in the middle or at the bottom: the static centres it itself,
// as DT_VCENTER alone centres only single lines.
TEST(SkinControls, RightAlignedStaticTextSitsWhereItsVerticalFlagSays) {
    struct Row {
        const char* name;
        UINT extra;
        int centre;  // of the inked rows, in a 60-pixel-high static
    };
    const Row rows[] = {{"top", 0, -1}, {"DT_VCENTER", DT_VCENTER, 30}, {"DT_BOTTOM", DT_BOTTOM, -2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HWND window = CreateWindowExW(0, u"Static", u"Right", WS_POPUP | WS_VISIBLE | SS_RIGHT, 0, 0, 120, 60, nullptr,
                                      nullptr, nullptr, nullptr);
        CHXStatic text;
        // The third colour is the background. It is black here because InkBox below is asked for
        // pixels that differ from 0.
        text.SetColors(0xFFFFFF, 0x7F7F7F, 0);
        text.SetExtraFormat(row.extra);
        text.Attach(window);
        InvalidateRect(window, nullptr, TRUE);
        UpdateWindow(window);
        Platform::Picture picture;
        ASSERT_TRUE(Platform::CaptureWindow(window, &picture));
        const RECT ink = InkBox(picture, 0);
        ASSERT_GT(ink.right, ink.left) << "no text drawn";
        // The static is 120 wide, so the ink has to reach into the last 10 pixels. The next check
        // makes sure that it starts before them.
        EXPECT_GE(ink.right, 110) << "right-aligned";
        EXPECT_LT(ink.left, 110);
        // -1 and -2 are markers for top and bottom, not positions. The ink must then lie within 6
        // pixels of that edge; for the middle row its centre may be 3 pixels off, as letters do
        // not fill their line evenly.
        if (row.centre == -1) {
            EXPECT_LT(ink.top, 6);
        } else if (row.centre == -2) {
            EXPECT_GT(ink.bottom, 54);
        } else {
            EXPECT_NEAR((ink.top + ink.bottom) / 2.0, row.centre, 3.0);
        }
        text.Detach();
        DestroyWindow(window);
    }
}

TEST(SkinControls, ProgressFillEdgeAndEmptyRange) {
    HWND window = CreateWindowExW(0, u"msctls_progress32", u"", WS_POPUP | WS_VISIBLE, 0, 0, 220, 20, nullptr, nullptr,
                                  nullptr, nullptr);
    CHXProgressBar bar;
    bar.Attach(window);
    HBITMAP fill = SolidBitmap(220, 20, 0x00FF00);
    HBITMAP frame = SolidBitmap(220, 20, 0x0000FF);
    // The fill is 200 pixels wide, from 10 to 210. Position 50 of 100 puts its edge at 10 + 200 *
    // 50 / 100 = 110.
    const RECT fillRect{10, 2, 210, 18};
    bar.SetBitmaps(fill, frame, &fillRect);
    SendMessageW(window, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    SendMessageW(window, PBM_SETPOS, 50, 0);
    EXPECT_EQ(bar.FillEdge(), 110);
    // A wParam of 1 asks for the low end of the range and 0 for the high end. The structure is
    // filled in as well when one is passed.
    EXPECT_EQ(SendMessageW(window, PBM_GETRANGE, 1, 0), 0);
    PBRANGE range{};
    EXPECT_EQ(SendMessageW(window, PBM_GETRANGE, 0, reinterpret_cast<LPARAM>(&range)), 100);
    EXPECT_EQ(range.iHigh, 100);
    EXPECT_EQ(SendMessageW(window, PBM_GETPOS, 0, 0), 50);
    // Both ends of the range are equal, so there is no span to divide by. The edge falls back to
    // the left side of the fill, and the paint below runs with that range too.
    SendMessageW(window, PBM_SETRANGE, 0, MAKELPARAM(30, 30));
    EXPECT_EQ(bar.FillEdge(), 10);  // empty, no division by zero
    UpdateWindow(window);
    bar.Detach();
    DestroyWindow(window);
    DeleteObject(fill);
    DeleteObject(frame);
}

TEST(SkinControls, ScrollBarRepeatsTheDownArrowOnTheTestClock) {
    HWND parent = MakeWindow(nullptr, 100, 220);
    HWND window = CreateWindowExW(0, u"ScrollBar", u"", WS_CHILD | WS_VISIBLE | SBS_VERT, 0, 0, 17, 200, parent,
                                  nullptr, nullptr, nullptr);
    CHXScrollBar bar;
    bar.Attach(window);
    Pump();
    std::vector<Received> received;
    // The bar reports to its parent, a window of the recording class, so the scroll messages are
    // collected there with their times.
    g_received = &received;
    // From here timers run on a clock that the loop moves by hand, so the times are exact and the
    // test does not really wait.
    Platform::UseTimerTestClock(true);
    g_now = 0;
    SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(8, 190));
    // Lies between two repeats, at 400 and 450, so the moment the button goes up can be told from
    // the moment the bar notices it.
    const int releaseAt = 420;
    for (; g_now <= 600; g_now += 10) {
        if (g_now == releaseAt)
            SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(8, 190));
        // Messages are handled before the clock moves on. A timer that falls due when the clock
        // goes from 240 to 250 is therefore handled in the next round, when g_now is 250 as well.
        Pump();
        Platform::AdvanceTimerTestClock(std::chrono::milliseconds(10));
    }
    Platform::UseTimerTestClock(false);
    g_received = nullptr;
    std::vector<std::pair<int, int>> scrolls;  // (ms, code)
    // The lParam of WM_VSCROLL names the bar and the low word of wParam holds the code. Other
    // messages to the parent are left out.
    for (const Received& r : received)
        if (r.message == WM_VSCROLL && reinterpret_cast<HWND>(r.lParam) == window)
            scrolls.emplace_back(r.at, LOWORD(r.wParam));
    // The press scrolls at once, the first repeat comes after 250 ms and the others 50 ms apart.
    // The release at 420 sends nothing by itself: the end is reported at 450, when the next repeat
    // would have been due.
    const std::vector<std::pair<int, int>> expected = {{0, SB_LINEDOWN},   {250, SB_LINEDOWN}, {300, SB_LINEDOWN},
                                                       {350, SB_LINEDOWN}, {400, SB_LINEDOWN}, {450, SB_ENDSCROLL}};
    EXPECT_EQ(scrolls, expected);
    bar.Detach();
    DestroyWindow(parent);
}

TEST(SkinControls, ScrollBarThumbIsAQuarterForPage25) {
    HWND parent = MakeWindow(nullptr, 100, 220);
    HWND window = CreateWindowExW(0, u"ScrollBar", u"", WS_CHILD | WS_VISIBLE | SBS_VERT, 0, 0, 17, 200, parent,
                                  nullptr, nullptr, nullptr);
    CHXScrollBar bar;
    bar.Attach(window);
    // A range whose minimum lies above its maximum is refused.
    EXPECT_FALSE(bar.SetRange(10, 5, false));
    ASSERT_TRUE(bar.SetRange(0, 100, false));
    bar.SetPageSize(25, false);
    const int arrow = GetSystemMetrics(SM_CXVSCROLL);
    // The track is what the two arrows leave of the 200 pixels. With arrows of 17 it would be 166
    // long, and the thumb for a page of 25 in 100 would be 25 * 166 / 100 = 41, rounded down.
    const int track = (200 - arrow) - arrow;
    EXPECT_EQ(bar.ThumbRect().bottom - bar.ThumbRect().top, 25 * track / 100);
    bar.SetPos(75, false);
    // Kept as a copy because the bar's own rectangle changes with the next SetPos. Position 75 is
    // the last with a full page of 25 below it, so 100 puts the thumb in the same place, against
    // the lower arrow.
    const RECT at75 = bar.ThumbRect();
    bar.SetPos(100, false);
    EXPECT_TRUE(EqualRect(&at75, &bar.ThumbRect()));
    EXPECT_EQ(bar.ThumbRect().bottom, 200 - arrow);
    bar.Detach();
    DestroyWindow(parent);
}

TEST(SkinControls, EveryPaintPostsExactlyOneRepaintNotice) {
    HWND parent = MakeWindow(nullptr, 200, 200);
    HWND list = CreateWindowExW(0, u"SysListView32", u"", WS_CHILD | WS_VISIBLE, 0, 0, 100, 80, parent, nullptr,
                                nullptr, nullptr);
    HWND edit = CreateWindowExW(0, u"RichEdit20W", u"", WS_CHILD | WS_VISIBLE, 0, 100, 100, 80, parent, nullptr,
                                nullptr, nullptr);
    CColorListCtrl listControl;
    CColorEdit editControl;
    listControl.Attach(list);
    editControl.Attach(edit);
    // Handles the notices that creating and attaching caused, so that the counts below start at
    // zero.
    Pump();
    for (HWND control : {list, edit}) {
        // One, two and three paints in a row must leave just as many notices: they are not merged
        // while they wait in the queue, and none is left over for the next round.
        for (int paints = 1; paints <= 3; ++paints) {
            for (int i = 0; i < paints; ++i) {
                InvalidateRect(control, nullptr, TRUE);
                // Each paint is forced before the next invalidation. Without this the invalid
                // areas would be joined and painted once.
                UpdateWindow(control);
            }
            const std::vector<Received> notices = Posted(parent, WM_HX_REPAINTED);
            ASSERT_EQ(notices.size(), size_t(paints));
            for (const Received& notice : notices)
                EXPECT_EQ(notice.wParam, reinterpret_cast<WPARAM>(control));
        }
    }
    // The edit never keeps the sunken border.
    SetWindowLongW(edit, GWL_STYLE, GetWindowLongW(edit, GWL_STYLE) | 0x4000);
    EXPECT_EQ(DWORD(GetWindowLongW(edit, GWL_STYLE)) & 0x4000, 0u);
    listControl.Detach();
    editControl.Detach();
    DestroyWindow(parent);
}

// ---- The coloured list and its header ---------------------------------------------------

// The list's parent: answers the custom-draw question with g_drawAnswer and green text on
// black when it sets the colours.
LRESULT g_drawAnswer = CDRF_DODEFAULT;
// How often the parent was asked. A test sets it to 0 just before drawing, so that paints during
// the set-up do not count.
int g_drawAsked = 0;
// The last question as the list asked it.
NMLVCUSTOMDRAW g_drawQuestion{};
constexpr COLORREF kParentText = 0x00FF00;

LRESULT CALLBACK CustomDrawParent(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // All notifications begin with an NMHDR, so the code is read through that first. The larger
    // structure is there only when the code is NM_CUSTOMDRAW.
    if (message == WM_NOTIFY && reinterpret_cast<NMHDR*>(lParam)->code == NM_CUSTOMDRAW) {
        auto* ask = reinterpret_cast<NMLVCUSTOMDRAW*>(lParam);
        ++g_drawAsked;
        // Copied before the colours are overwritten, so a test can check which colours the list
        // offered.
        g_drawQuestion = *ask;
        // The colours are filled in whatever the answer is. The list must therefore look at the
        // answer and leave them alone unless it is CDRF_NEWFONT.
        ask->clrText = kParentText;
        ask->clrTextBk = 0;
        return g_drawAnswer;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

const char16_t* CustomDrawClass() {
    return TestClass(u"HxSkinCustomDraw", CustomDrawParent);
}

// These differ from each other and from the parent's green, so a pixel's colour tells where it
// came from.
constexpr COLORREF kListText = 0x00FFFF;
constexpr COLORREF kListTextBack = 0x202020;
constexpr COLORREF kListBack = 0x400000;

// A report list of three columns (left, right, centred: 50, 60 and 60 wide) and two rows.
struct ColourList {
    HWND parent = nullptr;
    HWND list = nullptr;
    CColorListCtrl control;

    explicit ColourList(DWORD extraStyle = 0) {
        parent = CreateWindowExW(0, CustomDrawClass(), u"p", WS_POPUP | WS_VISIBLE, 0, 0, 240, 140, nullptr, nullptr,
                                 nullptr, nullptr);
        // The 7 passed in the menu's place is the child window's ID. It comes back as idFrom in
        // the custom-draw question and as the wParam of the draw request.
        list = CreateWindowExW(0, u"SysListView32", u"", WS_CHILD | WS_VISIBLE | LVS_REPORT | extraStyle, 0, 0, 200,
                               100, parent, reinterpret_cast<HMENU>(intptr_t(7)), nullptr, nullptr);
        // The widths put the cells at 0 to 50, 50 to 110 and 110 to 170, which the tests use as
        // fixed positions. The remaining 30 of the list's 200 pixels have no column.
        const struct {
            const char16_t* text;
            int width, format;
        } columns[] = {{u"Name", 50, LVCFMT_LEFT}, {u"Size", 60, LVCFMT_RIGHT}, {u"Kind", 60, LVCFMT_CENTER}};
        for (int i = 0; i < 3; ++i) {
            LVCOLUMNW column{};
            column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
            column.pszText = const_cast<LPWSTR>(columns[i].text);
            column.cx = columns[i].width;
            column.fmt = columns[i].format;
            SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(i), reinterpret_cast<LPARAM>(&column));
        }
        const char16_t* texts[2][3] = {{u"Alpha", u"12", u"x"}, {u"Beta", u"", u"y"}};
        // Inserting an item sets the text of its first column; the others are set afterwards by
        // their column number, so the item has to exist first.
        for (int row = 0; row < 2; ++row) {
            LVITEMW item{};
            item.mask = LVIF_TEXT;
            item.iItem = row;
            item.pszText = const_cast<LPWSTR>(texts[row][0]);
            SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
            for (int column = 1; column < 3; ++column) {
                item.iSubItem = column;
                item.pszText = const_cast<LPWSTR>(texts[row][column]);
                SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(&item));
            }
        }
        // Set before the attach, which sends the colours on to the list.
        control.SetColors(kListText, kListTextBack, kListBack);
        control.Attach(list);
        Pump();
    }
    ~ColourList() {
        control.Detach();
        DestroyWindow(parent);
    }
    void SetState(int row, UINT state) {
        LVITEMW item{};
        // The full mask replaces all state bits at once, so a state of 0 clears whatever was set
        // before.
        item.stateMask = ~0u;
        item.state = state;
        SendMessageW(list, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&item));
        Pump();
    }
    // The owner passes the row's draw request on, as a dialog does.
    Platform::Picture DrawRow(int row) {
        HDC dc = GetDC(list);
        // The item's rectangle stays empty, so the list has to find the row's bounds by itself.
        DRAWITEMSTRUCT draw{};
        draw.CtlType = 102;  // ODT_LISTVIEW
        draw.itemID = UINT(row);
        draw.hwndItem = list;
        draw.hDC = dc;
        // Sent straight to the list: the test's parent does not hand draw requests back as a real
        // dialog would.
        SendMessageW(list, WM_DRAWITEM, 7, reinterpret_cast<LPARAM>(&draw));
        ReleaseDC(list, dc);
        Platform::Picture picture;
        EXPECT_TRUE(Platform::CaptureWindow(list, &picture));
        return picture;
    }
    RECT Bounds(int row) const {
        // The message reads the wanted part from left and then overwrites the whole rectangle with
        // the answer.
        RECT bounds{LVIR_BOUNDS, 0, 0, 0};
        SendMessageW(list, LVM_GETITEMRECT, WPARAM(row), reinterpret_cast<LPARAM>(&bounds));
        return bounds;
    }
};

TEST(SkinControls, ListColoursGoToTheListAndTheHeaderIsAttached) {
    HWND parent = MakeWindow(nullptr, 240, 140);
    HWND list = CreateWindowExW(0, u"SysListView32", u"", WS_CHILD | WS_VISIBLE | LVS_REPORT, 0, 0, 200, 100, parent,
                                nullptr, nullptr, nullptr);
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    ASSERT_TRUE(header);
    const LONG_PTR headerProc = GetWindowLongPtrW(header, GWLP_WNDPROC);
    CColorListCtrl control;
    control.SetColors(1, 2, 3);
    // The list still has its stock white. The colours wait in the control until there is a window
    // to send them to.
    EXPECT_EQ(SendMessageW(list, LVM_GETBKCOLOR, 0, 0), 0xFFFFFF) << "no window yet: only stored";
    control.Attach(list);
    EXPECT_EQ(control.Header().GetHwnd(), header);
    EXPECT_NE(GetWindowLongPtrW(header, GWLP_WNDPROC), headerProc);
    const auto colours = [&] {
        return std::vector<LRESULT>{SendMessageW(list, LVM_GETTEXTCOLOR, 0, 0),
                                    SendMessageW(list, LVM_GETTEXTBKCOLOR, 0, 0),
                                    SendMessageW(list, LVM_GETBKCOLOR, 0, 0)};
    };
    EXPECT_EQ(colours(), (std::vector<LRESULT>{1, 2, 3})) << "sent at attach";
    control.SetColors(4, 5, 6);
    EXPECT_EQ(colours(), (std::vector<LRESULT>{4, 5, 6})) << "sent while attached";
    control.Detach();
    EXPECT_EQ(control.Header().GetHwnd(), nullptr);
    // Detaching the list also lets go of its header and puts the header's own procedure back.
    EXPECT_EQ(GetWindowLongPtrW(header, GWLP_WNDPROC), headerProc);
    DestroyWindow(parent);
}

// Rows drawn from the owner's draw requests: highlighted when drop-highlighted, or selected
// with the focus or LVS_SHOWSELALWAYS; the parent's colours only when it answers CDRF_NEWFONT;
// the grid only on rows not highlighted; the focus rectangle only with the focus.
TEST(SkinControls, ListRowsAreDrawnByTheirStateAndTheParentsColours) {
    struct Row {
        const char* name;
        UINT state;
        bool focus, showSelAlways;
        LRESULT answer;
        bool highlighted;
    };
    const Row rows[] = {
        {"plain", 0, false, false, CDRF_DODEFAULT, false},
        {"selected without focus", LVIS_SELECTED, false, false, CDRF_DODEFAULT, false},
        {"selected with focus", LVIS_SELECTED, true, false, CDRF_DODEFAULT, true},
        {"selected, shown always", LVIS_SELECTED, false, true, CDRF_DODEFAULT, true},
        {"drop highlighted", LVIS_DROPHILITED, false, false, CDRF_DODEFAULT, true},
        {"parent's colours", 0, false, false, CDRF_NEWFONT, false},
        {"focused item with focus", LVIS_FOCUSED, true, false, CDRF_DODEFAULT, false},
        {"focused item without focus", LVIS_FOCUSED, false, false, CDRF_DODEFAULT, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new list for each row of the table, as LVS_SHOWSELALWAYS is given at creation and no
        // state may carry over.
        ColourList list(row.showSelAlways ? LVS_SHOWSELALWAYS : 0);
        list.SetState(1, row.state);
        // The focus goes to the parent when the list is not to have it, so one left from an
        // earlier step cannot count.
        SetFocus(row.focus ? list.list : list.parent);
        g_drawAnswer = row.answer;
        g_drawAsked = 0;
        const Platform::Picture picture = list.DrawRow(1);
        // Set back at once, so that later paints are answered with the default again.
        g_drawAnswer = CDRF_DODEFAULT;

        ASSERT_EQ(g_drawAsked, 1);
        EXPECT_EQ(g_drawQuestion.nmcd.hdr.hwndFrom, list.list);
        EXPECT_EQ(g_drawQuestion.nmcd.hdr.idFrom, 7u);
        EXPECT_EQ(g_drawQuestion.nmcd.dwDrawStage, DWORD(CDDS_ITEMPREPAINT));
        EXPECT_EQ(g_drawQuestion.nmcd.dwItemSpec, 1u);
        // The list offers its own colours; what the parent put in is visible in the picture alone.
        EXPECT_EQ(g_drawQuestion.clrText, kListText);
        EXPECT_EQ(g_drawQuestion.clrTextBk, kListTextBack);

        const RECT bounds = list.Bounds(1);
        const uint32_t fill = Argb(row.highlighted ? CColorListCtrl::kSelection : kListBack);
        // This pixel lies in the lowest line of the row, below the letters, and shows the fill.
        // The pixel at x = 50 lies where the first two columns meet and shows the grid.
        EXPECT_EQ(At(picture, 20, bounds.bottom - 1), fill);
        EXPECT_EQ(At(picture, 50, bounds.top + 2), row.highlighted ? fill : Argb(CColorListCtrl::kGrid))
            << "the grid outlines cells of rows not highlighted";
        const RECT firstCell{0, bounds.top, 50, bounds.bottom};
        // The other colour is checked too, so a row that mixed the list's text colour with the
        // parent's would fail.
        const COLORREF text = row.answer == CDRF_NEWFONT ? kParentText : kListText;
        const COLORREF other = row.answer == CDRF_NEWFONT ? kListText : kParentText;
        EXPECT_GT(CountInside(picture, firstCell, Argb(text)), 0);
        EXPECT_EQ(CountInside(picture, firstCell, Argb(other)), 0);
        // The right-aligned size column of this row is empty and draws nothing.
        const RECT sizeCell{51, bounds.top + 1, 109, bounds.bottom - 1};
        // The cell is 109 - 51 = 58 pixels wide, and its outermost lines are left out because the
        // grid may run there. All that remains must be fill.
        EXPECT_EQ(CountInside(picture, sizeCell, fill), 58 * (bounds.bottom - bounds.top - 2));
        // The top line of the first cell, 49 pixels long. A focus rectangle changes some of its
        // pixels, so fewer than 49 keep the fill; without one all 49 do.
        const RECT focusEdge{0, bounds.top, 49, bounds.top + 1};
        const bool focusRect = (row.state & LVIS_FOCUSED) && row.focus;
        EXPECT_EQ(CountInside(picture, focusEdge, fill) < 49, focusRect);
    }
}

TEST(SkinControls, ListCellTextsFollowTheirColumnsAlignment) {
    ColourList list;
    // Row 0 is used because it has text in all three columns; in row 1 the size is empty.
    const Platform::Picture picture = list.DrawRow(0);
    const RECT bounds = list.Bounds(0);
    auto inkColumns = [&](int left, int right) {
        return ColumnsHolding(picture, left, right, bounds.top, bounds.bottom, kListText);
    };
    const std::vector<int> name = inkColumns(0, 50);
    const std::vector<int> size = inkColumns(50, 110);
    const std::vector<int> kind = inkColumns(110, 170);
    ASSERT_FALSE(name.empty());
    ASSERT_FALSE(size.empty());
    ASSERT_FALSE(kind.empty());
    EXPECT_LT(name.front(), 6) << "left, half a space in";
    // The cell ends at 110. The last inked column has to lie from 101 to 108, near the right edge
    // but not touching it.
    EXPECT_GT(size.back(), 100) << "right-aligned, a space in";
    EXPECT_LE(size.back(), 110 - 2);
    // The third cell runs from 110 to 170, so its middle is 140. The 3 pixels allow for the uneven
    // shape of a letter.
    EXPECT_NEAR((kind.front() + kind.back()) / 2.0, 140.0, 3.0) << "centred";
}

TEST(SkinControls, HeaderItemsAreFilledFramedAndAligned) {
    ColourList list;
    HWND header = list.control.Header().GetHwnd();
    ASSERT_TRUE(header);
    const COLORREF text = 0xFFFFFF, textBack = 0x101010, back = 0x303030, lines = 0x0000FF;
    // The order is text, text background, background, lines. All four differ, so each pixel below
    // belongs to one of them.
    list.control.Header().SetColors(text, textBack, back, lines);
    InvalidateRect(header, nullptr, TRUE);
    UpdateWindow(header);
    Platform::Picture picture;
    ASSERT_TRUE(Platform::CaptureWindow(header, &picture));
    const int bottom = picture.height;
    struct Pixel {
        const char* what;
        int x, y;
        COLORREF colour;
    };
    // Items are 50, 60 and 60 wide, so a separator in the last column of its item is at 49 and
    // 109. The left border is drawn for the first item alone: x = 50, where the second begins,
    // shows the background.
    const Pixel pixels[] = {
        {"inside the first item", 3, 3, back},
        {"left border of the first item", 0, 5, lines},
        {"left border stops 3 above the bottom", 0, bottom - 3, back},
        {"separator of the first item", 49, 2, lines},
        {"separator starts 2 below the top", 49, 1, back},
        {"separator of the second item", 109, 5, lines},
        {"no left border on the second item", 50, 5, back},
        {"bottom line", 30, bottom - 1, lines},
        {"bottom line of the last item", 169, bottom - 1, lines},
        {"beyond the items, erased in the background colour", 190, 5, back},
    };
    for (const Pixel& pixel : pixels)
        EXPECT_EQ(At(picture, pixel.x, pixel.y), Argb(pixel.colour)) << pixel.what;
    // Opaque text: its background colour shows around the letters, inside the shrunk rectangle.
    EXPECT_GT(CountInside(picture, RECT{5, 2, 45, bottom - 2}, Argb(textBack)), 0);
    // The two topmost lines are free of the text's background, which shows that the text is drawn
    // in a smaller rectangle than the item's.
    EXPECT_EQ(CountInside(picture, RECT{0, 0, 50, 2}, Argb(textBack)), 0);
    auto inkColumns = [&](int left, int right) { return ColumnsHolding(picture, left, right, 0, bottom, text); };
    // The columns are searched over the whole height of the header: the name starts near the left,
    // the size ends near the right and the kind is centred around 140, as in the rows of the list.
    const std::vector<int> name = inkColumns(0, 50), size = inkColumns(50, 110), kind = inkColumns(110, 170);
    ASSERT_FALSE(name.empty() || size.empty() || kind.empty());
    EXPECT_LT(name.front(), 10);
    EXPECT_GT(size.back(), 95);
    EXPECT_NEAR((kind.front() + kind.back()) / 2.0, 140.0, 3.0);
}

// The list as a person looks at it: a coloured header, a selected row with the focus and a
// plain row with its grid.
TEST(SkinControls, ColouredListPicture) {
    ColourList list;
    list.control.Header().SetColors(0xFFFFFF, 0x303030, 0x303030, 0x7F7F7F);
    // The colours were changed after the header had been painted, so it is invalidated and drawn
    // again before the capture.
    HWND header = list.control.Header().GetHwnd();
    InvalidateRect(header, nullptr, TRUE);
    UpdateWindow(header);
    // Row 0 gets both states and the list gets the focus, so this row shows the highlight and the
    // focus rectangle; row 1 stays plain.
    list.SetState(0, LVIS_SELECTED | LVIS_FOCUSED);
    SetFocus(list.list);
    (void)list.DrawRow(0);
    // Both rows are drawn into the same window, so the picture taken after the second one holds
    // them both, and the first result can be dropped.
    const Platform::Picture picture = list.DrawRow(1);
    TestSupport::ExpectGolden("skin/controls", "colour-list", picture);
}

}  // namespace
