// The two message boxes run modally on a real X server (an Xvfb of the test's own) over the
// sample skin: what the server shows is compared with golden pictures, the large box's scroll
// bar comes with more than 11 lines, and the buttons clicked through X input answer the box.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "Platform/Display/Display.h"
#include "Platform/Picture/Picture.h"
#include "Platform/Window/RichEdit.h"
#include "SampleSkin.h"
#include "Support/Golden.h"
#include "Support/Xvfb.h"
#include "Texts/LocalizedText.h"
#include "Window/MessageBoxes.h"

namespace {

using Platform::Picture;

// What the box does while it is up: called once from a timer of the modal loop, when both
// windows show on the server what they drew.
std::function<void(CDialogFrameEx&, CContentDlg&)> g_whileShown;
bool g_called = false;
int g_ticks = 0;

// Outside the part that another window covers (window coordinates).
bool ShowsWhatItDrew(HWND window, const RECT& covered = RECT{}) {
    Picture drawn, shown;
    if (!Platform::DisplayWindowOf(window) || !Platform::CaptureWindow(window, &drawn) ||
        !Platform::ReadDisplayWindow(window, &shown) || drawn.width != shown.width || drawn.height != shown.height)
        return false;
    for (int y = 0; y < drawn.height; ++y) {
        for (int x = 0; x < drawn.width; ++x) {
            const size_t i = size_t(y) * size_t(drawn.width) + size_t(x);
            if (PtInRect(&covered, POINT{x, y}) || !(drawn.pixels[i] >> 24))
                continue;
            if ((drawn.pixels[i] ^ shown.pixels[i]) & 0xFFFFFF)
                return false;
        }
    }
    return true;
}

RECT CoveredBy(HWND page, HWND host) {
    RECT pageRect, hostRect;
    GetWindowRect(page, &pageRect);
    GetWindowRect(host, &hostRect);
    OffsetRect(&pageRect, -hostRect.left, -hostRect.top);
    return pageRect;
}

void CALLBACK OnTick(HWND, UINT, UINT_PTR timer, DWORD) {
    CDialogFrameEx* host = dynamic_cast<CDialogFrameEx*>(CWnd::FromHandle(GetActiveWindow()));
    if (auto* page = dynamic_cast<CContentDlg*>(CWnd::FromHandle(GetActiveWindow())))
        host = page->Host();
    // Five seconds at most: then the box is closed and the test fails on what it did not see.
    if (++g_ticks > 250 && host) {
        KillTimer(nullptr, timer);
        host->PostMessage(WM_CLOSE);
        return;
    }
    if (g_called || !host || !host->CurrentPage() || !ShowsWhatItDrew(*host->CurrentPage()) ||
        !ShowsWhatItDrew(*host, CoveredBy(*host->CurrentPage(), *host)))
        return;
    KillTimer(nullptr, timer);
    g_called = true;
    g_whileShown(*host, *host->CurrentPage());
}

// The box as the server shows it: the host, with the page over it where the page's region is.
Picture OnScreen(HWND host, HWND page) {
    Picture drawnHost, drawnPage, shownHost, shownPage;
    EXPECT_TRUE(Platform::CaptureWindow(host, &drawnHost) && Platform::ReadDisplayWindow(host, &shownHost) &&
                Platform::CaptureWindow(page, &drawnPage) && Platform::ReadDisplayWindow(page, &shownPage));
    RECT hostRect, pageRect;
    GetWindowRect(host, &hostRect);
    GetWindowRect(page, &pageRect);
    Picture picture = shownHost;
    for (size_t i = 0; i < picture.pixels.size(); ++i)
        picture.pixels[i] = (drawnHost.pixels[i] >> 24) ? picture.pixels[i] : 0;
    for (int y = 0; y < shownPage.height; ++y) {
        for (int x = 0; x < shownPage.width; ++x) {
            const size_t from = size_t(y) * size_t(shownPage.width) + size_t(x);
            const int hx = x + pageRect.left - hostRect.left;
            const int hy = y + pageRect.top - hostRect.top;
            if ((drawnPage.pixels[from] >> 24) && hx >= 0 && hy >= 0 && hx < picture.width && hy < picture.height)
                picture.pixels[size_t(hy) * size_t(picture.width) + size_t(hx)] = shownPage.pixels[from];
        }
    }
    return picture;
}

// The box as the server shows it once it equals the golden picture, or after five seconds: the
// host can reach the server a moment after its page (it shows only through the page's clear parts).
Picture OnScreenAsGolden(HWND host, HWND page, const std::string& name) {
    Picture golden, picture = OnScreen(host, page);
    if (!Platform::LoadPng(TestSupport::GoldenPath("launcher/messageboxes", name), &golden))
        return picture;
    (void)TestSupport::PumpUntil([&] {
        picture = OnScreen(host, page);
        return Platform::ComparePictures(golden, picture).differing == 0;
    });
    return picture;
}

std::string Lines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += (i > 1 ? "\n" : "") + std::string("Line ") + std::to_string(i) + " of the message";
    return text;
}

