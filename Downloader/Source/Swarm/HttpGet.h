#pragma once
// One plain-"http" GET over the downloader's socket layer: StartGet connects (skipping the
// connect queue), sends the request and parses the reply as it arrives, and reports to a callback
// once the server has closed the connection; HttpGet starts one GET and waits for it in 10 ms
// steps (callers on several threads each wait for their own). There is no time-out of its own: an exchange ends when the
// server closes, the connect fails, or the caller's cancel flag is raised.
//
// A body never grows past the limit given per use, whatever a Content-Length says, and a larger
// one is a failure; redirects are followed at most 5 times and only to "http" URLs. A GET that
// cannot report a result (no connection, a 3xx without a usable Location) reports a failure.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Swarm/HttpReply.h"
#include "Swarm/NetConn.h"

namespace Downloader {

namespace HttpGetClient {

enum GetEvent : uint32_t { kGetConnected = 1, kGetConnectFailed = 3, kGetFinished = 4 };

// kGetFinished: the last status (0 below 200 or without a status line) and, for a 2xx reply, its
// body; a negative length is a failure (the body passed its limit, a redirect could not be
// followed). The other events carry status 0 and no data.
using GetCallback = void (*)(uint32_t event, uint32_t status, uint32_t user, const char* data, int64_t length);
// May rewrite the request before it is sent (at most 4,096 bytes go out).
using PreSendHook = std::function<void(Halvorix::Net::Conn::ConnHandle handle, std::string& request)>;

constexpr size_t kRequestCapacity = 4096;

// The host resolved (0 when it does not), the port and the request text for an "http" URL.
void BuildGetRequest(const std::string& url, uint32_t& address, uint32_t& port, std::string& request);

// The connection's handle, 0 when none could be made (nothing is reported then).
Halvorix::Net::Conn::ConnHandle StartGet(const std::string& url, uint32_t user, GetCallback callback,
                                         const PreSendHook& hook = nullptr,
                                         size_t bodyLimit = HttpReply::kTrackerReplyLimit);
void CloseGet(Halvorix::Net::Conn::ConnHandle handle);

// True when the exchange ended with the server closing the connection (status and body as the
// server gave them; a status of 400 or above has an empty body); false when the connect failed,
// the GET failed or the cancel flag ended the wait. connectMs: the time to connect.
bool HttpGet(const std::string& url, std::string& body, const std::atomic<uint8_t>* cancel = nullptr,
             uint32_t* status = nullptr, uint32_t* connectMs = nullptr, const PreSendHook& hook = nullptr,
             size_t bodyLimit = HttpReply::kTrackerReplyLimit);

}  // namespace HttpGetClient

}  // namespace Downloader
