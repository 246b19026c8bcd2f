/*
 * Runs a whole patch on the calling thread, then starts the game with the result. The controller
 * hands its records to a listener, which prints each as a flushed line and shows a box for errors,
 * failures and notices. A close-window record sets a flag that, read once the run has returned,
 * keeps the game from starting.
 */
#include "Patch/HeadlessPatch.h"

#include <atomic>
#include <cstdio>

#include "App/GameStart.h"
#include "App/Paths.h"
#include "Framework/MessageBox.h"
#include "Texts/LocalizedText.h"

namespace Patch {

namespace {

// The flag is atomic because records can also arrive on the channel's threads.
class PrintingListener : public ProgressListener {
public:
    void OnRecord(const ProgressRecord& record) override {
        std::printf("%s\n", DescribeRecord(record).c_str());
        std::fflush(stdout);
        // Fail often sends no title, so an empty one becomes the localized "Error".
        if (record.kind == ProgressRecord::kError || record.kind == ProgressRecord::kFailed)
            (void)Framework::MessageBox(nullptr, record.text,
                                        record.title.empty() ? GetLocalizedText("Error") : record.title,
                                        MB_OK | MB_ICONERROR);
        else if (record.kind == ProgressRecord::kNotice)
            (void)Framework::MessageBox(nullptr, record.text, record.title, MB_OK | MB_ICONINFORMATION);
        else if (record.kind == ProgressRecord::kCloseWindow)
            closing = true;
    }
    std::atomic<bool> closing{false};  // a tools update ran: the launcher ends without the game
};

}  // namespace

std::string DescribeRecord(const ProgressRecord& record) {
    // Indexed by record.kind: the order must match ProgressRecord::Kind, and a new kind needs its
    // name at the same position.
    static const char* const kNames[] = {"panel", "play",     "registered", "progress", "status",      "phase", "error",
                                         "close", "finished", "bytes",      "kind",     "closewindow", "notice",
                                         "failed"};
    std::string line = std::string("patch ") + kNames[record.kind];
    switch (record.kind) {
    case ProgressRecord::kStatus:
    case ProgressRecord::kError:
    case ProgressRecord::kNotice:
    case ProgressRecord::kFailed:
        // With a title the line reads "patch error Title: text", without one "patch error text".
        line += " " + record.title + (record.title.empty() ? "" : ": ") + record.text;
        break;
    case ProgressRecord::kClose:
    case ProgressRecord::kCloseWindow:
        break;
    case ProgressRecord::kBytes:
        line += " " + std::to_string(record.bytes.total) + " " + std::to_string(record.bytes.done) + " " +
                std::to_string(record.bytes.current) + " " + std::to_string(record.bytes.rate);
        break;
    default:
        line += " " + std::to_string(record.value);
        break;
    }
    // Texts may span several lines; blanks keep one record on one output line.
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    return line;
}

bool RunHeadlessPatch() {
    // Declared before the controller so that it outlives it: the controller's destructor still
    // stops the channel that reports here.
    PrintingListener listener;
    PatchController controller(&listener);
    const bool success = controller.Run();
    if (listener.closing)
        return success;
    if (!Launcher::RunGameWithPatchResult(success))
        Launcher::LauncherLog("The game was not started after the patch.\n");
    return success;
}

}  // namespace Patch
