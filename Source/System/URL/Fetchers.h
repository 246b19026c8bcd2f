#pragma once
// Two ready-made download callbacks that collect a response in memory and signal an event from
// OnComplete, so that the requesting thread starts the request with DownloadURL and waits.
// Destroy either only after OnComplete has run; when DownloadURL returns false the event is
// never set.
#include <atomic>
#include <string>

#include "System/URL/URL.h"

namespace Kivel {

// Collects a GET response's body as text.
class TextFetcher : public Halvorix::URL::DownloadCallback {
public:
    // The event (not owned, may be null) is set on completion.
    TextFetcher(const char* url, HANDLE* event, uint32_t timeout);
    ~TextFetcher() override;

    void SetHttpStatus(uint32_t code) override;
    bool GetAuxiliaryFlag() override;
    bool OnData(const unsigned char* bytes, uint32_t count) override;
    // Appending to the text is quick.
    bool TakesBlocksWhereTheyArrive() override { return true; }
    // A 204 answer leaves the text empty.
    void OnComplete(uint32_t status) override;
    // The timeout given at construction (the engine's own stays the default).
    virtual uint32_t GetFetchTimeout();

    const std::string& GetUrl() const { return m_url; }
    const std::string& GetText() const { return m_text; }
    uint32_t GetHttpStatus() const { return m_httpStatus; }
    // The engine's completion status (kStatusFailed until OnComplete): only kStatusSuccess
    // means that the whole body arrived; a cut or stalled one keeps what came, as a part.
    uint32_t GetStatus() const { return m_status; }
    bool IsComplete() const { return m_status == Halvorix::URL::kStatusSuccess; }

private:
    std::string m_url;
    std::string m_text;
    HANDLE* m_event;
    uint32_t m_httpStatus = 0;
    uint32_t m_status = Halvorix::URL::kStatusFailed;
    uint32_t m_timeout;
};

}  // namespace Kivel

// Sends a POST body ("text/html") and collects the answer.
class HttpPostCallback : public Halvorix::URL::DownloadCallback {
public:
    // An answer to a short post that runs past this is a server gone wrong: the block that
    // would carry it further is refused, so the request ends with kStatusRefused.
    static constexpr uint32_t kAnswerLimit = 1024 * 1024;

    explicit HttpPostCallback(const char* body);
    ~HttpPostCallback() override;
    HttpPostCallback(const HttpPostCallback&) = delete;
    HttpPostCallback& operator=(const HttpPostCallback&) = delete;

    uint32_t GetTimeoutMs() override;
    bool GetAuxiliaryFlag() override;
    const char* GetPostData() override;
    bool OnData(const unsigned char* bytes, uint32_t count) override;
    // Appending to the answer is quick.
    bool TakesBlocksWhereTheyArrive() override { return true; }
    bool IsCancelled() override;
    void OnComplete(uint32_t status) override;
    virtual void SetTimeoutMs(uint32_t milliseconds);
    virtual const char* GetAnswerContentType();

    // Ends the running request soon after (with kStatusCancelled), from any thread: the
    // engine's timeout only counts silence, so a caller bounds a whole answer with this.
    void Cancel();
    // Empties the answer before a retry and withdraws a cancel.
    void Reset();

    // Auto-reset, set by OnComplete; null when it could not be made.
    HANDLE GetEvent() const { return m_event; }
    const std::string& GetAnswer() const { return m_answer; }
    uint32_t GetTotal() const { return m_total; }
    uint32_t GetStatus() const { return m_status; }

private:
    HANDLE m_event = nullptr;
    std::string m_answer;
    uint32_t m_total = 0;
    uint32_t m_status = 0;
    uint32_t m_timeoutMs = 2000;
    std::string m_body;
    std::atomic<bool> m_cancelled{false};
};
