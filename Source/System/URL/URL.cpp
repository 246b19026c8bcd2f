#include "System/URL/URL.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "System/Jobs/ThreadPool.h"
#include "System/String/String.h"
#include "System/Thread/Sync.h"

using Halvorix::URL::DownloadCallback;
namespace Status = Halvorix::URL;

// Phases of a request record.
constexpr int kPhaseConnecting = 0;
constexpr int kPhaseSent = 1;
constexpr int kPhaseCompleted = 2;

// One per started request; the context value of every WinINet handle of the request.
//
// Its life: the connection handle holds one reference from InternetConnectA until its
// HANDLE_CLOSING notification, the response reader another while it runs. OnComplete comes
// with the last reference, so exactly once and only after the reader is done with the
// callback; the record is freed right after, when no notification can name it any more.
struct URL::RequestRecord {
    HINTERNET internet = nullptr;
    std::atomic<HINTERNET> connection{nullptr};
    std::atomic<HINTERNET> request{nullptr};
    HANDLE connectionCreated = nullptr;
    HANDLE requestCreated = nullptr;
    HANDLE requestComplete = nullptr;
    HANDLE responseReceived = nullptr;
    std::atomic<int> phase{kPhaseConnecting};
    std::atomic<bool> ended{false};
    std::atomic<bool> started{false};
    std::atomic<DWORD> internetError{0};
    std::atomic<uint32_t> status{Status::kStatusFailed};
    DownloadCallback* callback = nullptr;
    // DownloadURL gave up after the connection was opened: OnComplete is not called.
    std::atomic<bool> abandoned{false};
    // The connection's HANDLE_CLOSING has come.
    std::atomic<bool> closed{false};
    // The reader starts before the send has completed and waits for it first.
    bool awaitingSend = false;
    // IsCancelled said so while the reader waited: the reader closed the connection.
    std::atomic<bool> cancelled{false};
    // Held while the reader or WinINet's thread calls OnData or IsCancelled, so that a callback
    // taking its blocks where they arrive is still called by one thread at a time.
    std::recursive_mutex callbackLock;
    std::atomic<int> references{1};
    uint32_t timeoutMs = Status::kDefaultTimeoutMs;
    // For a callback that takes its blocks where they arrive, a read that pends is carried on
    // by its completion, on WinINet's thread, and the reader only waits for bodyEnded.
    std::atomic<bool> readPending{false};  // such a read is under way
    std::atomic<bool> bodyDone{false};     // the blocks' side ended the body, status set
    HANDLE bodyEnded = nullptr;
    INTERNET_BUFFERSA buffers = {};
    unsigned char block[Status::kBlockSize];
};

using URL::RequestRecord;

