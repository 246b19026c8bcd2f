// The class layer: messages of made and attached windows reach the object's handlers, modal
// dialogs run their own loop until they end, bitmaps come from PNG data.
#include <gtest/gtest.h>

#include <png.h>

#include <vector>

#include "Framework/Dialog.h"
#include "Framework/GdiObjects.h"
#include "Framework/WinApp.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/SystemParameters.h"

namespace {

// Overrides four handlers so that a test can see which messages reached the object. Most members
// count calls or note that one came, but commands adds up the ids, so its value also shows which
// command arrived.
class CountingWnd : public CWnd {
public:
    int created = 0;
    int timers = 0;
    int commands = 0;
    bool destroyedAfter = false;

protected:
    int OnCreate(CREATESTRUCTW*) override {
        ++created;
        return 0;
    }
    void OnTimer(UINT_PTR) override { ++timers; }
    bool OnCommand(WPARAM wParam, LPARAM) override {
        // Adds the low word of wParam, the command id: one WM_COMMAND with id 7 makes the sum 7,
        // not 1.
        commands += LOWORD(wParam);
        return true;
    }
    void PostNcDestroy() override { destroyedAfter = true; }
};

// A modal dialog that needs no user: OnInitDialog starts a 10 ms timer, and its first tick records
// the owner's state and ends the dialog with 42, which DoModal hands back.
class TimedDialog : public CDialog {
public:
    explicit TimedDialog(CWnd* parent) : CDialog(900, parent) {}
    bool initialised = false;
    bool ownerDisabledWhileRunning = false;
    HWND owner = nullptr;

protected:
    bool OnInitDialog() override {
        initialised = true;
        SetTimer(1, 10);
        return true;
    }
    void OnTimer(UINT_PTR) override {
        // Must be read before EndDialog, while the modal loop still holds the owner disabled. With
        // no owner set it stays false.
        ownerDisabledWhileRunning = owner && !IsWindowEnabled(owner);
        KillTimer(1);
        EndDialog(42);
    }
};

// Encodes a 2 x 1 image in memory with libpng's simplified API, in two passes: one for the size,
// one for the bytes.
std::vector<unsigned char> TwoByOnePng() {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 2;
    image.height = 1;
    image.format = PNG_FORMAT_BGRA;
    // Four bytes per pixel in the order blue, green, red, alpha, so the second pixel is blue 0x40,
    // green 0x50, red 0x60, fully opaque.
    const unsigned char pixels[8] = {0x10, 0x20, 0x30, 0xFF, 0x40, 0x50, 0x60, 0xFF};
    png_alloc_size_t size = 0;
    // A null buffer makes libpng write nothing and only store the needed size, which the vector is
    // then made with.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr));
    std::vector<unsigned char> bytes(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels, 0, nullptr));
    return bytes;
}

}  // namespace

TEST(Framework, MessagesOfMadeAndAttachedWindowsReachTheHandlers) {
    CountingWnd made;
    ASSERT_TRUE(made.CreateEx(0, nullptr, "made", WS_POPUP, RECT{0, 0, 50, 40}, nullptr, 0));
    EXPECT_EQ(made.created, 1);
    EXPECT_EQ(CWnd::FromHandle(made), &made);
    made.SendMessage(WM_COMMAND, 7, 0);
    EXPECT_EQ(made.commands, 7);
    // The two escaped bytes are one UTF-8 letter outside ASCII, so the title has to survive the
    // way to the window and back.
    made.SetWindowText("Titel \xC3\xA4");
    EXPECT_EQ(made.GetWindowText(), "Titel \xC3\xA4");

    CountingWnd button;
    ASSERT_TRUE(button.CreateEx(0, "Button", "b", WS_CHILD, RECT{0, 0, 10, 10}, &made, 5));
    EXPECT_EQ(button.created, 0) << "attached after its creation";
    button.SendMessage(WM_COMMAND, 3, 0);
    EXPECT_EQ(button.commands, 3);
    button.SendMessage(WM_TIMER, 1, 0);
    EXPECT_EQ(button.timers, 1);
    HWND handle = button.Detach();
    EXPECT_EQ(CWnd::FromHandle(handle), nullptr);
    // Sent to the bare handle, since the object no longer has one; the sum stays at 3 because the
    // handler isn't reached.
    SendMessageW(handle, WM_COMMAND, 3, 0);
    EXPECT_EQ(button.commands, 3) << "the window's own procedure again";

    EXPECT_TRUE(made.DestroyWindow());
    EXPECT_TRUE(made.destroyedAfter);
    EXPECT_EQ(made.GetSafeHwnd(), nullptr);
}

TEST(Framework, AModalDialogRunsUntilItEndsWithTheOwnerDisabled) {
    RegisterDialogTemplate(900, DialogTemplate{120, 80, WS_POPUP | WS_CAPTION, 0, "Timed"});
    CountingWnd owner;
    ASSERT_TRUE(owner.CreateEx(0, nullptr, "owner", WS_POPUP, RECT{0, 0, 50, 40}, nullptr, 0));
    TimedDialog dialog(&owner);
    // Set before DoModal, because the timer handler compares against it while DoModal is still
    // running.
    dialog.owner = owner;
    EXPECT_EQ(dialog.DoModal(), 42);
    EXPECT_TRUE(dialog.initialised);
    EXPECT_TRUE(dialog.ownerDisabledWhileRunning);
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_EQ(dialog.GetSafeHwnd(), nullptr);

    // No template is registered under 901, so DoModal fails with -1 instead of running a loop.
    CDialog unknown(901);
    EXPECT_EQ(unknown.DoModal(), -1);
}

