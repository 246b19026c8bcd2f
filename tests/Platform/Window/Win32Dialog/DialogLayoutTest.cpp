// The installer's dialog templates laid out by the stand-in and by wine: every control at the
// same place within a pixel, the dialog's client of the same size, and the modal loop's answers.
#include "wine/Win32Check.h"

#ifdef _WIN32
#include <commctrl.h>
#else
#include "Platform/Window/Dialog.h"
#include "Platform/Core/Library.h"
#endif

#include "Application/DialogTemplates.h"

namespace {

// "MS Shell Dlg" 8 pt at 96 dots per inch, as wine gives it with Liberation Sans in place of the
// Tahoma it lacks: 6 by 12 pixels per 4 by 8 dialog units.
const int kUnitX = 6;
const int kUnitY = 12;

// The position is relative to the dialog's client corner; cx and cy are a width and a height, not
// the far corner.
struct ControlPlace {
    WORD id;
    short x, y, cx, cy;
};

struct TemplatePlaces {
    WORD templateId;
    short cx, cy;
    std::vector<ControlPlace> controls;
};

// The places of the templates' controls in dialog units, as the installer's templates say.
const std::vector<TemplatePlaces>& Expected() {
    // Built on the first call and kept, so the returned reference stays valid. The test looks up
    // just the ids listed here, so a control missing from the table goes unchecked.
    static const std::vector<TemplatePlaces> places = {
        {102,
         194,
         151,
         {{1004, 37, 74, 120, 14}, {1005, 37, 94, 120, 14}, {1011, 37, 114, 120, 14}, {1025, 16, 14, 161, 41}}},
        {104,
         214,
         79,
         {{1004, 103, 58, 50, 14}, {1005, 157, 58, 50, 14}, {1016, 39, 7, 168, 38}, {1048, 7, 7, 20, 20}}},
        {105,
         344,
         241,
         {{1022, 7, 221, 245, 12}, {1024, 7, 205, 329, 8}, {1004, 260, 220, 76, 14}, {1067, 7, 7, 329, 192}}},
        {106,
         329,
         160,
         {{1004, 265, 139, 57, 14}, {1026, 7, 10, 303, 8}, {1032, 7, 26, 315, 108}, {1005, 199, 139, 57, 14}}},
        {107,
         344,
         274,
         {{1023, 7, 221, 245, 12},
          {1024, 7, 205, 260, 8},
          {1004, 260, 253, 76, 14},
          {1067, 7, 7, 329, 192},
          {1022, 279, 203, 37, 12}}},
        {108,
         330,
         161,
         {{1004, 266, 140, 57, 14},
          {1026, 7, 10, 303, 8},
          {1032, 7, 26, 287, 108},
          {1005, 199, 140, 57, 14},
          {1100, 303, 26, 11, 108}}},
    };
    return places;
}

// Takes a difference of one pixel either way: for 56 it accepts 55, 56 and 57.
bool Near(long actual, long expected) {
    return actual >= expected - 1 && actual <= expected + 1;
}

// TRUE for WM_INITDIALOG lets the dialog manager set the first focus; zero for other messages
// leaves them to the default handling.
INT_PTR CALLBACK Plain(HWND, UINT message, WPARAM, LPARAM) {
    return message == WM_INITDIALOG;
}

void LoadControlLibraries() {
#ifdef _WIN32
    // Window classes must be registered before a template that names them is used, or the dialog
    // is not created. Loading riched20.dll registers the rich edit class, and as the handle is not
    // freed, the library stays loaded.
    InitCommonControls();
    (void)LoadLibraryW(L"riched20.dll");
#endif
}

// A control's window rectangle in the dialog's client coordinates.
RECT PlaceIn(HWND dialog, HWND control) {
    RECT place{};
    GetWindowRect(control, &place);
    // A null source window means screen coordinates, which is what GetWindowRect gives. The
    // rectangle is mapped as its two corner points, hence the 2.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&place), 2);
    return place;
}

}  // namespace