namespace {

const char kAgent[] = "Halvorix Web Client";
// How often a waiting reader asks whether its request is still wanted.
constexpr uint32_t kCancelPollMs = 50;
constexpr size_t kUrlPartCapacity = 1024;
constexpr size_t kHeaderCapacity = 1024;

std::mutex g_internetLock;
HINTERNET g_internet;

void FreeRecord(RequestRecord* record) {
    for (HANDLE* event : {&record->connectionCreated, &record->requestCreated, &record->requestComplete,
                          &record->responseReceived, &record->bodyEnded}) {
        if (*event) {
            (void)Event::Close(event);  // nothing waits on them any more
        }
    }
    delete record;
}

// Null when its events cannot be made.
RequestRecord* NewRecord(DownloadCallback* callback) {
    RequestRecord* record = new RequestRecord;
    record->callback = callback;
    if (!Event::Create(&record->connectionCreated) || !Event::Create(&record->requestCreated) ||
        !Event::Create(&record->requestComplete) || !Event::Create(&record->responseReceived) ||
        !Event::Create(&record->bodyEnded)) {
        FreeRecord(record);
        return nullptr;
    }
    return record;
}

// Drops one reference; the last one ends the request.
void Release(RequestRecord* record) {
    if (record->references.fetch_sub(1) != 1) {
        return;
    }
    if (!record->abandoned) {
        record->callback->OnComplete(record->status);
    }
    FreeRecord(record);
}

// The end of the reader's part: the record may be gone once its reference is dropped, so the
// connection handle is taken first. Closing it leads to HANDLE_CLOSING and so to OnComplete.
void EndRequest(RequestRecord* record) {
    const HINTERNET connection = record->connection;
    const bool closedOutside = record->closed;
    Release(record);
    if (!closedOutside) {
        (void)InternetCloseHandle(connection);  // fails only when it closed meanwhile
    }
}

uint32_t StatusOfInternetError(DWORD error) {
    switch (error) {
    case ERROR_INTERNET_TIMEOUT:
        return Status::kStatusTimedOut;
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
        return Status::kStatusNameNotResolved;
    case ERROR_INTERNET_CANNOT_CONNECT:
        return Status::kStatusCannotConnect;
    default:
        return Status::kStatusFailed;
    }
}

uint32_t StatusOfHttpCode(DWORD code) {
    switch (code) {
    case 304:
        return Status::kStatusNotModified;
    case 400:
        return Status::kStatusBadRequest;
    case 403:
        return Status::kStatusForbidden;
    case 404:
        return Status::kStatusNotFound;
    default:
        return Status::kStatusFailed;
    }
}

// Reports the headers of interest; false (with the status set) when the answer is no success.
bool ReadHeaders(RequestRecord* record) {
    DownloadCallback* callback = record->callback;
    DWORD code = 0;
    DWORD length = sizeof(code);
    if (!HttpQueryInfoA(record->request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &length, nullptr)) {
        code = 0;
    }
    callback->SetHttpStatus(code);
    if (code < 200 || code > 299) {
        record->status = StatusOfHttpCode(code);
        return false;
    }
    char text[256];
    length = sizeof(text);
    if (HttpQueryInfoA(record->request, HTTP_QUERY_LAST_MODIFIED, text, &length, nullptr)) {
        callback->SetLastModified(text);
    }
    length = sizeof(text);
    if (HttpQueryInfoA(record->request, HTTP_QUERY_CONTENT_LENGTH, text, &length, nullptr)) {
        char* end = nullptr;
        const long long contentLength = std::strtoll(text, &end, 10);
        if (end != text && *end == 0 && contentLength >= 0) {
            callback->SetContentLength(contentLength);
        }
    }
    length = sizeof(text);
    if (HttpQueryInfoA(record->request, HTTP_QUERY_CONTENT_RANGE, text, &length, nullptr)) {
        callback->SetContentRange(text);
    }
    return true;
}

bool AskCancelled(RequestRecord* record) {
    std::lock_guard<std::recursive_mutex> hold(record->callbackLock);
    return record->callback->IsCancelled();
}

// Waits for the event (INFINITE: as long as the connection's own timeouts let it), asking the
// callback meanwhile whether the request is still wanted. A cancelled request closes its
// connection, so WinINet gives up what it waits for and HANDLE_CLOSING ends the wait at once.
// False when the time ran out.
bool WaitAnswer(RequestRecord* record, HANDLE* event, uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        uint32_t slice = kCancelPollMs;
        if (timeoutMs != INFINITE) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            slice = uint32_t(std::min<long long>(slice, left));
        }
        if (Event::WaitTimeout(slice, event)) {
            return true;
        }
        if (!record->cancelled && AskCancelled(record)) {
            record->cancelled = true;
            (void)InternetCloseHandle(record->connection);
        }
    }
}

// One read; false when the request must end (the status is set).
bool ReadBlock(RequestRecord* record, DWORD& bytes) {
    INTERNET_BUFFERSA buffers = {};
    buffers.dwStructSize = sizeof(buffers);
    buffers.lpvBuffer = record->block;
    buffers.dwBufferLength = sizeof(record->block);
    if (!InternetReadFileExA(record->request, &buffers, 0, reinterpret_cast<DWORD_PTR>(record))) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            record->status = StatusOfInternetError(error);
            return false;
        }
        (void)WaitAnswer(record, &record->requestComplete, INFINITE);
        if (record->cancelled) {
            record->status = Status::kStatusCancelled;
            return false;
        }
        if (record->closed) {
            record->status = Status::kStatusFailed;
            return false;
        }
        if (const DWORD failure = record->internetError) {
            record->status = StatusOfInternetError(failure);
            return false;
        }
    }
    bytes = buffers.dwBufferLength;
    return true;
}

