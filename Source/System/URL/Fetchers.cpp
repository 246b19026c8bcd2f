/*
 * Collects a response in memory for a thread that waits on an event. The engine hands blocks to
 * OnData and ends with OnComplete, which stores the result before setting the event. The collected
 * data has no lock, so read it only after that.
 */
#include "System/URL/Fetchers.h"

#include "System/Thread/Sync.h"

namespace {
constexpr uint32_t kHttpNoContent = 204;
}

Kivel::TextFetcher::TextFetcher(const char* url, HANDLE* event, uint32_t timeout)
    : m_url(url ? url : ""), m_event(event), m_timeout(timeout) {}

Kivel::TextFetcher::~TextFetcher() = default;

void Kivel::TextFetcher::SetHttpStatus(uint32_t code) {
    m_httpStatus = code;
}

bool Kivel::TextFetcher::GetAuxiliaryFlag() {
    return true;
}

bool Kivel::TextFetcher::OnData(const unsigned char* bytes, uint32_t count) {
    if (bytes && count >= 1) {
        m_text.append(reinterpret_cast<const char*>(bytes), count);
    }
    return true;
}

void Kivel::TextFetcher::OnComplete(uint32_t status) {
    m_status = status;
    if (status == Halvorix::URL::kStatusSuccess && m_httpStatus == kHttpNoContent) {
        m_text.clear();
    }
    // Set last: the woken thread may read the result or destroy this object at once.
    if (m_event) {
        (void)Event::Set(*m_event);  // a waiter without an event waits for nothing
    }
}

uint32_t Kivel::TextFetcher::GetFetchTimeout() {
    return m_timeout;
}

HttpPostCallback::HttpPostCallback(const char* body) : m_body(body ? body : "") {
    if (!Event::Create(&m_event)) {
        m_event = nullptr;
    }
}

HttpPostCallback::~HttpPostCallback() {
    if (m_event) {
        (void)Event::Close(&m_event);
    }
}

uint32_t HttpPostCallback::GetTimeoutMs() {
    return m_timeoutMs;
}

bool HttpPostCallback::GetAuxiliaryFlag() {
    return true;
}

// Non-null even for an empty body, so the request is still a POST. The buffer must stay unchanged
// until completion, as it is sent asynchronously.
const char* HttpPostCallback::GetPostData() {
    return m_body.c_str();
}

bool HttpPostCallback::OnData(const unsigned char* bytes, uint32_t count) {
    if (bytes && count >= 1) {
        // m_total never passes the limit, so the subtraction cannot wrap. With 1,048,000 bytes
        // held, 576 more fit and a block of 577 is refused whole.
        if (count > kAnswerLimit - m_total) {
            return false;
        }
        m_answer.append(reinterpret_cast<const char*>(bytes), count);
        m_total += count;
    }
    return true;
}

bool HttpPostCallback::IsCancelled() {
    return m_cancelled;
}

void HttpPostCallback::OnComplete(uint32_t status) {
    m_status = status;
    if (m_event) {
        (void)Event::Set(m_event);
    }
}

void HttpPostCallback::SetTimeoutMs(uint32_t milliseconds) {
    m_timeoutMs = milliseconds;
}

const char* HttpPostCallback::GetAnswerContentType() {
    return "text/html";
}

void HttpPostCallback::Cancel() {
    m_cancelled = true;
}

// Call it only between requests; m_status keeps the last result until the next OnComplete.
void HttpPostCallback::Reset() {
    m_answer.clear();
    m_total = 0;
    m_cancelled = false;
}