TEST(Framework, AModelessDialogEndsByDestroyingItsWindow) {
    RegisterDialogTemplate(902, DialogTemplate{60, 40, WS_POPUP | WS_VISIBLE, 0, "Modeless"});
    CDialog dialog(902);
    ASSERT_TRUE(dialog.Create(902));
    EXPECT_TRUE(dialog.IsWindowVisible());
    dialog.SendMessage(WM_COMMAND, IDCANCEL, 0);
    EXPECT_EQ(dialog.GetSafeHwnd(), nullptr);
}

// A dialog goes where its template puts it: dialog units of "MS Shell Dlg" 8 pt (6 x 12 pixels
// per 4 x 8 units) from the owner's client origin, the screen's without one, the parent's client
// for a child; DS_CENTER centres it on the work area wherever the owner is.
TEST(Framework, ADialogIsPlacedAsItsTemplateSays) {
    CountingWnd owner;
    ASSERT_TRUE(owner.CreateEx(0, nullptr, "owner", WS_POPUP | WS_CAPTION, RECT{100, 50, 400, 300}, nullptr, 0));
    POINT client{};
    ASSERT_TRUE(ClientToScreen(owner, &client));
    // Were both origins the same, the owned row couldn't tell the client origin from the window's
    // corner.
    ASSERT_NE(client.y, 50) << "the owner's client lies below its caption";
    RECT work{};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    // The template's x of 8 units gives 8 * 6 / 4 = 12 pixels and its y of 16 gives 16 * 12 / 8 =
    // 24. Its 60 x 40 size is expected back unscaled, as pixels. The centred row ignores x and y:
    // on a work area 1920 wide starting at 0, left is (1920 - 60) / 2 = 930.
    const struct {
        const char* name;
        DWORD style;
        bool owned;
        POINT expected;
    } rows[] = {
        {"no owner", WS_POPUP, false, {12, 24}},
        {"owned", WS_POPUP, true, {client.x + 12, client.y + 24}},
        {"child", WS_CHILD, true, {12, 24}},
        {"centred",
         WS_POPUP | DS_CENTER,
         true,
         {work.left + (work.right - work.left - 60) / 2, work.top + (work.bottom - work.top - 40) / 2}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DialogTemplate shape{60, 40, row.style, 0, "Placed"};
        shape.x = 8;
        shape.y = 16;
        RegisterDialogTemplate(903, shape);
        CDialog dialog(903);
        ASSERT_TRUE(dialog.Create(903, row.owned ? &owner : nullptr));
        RECT place = dialog.GetWindowRect();
        // The window rectangle is in screen coordinates but a child's expected place is relative
        // to its parent's client, so both corners are mapped as two points.
        if (row.style & WS_CHILD)
            (void)MapWindowPoints(nullptr, owner, reinterpret_cast<POINT*>(&place), 2);
        EXPECT_EQ(place.left, row.expected.x);
        EXPECT_EQ(place.top, row.expected.y);
        EXPECT_EQ(place.right - place.left, 60);
        EXPECT_EQ(place.bottom - place.top, 40);
        EXPECT_TRUE(dialog.DestroyWindow());
    }
}

TEST(Framework, BitmapsComeFromPngDataAndRefuseOtherBytes) {
    const std::vector<unsigned char> png = TwoByOnePng();
    CBitmap bitmap;
    ASSERT_TRUE(bitmap.LoadPng(png.data(), png.size()));
    SIZE size{};
    ASSERT_TRUE(bitmap.GetSize(size));
    EXPECT_EQ(size.cx, 2);
    EXPECT_EQ(size.cy, 1);
    CDC dc;
    ASSERT_TRUE(dc.CreateCompatibleDC(nullptr));
    dc.SelectObject(bitmap.GetSafeHandle());
    // RGB takes red first, so the stored bytes 0x40, 0x50, 0x60 appear here in reverse.
    EXPECT_EQ(GetPixel(dc, 1, 0), RGB(0x60, 0x50, 0x40));

    CBitmap broken;
    // Starts like a PNG signature but the other twelve bytes are zero, so a check of the first
    // four alone would let it through.
    const unsigned char junk[16] = {0x89, 'P', 'N', 'G'};
    EXPECT_FALSE(broken.LoadPng(junk, sizeof(junk)));
    EXPECT_FALSE(broken.LoadPng(png.data(), png.size() / 2));
    EXPECT_FALSE(broken.GetSize(size));
}

TEST(Framework, TheApplicationsLifeIsInitRunExit) {
    class QuittingApp : public CWinApp {
    public:
        bool InitInstance() override {
            // The quit message is posted before the message loop starts, so the loop ends at once
            // with code 3; ExitInstance adds 10, which makes the 13 expected below.
            PostQuitMessage(3);
            return true;
        }
        int ExitInstance() override { return CWinApp::ExitInstance() + 10; }
    } app;
    EXPECT_EQ(CWinApp::GetApp(), &app);
    EXPECT_EQ(AfxWinMain(), 13);
}
