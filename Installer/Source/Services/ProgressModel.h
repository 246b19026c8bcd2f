#pragma once
// One process-wide model turns nested fractions of work into one overall fraction from 0 to 1.
// Callers push a sub-range, report fractions within it and pop it again; a report that moves the
// overall value by 0.001 or more is posted to the UI thread, so a whole run posts at most about a
// thousand values. The install thread and the write pool's jobs use it at once: a lock guards it.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct ProgressFrame {
    float base;
    float scale;
};

class ProgressModel {
public:
    ProgressModel();

    // One frame {0, 1}; last reported value and weight total 0. Reports nothing.
    void Reset();
    // A child range of the top one, then reports its start.
    void Push(float start, float size);
    void Pop();
    void SetFraction(float fraction);

    float GetWeightTotal() const;
    void SetWeightTotal(float total);

    float GetLastReported() const;
    size_t GetDepth() const;

private:
    mutable std::mutex m_lock;
    std::vector<ProgressFrame> m_frames;
    float m_lastReported = 0.0f;
    float m_weightTotal = 0.0f;
};

extern class ProgressModel ProgressModel;

// Pushes on Begin, pops when it goes out of scope.
class ProgressRange {
public:
    ProgressRange() = default;
    ~ProgressRange();
    ProgressRange(const ProgressRange&) = delete;
    ProgressRange& operator=(const ProgressRange&) = delete;
    void Begin(float start, float size);

private:
    bool m_pushed = false;
};

// The operations' shares of a pass: each duration divided by their sum, so the shares add up to
// 1. Durations that add up to 0 (or to no finite positive sum) are split evenly.
void NormalizeShares(std::vector<float>& durations);

// Where posted progress goes: the installer application hands the records to its UI thread
// without waiting. Without a poster nothing is posted.
using ProgressValuePoster = void (*)(float value, float auxiliary, const std::string& text);
using ProgressTextPoster = void (*)(const std::string& text, const std::string& formatKey, uint32_t number);
void SetProgressPosters(ProgressValuePoster value, ProgressTextPoster text);

void PostProgressValue(float value, float auxiliary, const std::string& text);
void PostProgressText(const std::string& text, const std::string& formatKey, uint32_t number);

// The dialog text of a posted text record: the format key localized with the text as its one
// argument, or the text itself without a key (or with a key that does not take one text).
std::string GetProgressDialogText(const std::string& text, const std::string& formatKey);

// The streaming status: "12.5 MB / 1.3 GB - 850.0 KB/s" from the byte counts a, b, c
// (total a + b, done c + b) and the rate; posted with the value -1, so the dialog is unchanged.
std::string FormatStreamingStatus(int64_t a, int64_t b, int64_t c, uint32_t rate);
void StreamingStatusCallback(int64_t a, int64_t b, int64_t c, uint32_t rate);
