/*
 * Forwards calls from the script operations to callbacks that the application registers, and falls
 * back to an empty string or no action when a callback is absent. The callbacks and the log file
 * name are plain process-wide state without a lock, so they should be set before the operations
 * run.
 */
#include "Services/InstallServices.h"

namespace {

const MediaServices* g_media = nullptr;
void (*g_installLog)(const std::string&, const std::string&) = nullptr;

std::string& LogFileName() {
    static std::string name;
    return name;
}

}  // namespace

void SetMediaServices(const MediaServices* services) {
    // Only the pointer is kept, so the structure must outlive its registration.
    g_media = services;
}

std::string QueryVolumeName(const std::string& title, const std::string& checkFile) {
    // The table and its entry are both tested, so a table may leave single services null.
    return g_media && g_media->queryVolumeName ? g_media->queryVolumeName(title, checkFile) : std::string();
}

std::string PromptForMedia(const std::string& title, const std::string& checkFile, const std::string& name) {
    return g_media && g_media->promptForMedia ? g_media->promptForMedia(title, checkFile, name) : std::string();
}

void RequestInstallCancel() {
    if (g_media && g_media->requestCancel) {
        g_media->requestCancel();
    }
}

void SetInstallLog(void (*log)(const std::string&, const std::string&)) {
    g_installLog = log;
}

void AddInstallLogEntry(const std::string& text) {
    if (g_installLog)
        g_installLog("ConflictManager", text);
}

const std::string& InstallLog::GetFileName() {
    return LogFileName();
}

void InstallLog::SetFileName(const std::string& path) {
    LogFileName() = path;
}
