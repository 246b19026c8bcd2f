// Dialogs on the stand-in: the modal loop and what ends it, the keyboard of a dialog, message
// boxes, and the rich edit control's runs, caret and scrolling.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Platform/Window/Dialog.h"
#include "Platform/Window/DialogTemplate.h"
#include "Platform/Window/RichEdit.h"

namespace {

using DialogTemplate::Control;

// Modal calls block, so a test that must act inside the loop parks its action in g_onceRunning,
// arms a thread timer and then opens the dialog or message box. The loop dispatches the timer,
// RunOnce runs the action, and the blocking call returns the value the test checks. TwoButtons
// supplies the template for both the modal and the modeless dialogs, and control 1004 in it is how
// TheDialog finds the window. The rich edit tests need no loop: they send messages straight to a
// hidden control through small helpers for text, colour and selection.
const std::vector<DWORD>& TwoButtons() {
    static const std::vector<DWORD> bytes = DialogTemplate::Build(
        {DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
         0,
         200,
         80,
         u"Two buttons",
         u"MS Shell Dlg",
         8,
         {Control{1004, DialogTemplate::kButton, u"First", BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 80, 60, 50, 14,
                  0},
          Control{1005, DialogTemplate::kButton, u"Second", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 140, 60, 50, 14,
                  0},
          Control{1006, DialogTemplate::kStatic, u"Text", SS_LEFT | WS_VISIBLE, 7, 7, 100, 8, 0}}});
    return bytes;
}

// What the test does once the modal loop runs, from a thread timer the loop dispatches.
std::function<void()> g_onceRunning;
// A thread timer keeps firing until it is killed, so it goes first, before an action that may end
// the loop.
void CALLBACK RunOnce(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    // The action is moved out and the global cleared before the call, because a moved-from
    // std::function has no specified content and the action may itself store a new one.
    auto action = std::move(g_onceRunning);
    g_onceRunning = nullptr;
    if (action)
        action();
}

INT_PTR CALLBACK EndsWithCommand(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_COMMAND) {
        // The low word of WM_COMMAND's wParam is the control or command id. The high word carries
        // the notification code and must not reach the result.
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
    }
    // TRUE for WM_INITDIALOG lets the dialog manager give the focus to the first suitable control.
    return message == WM_INITDIALOG;
}

// The visible dialog that has a control of the id.
HWND TheDialog(int id = 1004) {
    std::vector<HWND> windows;
    Platform::TopLevelWindows(&windows);
    // The first match wins, so a dialog left visible by one case would be found by the next. Null
    // means that none is open, which the tests also use to check that a dialog is gone.
    for (HWND window : windows) {
        if (IsWindowVisible(window) && GetDlgItem(window, id))
            return window;
    }
    return nullptr;
}

INT_PTR RunWith(std::function<void(HWND dialog)> action, HWND owner = nullptr) {
    // The dialog does not exist yet at this point, so it is looked up when the timer fires.
    g_onceRunning = [action] { action(TheDialog()); };
    // With no window the system picks the timer's id and hands it to RunOnce, which needs it for
    // KillTimer. The timer has to be armed before the blocking call below.
    EXPECT_NE(SetTimer(nullptr, 0, USER_TIMER_MINIMUM, RunOnce), 0u);
    return DialogBoxIndirectParamW(nullptr, DialogTemplate::AsTemplate(TwoButtons()), owner, EndsWithCommand, 0);
}

