#pragma once
// Services of the installer application that the script operations call, where the application
// plugs in its own: the install medium (drives, the insert-medium dialog), the cancel request and
// the name of the HTML install log. Without them no medium is found, none is supplied and no
// log file is named.
#include <string>

struct MediaServices {
    // "X:\" of the first drive whose label equals title and on which the check file opens;
    // empty when none, and always for an empty title.
    std::string (*queryVolumeName)(const std::string& title, const std::string& checkFile);
    // The root the user supplied; empty when the user cancelled.
    std::string (*promptForMedia)(const std::string& title, const std::string& checkFile, const std::string& name);
    void (*requestCancel)();
};
void SetMediaServices(const MediaServices* services);  // null: none

std::string QueryVolumeName(const std::string& title, const std::string& checkFile);
std::string PromptForMedia(const std::string& title, const std::string& checkFile, const std::string& name);
void RequestInstallCancel();

// The install log that the operations, the jobs and the conflict manager write to; null (the
// default): none.
void SetInstallLog(void (*log)(const std::string& title, const std::string& text));
void AddInstallLogEntry(const std::string& text);  // under the title "ConflictManager"

namespace InstallLog {
// The full path of the HTML install log; empty when the product names none.
const std::string& GetFileName();
void SetFileName(const std::string& path);
}  // namespace InstallLog
