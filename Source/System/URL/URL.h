#pragma once
// Asynchronous HTTP requests through the one process-wide WinINet handle.
//
// A client derives from Halvorix::URL::DownloadCallback, answers the engine's questions about
// the request and receives the response, then starts the request with DownloadURL, which
// returns at once. The response is read by a task on the default thread pool, which hands the
// body to OnData in blocks of at most 16,384 bytes; OnComplete ends every started request
// exactly once, with one of the status values below. Callback operations are called from the
// engine's threads (WinINet's and the pool's), never from the thread that called DownloadURL,
// and none after OnComplete has begun: the callback may be destroyed by OnComplete itself.
#include <cstdint>

#include "Platform/Internet/WinInet.h"

namespace Halvorix {
namespace URL {

// Completion status values.
constexpr uint32_t kStatusSuccess = 0;          // also for HEAD and for a response without body
constexpr uint32_t kStatusFailed = 1;           // other Internet errors and HTTP codes, broken bodies
constexpr uint32_t kStatusTimedOut = 2;         // nothing arrived within the timeout
constexpr uint32_t kStatusNotFound = 3;         // HTTP 404
constexpr uint32_t kStatusNotModified = 4;      // HTTP 304
constexpr uint32_t kStatusRefused = 5;          // OnData refused a block
constexpr uint32_t kStatusForbidden = 6;        // HTTP 403
constexpr uint32_t kStatusNameNotResolved = 7;  // the host name did not resolve
constexpr uint32_t kStatusCannotConnect = 8;    // nothing accepted the connection
constexpr uint32_t kStatusCancelled = 9;        // IsCancelled said so
constexpr uint32_t kStatusBadRequest = 10;      // HTTP 400

constexpr uint32_t kDefaultTimeoutMs = 60000;
constexpr uint32_t kBlockSize = 16384;

// Both -1: the whole resource.
struct ByteRange {
    int64_t first;
    int64_t last;
};

struct Cookie {
    const char* name;
    const char* value;
};

// The client of one request. The virtual operations are in their slot order; subclasses add
// theirs after OnComplete.
class DownloadCallback {
public:
    virtual ~DownloadCallback();
    // Date text for an If-Modified-Since header, or null.
    virtual const char* GetIfModifiedSince();
    // True: GET, the body is read. False: HEAD.
    virtual bool WantsBody();
    // The response's Last-Modified text, when it has one.
    virtual void SetLastModified(const char* text);
    // The response's Content-Length, when it has one.
    virtual void SetContentLength(int64_t length);
    // Once, when the response begins to arrive.
    virtual void OnResponseStarted();
    // The HTTP status code; 0 when it cannot be read.
    virtual void SetHttpStatus(uint32_t code);
    // Connect and receive timeout, and the wait for each block's notification.
    virtual uint32_t GetTimeoutMs();
    virtual ByteRange GetRange();
    // Asked after every body block and every 50 ms while a wait lasts; true ends the request
    // with kStatusCancelled.
    virtual bool IsCancelled();
    // For the callback's own users; the engine never asks it.
    virtual bool GetAuxiliaryFlag();
    // The request body; not null makes the request a POST.
    virtual const char* GetPostData();
    // The body's content type; null means "text/html".
    virtual const char* GetContentType();
    // A cookie stored for the URL before the request (when the name is not empty and the value
    // not null).
    virtual Cookie GetCookies();
    // One body block; false ends the request with kStatusRefused.
    virtual bool OnData(const unsigned char* bytes, uint32_t count) = 0;
    // The end of the request.
    virtual void OnComplete(uint32_t status) = 0;
    // The response's Content-Range text, when it has one; before the first body block.
    virtual void SetContentRange(const char* text);
    // True lets OnData and IsCancelled run on WinINet's thread, right where a block arrives,
    // instead of each block waking the reader: for a callback that returns quickly, as every
    // other transfer waits meanwhile. OnComplete still comes once, after the last of them.
    virtual bool TakesBlocksWhereTheyArrive();
};

}  // namespace URL
}  // namespace Halvorix

// Starts a request for an http:// or https:// URL. True: the request runs and OnComplete will
// be called; the caller keeps the callback alive until OnComplete has returned. False: it was
// not started (a URL that does not split, no Internet handle, a connection or request that
// could not be opened, headers that do not fit 1,024 bytes or hold a line break) and nothing
// is called on the callback.
bool DownloadURL(const char* url, Halvorix::URL::DownloadCallback* callback);

namespace URL {

struct RequestRecord;

// The process-wide Internet handle, opened on first use; null when it cannot be opened.
HINTERNET GetInternetHandle();

// A connection handle to host:port for the record's request, or null.
HINTERNET Connect(INTERNET_PORT port, const char* host, RequestRecord* record);

}  // namespace URL