TEST(Dialog, WhatEndsTheModalLoopGivesItsResult) {
    struct Case {
        const char* what;
        std::function<void(HWND)> action;
        INT_PTR result;
    };
    const Case cases[] = {
        {"Enter with the focus on the second button clicks the default one",
         [](HWND dialog) {
             // Setting the focus directly leaves 1004 as the default button, so the expected 1004
             // tells the default button apart from the focused one, 1005.
             SetFocus(GetDlgItem(dialog, 1005));
             // The key is posted rather than sent, because the modal loop has to retrieve it to
             // treat it as dialog navigation.
             PostMessageW(GetFocus(), WM_KEYDOWN, VK_RETURN, 0);
         },
         1004},
        {"Escape is the cancel command", [](HWND dialog) { PostMessageW(dialog, WM_KEYDOWN, VK_ESCAPE, 0); }, IDCANCEL},
        {"the close box is the cancel command", [](HWND dialog) { PostMessageW(dialog, WM_CLOSE, 0, 0); }, IDCANCEL},
        {"a button clicked", [](HWND dialog) { SendDlgItemMessageW(dialog, 1005, BM_CLICK, 0, 0); }, 1005},
        {"the mouse pressed and let go over the second button",
         [](HWND dialog) {
             RECT place{};
             GetWindowRect(GetDlgItem(dialog, 1005), &place);
             const POINT centre{(place.left + place.right) / 2, (place.top + place.bottom) / 2};
             // GetWindowRect yields screen coordinates, so the point is one too. The key state is
             // that after each event: the left button is held on the press and no longer on the
             // release.
             Platform::InjectMouse(WM_LBUTTONDOWN, centre, MK_LBUTTON);
             Platform::InjectMouse(WM_LBUTTONUP, centre, 0);
         },
         1005},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        EXPECT_EQ(RunWith(each.action), each.result);
        EXPECT_EQ(TheDialog(), nullptr);  // destroyed once the loop ended
    }
}

TEST(Dialog, TheOwnerIsDisabledWhileTheDialogRunsAndAQuitEndsTheLoop) {
    HWND owner = CreateWindowExW(0, u"Static", u"owner", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100, nullptr, nullptr,
                                 nullptr, nullptr);
    // Starts true so that the check below fails if the action never ran.
    bool ownerEnabled = true;
    // No EndDialog is called here: the quit alone ends the loop, and the call then returns 0
    // rather than the quit code 7.
    EXPECT_EQ(RunWith(
                  [&](HWND) {
                      ownerEnabled = IsWindowEnabled(owner);
                      PostQuitMessage(7);
                  },
                  owner),
              0);
    EXPECT_FALSE(ownerEnabled);
    EXPECT_TRUE(IsWindowEnabled(owner));
    MSG message{};
    // Taking the quit off the queue also keeps it from ending the loop of a later test.
    ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the quit is posted again";
    EXPECT_EQ(message.wParam, 7u);
    DestroyWindow(owner);
}

