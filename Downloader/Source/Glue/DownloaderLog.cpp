/*
 * Works out the paths of the downloader's log files and writes their lines through the core log.
 * One process-wide object holds the switch, the level and the folder; a DownloaderLogFile takes
 * its path from there once, in Open, but asks the switch again for each line. A new folder
 * therefore counts only for files opened later, while switching the log off silences open ones
 * too.
 */
#include "Glue/DownloaderLog.h"

#include "System/File/File.h"
#include "System/Log/Log.h"

namespace {

constexpr int kChannel = 0;
constexpr size_t kPathCapacity = 512;
constexpr int kFolderTries = 999;

// The folder part of a log path (before its last separator).
std::string FolderOf(const char* path) {
    // "Logs/a/x.txt" gives "Logs/a", and a path without a separator gives an empty text.
    std::string text = path;
    size_t separator = text.find_last_of("/\\");
    return separator == std::string::npos ? std::string() : text.substr(0, separator);
}

bool IsSeparator(char character) {
    return character == '/' || character == '\\';
}

// A folder from the root on ("/logs/") as its full path ("Z:/logs/"): the core log takes every
// folder that names no drive or share below the program's folder.
std::string FullFolder(const std::string& folder) {
    // One leading separator means from the root, two mean a share: "/logs/" is expanded, while
    // "//host/logs/" and "Logs/" stay as they are.
    const bool rooted = !folder.empty() && IsSeparator(folder[0]) && !(folder.size() > 1 && IsSeparator(folder[1]));
    char full[File::kAbsolutePathCapacity];
    if (!rooted || !File::MakeAbsolutePath(folder.c_str(), full))
        return folder;
    return full;
}

}  // namespace

DownloaderLog& DownloaderLog::Instance() {
    static DownloaderLog* log = new DownloaderLog;  // lives to the end: log lines come late
    return *log;
}

bool DownloaderLog::SetLevel(uint32_t level) {
    m_level = level;
    return true;
}

bool DownloaderLog::SetEnabled(bool enabled) {
    m_enabled = enabled;
    return true;
}

bool DownloaderLog::SetDirectory(const std::string& folder) {
    m_folder = FullFolder(folder);
    return true;
}

std::string DownloaderLog::UniqueFolder(const std::string& request) {
    std::lock_guard<std::mutex> guard(m_folderLock);
    // Without the remembered answer, the second file of a session would find the folder made for
    // the first and be sent to "-1".
    auto known = m_folderNames.find(request);
    if (known != m_folderNames.end()) {
        return known->second;
    }
    // Drops the closing '/', so "Logs/a/" is tried as "Logs/a/", then "Logs/a-1/", "Logs/a-2/" and
    // so on.
    const std::string stem = request.empty() ? std::string() : request.substr(0, request.size() - 1);
    std::string candidate;
    for (int n = 0; n < kFolderTries; ++n) {
        candidate = stem + (n > 0 ? "-" + std::to_string(n) : std::string()) + "/";
        char dated[kPathCapacity];
        // The file name only serves to get a dated path, whose folder is then looked for on disk.
        // A candidate with no such path is passed over.
        if (!Log::MakeDatedPath(kChannel, (candidate + "dummy.txt").c_str(), dated, sizeof dated, false)) {
            continue;
        }
        if (!File::IsDirectory(FolderOf(dated).c_str())) {
            break;
        }
    }
    // When all 999 tries fail, the last candidate, ending in "-998/", is kept even so.
    m_folderNames[request] = candidate;
    return candidate;
}

void DownloaderLogFile::Open(const char* folderName, const char* fileName) {
    DownloaderLog& log = DownloaderLog::Instance();
    m_path.clear();
    if (!log.IsEnabled() || !fileName) {
        return;
    }
    m_path = log.GetDirectory();
    if (folderName) {
        m_path = log.UniqueFolder(m_path + folderName + "/");
    }
    m_path += fileName;
}

void DownloaderLogFile::Log(uint32_t level, const char* text) const {
    const DownloaderLog& log = DownloaderLog::Instance();
    // At the starting level 0 only lines of level 0 pass.
    if (!text || !log.IsEnabled() || m_path.empty() || level > log.GetLevel()) {
        return;
    }
    Log::Printf(kChannel, m_path.c_str(), "%s (L:%d)\n", text, static_cast<int>(level));
    Log::Flush(kChannel);
}

void DownloaderLogFile::Log(const char* text) const {
    if (!text || !DownloaderLog::Instance().IsEnabled() || m_path.empty()) {
        return;
    }
    Log::Printf(kChannel, m_path.c_str(), "%s\n", text);
    Log::Flush(kChannel);
}

const char* GetDownloaderLogPath() {
    return "Logs/Downloader.log";
}
