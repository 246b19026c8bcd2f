#pragma once
// The background download preferences under "Halvorix Downloader": what Play and the background
// downloader do, and what the preferences page shows and changes.
#include <cstdint>

struct BackgroundPreferences {
    enum Mode : uint32_t { kUntilComplete = 0, kWhileGameRuns = 1, kAfterGameExits = 2, kNever = 3 };
    uint32_t mode = kAfterGameExits;
    bool fullSpeed = false;
    bool peerToPeer = true;
};

// An unreadable or unknown mode is kAfterGameExits.
BackgroundPreferences ReadBackgroundPreferences();