// Hands one block read on; false when the body has ended (the status is set).
bool HandOn(RequestRecord* record, DWORD bytes) {
    DownloadCallback* callback = record->callback;
    std::lock_guard<std::recursive_mutex> hold(record->callbackLock);
    if (record->ended) {
        // The status callback ended the request while a block was on its way.
        if (bytes) {
            record->status = Status::kStatusFailed;
        }
        return false;
    }
    if (bytes == 0) {
        return false;
    }
    // Every block is announced; one whose notification never came is a broken transfer.
    if (!WaitAnswer(record, &record->responseReceived, record->timeoutMs)) {
        record->status = Status::kStatusTimedOut;
        return false;
    }
    if (record->cancelled) {
        record->status = Status::kStatusCancelled;
        return false;
    }
    if (!callback->OnData(record->block, bytes)) {
        record->status = Status::kStatusRefused;
        return false;
    }
    if (callback->IsCancelled()) {
        record->status = Status::kStatusCancelled;
        return false;
    }
    return true;
}

// Reads and hands on blocks while they come at once; true when the body has ended (the status
// is set), false while a read is pending: its completion carries on, on WinINet's thread.
bool PumpBody(RequestRecord* record) {
    for (;;) {
        record->buffers = {};
        record->buffers.dwStructSize = sizeof(record->buffers);
        record->buffers.lpvBuffer = record->block;
        record->buffers.dwBufferLength = sizeof(record->block);
        // Set first: the completion may come before the call returns.
        record->readPending = true;
        if (!InternetReadFileExA(record->request, &record->buffers, 0, reinterpret_cast<DWORD_PTR>(record))) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                return false;
            }
            record->readPending = false;
            record->status = StatusOfInternetError(error);
            return true;
        }
        record->readPending = false;
        if (!HandOn(record, record->buffers.dwBufferLength)) {
            return true;
        }
    }
}

// The completion of a pending read of a callback that takes its blocks where they arrive.
void CarryOnBody(RequestRecord* record) {
    bool ended = true;
    if (const DWORD failure = record->internetError) {
        record->status = StatusOfInternetError(failure);
    } else {
        ended = !HandOn(record, record->buffers.dwBufferLength) || PumpBody(record);
    }
    if (ended) {
        record->bodyDone = true;
        (void)Event::Set(record->bodyEnded);
    }
}

void ReadBody(RequestRecord* record) {
    DownloadCallback* callback = record->callback;
    record->timeoutMs = callback->GetTimeoutMs();
    record->status = Status::kStatusSuccess;
    if (callback->TakesBlocksWhereTheyArrive()) {
        if (PumpBody(record)) {
            return;
        }
        (void)WaitAnswer(record, &record->bodyEnded, INFINITE);
        if (!record->bodyDone) {
            // Closed before the body's end: by the reader's cancel or from outside.
            record->status = record->cancelled ? Status::kStatusCancelled : Status::kStatusFailed;
        }
        return;
    }
    for (;;) {
        DWORD bytes = 0;
        if (!ReadBlock(record, bytes) || !HandOn(record, bytes)) {
            return;
        }
    }
}

uint32_t ResponseReader(void* argument) {
    RequestRecord* record = static_cast<RequestRecord*>(argument);
    if (record->awaitingSend) {
        (void)WaitAnswer(record, &record->requestComplete, INFINITE);
    }
    if (record->cancelled) {
        record->status = Status::kStatusCancelled;
    } else if (record->closed) {
        record->status = Status::kStatusFailed;
    } else if (const DWORD error = record->internetError) {
        record->status = StatusOfInternetError(error);
    } else if (ReadHeaders(record)) {
        if (record->callback->WantsBody()) {
            ReadBody(record);
        } else {
            record->status = Status::kStatusSuccess;
        }
    }
    record->ended = true;
    EndRequest(record);
    return 0;
}

void StartReader(RequestRecord* record) {
    record->references.fetch_add(1);
    if (!Thread::RunDetached(&ResponseReader, record, nullptr)) {
        record->status = Status::kStatusFailed;
        EndRequest(record);
    }
}

void OnHandleCreated(RequestRecord* record, LPVOID information) {
    const auto* result = static_cast<const INTERNET_ASYNC_RESULT*>(information);
    const HINTERNET created = reinterpret_cast<HINTERNET>(result->dwResult);
    if (record->phase == kPhaseConnecting) {
        record->connection = created;
        (void)Event::Set(record->connectionCreated);
    } else {
        record->request = created;
        (void)Event::Set(record->requestCreated);
    }
}