class MessageBoxDisplay : public SampleSkin::DisplayTest {
protected:
    void SetUp() override {
        SampleSkin::DisplayTest::SetUp();
        g_called = false;
        g_ticks = 0;
    }
    // Runs show() with whileShown called once the box is up.
    int Run(const std::function<int()>& show, std::function<void(CDialogFrameEx&, CContentDlg&)> whileShown) {
        g_whileShown = std::move(whileShown);
        SetTimer(nullptr, 0, 20, &OnTick);
        const int result = show();
        EXPECT_TRUE(g_called) << "the box never showed";
        return result;
    }
};

TEST_F(MessageBoxDisplay, TheLargeBoxWithThreeLinesHidesTheBarAndAnswersOk) {
    const int result = Run([] { return ShowSkinMessageBox(Lines(3), "text_patchaborted.png", kBoxOk); },
                           [](CDialogFrameEx& host, CContentDlg& page) {
                               auto& box = dynamic_cast<CSkinMsgBoxDlg&>(page);
                               EXPECT_FALSE(box.ScrollBarShown());
                               RECT text;
                               GetWindowRect(box.TextControl(), &text);
                               EXPECT_EQ(text.right - text.left, 445);  // widened over the bar's place
                               TestSupport::ExpectGolden("launcher/messageboxes", "skinbox-3-lines",
                                                         OnScreenAsGolden(host, page, "skinbox-3-lines"));
                               EXPECT_FALSE(IsWindowVisible(page.GetDlgItem(kBoxYesNo + 2)));
                               Click(page.GetDlgItem(IDOK));
                           });
    EXPECT_EQ(result, IDOK);
}

TEST_F(MessageBoxDisplay, TheLargeBoxWithThirtyLinesScrollsAndAnswersNo) {
    const int result = Run([] { return ShowSkinMessageBox(Lines(30), "text_patchaborted.png", kBoxYesNo); },
                           [](CDialogFrameEx& host, CContentDlg& page) {
                               auto& box = dynamic_cast<CSkinMsgBoxDlg&>(page);
                               EXPECT_TRUE(box.ScrollBarShown());
                               TestSupport::ExpectGolden("launcher/messageboxes", "skinbox-30-lines",
                                                         OnScreenAsGolden(host, page, "skinbox-30-lines"));
                               // The bar's line-down moves the text by one line.
                               page.SendMessage(WM_VSCROLL, SB_LINEDOWN,
                                                reinterpret_cast<LPARAM>(page.GetDlgItem(kMessageScrollBarId)));
                               EXPECT_EQ(SendMessageW(box.TextControl(), EM_GETFIRSTVISIBLELINE, 0, 0), 1);
                               EXPECT_FALSE(IsWindowVisible(page.GetDlgItem(IDOK)));
                               Click(page.GetDlgItem(7));
                           });
    EXPECT_EQ(result, 7);
}

TEST_F(MessageBoxDisplay, AnEmptyTextHidesTheTextAndClosingAnswersCancel) {
    const int result = Run([] { return ShowSkinMessageBox("", "text_patchaborted.png", kBoxOk); },
                           [](CDialogFrameEx& host, CContentDlg& page) {
                               EXPECT_FALSE(IsWindowVisible(page.GetDlgItem(kMessageTextId)));
                               host.PostMessage(WM_CLOSE);
                           });
    EXPECT_EQ(result, IDCANCEL);
}

TEST_F(MessageBoxDisplay, TheSmallBoxAsksAndAnswersNo) {
    const int result = Run([] { return ShowMessageBox("Stop the update and close the launcher?", kBoxYesNo); },
                           [](CDialogFrameEx& host, CContentDlg& page) {
                               const Picture picture = OnScreenAsGolden(host, page, "msgbox-question");
                               TestSupport::ExpectGolden("launcher/messageboxes", "msgbox-question", picture);
                               // White in the 16-bit mask leaves the corner out of the box's shape.
                               EXPECT_EQ(picture.pixels[0] >> 24, 0u);
                               EXPECT_NE(picture.pixels[size_t(40) * size_t(picture.width) + 40] >> 24, 0u);
                               Click(page.GetDlgItem(7));
                           });
    EXPECT_EQ(result, 7);
}

