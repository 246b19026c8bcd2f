/*
 * Lets a test describe a request in public fields and afterwards read what the engine did with it.
 * The engine asks for the request's settings through the getters and hands over the answer through
 * the setters and OnData, which counts blocks and bytes and keeps or digests them on demand.
 * OnComplete stores the result and sets an event that Wait blocks on. Apart from the atomics the
 * fields have no lock, so fill them before the request starts and read the results after Wait has
 * returned true.
 */
#pragma once
// A download callback that records what the engine does to it, for the tests and benchmarks.
#include <atomic>
#include <string>

#include "Platform/Process/Sync.h"
#include "System/Hash/Hash.h"
#include "System/URL/URL.h"

namespace TestSupport {

class UrlProbe : public Halvorix::URL::DownloadCallback {
public:
    // The event is manual-reset and starts unset, so once OnComplete has set it, later calls of
    // Wait return true at once. A probe therefore serves one request.
    UrlProbe() : m_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) { Hash::MD5Init(&md5); }
    ~UrlProbe() override { CloseHandle(m_done); }

    // What the request asks for.
    bool wantsBody = true;
    Halvorix::URL::ByteRange range{-1, -1};
    const char* postData = nullptr;
    const char* contentType = nullptr;
    std::string ifModifiedSince;
    std::string cookieName;
    std::string cookieValue;
    uint32_t timeoutMs = Halvorix::URL::kDefaultTimeoutMs;
    int refuseBlock = -1;       // OnData refuses the block of this index
    int cancelAfterBlock = -1;  // IsCancelled says yes after this block
    std::atomic<bool> cancel{false};
    bool keepBody = true;  // false: count and digest only
    bool digest = false;
    bool whereTheyArrive = false;  // TakesBlocksWhereTheyArrive

    // What happened.
    std::atomic<int> completions{0};
    std::atomic<int> dataAfterCompletion{0};
    uint32_t status = 0xFFFFFFFFu;
    uint32_t httpStatus = 0;
    int responseStarted = 0;
    std::string lastModified;
    int64_t contentLength = -1;
    std::string contentRange;
    std::string body;
    uint64_t bytes = 0;
    int blocks = 0;
    uint32_t largestBlock = 0;
    Hash::MD5Context md5;

    // True once OnComplete has run.
    bool Wait(DWORD milliseconds = 30000) { return WaitForSingleObject(m_done, milliseconds) == WAIT_OBJECT_0; }

    const char* GetIfModifiedSince() override { return ifModifiedSince.empty() ? nullptr : ifModifiedSince.c_str(); }
    bool WantsBody() override { return wantsBody; }
    bool TakesBlocksWhereTheyArrive() override { return whereTheyArrive; }
    void SetLastModified(const char* text) override { lastModified = text; }
    void SetContentLength(int64_t length) override { contentLength = length; }
    void SetContentRange(const char* text) override { contentRange = text; }
    void OnResponseStarted() override { ++responseStarted; }
    void SetHttpStatus(uint32_t code) override { httpStatus = code; }
    uint32_t GetTimeoutMs() override { return timeoutMs; }
    Halvorix::URL::ByteRange GetRange() override { return range; }
    // OnData has already counted the block when this is asked: with cancelAfterBlock 0 the answer
    // turns to yes once blocks is 1. A negative value turns the rule off.
    bool IsCancelled() override { return cancel || (cancelAfterBlock >= 0 && blocks > cancelAfterBlock); }
    const char* GetPostData() override { return postData; }
    const char* GetContentType() override { return contentType; }
    Halvorix::URL::Cookie GetCookies() override {
        // The pointers lead into the probe's own strings, so these must stay unchanged while the
        // engine uses them.
        return {cookieName.empty() ? nullptr : cookieName.c_str(), cookieValue.c_str()};
    }
    bool OnData(const unsigned char* data, uint32_t count) override {
        if (completions) {
            ++dataAfterCompletion;
        }
        // Compares the index before counting, so a refused block counts in blocks but not in bytes
        // or body. With refuseBlock 1, the second block is refused and blocks ends at 2.
        if (blocks++ == refuseBlock) {
            return false;
        }
        bytes += count;
        largestBlock = std::max(largestBlock, count);
        if (keepBody) {
            body.append(reinterpret_cast<const char*>(data), count);
        }
        if (digest) {
            Hash::MD5Update(&md5, data, count);
        }
        return true;
    }
    void OnComplete(uint32_t result) override {
        status = result;
        ++completions;
        // Comes last, so that a thread released by Wait finds status and completions already
        // written.
        SetEvent(m_done);
    }

private:
    HANDLE m_done;
};

}  // namespace TestSupport