void OnRequestComplete(RequestRecord* record, LPVOID information) {
    const auto* result = static_cast<const INTERNET_ASYNC_RESULT*>(information);
    const DWORD error = result->dwResult ? 0 : (result->dwError ? result->dwError : ERROR_INTERNET_INTERNAL_ERROR);
    record->internetError = error;
    record->phase = kPhaseCompleted;
    if (record->readPending.exchange(false)) {
        CarryOnBody(record);
        return;
    }
    (void)Event::Set(record->requestComplete);  // the send's or a read's end, for the reader
}

void OnConnectionClosing(RequestRecord* record) {
    record->closed = true;
    record->ended = true;
    (void)Event::Set(record->responseReceived);
    (void)Event::Set(record->requestComplete);
    (void)Event::Set(record->bodyEnded);
    Release(record);
}

void CALLBACK StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID information,
                             DWORD informationLength) {
    RequestRecord* record = reinterpret_cast<RequestRecord*>(context);
    if (!record) {
        return;
    }
    switch (status) {
    case INTERNET_STATUS_HANDLE_CREATED:
        OnHandleCreated(record, information);
        break;
    case INTERNET_STATUS_RECEIVING_RESPONSE:
        if (record->phase != kPhaseConnecting && !record->started.exchange(true)) {
            record->callback->OnResponseStarted();
        }
        break;
    case INTERNET_STATUS_RESPONSE_RECEIVED:
        if (record->phase != kPhaseConnecting) {
            if (informationLength == sizeof(DWORD) && *static_cast<const DWORD*>(information) == 0 &&
                record->phase == kPhaseCompleted) {
                record->ended = true;
            }
            (void)Event::Set(record->responseReceived);
        }
        break;
    case INTERNET_STATUS_REQUEST_COMPLETE:
        if (record->phase != kPhaseConnecting) {
            OnRequestComplete(record, information);
        }
        break;
    case INTERNET_STATUS_HANDLE_CLOSING:
        if (handle == record->connection) {
            OnConnectionClosing(record);
        }
        break;
    default:
        break;
    }
}

// Appends one header line; false when it does not fit or its value holds a line break.
bool AppendHeader(char* headers, size_t& used, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char line[kHeaderCapacity];
    const size_t length = String::VFormat(line, sizeof(line), format, arguments);
    va_end(arguments);
    const char* newline = std::strpbrk(line, "\r\n");
    if (!newline || newline != line + length - 1 || used + length >= kHeaderCapacity) {
        return false;
    }
    std::memcpy(headers + used, line, length + 1);
    used += length;
    return true;
}

bool BuildHeaders(DownloadCallback* callback, char* headers) {
    size_t used = 0;
    headers[0] = 0;
    if (const char* body = callback->GetPostData()) {
        const char* type = callback->GetContentType();
        if (!AppendHeader(headers, used, "Content-Type: %s\n", type ? type : "text/html") ||
            !AppendHeader(headers, used, "Content-Length: %llu\n", (unsigned long long)std::strlen(body))) {
            return false;
        }
    }
    if (const char* since = callback->GetIfModifiedSince()) {
        if (!AppendHeader(headers, used, "If-Modified-Since: %s\n", since)) {
            return false;
        }
    }
    const Halvorix::URL::ByteRange range = callback->GetRange();
    if (range.first != -1 || range.last != -1) {
        if (!AppendHeader(headers, used, "Range: bytes=%lld-%lld\n", (long long)range.first, (long long)range.last)) {
            return false;
        }
    }
    return true;
}

void StoreCookie(const char* url, DownloadCallback* callback) {
    const Halvorix::URL::Cookie cookie = callback->GetCookies();
    if (!cookie.name || !*cookie.name || !cookie.value) {
        return;
    }
    const String::WideBuffer wideUrl(url), wideName(cookie.name), wideValue(cookie.value);
    // A cookie that cannot be stored leaves the request without it, as a browser would.
    (void)InternetSetCookieW(wideUrl, wideName, wideValue);
}

// Gives up a request whose connection is open: its HANDLE_CLOSING frees the record.
bool Abandon(RequestRecord* record) {
    record->abandoned = true;
    (void)InternetCloseHandle(record->connection);  // our own open handle
    return false;
}

}  // namespace