TEST_F(MessageBoxDisplay, TheSmallNoticeAnswersOk) {
    const int result = Run([] { return ShowMessageBox("The update is complete.", kBoxOk); },
                           [](CDialogFrameEx& host, CContentDlg& page) {
                               TestSupport::ExpectGolden("launcher/messageboxes", "msgbox-notice",
                                                         OnScreenAsGolden(host, page, "msgbox-notice"));
                               Click(page.GetDlgItem(IDOK));
                           });
    EXPECT_EQ(result, IDOK);
}

}  // namespace

namespace {

// The text of a key in a locale's column of the table.
std::string TextIn(const char* key, int32_t locale) {
    for (size_t row = 0; kLocalizedTable[row][0]; ++row)
        if (std::string(kLocalizedTable[row][0]) == key)
            return kLocalizedTable[row][LocalizedColumnOfLocale(locale) + 1];
    return std::string();
}

}  // namespace

// The boxes a player meets when an update cannot go on, in English, German and French: a check
// that failed is titled in words (it began no patch), a damaged update under the aborted patch's
// picture says what to do, and the repair that cannot run has a title and advice.
TEST_F(MessageBoxDisplay, TheUpdateAndRepairBoxesInEnglishGermanAndFrench) {
    const struct {
        const char* name;
        const char* text;
        const char* picture;
        const char* title;
    } boxes[] = {
        {"check-failed", "AutoPatchFailureKM2", "", "UpdateCheckFailedTitle"},
        {"update-damaged", "AutoPatchDamaged", "text_patchaborted.png", nullptr},
        {"repair-failed", "CantRunRepair", "", "RepairTitle"},
    };
    const struct {
        int32_t locale;
        const char* code;
    } locales[] = {{0, "enUS"}, {1, "deDE"}, {6, "frFR"}};
    for (const auto& box : boxes) {
        for (const auto& locale : locales) {
            const std::string name = std::string(box.name) + "-" + locale.code;
            SCOPED_TRACE(name);
            ASSERT_TRUE(m_skin.SetLocale(locale.code));
            g_called = false;
            g_ticks = 0;
            const std::string text = TextIn(box.text, locale.locale);
            const std::string title = box.title ? TextIn(box.title, locale.locale) : std::string();
            ASSERT_FALSE(text.empty());
            const int result = Run([&] { return ShowSkinMessageBox(text, box.picture, kBoxOk, title); },
                                   [&](CDialogFrameEx& host, CContentDlg& page) {
                                       TestSupport::ExpectGolden("launcher/messageboxes", name,
                                                                 OnScreenAsGolden(host, page, name));
                                       Click(page.GetDlgItem(IDOK));
                                   });
            EXPECT_EQ(result, IDOK);
        }
    }
}

namespace {

// A format of the table with one text filled in.
std::string FormatIn(const char* key, int32_t locale, const char* argument) {
    char text[1024];
    snprintf(text, sizeof text, TextIn(key, locale).c_str(), argument);
    return text;
}

}  // namespace

// The warning of a video driver that may be out of date, as the driver check puts it together:
// its paragraph, the system and the card, and the question whether to visit the support site;
// its title and buttons are the pictures of the player's language.
TEST_F(MessageBoxDisplay, TheDriverWarningInEachScript) {
    const struct {
        int32_t locale;
        const char* code;
    } locales[] = {{0, "enUS"}, {1, "deDE"}, {6, "frFR"}, {8, "jaJP"}, {12, "ruRU"}};
    for (const auto& locale : locales) {
        const std::string name = std::string("driver-out-of-date-") + locale.code;
        SCOPED_TRACE(name);
        ASSERT_TRUE(m_skin.SetLocale(locale.code));
        g_called = false;
        g_ticks = 0;
        const std::string text = TextIn("SystemCheckVideoOutOfDateKM2", locale.locale) + "\r\n\r\n" +
                                 FormatIn("OperatingSystemKM2", locale.locale, "Windows 7 64-bit") + "\r\n" +
                                 FormatIn("VideoCardKM2", locale.locale, "Sample Graphics 9600") + "\r\n\r\n" +
                                 TextIn("VisitSupportSite", locale.locale);
        const int result = Run([&] { return ShowSkinMessageBox(text, "text_videodriver.png", kBoxYesNo); },
                               [&](CDialogFrameEx& host, CContentDlg& page) {
                                   TestSupport::ExpectGolden("launcher/messageboxes", name,
                                                             OnScreenAsGolden(host, page, name));
                                   Click(page.GetDlgItem(IDNO));
                               });
        EXPECT_EQ(result, IDNO);
    }
}
