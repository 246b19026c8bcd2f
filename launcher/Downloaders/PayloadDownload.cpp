/*
 * Wraps one torrent download behind start, poll and stop. Start builds the item, sets its options
 * and speed profile, and hands it two events; Poll reads the session's status and those events to
 * decide the outcome. PayloadPath has to be asked before Stop, which destroys the item the other
 * methods depend on.
 */
#include "Downloaders/PayloadDownload.h"

#include <algorithm>

#include "System/Thread/Sync.h"

PayloadDownload::~PayloadDownload() {
    // The item was given the event handles, so it has to be destroyed before they are closed.
    Stop();
    (void)Event::Close(&m_complete);  // closing a null holder does nothing
    (void)Event::Close(&m_finished);
}

bool PayloadDownload::Start(const std::string& torrentPath, const std::string& destination, const Choices& choices,
                            std::string& error) {
    if (!CHXBitTorrent::Init()) {
        error = "the downloader cannot start";
        return false;
    }
    // From here on a failed Start leaves the item in place; Stop or the destructor frees it.
    m_item = CHXBitTorrent::CreateItem(torrentPath.c_str(), destination.c_str());
    if (!m_item) {
        error = "the torrent " + torrentPath + " cannot be loaded";
        return false;
    }
    const uint8_t peerToPeer = choices.peerToPeer ? 1 : 0;
    if (!CHXBitTorrent::SetOption(m_item, CHXBitTorrent::kOptionPeerToPeer, &peerToPeer) ||
        !CHXBitTorrent::SetOption(m_item, CHXBitTorrent::kOptionPieceStateFile, "\1")) {
        error = "the download's options cannot be set";
        return false;
    }
    // The profile is applied before the run starts further down. The lambda holds its own copies
    // of the two choices rather than a reference to them.
    if (m_item->session) {
        const bool fullSpeed = choices.fullSpeed;
        const bool peerToPeerOn = choices.peerToPeer;
        m_item->session->ChangeSettings([fullSpeed, peerToPeerOn](DownloaderSettings& settings) {
            if (fullSpeed) {
                ApplyFastProfile(settings, SpeedDictionary());
            } else {
                ApplyBackgroundProfile(settings, SpeedDictionary());
            }
            // A run that never takes part in the swarm announces itself neither to the tracker
            // nor as a local peer: the peers either names would only come to a port that is
            // closed.
            if (!peerToPeerOn) {
                settings.trackerOff = 1;
                settings.localDiscoveryOff = 1;
            }
        });
    }
    if (!Event::Create(&m_complete) || !Event::Create(&m_finished) ||
        !CHXBitTorrent::SetCallbacks(m_item, m_complete, nullptr, m_finished, nullptr, nullptr) ||
        !CHXBitTorrent::SetManagerCallbacks(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr) ||
        !CHXBitTorrent::Start()) {
        error = "the download cannot start";
        return false;
    }
    return true;
}

PayloadDownload::Outcome PayloadDownload::Poll(Progress& progress) {
    // Also the answer before Start and after Stop; progress is then left untouched.
    if (!m_item || !m_item->session) {
        return Outcome::kFailed;
    }
    BtSessionStatus status;
    m_item->session->GetStatus(status);
    progress.total = status.totalLength;
    // The minimum keeps the unsigned subtraction from wrapping: with a total of 1000, 300 left
    // gives 700 done, and 1200 left gives 0.
    progress.done = status.totalLength - std::min(status.amountLeft, status.totalLength);
    progress.rate = status.downloadRate;
    // A timeout of 0 only looks at the event without waiting. The result is remembered, so later
    // polls repeat it. Completion is tested before the finished event, so a run that signals both
    // counts as complete.
    if (!m_completed && Event::WaitTimeout(0, &m_complete)) {
        m_completed = true;
    }
    if (m_completed) {
        progress.done = progress.total;
        return Outcome::kComplete;
    }
    if (m_failed || Event::WaitTimeout(0, &m_finished) || status.state == BtSessionStatus::kFailed) {
        m_failed = true;  // the run ended before the download was complete
        return Outcome::kFailed;
    }
    return Outcome::kRunning;
}

std::string PayloadDownload::PayloadPath() {
    if (!m_item || !m_item->session) {
        return std::string();
    }
    BtSessionStatus status;
    m_item->session->GetStatus(status);
    return status.downloadRoot;
}

void PayloadDownload::Stop() {
    if (m_item) {
        (void)CHXBitTorrent::DestroyItem(m_item);  // it frees the item whatever the run did
        // Cleared so that a second Stop, such as the destructor's, does nothing.
        m_item = nullptr;
    }
}