Halvorix::URL::DownloadCallback::~DownloadCallback() = default;
const char* Halvorix::URL::DownloadCallback::GetIfModifiedSince() {
    return nullptr;
}
bool Halvorix::URL::DownloadCallback::WantsBody() {
    return true;
}
void Halvorix::URL::DownloadCallback::SetLastModified(const char*) {}
void Halvorix::URL::DownloadCallback::SetContentLength(int64_t) {}
void Halvorix::URL::DownloadCallback::SetContentRange(const char*) {}
bool Halvorix::URL::DownloadCallback::TakesBlocksWhereTheyArrive() {
    return false;
}
void Halvorix::URL::DownloadCallback::OnResponseStarted() {}
void Halvorix::URL::DownloadCallback::SetHttpStatus(uint32_t) {}
uint32_t Halvorix::URL::DownloadCallback::GetTimeoutMs() {
    return kDefaultTimeoutMs;
}
Halvorix::URL::ByteRange Halvorix::URL::DownloadCallback::GetRange() {
    return {-1, -1};
}
bool Halvorix::URL::DownloadCallback::IsCancelled() {
    return false;
}
bool Halvorix::URL::DownloadCallback::GetAuxiliaryFlag() {
    return false;
}
const char* Halvorix::URL::DownloadCallback::GetPostData() {
    return nullptr;
}
const char* Halvorix::URL::DownloadCallback::GetContentType() {
    return nullptr;
}
Halvorix::URL::Cookie Halvorix::URL::DownloadCallback::GetCookies() {
    return {nullptr, nullptr};
}

HINTERNET URL::GetInternetHandle() {
    std::lock_guard<std::mutex> hold(g_internetLock);
    if (!g_internet) {
        g_internet = InternetOpenA(kAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, INTERNET_FLAG_ASYNC);
        if (g_internet && InternetSetStatusCallback(g_internet, &StatusCallback) == INTERNET_INVALID_STATUS_CALLBACK) {
            g_internet = nullptr;  // given up; the next request tries again
        }
    }
    return g_internet;
}

HINTERNET URL::Connect(INTERNET_PORT port, const char* host, RequestRecord* record) {
    HINTERNET connection = InternetConnectA(record->internet, host, port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0,
                                            reinterpret_cast<DWORD_PTR>(record));
    if (!connection) {
        if (GetLastError() != ERROR_IO_PENDING) {
            return nullptr;
        }
        (void)Event::Wait(record->connectionCreated);
        connection = record->connection;
    }
    record->connection = connection;
    DWORD timeout = record->callback->GetTimeoutMs();
    // A connection without our timeouts keeps WinINet's; it still ends.
    (void)InternetSetOptionA(connection, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof(timeout));
    (void)InternetSetOptionA(connection, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof(timeout));
    return connection;
}

bool DownloadURL(const char* url, DownloadCallback* callback) {
    if (!url || !callback) {
        return false;
    }
    char host[kUrlPartCapacity];
    char path[kUrlPartCapacity];
    URL_COMPONENTSA parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof(host);
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = sizeof(path);
    if (!InternetCrackUrlA(url, 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
        return false;
    }
    char headers[kHeaderCapacity];
    if (!BuildHeaders(callback, headers)) {
        return false;
    }
    RequestRecord* record = NewRecord(callback);
    if (!record) {
        return false;
    }
    record->internet = URL::GetInternetHandle();
    if (!record->internet || !URL::Connect(parts.nPort, host, record)) {
        FreeRecord(record);
        return false;
    }
    const char* body = callback->GetPostData();
    const char* method = body ? "POST" : (callback->WantsBody() ? "GET" : "HEAD");
    record->phase = kPhaseSent;
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_UI;
    if (parts.nScheme == INTERNET_SCHEME_HTTPS) {
        flags |= INTERNET_FLAG_SECURE;
    }
    HINTERNET request = HttpOpenRequestA(record->connection, method, path, nullptr, nullptr, nullptr, flags,
                                         reinterpret_cast<DWORD_PTR>(record));
    if (!request) {
        if (GetLastError() != ERROR_IO_PENDING) {
            return Abandon(record);
        }
        (void)Event::Wait(record->requestCreated);
        request = record->request;
    }
    record->request = request;
    StoreCookie(url, callback);
    if (HttpSendRequestA(request, headers, DWORD(-1), const_cast<char*>(body), body ? DWORD(std::strlen(body)) : 0)) {
        // Completed at once: no notification will start the reader.
        record->phase = kPhaseCompleted;
        StartReader(record);
        return true;
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        return Abandon(record);
    }
    // The reader waits for the headers itself, so that a cancel ends the wait.
    record->awaitingSend = true;
    StartReader(record);
    return true;
}
