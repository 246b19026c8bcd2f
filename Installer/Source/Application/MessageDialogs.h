#pragma once
// Every question and final report of an install goes through ShowMessage. With the "errors"
// option the messages become lines of that log file and the default answer is taken; in hidden
// mode they go to the launcher as one status text and the first button is taken. The window
// dialogs are not built: otherwise the lines go to the standard error stream and the default
// answer is taken, so a run without a display never waits for a click.
#include <string>

#include "Application/InstallerStatus.h"

// Returns 1 or 2, the button chosen; texts are UTF-8 and already localized; button2 may be null.
int ShowMessage(const StatusList& statuses, const char* header, const char* button1, const char* button2,
                int defaultAnswer = 1);
int ShowStatusMessage(const InstallerStatus& status, const char* header, const char* button1,
                      const char* button2 = nullptr, int defaultAnswer = 1);
bool IsMessageShowing();

// "SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL".
const char* GetLevelName(InstallerStatus::Level level);

// The progress window's state, as the install thread and the launcher see it. Without a window
// it keeps the values; in hidden mode it reports them to the launcher.
namespace ProgressState {
void Create(const std::string& notesPath);
void Destroy();
bool Exists();
void SetProgress(float fraction, const std::string& text);
void SetText(const std::string& text);
void EnableCancel(bool enable);
bool IsCancelEnabled();
// The run is over: in hidden mode completion is reported at once; no one waits for a click.
void SetDone();
// The caption "%d%% - title - text" of the last progress value.
std::string GetCaption();
int GetPercent();
int GetBarPosition();
}  // namespace ProgressState
