#pragma once
// The downloader's own log files under "Logs/": one process-wide switch, level and folder, and
// log channels (DownloaderLogFile) each bound to one file. Lines go through the core log on
// channel 0 and are flushed at once.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class DownloaderLog {
public:
    static DownloaderLog& Instance();

    bool SetLevel(uint32_t level);
    bool SetEnabled(bool enabled);
    // A relative folder lies below the core log's base folder; a folder from the root on is kept
    // as its full path.
    bool SetDirectory(const std::string& folder);
    uint32_t GetLevel() const { return m_level; }
    bool IsEnabled() const { return m_enabled; }
    const std::string& GetDirectory() const { return m_folder; }

    // A folder for the request (ending in '/') that did not exist yet: the request itself, else
    // with "-1", "-2", ... before its '/'. The same answer for the same request all process long.
    std::string UniqueFolder(const std::string& request);

private:
    uint32_t m_level = 0;
    bool m_enabled = true;
    // Set from construction: an engine run before the facade's set-up keeps its files there too.
    std::string m_folder = "Logs/";
    std::mutex m_folderLock;  // two sessions may open their first files at once
    std::map<std::string, std::string> m_folderNames;
};

class DownloaderLogFile {
public:
    // The path becomes the log folder, then the unique folder for folderName (when given) and
    // the file name. With logging off the path stays empty and the channel writes nothing.
    void Open(const char* folderName, const char* fileName);
    // "%s (L:%d)" when logging is on, the channel has a path and level is at most the log's.
    void Log(uint32_t level, const char* text) const;
    // "%s" without the level test.
    void Log(const char* text) const;
    void Log(const std::string& text) const { Log(text.c_str()); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// "Logs/Downloader.log": general downloader messages.
const char* GetDownloaderLogPath();
