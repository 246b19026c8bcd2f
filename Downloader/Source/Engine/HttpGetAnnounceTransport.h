#pragma once
// Announces through the downloader's GET client over the socket layer. The GET has no deadline
// of its own, so a watchdog raises the announce's cancel flag when its time is up; "&ip=TBD"
// becomes the local address of the tracker connection.
#include "Engine/TrackerAnnounce.h"

class HttpGetAnnounceTransport : public AnnounceTransport {
public:
    // Starts the socket layer when it does not run yet.
    HttpGetAnnounceTransport();

    bool Get(const std::string& url, std::atomic<uint8_t>& cancel, uint32_t timeoutMs,
             AnnounceExchange& exchange) override;
};