TEST(Dialog, NumberedTemplatesAreThoseOfTheirInstance) {
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(uintptr_t(0x5000));
    // Cleared first so that the error checked below must come from the failed call.
    SetLastError(0);
    EXPECT_EQ(DialogBoxParamW(instance, MAKEINTRESOURCEW(321), nullptr, EndsWithCommand, 0), -1);
    EXPECT_EQ(GetLastError(), 1814u);  // ERROR_RESOURCE_NAME_NOT_FOUND
    const std::vector<DWORD>& bytes = TwoButtons();
    // The size is in bytes while the vector counts DWORDs. The vector is static, so its storage
    // outlives the registration.
    Platform::RegisterDialogTemplate(instance, 321, bytes.data(), bytes.size() * sizeof(DWORD));
    HWND dialog = CreateDialogParamW(instance, MAKEINTRESOURCEW(321), nullptr, EndsWithCommand, 0);
    ASSERT_NE(dialog, nullptr);
    // The same number under a null instance finds nothing, so the instance is part of the key.
    EXPECT_EQ(CreateDialogParamW(nullptr, MAKEINTRESOURCEW(321), nullptr, EndsWithCommand, 0), nullptr);
    // Four horizontal and eight vertical dialog units make one base unit, so this rectangle maps
    // to the base units themselves, 6 by 12 pixels. By that scale the template's 200 by 80 units
    // become 300 by 120 pixels.
    RECT units{0, 0, 4, 8};
    ASSERT_TRUE(MapDialogRect(dialog, &units));
    EXPECT_EQ(units.right, 6);
    EXPECT_EQ(units.bottom, 12);
    WCHAR text[16] = {};
    EXPECT_EQ(GetDlgItemTextW(dialog, 1006, text, 16), 4u);
    EXPECT_EQ(std::u16string(text), u"Text");
    EXPECT_EQ(SendMessageW(dialog, DM_GETDEFID, 0, 0), MAKELPARAM(1004, DC_HASDEFID));
    // BM_SETSTYLE moves the default push style from one button to the other.
    SendDlgItemMessageW(dialog, 1004, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
    // The default style is first taken from 1004 and then given to 1005, so one button at a time
    // carries it and DM_GETDEFID has a single answer.
    SendDlgItemMessageW(dialog, 1005, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
    EXPECT_EQ(SendMessageW(dialog, DM_GETDEFID, 0, 0), MAKELPARAM(1005, DC_HASDEFID));
    EXPECT_TRUE(GetWindowLongPtrW(GetDlgItem(dialog, 1005), GWL_STYLE) & WS_TABSTOP) << "other bits stay";
    DestroyWindow(dialog);
}

TEST(Dialog, MessageBoxesAnswerWithTheButtonsTheirTypeHas) {
    struct Case {
        UINT type;
        std::vector<UINT> keys;  // pressed in turn
        int answer;
    };
    // In the third case an Escape that worked would end the box before Return is read. Return then
    // presses the default button, which MB_DEFBUTTON2 makes No; without that flag, as in the last
    // case, it is Yes.
    const Case cases[] = {
        {MB_OK, {VK_ESCAPE}, IDOK},
        {MB_OKCANCEL, {VK_ESCAPE}, IDCANCEL},
        {MB_YESNO | MB_DEFBUTTON2, {VK_ESCAPE, VK_RETURN}, IDNO},  // Yes/No cannot be escaped
        {MB_YESNO | MB_ICONQUESTION, {VK_RETURN}, IDYES},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.type);
        std::vector<UINT> keys = each.keys;
        // The keys are posted together while the loop is running, and it takes them from the queue
        // in this order.
        g_onceRunning = [keys] {
            HWND box = TheDialog(21);  // the message box's text
            for (UINT key : keys)
                PostMessageW(box, WM_KEYDOWN, key, 0);
        };
        ASSERT_NE(SetTimer(nullptr, 0, USER_TIMER_MINIMUM, RunOnce), 0u);
        EXPECT_EQ(MessageBoxW(nullptr, u"Insert the disc.", u"Installer", each.type), each.answer);
    }
}

// Rich edit.

HWND RichEdit(int width, int height) {
    return CreateWindowExW(0, u"RichEdit20W", u"", WS_POPUP | ES_MULTILINE | ES_READONLY, 0, 0, width, height, nullptr,
                           nullptr, nullptr, nullptr);
}

void Insert(HWND rich, const char16_t* text) {
    // ST_SELECTION replaces the selected text, or inserts at the caret when nothing is selected.
    SETTEXTEX how{ST_SELECTION, CP_UTF16};
    SendMessageW(rich, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&how), reinterpret_cast<LPARAM>(text));
}

void Colour(HWND rich, WPARAM scope, COLORREF colour) {
    CHARFORMAT2W format{};
    format.cbSize = sizeof format;
    // The mask limits the change to the colour. The zeroed effects leave CFE_AUTOCOLOR off, which
    // would otherwise override crTextColor.
    format.dwMask = CFM_COLOR;
    format.crTextColor = colour;
    SendMessageW(rich, EM_SETCHARFORMAT, scope, reinterpret_cast<LPARAM>(&format));
}

COLORREF ColourAt(HWND rich, LONG start, LONG end) {
    // Reading a colour moves the selection to the range and leaves it there. The range should have
    // one colour throughout for the answer to mean anything.
    CHARRANGE range{start, end};
    SendMessageW(rich, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&range));
    CHARFORMAT2W format{};
    format.cbSize = sizeof format;
    SendMessageW(rich, EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    return format.crTextColor;
}

