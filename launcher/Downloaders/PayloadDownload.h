#pragma once
// One download of the downloader programs through the downloader's facade: a torrent into a
// destination, polled for its progress until it is complete or has failed, and stopped on demand.
#include <cstdint>
#include <string>

#include "HXBitTorrent/HXBitTorrent.h"

class PayloadDownload {
public:
    enum class Outcome { kRunning, kComplete, kFailed };
    struct Progress {
        uint64_t done = 0;
        uint64_t total = 0;
        uint32_t rate = 0;  // bytes per second
    };
    struct Choices {
        bool peerToPeer = true;
        bool fullSpeed = true;
    };

    PayloadDownload() = default;
    ~PayloadDownload();
    PayloadDownload(const PayloadDownload&) = delete;
    PayloadDownload& operator=(const PayloadDownload&) = delete;

    // Starts the download of the torrent file into the destination; false with the reason.
    [[nodiscard]] bool Start(const std::string& torrentPath, const std::string& destination, const Choices& choices,
                             std::string& error);
    // Where the download stands now.
    Outcome Poll(Progress& progress);
    // The payload's path once the engine has settled it (the file for a single-file torrent).
    std::string PayloadPath();
    // Ends the run and destroys the download (leaving the swarm); nothing when none runs.
    void Stop();

private:
    DOWNLOAD_ITEM* m_item = nullptr;
    HANDLE m_complete = nullptr;
    HANDLE m_finished = nullptr;
    bool m_completed = false;
    bool m_failed = false;
};
