/*
 * Maps the progress of nested steps onto one overall range and hands the results to the UI through
 * two replaceable function pointers. Each frame holds a base and a scale relative to the whole; a
 * report is scaled by the top frame and posted only if it moves far enough forward. One mutex
 * guards the frames and the last reported value, while the posters are atomics. Streaming status
 * takes a separate path that posts directly, without touching the frames.
 */
#include "Services/ProgressModel.h"

#include <atomic>
#include <cmath>

#include "Services/TextUtils.h"
#include "Services/Localization.h"

class ProgressModel ProgressModel;

namespace {

std::atomic<ProgressValuePoster> g_valuePoster{nullptr};
std::atomic<ProgressTextPoster> g_textPoster{nullptr};

// The smallest advance that is posted; a smaller one, or a step backwards, is dropped.
constexpr float kStep = 0.001f;

}  // namespace

ProgressModel::ProgressModel() {
    m_frames.push_back({0.0f, 1.0f});
}

void ProgressModel::Reset() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_frames.clear();
    m_frames.push_back({0.0f, 1.0f});
    // Without this, a new run's low values would be dropped as steps back from the old run's last
    // report.
    m_lastReported = 0.0f;
    m_weightTotal = 0.0f;
}

// The frame is stored in overall terms: inside {0.2, 0.5}, Push(0.5, 0.5) gives base 0.2 + 0.5 *
// 0.5 = 0.45 and scale 0.25, so a fraction of 1 there reports 0.7.
void ProgressModel::Push(float start, float size) {
    {
        // Held only for this block: SetFraction takes the same mutex, which is not recursive.
        std::lock_guard<std::mutex> hold(m_lock);
        const ProgressFrame parent = m_frames.empty() ? ProgressFrame{0.0f, 1.0f} : m_frames.back();
        m_frames.push_back({parent.base + parent.scale * start, parent.scale * size});
    }
    // Another thread may push in between; each thread's own reports still go through the lock.
    SetFraction(0.0f);
}

// The last report is kept, so the outer frame can't move the bar back. With no frame left, the
// whole range applies.
void ProgressModel::Pop() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_frames.empty()) {
        m_frames.pop_back();
    }
}

void ProgressModel::SetFraction(float fraction) {
    // Posted under the lock, so reports of several threads reach the UI in the order decided.
    // Posting never waits for the UI thread.
    std::lock_guard<std::mutex> hold(m_lock);
    const ProgressFrame top = m_frames.empty() ? ProgressFrame{0.0f, 1.0f} : m_frames.back();
    const float value = top.scale * fraction + top.base;
    // A value that is not a number would stick as the last report and make every later one post.
    if (!std::isfinite(value) || double(value - m_lastReported) < double(kStep)) {
        return;
    }
    // The bare value is remembered, while the posted one runs a step ahead, up to 1: 0.5 is posted
    // as 0.501. The poster is called with the lock held, so it must not call back into this model.
    m_lastReported = value;
    PostProgressValue(std::fmin(value + kStep, 1.0f), 0.0f, std::string());
}

float ProgressModel::GetWeightTotal() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_weightTotal;
}

void ProgressModel::SetWeightTotal(float total) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_weightTotal = total;
}

float ProgressModel::GetLastReported() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_lastReported;
}

size_t ProgressModel::GetDepth() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_frames.size();
}

ProgressRange::~ProgressRange() {
    if (m_pushed) {
        ProgressModel.Pop();
    }
}

void ProgressRange::Begin(float start, float size) {
    // Stays false if Push throws while adding the frame, so the destructor doesn't pop a frame
    // that belongs to someone else.
    m_pushed = false;
    ProgressModel.Push(start, size);
    m_pushed = true;
}

