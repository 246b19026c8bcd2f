/*
 * Implements an asynchronous HTTP subset of the WinINet API over reference-counted objects that
 * callers see only as opaque handles. Sessions, connections and requests form a chain through
 * parent pointers; one locked table maps handles to objects, and nearly every entry point starts
 * by looking its handle up there. A caller opens a session, connects, opens a request and sends
 * it; sending copies everything into a settings block and hands that to a transfer, after which
 * reads drain the request's queue or park until data arrives. Request state, response fields and
 * the queue are used under the request's own lock, while a separate gate on each object orders
 * status callbacks against closing.
 */
#include "Platform/Internet/WinInet.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "Platform/System/CodePage.h"
#include "Platform/Internet/InternetObjects.h"

namespace Internet = Platform::Internet;

namespace {

// Guards both the table and the handle counter. It is held only for lookups and edits of the
// table, not while a callback runs.
std::mutex g_tableLock;
std::map<HINTERNET, std::shared_ptr<Internet::Object>>* g_table;  // leaked on purpose: the
                                                                  // transfer thread outlives statics
uintptr_t g_nextHandle = 0x1000;

// Publishes an object and gives it its handle. Values start at 0x1000 and step by 4, so the first
// three are 0x1000, 0x1004 and 0x1008. None is null, and a closed handle's value is not handed out
// again unless the counter wraps.
HINTERNET Register(const std::shared_ptr<Internet::Object>& object) {
    std::lock_guard<std::mutex> hold(g_tableLock);
    if (!g_table) {
        g_table = new std::map<HINTERNET, std::shared_ptr<Internet::Object>>;
    }
    // The handle is stored in the object before the table can return it, so whoever finds the
    // object also sees its handle.
    object->handle = reinterpret_cast<HINTERNET>(g_nextHandle);
    g_nextHandle += 4;
    (*g_table)[object->handle] = object;
    return object->handle;
}

// Returns a counted reference, so the object stays alive for the caller even if another thread
// closes the handle straight afterwards. On failure it has already set the last error, and callers
// simply return.
std::shared_ptr<Internet::Object> Find(HINTERNET handle) {
    std::lock_guard<std::mutex> hold(g_tableLock);
    if (g_table) {
        auto found = g_table->find(handle);
        if (found != g_table->end()) {
            return found->second;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

// T must be the class that belongs to the given kind, because the cast at the end is unchecked and
// the kind comparison is its only guard. An unknown handle and a handle of the wrong kind give
// different last errors.
template <class T>
std::shared_ptr<T> FindAs(HINTERNET handle, Internet::Kind kind) {
    std::shared_ptr<Internet::Object> object = Find(handle);
    if (!object) {
        return nullptr;
    }
    if (object->kind != kind) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(object);
}

// Counts the links up to the root: 0 for a session, 1 for a connection, 2 for a request.
int Depth(const Internet::Object& object) {
    int depth = 0;
    for (const Internet::Object* up = object.parent.get(); up; up = up->parent.get()) {
        ++depth;
    }
    return depth;
}

// An object counts as its own descendant, which is how Unregister removes the root along with its
// children. The comparison is by identity, so the two references must name the same instance.
bool Descends(const Internet::Object& object, const Internet::Object& ancestor) {
    for (const Internet::Object* up = &object; up; up = up->parent.get()) {
        if (up == &ancestor) {
            return true;
        }
    }
    return false;
}

// Takes the handle and its descendants out of the table, deepest first.
std::vector<std::shared_ptr<Internet::Object>> Unregister(const std::shared_ptr<Internet::Object>& root) {
    // The vector takes over the table's references, so the objects outlive their removal and can
    // still be notified. If another thread has already removed the same handle, the result is
    // empty.
    std::vector<std::shared_ptr<Internet::Object>> closed;
    std::lock_guard<std::mutex> hold(g_tableLock);
    // The table needs no null check here: the root came from Find, so the table exists. Erasing
    // returns the next iterator, which is why the loop advances only in the other branch.
    for (auto it = g_table->begin(); it != g_table->end();) {
        if (Descends(*it->second, *root)) {
            closed.push_back(it->second);
            it = g_table->erase(it);
        } else {
            ++it;
        }
    }
    // Closing a session with one connection and one request gives depths 2, 1, 0, so the request
    // comes first and the session last. The stable sort leaves siblings in table order.
    std::stable_sort(closed.begin(), closed.end(), [](const auto& a, const auto& b) { return Depth(*a) > Depth(*b); });
    return closed;
}

// Copies a snapshot when the child is created. Changing the callback or a timeout on the parent
// later affects only children opened after that, not existing ones.
void Inherit(Internet::Object& child, const Internet::Object& parent) {
    child.callback = parent.callback.load();
    child.connectTimeoutMs = parent.connectTimeoutMs.load();
    child.receiveTimeoutMs = parent.receiveTimeoutMs.load();
}

// Passes the new handle to the callback before the creating call has returned it. The object must
// already be registered, or the handle would be null and lookups on it would fail.
void NotifyCreated(Internet::Object& object) {
    INTERNET_ASYNC_RESULT result = {reinterpret_cast<DWORD_PTR>(object.handle), 0};
    Internet::Notify(object, INTERNET_STATUS_HANDLE_CREATED, &result, sizeof(result));
}

bool IsEmpty(LPCSTR text) {
    return !text || !*text;
}

// ---- URL cracking ----

struct UrlPart {
    const char* start = nullptr;
    size_t length = 0;
};

// The first character must be a letter; digits, plus, minus and dot are accepted only after it.
bool IsSchemeChar(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

INTERNET_SCHEME SchemeOf(const UrlPart& scheme) {
    static const struct {
        const char* name;
        INTERNET_SCHEME scheme;
    } kSchemes[] = {{"http", INTERNET_SCHEME_HTTP},
                    {"https", INTERNET_SCHEME_HTTPS},
                    {"ftp", INTERNET_SCHEME_FTP},
                    {"gopher", INTERNET_SCHEME_GOPHER},
                    {"file", INTERNET_SCHEME_FILE}};
    for (const auto& known : kSchemes) {
        if (std::strlen(known.name) == scheme.length) {
            bool same = true;
            for (size_t i = 0; i < scheme.length && same; ++i) {
                // Setting bit 0x20 folds ASCII capitals to lower case, so HTTP matches http. The
                // digits and punctuation allowed in a scheme already have that bit and stay
                // unchanged, so they can't turn into letters.
                same = (scheme.start[i] | 0x20) == known.name[i];
            }
            if (same) {
                return known.scheme;
            }
        }
    }
    return INTERNET_SCHEME_UNKNOWN;
}

// Zero means the scheme has no default port, which covers file and unknown schemes.
INTERNET_PORT DefaultPort(INTERNET_SCHEME scheme) {
    switch (scheme) {
    case INTERNET_SCHEME_HTTP:
        return INTERNET_DEFAULT_HTTP_PORT;
    case INTERNET_SCHEME_HTTPS:
        return INTERNET_DEFAULT_HTTPS_PORT;
    case INTERNET_SCHEME_FTP:
        return 21;
    case INTERNET_SCHEME_GOPHER:
        return 70;
    default:
        return 0;
    }
}

struct CrackedUrl {
    UrlPart scheme, user, password, host, path, extra;
    INTERNET_SCHEME nScheme = INTERNET_SCHEME_UNKNOWN;
    INTERNET_PORT port = 0;
};

DWORD Crack(const char* url, size_t length, CrackedUrl& out) {
    const char* end = url + length;
    const char* at = url;
    while (at < end && IsSchemeChar(*at, at == url)) {
        ++at;
    }
    // The length test comes before memcmp so that the comparison can't read past the end of the
    // given text.
    if (at == url || end - at < 3 || std::memcmp(at, "://", 3) != 0) {
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    }
    out.scheme = {url, size_t(at - url)};
    out.nScheme = SchemeOf(out.scheme);
    at += 3;
    const char* authorityEnd = at;
    // The authority ends at the first slash, question mark or hash, so an @ or a colon in the path
    // or query is not taken for user data or a port.
    while (authorityEnd < end && *authorityEnd != '/' && *authorityEnd != '?' && *authorityEnd != '#') {
        ++authorityEnd;
    }
    const char* hostStart = at;
    // Scans backwards so that the last @ separates user data from the host: a@b@host gives user
    // a@b. Within the user data the first colon splits, so u:p:q gives user u and password p:q.
    for (const char* p = authorityEnd; p > at; --p) {
        if (p[-1] == '@') {
            hostStart = p;
            const char* colon = static_cast<const char*>(std::memchr(at, ':', size_t(p - 1 - at)));
            out.user = {at, size_t((colon ? colon : p - 1) - at)};
            if (colon) {
                out.password = {colon + 1, size_t(p - 1 - (colon + 1))};
            }
            break;
        }
    }
    const char* hostEnd = authorityEnd;
    const char* portStart = nullptr;
    // A bracketed host may contain colons, so it is delimited by its closing bracket. [::1]:80
    // gives host ::1 without brackets and port 80; after the bracket only a colon or the end of
    // the authority is accepted.
    if (hostStart < authorityEnd && *hostStart == '[') {
        const char* close = static_cast<const char*>(std::memchr(hostStart, ']', size_t(authorityEnd - hostStart)));
        if (!close) {
            return ERROR_INTERNET_INVALID_URL;
        }
        out.host = {hostStart + 1, size_t(close - hostStart - 1)};
        if (close + 1 < authorityEnd) {
            if (close[1] != ':') {
                return ERROR_INTERNET_INVALID_URL;
            }
            portStart = close + 2;
        }
    } else {
        const char* colon = static_cast<const char*>(std::memchr(hostStart, ':', size_t(authorityEnd - hostStart)));
        if (colon) {
            hostEnd = colon;
            portStart = colon + 1;
        }
        out.host = {hostStart, size_t(hostEnd - hostStart)};
    }
    if (out.host.length == 0 && out.nScheme != INTERNET_SCHEME_FILE) {
        return ERROR_INTERNET_INVALID_URL;
    }
    out.port = DefaultPort(out.nScheme);
    if (portStart) {
        uint32_t port = 0;
        // A colon with no digits after it is an error and does not fall back to the default port.
        if (portStart == authorityEnd) {
            return ERROR_INTERNET_INVALID_URL;
        }
        for (const char* p = portStart; p < authorityEnd; ++p) {
            // The range is tested after each digit, so the 32-bit accumulator can't overflow
            // however long the text is. For 65536 it reaches 6553, then 65536, and is refused.
            if (*p < '0' || *p > '9' || (port = port * 10 + uint32_t(*p - '0')) > 65535) {
                return ERROR_INTERNET_INVALID_URL;
            }
        }
        out.port = INTERNET_PORT(port);
    }
    const char* extra = authorityEnd;
    while (extra < end && *extra != '?' && *extra != '#') {
        ++extra;
    }
    // The path starts exactly where the authority ends and the extra part starts where the path
    // ends. InternetCrackUrlA relies on the two being adjacent to join them.
    out.path = {authorityEnd, size_t(extra - authorityEnd)};
    out.extra = {extra, size_t(end - extra)};
    return ERROR_SUCCESS;
}

// One component by the caller's request; false when it does not fit its buffer.
bool Deliver(const UrlPart& part, LPSTR& buffer, DWORD& length) {
    if (buffer && length > 0) {
        // The terminator needs room too: a 7-character host with length 7 fails and reports 8,
        // while length 8 succeeds and reports 7.
        if (part.length >= length) {
            length = DWORD(part.length + 1);
            return false;
        }
        if (part.length) {
            std::memcpy(buffer, part.start, part.length);
        }
        buffer[part.length] = 0;
        length = DWORD(part.length);
    } else if (length > 0) {
        // The result points into the caller's URL and is not terminated at the component's end, so
        // the returned length must be used. An absent component gets an empty string.
        buffer = const_cast<LPSTR>(part.start ? part.start : "");
        length = DWORD(part.length);
    }
    return true;
}

// ---- Request headers ----

// The caller's header lines; false for a block that is not one.
bool ParseHeaderBlock(const char* text, size_t length, std::vector<std::string>& lines) {
    // Blank lines may only trail the block. Once one has been seen, a further header line makes
    // the whole block invalid.
    bool blankSeen = false;
    size_t at = 0;
    while (at < length) {
        const char* newline = static_cast<const char*>(std::memchr(text + at, '\n', length - at));
        size_t lineEnd = newline ? size_t(newline - text) : length;
        std::string line(text + at, lineEnd - at);
        at = newline ? lineEnd + 1 : length;
        // Both CRLF and bare LF end a line, and the last line may have no ending at all.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            blankSeen = true;
            continue;
        }
        const size_t colon = line.find(':');
        // Refuses an empty name, a missing colon, and whitespace before the colon, which also
        // rules out folded continuation lines. A stray carriage return or null inside the line is
        // refused as well, so one entry stays one header.
        if (blankSeen || colon == 0 || colon == std::string::npos || line.find_first_of("\r\t ") < colon ||
            line.find('\r') != std::string::npos || line.find('\0') != std::string::npos) {
            return false;
        }
        lines.push_back(std::move(line));
    }
    return true;
}

// The scheme comes from the request's secure flag, not from the port, and the port is always
// written out. A host containing a colon gets brackets, and a path without a leading slash gets
// one.
std::string RequestUrl(const Internet::Request& request, const Internet::Connection& connection) {
    std::string url = (request.flags & INTERNET_FLAG_SECURE) ? "https://" : "http://";
    if (connection.host.find(':') != std::string::npos) {
        url += "[" + connection.host + "]";
    } else {
        url += connection.host;
    }
    url += ":" + std::to_string(connection.port);
    if (request.path.empty() || request.path[0] != '/') {
        url += "/";
    }
    return url + request.path;
}

bool HasHeader(const std::vector<std::string>& lines, const char* name) {
    const size_t length = std::strlen(name);
    for (const std::string& line : lines) {
        // The colon must follow the name directly, so a longer name that merely begins with the
        // same text does not match. The size test keeps the index within the line.
        if (line.size() > length && line[length] == ':' && strncasecmp(line.c_str(), name, length) == 0) {
            return true;
        }
    }
    return false;
}

// ---- Cookies ----

std::string ToUtf8(LPCWSTR text, bool& ok) {
    ok = true;
    if (!text) {
        return std::string();
    }
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        ok = false;
        return std::string();
    }
    std::string result(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, &result[0], size, nullptr, nullptr);
    // A length of -1 makes the conversion include the terminator in its count, so the last byte is
    // dropped here.
    result.pop_back();
    return result;
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The folder of a URL path, as a cookie's default path.
std::string DefaultCookiePath(const std::string& path) {
    // The path /a/b/c gives /a/b, while /a and an empty path both give a single slash.
    const size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == 0 || slash == std::string::npos) {
        return "/";
    }
    return path.substr(0, slash);
}

}  // namespace

// ---- Notifications ----

void Internet::Notify(Object& object, DWORD status, LPVOID information, DWORD length) {
    INTERNET_STATUS_CALLBACK callback = object.callback.load();
    if (!callback || callback == INTERNET_INVALID_STATUS_CALLBACK) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(object.gateLock);
        if (object.closing) {
            return;
        }
        ++object.callsInFlight;
    }
    // The gate lock is released during the call, so a callback that triggers another notification
    // on the same object does not deadlock.
    callback(object.handle, object.context, status, information, length);
    std::lock_guard<std::mutex> hold(object.gateLock);
    if (--object.callsInFlight == 0) {
        object.gateIdle.notify_all();
    }
}

// Shuts the gate, waits for running callbacks to return, then sends the final notification. It
// must not be called from inside a callback of the same object, since it would wait for its own
// caller.
void Internet::NotifyClosing(Object& object) {
    {
        std::unique_lock<std::mutex> hold(object.gateLock);
        object.closing = true;
        object.gateIdle.wait(hold, [&] { return object.callsInFlight == 0; });
    }
    INTERNET_STATUS_CALLBACK callback = object.callback.load();
    if (callback && callback != INTERNET_INVALID_STATUS_CALLBACK) {
        HINTERNET handle = object.handle;
        // Called directly, because Notify drops everything once closing is set.
        callback(handle, object.context, INTERNET_STATUS_HANDLE_CLOSING, &handle, sizeof(handle));
    }
}

// Adds bytes to a ring whose capacity is 65536 or a doubling of it. Always being a power of two is
// what lets the masks here and in Take replace a modulo. The queue has no lock of its own.
void Internet::ByteQueue::Append(const char* bytes, size_t count) {
    if (count == 0) {
        return;
    }
    if (m_size + count > m_ring.size()) {
        size_t capacity = m_ring.empty() ? 65536 : m_ring.size();
        while (capacity < m_size + count) {
            capacity *= 2;
        }
        std::vector<char> grown(capacity);
        // Take reduces the stored size while it copies the old contents out in order, so the size
        // is saved first and restored after the swap. The data then starts at index 0.
        const size_t size = m_size;
        Take(grown.data(), size);
        m_ring.swap(grown);
        m_head = 0;
        m_size = size;
    }
    const size_t tail = (m_head + m_size) & (m_ring.size() - 1);
    // The write may wrap around. With capacity 65536, head 65000 and size 500, the tail is 65500;
    // of 100 new bytes, 36 go to the end and 64 to the start.
    const size_t first = std::min(count, m_ring.size() - tail);
    std::memcpy(&m_ring[tail], bytes, first);
    std::memcpy(&m_ring[0], bytes + first, count - first);
    m_size += count;
}

// Removes up to the given capacity from the front and returns the number copied, which is zero for
// an empty queue. The early return also keeps the code below from indexing an empty ring.
size_t Internet::ByteQueue::Take(char* destination, size_t capacity) {
    const size_t count = std::min(capacity, m_size);
    if (count == 0) {
        return 0;
    }
    const size_t first = std::min(count, m_ring.size() - m_head);
    std::memcpy(destination, &m_ring[m_head], first);
    std::memcpy(destination + first, &m_ring[0], count - first);
    m_head = (m_head + count) & (m_ring.size() - 1);
    m_size -= count;
    return count;
}

// ---- The API ----

HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass, DWORD flags) {
    // Only asynchronous sessions are supported, and the flag must be the sole one set.
    if (flags != INTERNET_FLAG_ASYNC) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    if (accessType != INTERNET_OPEN_TYPE_PRECONFIG && accessType != INTERNET_OPEN_TYPE_DIRECT &&
        (accessType != INTERNET_OPEN_TYPE_PROXY || IsEmpty(proxy))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto session = std::make_shared<Internet::Session>();
    session->agent = agent ? agent : "";
    session->accessType = accessType;
    if (accessType == INTERNET_OPEN_TYPE_PROXY) {
        session->proxy = proxy;
        session->proxyBypass = proxyBypass ? proxyBypass : "";
        // Semicolon separators in the bypass list become commas before it is stored. No creation
        // notice follows, because a caller can install a callback only once it has this handle.
        std::replace(session->proxyBypass.begin(), session->proxyBypass.end(), ';', ',');
    }
    return Register(session);
}

// Returns the previous callback, which may be null. An unknown handle gives the invalid-callback
// value instead, so the two cases can be told apart.
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET handle, INTERNET_STATUS_CALLBACK callback) {
    std::shared_ptr<Internet::Object> object = Find(handle);
    if (!object) {
        return INTERNET_INVALID_STATUS_CALLBACK;
    }
    return object->callback.exchange(callback);
}

