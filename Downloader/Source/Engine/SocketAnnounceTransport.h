#pragma once
// Announces over a plain HTTP/1.0 connection of their own: the connection is closed at once when
// the announce is cancelled or its deadline passes, the reply body is bounded, redirects are
// followed only to http. "&ip=TBD" becomes the local address of the tracker connection.
#include "Engine/TrackerAnnounce.h"

class SocketAnnounceTransport : public AnnounceTransport {
public:
    SocketAnnounceTransport();
    ~SocketAnnounceTransport() override;

    bool Get(const std::string& url, const std::atomic<bool>& cancel, uint32_t timeoutMs,
             AnnounceExchange& exchange) override;
};
