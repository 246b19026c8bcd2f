#pragma once
// The HTTP/1.0 side of a GET as the downloader speaks it: splitting an "http" URL, the request
// text, and a reply parser fed with bytes as they arrive (split anywhere, even between a carriage
// return and its line feed). The body goes into a growing buffer bounded by a limit per use; a
// Content-Length from the network only says when the body is complete, never how much to
// allocate, and a body beyond the limit fails the reply. Redirects are followed only to "http"
// URLs and at most kMaxRedirects times.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Downloader {

namespace HttpReply {

constexpr uint32_t kMaxRedirects = 5;
constexpr size_t kTrackerReplyLimit = 1 << 20;
constexpr size_t kLineCapacity = 1460;  // one byte kept, as for a terminator

// port 80 unless the URL names one. The scheme "http://" (or "http:\\") is optional, in any case.
// False when the host does not fit hostCapacity - 1 bytes, or a port is not followed by a path.
bool SplitHttpUrl(const std::string& url, uint32_t& port, std::string& host, size_t hostCapacity, std::string& path,
                  size_t pathCapacity);

// The request line with the path, then the headers in their fixed order, the host without port.
std::string FormatGetRequest(const std::string& path, const std::string& host);

// A redirect is followed when fewer than kMaxRedirects were followed before and the location is
// an "http" URL.
bool AcceptRedirect(const std::string& location, uint32_t redirectsSoFar);

class Parser {
public:
    explicit Parser(size_t bodyLimit = kTrackerReplyLimit) : m_bodyLimit(bodyLimit) {}

    // Takes every byte offered.
    void Feed(const char* data, size_t length);

    // What the exchange reports once the server has closed the connection.
    struct Result {
        uint32_t status = 0;   // 0 below 200 or without a status line
        bool hasBody = false;  // 2xx whose headers ended
        std::string body;
        std::string redirect;  // 3xx with a Location
        bool failed = false;   // the body would have passed the limit
    };
    Result Finish();

    uint32_t Status() const { return m_status; }
    // The reply is refused (its body passes the limit): nothing more need be read.
    bool Failed() const { return m_state == kFailed; }
    // The value of a response header (by the header's name, any case); empty when absent.
    std::string Header(const std::string& name) const;

private:
    enum State { kStatusLine, kChunkSize, kSuccessHeaders, kRedirectHeaders, kBody, kFailed };

    void Line();
    void StatusLine();
    void HeaderLine();
    void HeadersEnded();
    // Body bytes from data; returns how many it took.
    size_t BodyBytes(const char* data, size_t length, bool& stop);

    size_t m_bodyLimit;
    State m_state = kStatusLine;
    uint32_t m_status = 0;
    std::string m_line;
    bool m_pendingCarriageReturn = false;
    std::array<std::string, 32> m_headers;
    bool m_isSuccess = false;
    bool m_headersEnded = false;
    uint64_t m_expected = 0;
    bool m_lengthKnown = false;  // Content-Length or Content-Range
    int64_t m_chunkRemaining = -1;
    std::string m_body;
    std::string m_redirect;
};

}  // namespace HttpReply

}  // namespace Downloader
