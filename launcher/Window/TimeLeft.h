#pragma once
// The main window's estimate of the time left in an update, from the progress (in thousandths)
// made since timing started.
#include <cstdint>
#include <string>

namespace TimeLeft {

// Which phrase says the time left: a count of hours or minutes, "less than 2 minutes", or nothing.
enum class Phrase { kNone, kHours, kMinutes, kLessThan2Minutes };
struct Estimate {
    Phrase phrase = Phrase::kNone;
    uint32_t count = 0;  // hours or minutes
};

// False before 6 seconds have passed or while no progress was made (no estimate at all).
bool EstimateTimeLeft(int progress, int progressAtStart, double elapsedSeconds, Estimate* estimate);
// "Estimated time left: ..." in the user's language; empty for kNone.
std::string EstimateText(const Estimate& estimate);

}  // namespace TimeLeft