// Scales the durations to sum to 1: {1, 3} becomes {0.25, 0.75}. A sum that is zero, negative or
// not finite gives equal shares instead, and an empty list stays empty.
void NormalizeShares(std::vector<float>& durations) {
    double sum = 0.0;
    for (float duration : durations) {
        sum += duration;
    }
    if (!(sum > 0.0) || !std::isfinite(sum)) {
        for (float& duration : durations) {
            duration = 1.0f / float(durations.size());
        }
        return;
    }
    for (float& duration : durations) {
        duration = float(duration / sum);
    }
}

void SetProgressPosters(ProgressValuePoster value, ProgressTextPoster text) {
    g_valuePoster.store(value);
    g_textPoster.store(text);
}

void PostProgressValue(float value, float auxiliary, const std::string& text) {
    // Loaded once into a local, so a concurrent change to null can't come between the test and the
    // call. Without a poster the report is dropped.
    if (ProgressValuePoster poster = g_valuePoster.load()) {
        poster(value, auxiliary, text);
    }
}

void PostProgressText(const std::string& text, const std::string& formatKey, uint32_t number) {
    if (ProgressTextPoster poster = g_textPoster.load()) {
        poster(text, formatKey, number);
    }
}

std::string GetProgressDialogText(const std::string& text, const std::string& formatKey) {
    std::string signature;
    // The key is a format chosen at run time, so it is checked here: anything but no conversion or
    // a single text would read arguments that aren't passed.
    if (formatKey.empty() || !GetFormatSignature(formatKey.c_str(), signature) || signature.size() > 1 ||
        (signature.size() == 1 && signature != "s")) {
        return text;
    }
    // The key takes one text at most; a key without a conversion leaves it unread.
    return FormatLocalized(formatKey.c_str(), text.c_str());
}

namespace {

// The limits are exclusive: 1048576 bytes still read "1024 KB", and one byte more reads "1.0 MB".
std::string SizeText(int64_t bytes, bool withSlash) {
    const char* lead = withSlash ? " / " : "";
    const char* trail = withSlash ? " - " : "";
    const double value = double(bytes);
    if (bytes < 0) {
        return FormatString("%s%lld B%s", lead, (long long)bytes, trail);
    }
    if (bytes > 1073741824) {
        return FormatString("%s%0.1f GB%s", lead, value / 1073741824.0, trail);
    }
    if (bytes > 104857600) {
        return FormatString("%s%3.0f MB%s", lead, value / 1048576.0, trail);
    }
    if (bytes > 1048576) {
        return FormatString("%s%3.1f MB%s", lead, value / 1048576.0, trail);
    }
    if (bytes > 102400) {
        return FormatString("%s%3.0f KB%s", lead, value / 1024.0, trail);
    }
    if (bytes > 1024) {
        return FormatString("%s%3.1f KB%s", lead, value / 1024.0, trail);
    }
    return FormatString("%s%lld B%s", lead, (long long)bytes, trail);
}

}  // namespace

// b counts on both sides. With a = 3145728, b = c = 1048576 and a rate of 2048 the text is "2.0 MB
// / 4.0 MB - 2.0 KB/s".
std::string FormatStreamingStatus(int64_t a, int64_t b, int64_t c, uint32_t rate) {
    const int64_t total = a + b;
    const int64_t done = c + b;
    std::string rateText;
    if (rate > 1048576) {
        rateText = FormatString("%3.1f MB/s", rate / 1048576.0);
    } else if (rate > 1024) {
        rateText = FormatString("%3.1f KB/s", rate / 1024.0);
    } else {
        rateText = FormatString("%d B/s", int(rate));
    }
    return SizeText(done, false) + SizeText(total, true) + rateText;
}

void StreamingStatusCallback(int64_t a, int64_t b, int64_t c, uint32_t rate) {
    const int64_t total = a + b;
    // A total of zero gives 0 rather than a division by zero.
    const float fraction = total != 0 ? float(double(c + b) / double(total)) : 0.0f;
    PostProgressValue(-1.0f, fraction, FormatStreamingStatus(a, b, c, rate));
}
