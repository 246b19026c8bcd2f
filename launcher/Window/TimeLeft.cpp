/*
 * Extrapolates the average speed since timing started to the remaining thousandths, then turns the
 * result into a localized phrase.
 */
#include "Window/TimeLeft.h"

#include "Texts/LocalizedText.h"

namespace TimeLeft {

namespace {

constexpr double kMinimumElapsed = 6;
constexpr int kComplete = 1000;

}  // namespace

bool EstimateTimeLeft(int progress, int progressAtStart, double elapsedSeconds, Estimate* estimate) {
    if (elapsedSeconds < kMinimumElapsed)
        return false;
    const double rate = (progress - progressAtStart) / elapsedSeconds;
    if (rate <= 0)
        return false;
    // From 100 to 250 in 30 seconds is 5 a second, so the other 750 need 150 seconds: 2 minutes,
    // as the fraction is cut off.
    const double seconds = (kComplete - progress) / rate;
    if (seconds >= 2 * 3600)
        *estimate = {Phrase::kHours, uint32_t(seconds / 3600)};
    else if (seconds >= 2 * 60)
        *estimate = {Phrase::kMinutes, uint32_t(seconds / 60)};
    else if (seconds <= 1 && progress == kComplete)
        *estimate = {Phrase::kNone, 0};
    else
        *estimate = {Phrase::kLessThan2Minutes, 0};
    return true;
}

std::string EstimateText(const Estimate& estimate) {
    std::string phrase;
    switch (estimate.phrase) {
    case Phrase::kNone:
        return std::string();
    case Phrase::kHours:
        phrase = FormatLocalizedText("AboutXHours", int(estimate.count));
        break;
    case Phrase::kMinutes:
        phrase = FormatLocalizedText("AboutXMinutes", int(estimate.count));
        break;
    case Phrase::kLessThan2Minutes:
        phrase = GetLocalizedText("LessThan2Minutes");
        break;
    }
    return FormatLocalizedText("EstimatedTimeLeft", phrase.c_str());
}

}  // namespace TimeLeft
