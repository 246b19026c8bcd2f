#pragma once
// Every question and final report of an install goes through ShowMessage. With the "errors"
// option the messages become lines of that log file and the default answer is taken; in hidden
// mode they go to the launcher as one status text and the first button is taken. Otherwise the
// message dialog shows them on the display and waits for a button; where no display is, the
// lines go to the standard error stream and the default answer is taken, so a run without one
// never waits for a click.
#include <string>

#include "Services/InstallerStatus.h"
#include "Platform/Core/Types.h"

// Returns 1 or 2, the button chosen; texts are UTF-8 and already localized; button2 may be null.
int ShowMessage(const StatusList& statuses, const char* header, const char* button1, const char* button2,
                int defaultAnswer = 1);
int ShowStatusMessage(const InstallerStatus& status, const char* header, const char* button1,
                      const char* button2 = nullptr, int defaultAnswer = 1);
bool IsMessageShowing();
// Posts WM_CLOSE to the message dialog's window when one is up.
void CloseMessageDialog();

namespace MessageDialog {
// Runs the message dialog modally without a parent (the owner is not used): 1 or 2, the button
// chosen; closed, 2 with a second button other than "{RepairButton}", else 1. The skinned template when the skin archive is
// open.
int Run(HINSTANCE instance, HWND owner, const char* header, const StatusList& statuses, const char* button1,
        const char* button2);
// The dialog's window while it is up, else null.
HWND GetWindow();
}  // namespace MessageDialog

// A status text as the player reads it: without the source tags (" : Job::Execute()",
// "(Class::Method)"), the parenthesized details of the library, bracketed parts of the texts
// (error numbers), digests, and with a staging name said as the file it stands for. The window
// shows this; the message log and the error stream keep the whole text.
std::string PlayerText(const std::string& text);

// "SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL".
const char* GetLevelName(InstallerStatus::Level level);

// The progress window's state, as the install thread and the launcher see it. It keeps the
// values; where a display is, the progress dialog shows them; in hidden mode it reports them to
// the launcher.
namespace ProgressState {
void Create(const std::string& notesPath);
void Destroy();
bool Exists();
void SetProgress(float fraction, const std::string& text);
void SetText(const std::string& text);
void EnableCancel(bool enable);
bool IsCancelEnabled();
// The run is over: the button becomes OK, which sets the event when pressed (null: none). In
// hidden mode completion is reported and the event set at once; no one waits for a click.
void SetDone(HANDLE done = nullptr);
// Shows or hides the window (toggle), or shows it (in hidden mode: hides it unless the logging
// flags ask for the window).
void Show(bool toggle);
// The dialog's window while it exists, else null.
HWND GetWindow();
// The caption "%d%% - title - text" of the last progress value.
std::string GetCaption();
int GetPercent();
int GetBarPosition();
}  // namespace ProgressState
