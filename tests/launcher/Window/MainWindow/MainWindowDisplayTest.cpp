// The main window of the sample skin on a real X server (an Xvfb of the test's own) during an
// update: checking, downloading with progress and time left, applying, and ready to play. Each
// moment is kept as a golden picture, and the server shows what the window drew.
#include <gtest/gtest.h>

#include "MainWindowFixture.h"
#include "Platform/Display.h"
#include "Platform/Picture.h"
#include "Support/Golden.h"

using namespace MainWindow;
using Patch::ProgressRecord;

namespace {

constexpr char kGoldenFolder[] = "launcher/mainwindow";

// Pixels of the server's picture that differ from the window's own, inside its shape.
int64_t DiffersInside(const Platform::Picture& drawn, const Platform::Picture& shown) {
    if (drawn.width != shown.width || drawn.height != shown.height)
        return -1;
    int64_t differing = 0;
    for (size_t i = 0; i < drawn.pixels.size(); ++i)
        if (drawn.pixels[i] >> 24)
            differing += ((drawn.pixels[i] ^ shown.pixels[i]) & 0xFFFFFF) != 0;
    return differing;
}

class MainWindowDisplay : public MainWindowTests::OnSuiteDisplay<MainWindowTests::MainWindowTest> {
protected:
    void SetUp() override {
        RequireDisplay();
        if (Stopped())
            return;
        MainWindowTest::SetUp();
        ASSERT_TRUE(Platform::DisplayActive());
    }
    void Record(ProgressRecord::Kind kind, int64_t value, const char* text = "", const char* title = "") {
        m_dialog->OnRecord(ProgressRecord{kind, value, text, title});
        Pump();
    }
    // The window as it drew itself is the golden picture, and the server shows just that.
    void ExpectMoment(const std::string& name) {
        HWND window = *m_dialog;
        Platform::Picture drawn;
        ASSERT_TRUE(Platform::CaptureWindow(window, &drawn));
        TestSupport::ExpectGolden(kGoldenFolder, name, drawn);
        EXPECT_TRUE(TestSupport::PumpUntil([&] {
            Platform::Picture shown;
            return Platform::DisplayWindowOf(window) && Platform::ReadDisplayWindow(window, &shown) &&
                   DiffersInside(drawn, shown) == 0;
        })) << name
            << ": the server does not show what the window drew";
    }
};

}  // namespace

TEST_F(MainWindowDisplay, TheWindowDuringAnUpdateFromCheckingToReadyToPlay) {
    Open();
    EXPECT_FALSE(PlayEnabled());
    ExpectMoment("checking");

    Record(ProgressRecord::kShowPanel, 1);
    Record(ProgressRecord::kEnablePlay, 0);
    Record(ProgressRecord::kProgress, 0);
    Record(ProgressRecord::kToolRegistered, 1000);
    Record(ProgressRecord::kPhase, 2);
    Record(ProgressRecord::kStatus, 0, "Downloading fr.pch", "Downloader");
    m_now += 120;
    Record(ProgressRecord::kProgress, 420);
    ASSERT_EQ(TextOf(kStatusControl), "Estimated time left: About 2 minutes - Downloading fr.pch");
    ExpectMoment("downloading");

    Record(ProgressRecord::kToolRegistered, 1001);
    Record(ProgressRecord::kPhase, 4);
    Record(ProgressRecord::kStatus, 0, "Applying fr.pch", "Updater");
    m_now += 60;
    Record(ProgressRecord::kProgress, 870);
    ExpectMoment("applying");

    m_now += 20;
    Record(ProgressRecord::kProgress, 1000);
    Record(ProgressRecord::kPhase, 1);
    Record(ProgressRecord::kStatus, 0, "Patch completed in: 0 secs");
    Record(ProgressRecord::kEnablePlay, 1);
    Record(ProgressRecord::kFinished, 1);
    EXPECT_TRUE(PlayEnabled());
    ExpectMoment("ready");
}