BOOL InternetCrackUrlA(LPCSTR url, DWORD length, DWORD, LPURL_COMPONENTSA components) {
    if (!url || !components || components->dwStructSize != sizeof(URL_COMPONENTSA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CrackedUrl cracked;
    const DWORD error = Crack(url, length ? length : std::strlen(url), cracked);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    UrlPart path = cracked.path;
    const bool wantsExtra = components->lpszExtraInfo || components->dwExtraInfoLength;
    if (!wantsExtra) {
        // A caller that does not ask for the extra part gets it as the tail of the path: /x?y
        // arrives whole.
        path.length += cracked.extra.length;
    }
    bool fits = Deliver(cracked.scheme, components->lpszScheme, components->dwSchemeLength);
    // Deliver stands on the left of the conjunction so that it still runs after an earlier
    // failure. One call therefore reports the needed size of every requested component that did
    // not fit.
    fits = Deliver(cracked.host, components->lpszHostName, components->dwHostNameLength) && fits;
    fits = Deliver(cracked.user, components->lpszUserName, components->dwUserNameLength) && fits;
    fits = Deliver(cracked.password, components->lpszPassword, components->dwPasswordLength) && fits;
    fits = Deliver(path, components->lpszUrlPath, components->dwUrlPathLength) && fits;
    if (wantsExtra) {
        fits = Deliver(cracked.extra, components->lpszExtraInfo, components->dwExtraInfoLength) && fits;
    }
    components->nScheme = cracked.nScheme;
    components->nPort = cracked.port;
    if (!fits) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return TRUE;
}

HINTERNET InternetConnectA(HINTERNET sessionHandle, LPCSTR serverName, INTERNET_PORT port, LPCSTR userName,
                           LPCSTR password, DWORD service, DWORD, DWORD_PTR context) {
    auto session = FindAs<Internet::Session>(sessionHandle, Internet::Kind::kSession);
    if (!session) {
        return nullptr;
    }
    // Only HTTP connections without credentials are accepted; null and empty strings both count as
    // no credentials.
    if (IsEmpty(serverName) || service != INTERNET_SERVICE_HTTP || !IsEmpty(userName) || !IsEmpty(password)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto connection = std::make_shared<Internet::Connection>(context);
    connection->parent = session;
    connection->host = serverName;
    connection->port = port == INTERNET_INVALID_PORT_NUMBER ? INTERNET_PORT(INTERNET_DEFAULT_HTTP_PORT) : port;
    Inherit(*connection, *session);
    Register(connection);
    // The callback may close the new handle before this function returns. The local reference
    // keeps the object alive for the return statement.
    NotifyCreated(*connection);
    return connection->handle;
}

// Accepts any kind of handle. The new value reaches children only if they are created later,
// through Inherit.
BOOL InternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) {
    std::shared_ptr<Internet::Object> object = Find(handle);
    if (!object) {
        return FALSE;
    }
    if (option != INTERNET_OPTION_CONNECT_TIMEOUT && option != INTERNET_OPTION_RECEIVE_TIMEOUT) {
        SetLastError(ERROR_INTERNET_INVALID_OPTION);
        return FALSE;
    }
    if (!buffer || bufferLength != sizeof(DWORD)) {
        SetLastError(ERROR_INTERNET_BAD_OPTION_LENGTH);
        return FALSE;
    }
    DWORD value;
    std::memcpy(&value, buffer, sizeof(value));
    (option == INTERNET_OPTION_CONNECT_TIMEOUT ? object->connectTimeoutMs : object->receiveTimeoutMs) = value;
    return TRUE;
}

HINTERNET HttpOpenRequestA(HINTERNET connectionHandle, LPCSTR verb, LPCSTR objectName, LPCSTR version, LPCSTR referrer,
                           LPCSTR* acceptTypes, DWORD flags, DWORD_PTR context) {
    auto connection = FindAs<Internet::Connection>(connectionHandle, Internet::Kind::kConnection);
    if (!connection) {
        return nullptr;
    }
    if (!IsEmpty(version) && std::strcmp(version, "HTTP/1.1") != 0 && std::strcmp(version, "HTTP/1.0") != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto request = std::make_shared<Internet::Request>(context);
    request->parent = connection;
    request->verb = IsEmpty(verb) ? "GET" : verb;
    request->path = IsEmpty(objectName) ? "/" : objectName;
    request->version = IsEmpty(version) ? "HTTP/1.1" : version;
    request->referrer = referrer ? referrer : "";
    // The array ends with a null pointer and may itself be null. The entries text/html and
    // image/png become "text/html, image/png".
    for (LPCSTR* type = acceptTypes; type && *type; ++type) {
        request->accept += (request->accept.empty() ? "" : ", ") + std::string(*type);
    }
    request->flags = flags;
    Inherit(*request, *connection);
    Register(request);
    NotifyCreated(*request);
    return request->handle;
}

// Starts the transfer and reports it by returning FALSE with ERROR_IO_PENDING, so callers must
// check the last error to tell a started request from a failed one. Headers and body are copied,
// so the caller's buffers are not needed afterwards.
BOOL HttpSendRequestA(HINTERNET requestHandle, LPCSTR headers, DWORD headersLength, LPVOID optional,
                      DWORD optionalLength) {
    auto request = FindAs<Internet::Request>(requestHandle, Internet::Kind::kRequest);
    if (!request) {
        return FALSE;
    }
    Internet::RequestSettings settings;
    if (headers) {
        // A length of -1 means the header text is null-terminated.
        const size_t length = headersLength == DWORD(-1) ? std::strlen(headers) : headersLength;
        if (!ParseHeaderBlock(headers, length, settings.headers)) {
            SetLastError(ERROR_HTTP_INVALID_HEADER);
            return FALSE;
        }
    }
    if (optionalLength && !optional) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The parent pointers keep the connection and session alive as long as the request, even if
    // their handles have been closed. The casts hold because the creating functions only link a
    // request to a connection and a connection to a session.
    const auto& connection = static_cast<const Internet::Connection&>(*request->parent);
    const auto& session = static_cast<const Internet::Session&>(*connection.parent);
    {
        std::lock_guard<std::mutex> hold(request->lock);
        // The check and the change happen under one lock, so of two simultaneous sends only one
        // proceeds. Arguments are validated earlier, so a malformed call leaves the request open
        // for another try.
        if (request->state != Internet::RequestState::kOpen) {
            SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
            return FALSE;
        }
        request->state = Internet::RequestState::kSending;
    }
    settings.url = RequestUrl(*request, connection);
    settings.verb = request->verb;
    settings.http10 = request->version == "HTTP/1.0";
    settings.agent = session.agent;
    settings.referrer = request->referrer;
    settings.accept = request->accept;
    // A POST without data still counts as having a body, of zero length, and so does a non-null
    // pointer with length zero.
    settings.hasBody = optional != nullptr || request->verb == "POST";
    settings.body.assign(static_cast<const char*>(optional), optional ? optionalLength : 0);
    if (!HasHeader(settings.headers, "Content-Type")) {
        settings.headers.push_back("Content-Type:");  // none unless the caller names one
    }
    settings.accessType = session.accessType;
    settings.proxy = session.proxy;
    settings.proxyBypass = session.proxyBypass;
    settings.connectTimeoutMs = request->connectTimeoutMs;
    settings.receiveTimeoutMs = request->receiveTimeoutMs;
    Internet::StartTransfer(request, std::move(settings));
    // Set after the transfer is started so that nothing in that call can overwrite the value the
    // caller reads.
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

namespace {

const Internet::Header* FindHeader(const std::vector<Internet::Header>& headers, const char* name) {
    for (const Internet::Header& header : headers) {
        if (strcasecmp(header.name.c_str(), name) == 0) {
            return &header;
        }
    }
    return nullptr;
}

bool ParseDecimal(const std::string& text, uint64_t limit, uint64_t& value) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = uint64_t(c - '0');
        // Tests for overflow before multiplying. With limit 4294967295 and value 429496729, a next
        // digit 5 passes, but 6 fails because (4294967295 - 6) / 10 is 429496728.
        if (value > (limit - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

// The length has two meanings. On failure it is the size needed including the terminator, on
// success the text length without it: 200 needs 4 bytes and reports 3.
BOOL ReturnText(const std::string& text, LPVOID buffer, LPDWORD bufferLength) {
    if (!buffer || *bufferLength <= text.size()) {
        *bufferLength = DWORD(text.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *bufferLength = DWORD(text.size());
    return TRUE;
}

BOOL ReturnNumber(const std::string& text, bool wide, LPVOID buffer, LPDWORD bufferLength) {
    const DWORD size = wide ? sizeof(ULONGLONG) : sizeof(DWORD);
    // The size check comes before parsing, so a caller can ask for the size even when the text is
    // not a number; the parse error appears only once the buffer is large enough.
    if (!buffer || *bufferLength < size) {
        *bufferLength = size;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    uint64_t value = 0;
    if (!ParseDecimal(text, wide ? UINT64_MAX : UINT32_MAX, value)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    if (wide) {
        const ULONGLONG number = value;
        std::memcpy(buffer, &number, size);
    } else {
        const DWORD number = DWORD(value);
        std::memcpy(buffer, &number, size);
    }
    *bufferLength = size;
    return TRUE;
}

}  // namespace

// The low 16 bits of the level choose the item and the high bits its format: text when clear,
// otherwise a 32-bit or 64-bit number but not both. An index is not supported and must be null.
BOOL HttpQueryInfoA(HINTERNET requestHandle, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD index) {
    auto request = FindAs<Internet::Request>(requestHandle, Internet::Kind::kRequest);
    if (!request) {
        return FALSE;
    }
    const DWORD modifiers = infoLevel & 0xFFFF0000u;
    const DWORD level = infoLevel & 0xFFFFu;
    if (!bufferLength || index || (modifiers & ~(HTTP_QUERY_FLAG_NUMBER | HTTP_QUERY_FLAG_NUMBER64)) ||
        modifiers == (HTTP_QUERY_FLAG_NUMBER | HTTP_QUERY_FLAG_NUMBER64)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string text;
    {
        std::lock_guard<std::mutex> hold(request->lock);
        // A zero status means no response headers are available yet.
        if (request->statusCode == 0) {
            SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
            return FALSE;
        }
        if (level == HTTP_QUERY_STATUS_CODE) {
            text = std::to_string(request->statusCode);
        } else if (level == HTTP_QUERY_CONTENT_LENGTH || level == HTTP_QUERY_LAST_MODIFIED ||
                   level == HTTP_QUERY_CONTENT_RANGE) {
            const char* name = level == HTTP_QUERY_CONTENT_LENGTH  ? "Content-Length"
                               : level == HTTP_QUERY_LAST_MODIFIED ? "Last-Modified"
                                                                   : "Content-Range";
            // The pointer leads into the request's header list, so the value is copied out before
            // the lock is released.
            const Internet::Header* header = FindHeader(request->headers, name);
            if (!header) {
                SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
                return FALSE;
            }
            text = header->value;
        } else {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    if (modifiers == 0) {
        return ReturnText(text, buffer, bufferLength);
    }
    return ReturnNumber(text, modifiers == HTTP_QUERY_FLAG_NUMBER64, buffer, bufferLength);
}

// Has three outcomes: queued bytes are returned at once, a finished and drained transfer returns
// success with zero bytes, and anything else parks the read. The length field is the capacity on
// entry and the byte count on return.
BOOL InternetReadFileExA(HINTERNET requestHandle, LPINTERNET_BUFFERSA buffers, DWORD, DWORD_PTR) {
    auto request = FindAs<Internet::Request>(requestHandle, Internet::Kind::kRequest);
    if (!request) {
        return FALSE;
    }
    if (!buffers || buffers->dwStructSize != sizeof(INTERNET_BUFFERSA) ||
        (!buffers->lpvBuffer && buffers->dwBufferLength)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::unique_lock<std::mutex> hold(request->lock);
    // Only one read may be parked at a time, and reading needs a request that has moved past
    // sending.
    if (request->pendingRead || request->state == Internet::RequestState::kOpen ||
        request->state == Internet::RequestState::kSending) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return FALSE;
    }
    if (request->body.Size() > 0) {
        DWORD taken = DWORD(request->body.Take(static_cast<char*>(buffers->lpvBuffer), buffers->dwBufferLength));
        buffers->dwBufferLength = taken;
        // A paused transfer resumes only once this read has brought the queue below the threshold.
        // The decision is made under the lock, so two reads can't both resume it.
        const bool resume = request->paused && request->body.Size() < Internet::kQueueResume;
        if (resume) {
            request->paused = false;
        }
        // The lock is not recursive, so it is released before the callback, which may well issue
        // the next read on this request.
        hold.unlock();
        if (resume) {
            Internet::ResumeTransfer(request);
        }
        Internet::Notify(*request, INTERNET_STATUS_RESPONSE_RECEIVED, &taken, sizeof(taken));
        return TRUE;
    }
    if (request->state == Internet::RequestState::kFinished) {
        // A transfer error is reported only after the queue is empty, so bytes that arrived before
        // the failure are still delivered.
        if (request->error != 0) {
            SetLastError(request->error);
            return FALSE;
        }
        buffers->dwBufferLength = 0;
        return TRUE;
    }
    // The caller's own structure is kept by pointer, so it and its buffer must stay valid until
    // the read completes or the handle is closed.
    request->pendingRead = buffers;
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

// Turns a cookie string into one tab-separated line of domain, subdomain flag, path, secure flag,
// expiry, name and value. The name may come as its own argument or, when null or empty, from the
// data as name=value.
BOOL InternetSetCookieW(LPCWSTR url, LPCWSTR name, LPCWSTR data) {
    bool urlOk = false, nameOk = false, dataOk = false;
    const std::string target = ToUtf8(url, urlOk);
    std::string cookieName = ToUtf8(name, nameOk);
    std::string cookieData = ToUtf8(data, dataOk);
    CrackedUrl cracked;
    if (!url || !data || !urlOk || !nameOk || !dataOk ||
        Crack(target.c_str(), target.size(), cracked) != ERROR_SUCCESS ||
        (cracked.nScheme != INTERNET_SCHEME_HTTP && cracked.nScheme != INTERNET_SCHEME_HTTPS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> fields;
    // The bound is inclusive so that empty data still yields one field, which makes the first
    // element valid below. The data a=b; path=/x gives the fields a=b and path=/x.
    for (size_t at = 0; at <= cookieData.size();) {
        const size_t semicolon = std::min(cookieData.find(';', at), cookieData.size());
        fields.push_back(Trim(cookieData.substr(at, semicolon - at)));
        at = semicolon + 1;
    }
    std::string value = fields[0];
    if (cookieName.empty()) {
        const size_t equals = value.find('=');
        if (equals == std::string::npos) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        cookieName = Trim(value.substr(0, equals));
        value = Trim(value.substr(equals + 1));
    }
    std::string domain(cracked.host.start, cracked.host.length);
    std::string path = DefaultCookiePath(std::string(cracked.path.start, cracked.path.length));
    bool subdomains = false, secure = false;
    for (size_t i = 1; i < fields.size(); ++i) {
        const std::string& field = fields[i];
        // A path attribute counts only if it starts with a slash; otherwise the folder taken from
        // the URL stays in force.
        if (strncasecmp(field.c_str(), "path=", 5) == 0 && field.size() > 5 && field[5] == '/') {
            path = field.substr(5);
        } else if (strncasecmp(field.c_str(), "domain=", 7) == 0 && field.size() > 7) {
            // A leading dot is dropped here because one is added back when the line is built.
            // Naming a domain is also what turns on subdomain matching; without it the cookie
            // stays with the URL's host.
            domain = field.substr(field[7] == '.' ? 8 : 7);
            subdomains = true;
        } else if (strcasecmp(field.c_str(), "secure") == 0) {
            secure = true;
        }
    }
    // Joined only so that one search covers every part that goes into the line. A tab or line
    // break in any of them would shift the fields or start a second line.
    const std::string all = cookieName + value + domain + path;
    if (cookieName.empty() || cookieName.find('=') != std::string::npos || domain.empty() ||
        all.find_first_of("\t\r\n") != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Internet::AddCookie((subdomains ? "." : "") + domain + (subdomains ? "\tTRUE\t" : "\tFALSE\t") + path +
                        (secure ? "\tTRUE" : "\tFALSE") + "\t0\t" + cookieName + "\t" + value);
    return TRUE;
}

// Closes the handle and everything opened beneath it. The handles are already invalid when this
// returns, while the closing notices belong to the object list handed on at the end.
BOOL InternetCloseHandle(HINTERNET handle) {
    std::shared_ptr<Internet::Object> object = Find(handle);
    if (!object) {
        return FALSE;
    }
    std::vector<std::shared_ptr<Internet::Object>> closed = Unregister(object);
    for (const auto& each : closed) {
        {
            // From here on Notify starts no new callback for the object, though one already
            // running may still finish. The gate lock is released before the request lock is
            // taken, so the two are not nested.
            std::lock_guard<std::mutex> hold(each->gateLock);
            each->closing = true;
        }
        if (each->kind == Internet::Kind::kRequest) {
            auto& request = static_cast<Internet::Request&>(*each);
            std::lock_guard<std::mutex> hold(request.lock);
            request.pendingRead = nullptr;  // the caller may free the buffer once we return
        }
    }
    Internet::CloseObjects(std::move(closed));
    return TRUE;
}
