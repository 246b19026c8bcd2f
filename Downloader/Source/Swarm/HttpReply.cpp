/*
 * Splits "http" URLs, writes GET requests and parses replies piece by piece as they arrive. Feed
 * gathers bytes into lines, which Line hands to the step for the current state; in the body state
 * the raw bytes go to BodyBytes instead. After a complete reply the parser looks for another
 * status line, and a later 2xx or 3xx replaces what was held. Finish then picks out what the last
 * status allows.
 */
#include "Swarm/HttpReply.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace Downloader {

namespace HttpReply {

namespace {

const char* const kHeaderNames[32] = {
    "Accept",
    "Accept-Charset",
    "Accept-Encoding",
    "Accept-Language",
    "Accept-Ranges",
    "Authorization",
    "Cache-Control",
    "Connection",
    "Content-Length",
    "Content-Type",
    "Content-Range",
    "Date",
    "ETag",
    "Expect",
    "Expires",
    "From",
    "Host",
    "If-Match",
    "If-Modified-Since",
    "If-None-Match",
    "If-Range",
    "If-Unmodified-Since",
    "Last-Modified",
    "Location",
    "Max-Forwards",
    "Proxy-Authorization",
    "Range",
    "Referer",
    "Server",
    "TE",
    "Transfer-Encoding",
    "User-Agent",
};

// Only the thirteen response headers among them match in a reply.
constexpr bool kResponseHeader[32] = {
    false, false, false, false, true,  false, true, true, true,  true,  true,  true,  true, false, true, false,
    false, false, false, false, false, false, true, true, false, false, false, false, true, false, true, false,
};

// Slots in kHeaderNames, which also index kResponseHeader and m_headers, so a change of order must
// be made in all of them.
constexpr size_t kContentLength = 8, kContentRange = 10, kLocation = 23, kTransferEncoding = 30;

int FindHeader(const std::string& name) {
    for (size_t slot = 0; slot < 32; ++slot) {
        if (strcasecmp(name.c_str(), kHeaderNames[slot]) == 0)
            return int(slot);
    }
    return -1;
}

bool StartsWithIgnoringCase(const std::string& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

}  // namespace

bool SplitHttpUrl(const std::string& url, uint32_t& port, std::string& host, size_t hostCapacity, std::string& path,
                  size_t pathCapacity) {
    port = 80;
    size_t at = StartsWithIgnoringCase(url, "http://") || StartsWithIgnoringCase(url, "http:\\") ? 7 : 0;
    const size_t hostEnd = std::min(url.find_first_of("/:", at), url.size());
    if (hostEnd - at + 1 > hostCapacity)
        return false;
    host = url.substr(at, hostEnd - at);
    path.clear();
    at = hostEnd;
    if (at < url.size() && url[at] == ':') {
        port = uint32_t(std::strtoul(url.c_str() + at + 1, nullptr, 10));
        at = url.find('/', at);
        if (at == std::string::npos)
            return false;
    }
    path = url.substr(at, pathCapacity ? pathCapacity - 1 : 0);
    return true;
}

// HTTP/1.0 with "Connection: Close" asks the server to close after its reply, and that close is
// what makes the GET report.
std::string FormatGetRequest(const std::string& path, const std::string& host) {
    return "GET " + path + " HTTP/1.0\r\nConnection: Close\r\nUser-Agent: Halvorix Downloader 2.2\r\nHost: " + host +
           "\r\nAccept: */*\r\n\r\n";
}

bool AcceptRedirect(const std::string& location, uint32_t redirectsSoFar) {
    return redirectsSoFar < kMaxRedirects && StartsWithIgnoringCase(location, "http://") && location.size() > 7;
}

std::string Parser::Header(const std::string& name) const {
    const int slot = FindHeader(name);
    return slot < 0 ? std::string() : m_headers[size_t(slot)];
}

// Other lines are skipped, which is how the text of an error page passes by. "HTTP/1.1 404 Not
// Found" sets only the status and leaves the state alone; so does a 100, until the final status
// line overwrites it.
void Parser::StatusLine() {
    const size_t blank = m_line.find(' ');
    if (blank == std::string::npos || m_line.find(' ', blank + 1) == std::string::npos ||
        m_line.compare(0, 7, "HTTP/1.") != 0 || blank < 7)
        return;
    m_status = uint32_t(std::strtoul(m_line.c_str() + blank + 1, nullptr, 10));
    const char kind = m_line[blank + 1];
    if (kind != '2' && kind != '3')
        return;
    m_headers = {};
    m_body.clear();
    m_body.shrink_to_fit();
    m_redirect.clear();
    m_headersEnded = false;
    m_isSuccess = kind == '2';
    m_state = m_isSuccess ? kSuccessHeaders : kRedirectHeaders;
}

void Parser::HeaderLine() {
    if (m_line.empty()) {
        HeadersEnded();
        return;
    }
    const size_t colon = m_line.find(':');
    if (colon == std::string::npos)
        return;
    const int slot = FindHeader(m_line.substr(0, colon));
    // The value starts two characters after the colon: in "Content-Length: 42" that is position
    // 16, giving "42". A repeated header keeps its last value.
    if (slot >= 0 && kResponseHeader[slot])
        m_headers[size_t(slot)] = colon + 2 <= m_line.size() ? m_line.substr(colon + 2) : std::string();
}

void Parser::HeadersEnded() {
    if (!m_isSuccess) {
        m_redirect = m_headers[kLocation];
        m_state = kStatusLine;
        return;
    }
    m_expected = 0;
    m_lengthKnown = true;
    // "bytes 0-99/1000" gives first 0, last 99 and total 1000, so 100 bytes are expected. A
    // missing total counts as 0 and fails the check. A refused range leaves m_headersEnded false,
    // so Finish gives the status without a body.
    if (m_status == 206) {
        const std::string& range = m_headers[kContentRange];
        if (!StartsWithIgnoringCase(range, "bytes") || range.size() < 7) {
            m_state = kStatusLine;
            return;
        }
        char* end = nullptr;
        const uint64_t first = std::strtoull(range.c_str() + 6, &end, 10);
        const uint64_t last = *end ? std::strtoull(end + 1, &end, 10) : 0;
        uint64_t total = 0;
        if (*end)
            total = end[1] == '*' ? UINT32_MAX : std::strtoull(end + 1, nullptr, 10);
        if (!(first <= last && last < total)) {
            m_state = kStatusLine;
            return;
        }
        m_expected = last - first + 1;
    } else if (!m_headers[kContentLength].empty()) {
        m_expected = std::strtoull(m_headers[kContentLength].c_str(), nullptr, 10);
    } else {
        m_lengthKnown = false;
    }
    // Refused on the announced length, before any of the body is stored.
    if (m_expected > m_bodyLimit) {
        m_state = kFailed;
        return;
    }
    m_headersEnded = true;
    m_chunkRemaining = -1;
    m_state = kBody;
}

void Parser::Line() {
    switch (m_state) {
    case kStatusLine:
        StatusLine();
        break;
    case kChunkSize:
        // The blank line after a chunk's data is passed over. The mask keeps a huge size from
        // turning negative, which would mean that no chunk is open.
        if (!m_line.empty()) {
            m_chunkRemaining = int64_t(std::strtoull(m_line.c_str(), nullptr, 16) & INT64_MAX);
            m_state = kBody;
        }
        break;
    case kSuccessHeaders:
    case kRedirectHeaders:
        HeaderLine();
        break;
    case kBody:
    case kFailed:
        break;
    }
    m_line.clear();
}

// Returns the bytes taken; 0 with a changed state makes Feed read the same bytes as lines.
// m_chunkRemaining is -1 with no chunk open. For a chunk of 5, "hello" brings it to 0 and at once
// to -1, so the next size is read; only a size line of "0" leaves it at 0, which marks the last
// chunk.
size_t Parser::BodyBytes(const char* data, size_t length, bool& stop) {
    stop = false;
    const std::string& encoding = m_headers[kTransferEncoding];
    if (!encoding.empty() && m_chunkRemaining < 0) {
        m_state = strcasecmp(encoding.c_str(), "chunked") == 0 ? kChunkSize : kStatusLine;
        return 0;
    }
    if (!encoding.empty() && m_chunkRemaining == 0) {
        // The last chunk: what follows is read as lines at once, so where the reply was split
        // does not matter.
        m_state = kStatusLine;
        return 0;
    }
    size_t n = length;
    if (m_chunkRemaining >= 0)
        n = size_t(std::min<uint64_t>(n, uint64_t(m_chunkRemaining)));
    // A body of known length ends at that length wherever the deliveries split it.
    if (m_lengthKnown)
        n = size_t(std::min<uint64_t>(n, m_expected - m_body.size()));
    if (n == 0) {
        if (m_lengthKnown)
            m_state = kStatusLine;
        else
            stop = true;
        return 0;
    }
    // Catches bodies of unannounced length: with a limit of 100 and 90 held, 20 more fail the
    // reply and none of them are added.
    if (m_body.size() + n > m_bodyLimit) {
        m_state = kFailed;
        stop = true;
        return length;
    }
    m_body.append(data, n);
    // A chunk read to its end, or a body without chunks, leaves no chunk open.
    if (!encoding.empty())
        m_chunkRemaining -= int64_t(n);
    if (encoding.empty() || m_chunkRemaining == 0)
        m_chunkRemaining = -1;
    if (m_lengthKnown && m_body.size() == m_expected)
        m_state = kStatusLine;
    return n;
}

void Parser::Feed(const char* data, size_t length) {
    size_t at = 0;
    // The line feed of a carriage return that ended the last delivery.
    if (m_pendingCarriageReturn && length > 0) {
        m_pendingCarriageReturn = false;
        // The carriage return has already ended its line, so this line feed would otherwise count
        // as an empty line and end the headers early, or become the first byte of the body.
        if (data[0] == '\n')
            at = 1;
    }
    while (at < length && m_state != kFailed) {
        if (m_state == kBody) {
            bool stop = false;
            at += BodyBytes(data + at, length - at, stop);
            if (stop)
                return;
            continue;
        }
        const char byte = data[at++];
        if (byte == '\r' || byte == '\n') {
            if (byte == '\r' && at < length && data[at] == '\n')
                ++at;
            else if (byte == '\r' && at == length)
                m_pendingCarriageReturn = true;
            Line();
        } else if (byte == 8) {
            if (!m_line.empty())
                m_line.pop_back();
        } else if (m_line.size() < kLineCapacity - 1) {
            // Characters past the capacity are dropped, and the shortened line is still handled at
            // its end.
            m_line.push_back(byte);
        }
    }
}

// A status below 200 is reported as 0. A 2xx counts as having a body once its headers have ended,
// even an empty one.
Parser::Result Parser::Finish() {
    Result result;
    result.failed = m_state == kFailed;
    if (m_status >= 400) {
        result.status = m_status;
    } else if (m_status >= 300) {
        result.status = m_status;
        result.redirect = m_redirect;
    } else if (m_status >= 200) {
        result.status = m_status;
        result.hasBody = m_headersEnded && !result.failed;
        if (result.hasBody)
            result.body = m_body;
    }
    return result;
}

}  // namespace HttpReply

}  // namespace Downloader
