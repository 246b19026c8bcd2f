/*
 * Fetches one address into a file and waits for the result. Download opens a side file, hands a
 * Callbacks object to the global DownloadURL and blocks until OnComplete signals the event; in
 * between, OnData writes each block, feeds the optional MD5 and reports progress. Only then is the
 * side file moved to the target or dropped. The progress and cancel functions are process-wide and
 * looked up at each use, so a change also reaches a running download.
 */
#include "App/DownloadHelper.h"

#include <atomic>
#include <string>

#include "System/File/File.h"
#include "System/String/String.h"
#include "System/Thread/Sync.h"
#include "System/URL/URL.h"

namespace AutoUpdate {

namespace {

constexpr size_t kStampCapacity = 1024;

std::atomic<ProgressCallback> g_progress{nullptr};
std::atomic<CancelCallback> g_cancel{nullptr};

class Callbacks : public Halvorix::URL::DownloadCallback {
public:
    Callbacks(File::Handle file, bool headOnly, const char* stamp, Hash::MD5Context* md5)
        : m_file(file), m_headOnly(headOnly), m_sentStamp(stamp && *stamp ? stamp : ""), m_md5(md5) {}

    bool Start(const char* url) {
        // The event must exist before the transfer starts, because OnComplete sets it.
        if (!Event::Create(&m_event))
            return false;
        return ::DownloadURL(url, this);
    }
    void Wait() { (void)Event::Wait(m_event); }
    ~Callbacks() override {
        if (m_event)
            (void)Event::Close(&m_event);
    }

    const char* GetIfModifiedSince() override { return m_sentStamp.empty() ? nullptr : m_sentStamp.c_str(); }
    bool WantsBody() override { return !m_headOnly; }
    void SetLastModified(const char* text) override {
        m_stamp = std::string(text ? text : "").substr(0, kStampCapacity - 1);
    }
    // A length of zero or below, such as -1, becomes 0, and the progress function gets that as its
    // total.
    void SetContentLength(int64_t length) override { m_total = length > 0 ? uint64_t(length) : 0; }
    bool IsCancelled() override {
        const CancelCallback cancel = g_cancel.load();
        return cancel && cancel();
    }
    bool OnData(const unsigned char* bytes, uint32_t count) override {
        // The count goes in as the size wanted and is compared afterwards, so a short write fails
        // the block. Without a file, as with a HEAD request or an empty name, body data is
        // refused.
        uint32_t written = count;
        if (!m_file || !File::Write(m_file, bytes, written) || written != count)
            return false;
        if (m_md5)
            Hash::MD5Update(m_md5, bytes, count);
        m_done += count;
        if (const ProgressCallback progress = g_progress.load())
            progress(m_done, m_total);
        return true;
    }
    void OnComplete(uint32_t status) override {
        // The status is stored before the event is set, because the waiting thread reads it as
        // soon as it wakes.
        m_status = status;
        (void)Event::Set(m_event);
    }

    uint32_t Status() const { return m_status; }
    const std::string& Stamp() const { return m_stamp; }

private:
    File::Handle m_file;
    bool m_headOnly;
    std::string m_sentStamp;
    std::string m_stamp;
    Hash::MD5Context* m_md5;
    uint64_t m_total = 0;
    uint64_t m_done = 0;
    uint32_t m_status = Halvorix::URL::kStatusFailed;
    HANDLE m_event = nullptr;
};

}  // namespace

void SetDownloadCallbacks(ProgressCallback progress, CancelCallback cancel) {
    g_progress = progress;
    g_cancel = cancel;
}

namespace {

// A download whose body, when it has one, is also fed to the MD5 context as it is written.
bool Download(const char* url, const char* file, bool headOnly, char* stamp, size_t stampCapacity,
              Hash::MD5Context* md5) {
    const bool toFile = file && *file && !headOnly;
    const std::string partial = toFile ? std::string(file) + ".download" : std::string();
    File::Handle handle = nullptr;
    if (toFile && !File::Open(partial.c_str(), File::kOpenWrite | File::kOpenCreateOrTruncate, handle))
        return false;
    Callbacks callbacks(handle, headOnly, stamp, md5);
    const bool started = callbacks.Start(url);
    // The callbacks object lives in this stack frame, so a started transfer must reach OnComplete
    // before the function goes on.
    if (started)
        callbacks.Wait();
    const uint32_t status = started ? callbacks.Status() : Halvorix::URL::kStatusFailed;
    bool success = status == Halvorix::URL::kStatusSuccess || status == Halvorix::URL::kStatusNotModified;
    // Close stands first in the expression so that it runs even after a failed transfer; a failed
    // close makes the download fail too. It has to precede the move of the same file.
    if (handle)
        success = File::Close(handle) && success;
    if (toFile) {
        // "Not modified" counts as success but brings no new body, so the side file must not
        // replace the target: patch.bin stays and patch.bin.download is deleted.
        const bool replace = success && status == Halvorix::URL::kStatusSuccess;
        if (replace && File::IsFile(file))
            (void)File::Delete(file);  // the move below tells whether the new file took its place
        success = (replace ? File::Move(partial.c_str(), file) : true) && success;
        (void)File::Delete(partial.c_str());  // gone already after a move
    }
    // An answer without Last-Modified leaves the caller's stamp unchanged.
    if (stamp && stampCapacity > 0 && !callbacks.Stamp().empty())
        String::Copy(stamp, callbacks.Stamp().c_str(), stampCapacity);
    return success;
}

}  // namespace

bool DownloadURL(const char* url, const char* file, bool headOnly, char* stamp, size_t stampCapacity) {
    return Download(url, file, headOnly, stamp, stampCapacity, nullptr);
}

bool DownloadURLWithMd5(const char* url, const char* file, uint8_t digest[Hash::kMD5DigestSize]) {
    Hash::MD5Context md5;
    Hash::MD5Init(&md5);
    // No stamp is passed, so the request carries no If-Modified-Since. On failure the digest is
    // left unwritten.
    if (!Download(url, file, false, nullptr, 0, &md5))
        return false;
    Hash::MD5Final(&md5, digest);
    return true;
}

}  // namespace AutoUpdate
