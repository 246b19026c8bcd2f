/*
 * Puts the main window into a known state without a patch running. OpenSkin comes first, since it
 * makes the skin's pictures available process-wide; Open then creates the window, Record feeds it
 * progress by hand, and CloseSkin undoes OpenSkin. Record and Open end by pumping messages, so a
 * caller sees their effects on return.
 */
#include "MainWindowDriver.h"

#include <fstream>
#include <utility>

#include "Shared/SkinHandling/SkinArchive.h"

namespace MainWindowDriver {

bool OpenSkin(const std::string& folder, CSkinResMng& bitmaps, std::string& error) {
    std::ifstream sample(HX_SAMPLE_SKIN, std::ios::binary);
    std::ofstream copy(folder + "/SkinLauncher.tnk", std::ios::binary);
    // Inserting an empty or unreadable sample sets the stream's fail state too. The flush brings
    // write errors out here and puts the bytes in the file before the archive opens it, as the
    // stream is still open then.
    if (!(copy << sample.rdbuf()) || !copy.flush()) {
        error = std::string("the sample skin ") + HX_SAMPLE_SKIN + " cannot be copied";
        return false;
    }
    SkinArchive::Instance()->SetName("SkinLauncher.tnk");
    if (!SkinArchive::Instance()->Open(folder.c_str(), true)) {
        error = "the skin archive does not open";
        return false;
    }
    if (!bitmaps.SetLocale("enUS")) {
        error = "the skin has no English pictures";
        return false;
    }
    SetSkinBitmapManager(&bitmaps);
    return true;
}

void CloseSkin(CSkinResMng& bitmaps) {
    // The process-wide pointer goes first, so it never refers to a cleared manager.
    SetSkinBitmapManager(nullptr);
    bitmaps.Clear();
    SkinArchive::Release();
}

bool Open(CLauncherDlg& dialog, std::function<double()> clock, MainWindow::PatchNotesView* notes) {
    dialog.SetRunsPatch(false);
    dialog.SetClock(std::move(clock));
    dialog.SetPatchNotesView(notes);
    if (!dialog.Create(MainWindow::kTemplateId))
        return false;
    dialog.ShowWindow(SW_SHOW);
    Pump();
    return true;
}

void Pump() {
    MSG message;
    for (int round = 0; round < 1000 && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE); ++round)
        DispatchMessageW(&message);
}

void Record(CLauncherDlg& dialog, Patch::ProgressRecord::Kind kind, int64_t value, const char* text,
            const char* title) {
    dialog.OnRecord(Patch::ProgressRecord{kind, value, text, title});
    Pump();
}

void StartDownloading(CLauncherDlg& dialog, double& now) {
    using Patch::ProgressRecord;
    Record(dialog, ProgressRecord::kShowPanel, 1);
    Record(dialog, ProgressRecord::kEnablePlay, 0);
    Record(dialog, ProgressRecord::kProgress, 0);
    Record(dialog, ProgressRecord::kToolRegistered, 1000);
    Record(dialog, ProgressRecord::kPhase, 2);
    Record(dialog, ProgressRecord::kStatus, 0, "Downloading fr.pch", "Downloader");
    // The clock moves before the record, so the window gets 420 of 1000 when 120 seconds have
    // passed since progress 0.
    now += 120;
    Record(dialog, ProgressRecord::kProgress, 420);
}

}  // namespace MainWindowDriver