WIN32_TEST(Win32Dialog, TemplatesLayTheirControlsOutInDialogUnitsOfTheShellFont) {
    LoadControlLibraries();
    for (const TemplatePlaces& expected : Expected()) {
        const std::vector<DWORD>& bytes = InstallerDialogs::Template(expected.templateId);
        HWND dialog =
            CreateDialogIndirectParamW(GetModuleHandleW(nullptr), DialogTemplate::AsTemplate(bytes), nullptr, Plain, 0);
        WIN32_REQUIRE(dialog != nullptr);
        RECT client{};
        GetClientRect(dialog, &client);
        // A client rectangle starts at 0, 0, so right and bottom are its size. The template id
        // goes in front so that a failed comparison shows which template it was.
        const std::vector<long> size{expected.templateId, client.right, client.bottom};
        // MulDiv rounds to the nearest whole number, halves up for positive values: template 102
        // is 194 by 151 units, so 291 by 226.5 pixels, which becomes 291 by 227.
        WIN32_CHECK_EQ(size, (std::vector<long>{expected.templateId, MulDiv(expected.cx, kUnitX, 4),
                                                MulDiv(expected.cy, kUnitY, 8)}));
        for (const ControlPlace& control : expected.controls) {
            HWND window = GetDlgItem(dialog, control.id);
            WIN32_CHECK(window != nullptr);
            if (!window)
                continue;
            const RECT place = PlaceIn(dialog, window);
            const long left = MulDiv(control.x, kUnitX, 4);
            const long top = MulDiv(control.y, kUnitY, 8);
            // The far edges add two values rounded apart, which can differ by a pixel from
            // rounding the sum. Control 1004 of template 106 has x 265 and cx 57: 398 + 86 gives
            // 484, while 322 units convert to 483. This is the kind of difference that Near lets
            // pass.
            const std::vector<long> want{expected.templateId,
                                         control.id,
                                         left,
                                         top,
                                         left + MulDiv(control.cx, kUnitX, 4),
                                         top + MulDiv(control.cy, kUnitY, 8)};
            std::vector<long> got{expected.templateId, control.id, place.left, place.top, place.right, place.bottom};
            // Starts at 2 to skip the template and control ids. Edges that are near enough take
            // the wanted value, so the comparison below fails just for those further off and still
            // prints the whole place.
            for (size_t i = 2; i < got.size(); ++i) {
                if (Near(got[i], want[i]))
                    got[i] = want[i];  // within a pixel counts as the same place
            }
            WIN32_CHECK_EQ(got, want);
        }
        // A modeless dialog is ended with DestroyWindow; EndDialog is for the modal ones below.
        DestroyWindow(dialog);
    }
}

namespace {

INT_PTR CALLBACK EndsAtOnce(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) {
        // Posted, not sent, so the click comes out of the queue through the modal loop after the
        // dialog is set up.
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(1005, BN_CLICKED), 0);
        return TRUE;
    }
    if (message == WM_COMMAND && LOWORD(wParam) == 1005) {
        EndDialog(dialog, 42);
        return TRUE;
    }
    return FALSE;
}

// Leaves WM_CLOSE unhandled by returning FALSE, so that the default dialog handling turns it into
// a command. Adding 1000 to the command's id tells this result from a plain IDCANCEL: 1000 + 2
// gives 1002.
INT_PTR CALLBACK ClosesItself(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) {
        PostMessageW(dialog, WM_CLOSE, 0, 0);
        return TRUE;
    }
    if (message == WM_COMMAND) {
        EndDialog(dialog, 1000 + LOWORD(wParam));  // the default WM_CLOSE is an IDCANCEL command
        return TRUE;
    }
    return FALSE;
}

}  // namespace

WIN32_TEST(Win32Dialog, AModalDialogEndsWithTheResultOfEndDialog) {
    LoadControlLibraries();
    const std::vector<DWORD>& bytes = InstallerDialogs::Template(104);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // The call returns once the procedure has called EndDialog, and its return value is the one
    // given there.
    WIN32_CHECK_EQ(DialogBoxIndirectParamW(instance, DialogTemplate::AsTemplate(bytes), nullptr, EndsAtOnce, 0),
                   INT_PTR(42));
    WIN32_CHECK_EQ(DialogBoxIndirectParamW(instance, DialogTemplate::AsTemplate(bytes), nullptr, ClosesItself, 0),
                   INT_PTR(1000 + IDCANCEL));
}