std::u16string Text(HWND rich) {
    // Holds 255 characters and the terminator; longer text would be cut.
    WCHAR text[256] = {};
    GetWindowTextW(rich, text, 256);
    return text;
}

TEST(RichEdit, TextGoesInAtTheCaretInTheInsertionColour) {
    HWND rich = RichEdit(300, 100);
    Colour(rich, SCF_DEFAULT, RGB(200, 200, 200));
    // Nothing is selected, so this sets the colour of the text inserted next and leaves the
    // default alone.
    Colour(rich, SCF_SELECTION, RGB(255, 192, 0));
    Insert(rich, u"Header\n");
    CHARRANGE caret{6, 6};  // before the paragraph end: the insertion colour is the default again
    SendMessageW(rich, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&caret));
    Insert(rich, u" and more");
    CHARRANGE end{-1, -1};
    SendMessageW(rich, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&end));
    Insert(rich, u" line\r\n");
    // Both "\n" and "\r\n" are stored as a single "\r". The first paragraph therefore fills
    // positions 0 to 14 with its end at 15, and " line" fills 16 to 20.
    EXPECT_EQ(Text(rich), u"Header and more\r line\r");
    EXPECT_EQ(ColourAt(rich, 0, 6), RGB(255, 192, 0));
    EXPECT_EQ(ColourAt(rich, 6, 15), RGB(200, 200, 200));
    EXPECT_EQ(ColourAt(rich, 16, 21), RGB(200, 200, 200));
    CHARRANGE selection{};
    SendMessageW(rich, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&selection));
    // The 16 is the start of the range that the last ColourAt selected.
    EXPECT_EQ(selection.cpMin, 16);
    // A selection replaced takes the text's place.
    CHARRANGE word{7, 10};
    SendMessageW(rich, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&word));
    Insert(rich, u"&");
    EXPECT_EQ(Text(rich), u"Header & more\r line\r");
    DestroyWindow(rich);
}

TEST(RichEdit, LongTextWrapsAndScrollsNoFurtherThanItsLastPage) {
    HWND rich = RichEdit(120, 40);
    SendMessageW(rich, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    std::u16string text;
    for (int i = 0; i < 10; ++i)
        text += u"line " + std::u16string(1, char16_t(u'0' + i)) + u"\n";
    text += u"a paragraph long enough to wrap over several lines of the narrow control";
    SetWindowTextW(rich, text.c_str());
    const LRESULT lines = SendMessageW(rich, EM_GETLINECOUNT, 0, 0);
    // The count is of displayed lines. Ten come from the short paragraphs, so more than 12 means
    // that the last one wrapped onto at least three.
    EXPECT_GT(lines, 12);
    SendMessageW(rich, EM_LINESCROLL, 0, 3);
    EXPECT_EQ(SendMessageW(rich, EM_GETFIRSTVISIBLELINE, 0, 0), 3);
    SendMessageW(rich, WM_VSCROLL, SB_PAGEDOWN, 0);
    EXPECT_GT(SendMessageW(rich, EM_GETFIRSTVISIBLELINE, 0, 0), 3);
    SendMessageW(rich, EM_LINESCROLL, 0, 1000);
    TEXTMETRICW metrics{};
    HDC dc = GetDC(rich);
    SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    GetTextMetricsW(dc, &metrics);
    ReleaseDC(rich, dc);
    // Whole lines that fit the 40-pixel height, measured in the control's own font. If a line were
    // 13 pixels high, 3 would fit and the last page would start at lines - 3.
    const LRESULT visible = 40 / metrics.tmHeight;
    EXPECT_EQ(SendMessageW(rich, EM_GETFIRSTVISIBLELINE, 0, 0), lines - visible);
    SendMessageW(rich, WM_VSCROLL, SB_LINEUP, 0);
    EXPECT_EQ(SendMessageW(rich, EM_GETFIRSTVISIBLELINE, 0, 0), lines - visible - 1);
    SendMessageW(rich, EM_LINESCROLL, 0, -1000);
    EXPECT_EQ(SendMessageW(rich, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
    DestroyWindow(rich);
}

}  // namespace
