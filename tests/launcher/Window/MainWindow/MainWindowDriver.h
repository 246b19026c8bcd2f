#pragma once
// The main window as its tests and its repaint benchmark set it up: the tests' skin opened as the
// process's, the window without a patch thread on the caller's clock, and the records a patch
// sends handed to it, its messages handled after each.
#include <cstdint>
#include <functional>
#include <string>

#include "Shared/SkinHandling/SkinBitmaps.h"
#include "Window/MainWindow.h"

namespace MainWindowDriver {

// A notes view that loads nothing, for pictures that must not wait on a page.
class NoNotes : public MainWindow::PatchNotesView {
public:
    void Navigate(const std::string&) override {}
    void Stop() override {}
};

// Copies the sample skin into the folder and opens it, its English pictures given out by bitmaps
// as the process's manager; false with the reason.
bool OpenSkin(const std::string& folder, CSkinResMng& bitmaps, std::string& error);
// Lets go of what OpenSkin opened.
void CloseSkin(CSkinResMng& bitmaps);

// Creates the window on the clock and the notes view (null: its own browser), shows it and
// handles what that posts; false when it was not created.
bool Open(CLauncherDlg& dialog, std::function<double()> clock, MainWindow::PatchNotesView* notes);

// Handles what is waiting, and what that posts, until the queue is empty (bounded).
void Pump();

// One record of the patch handed to the window, then its messages handled.
void Record(CLauncherDlg& dialog, Patch::ProgressRecord::Kind kind, int64_t value, const char* text = "",
            const char* title = "");

// The panel shown and fr.pch downloading: 42 % two minutes on, the clock moved with it.
void StartDownloading(CLauncherDlg& dialog, double& now);

}  // namespace MainWindowDriver
