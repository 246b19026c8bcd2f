/*
 * Loads three download settings from the KRegCompat store into one struct, whose defaults stand
 * wherever a number can't be loaded or is out of range.
 */
#include "Window/BackgroundPreferences.h"

#include "Shared/KRegCompat/KRegCompat_Win32.h"

namespace {

constexpr const char* kPreferencesKey = "Halvorix Downloader";

}  // namespace

BackgroundPreferences ReadBackgroundPreferences() {
    BackgroundPreferences preferences;
    uint32_t value = 0;
    // The disable switch wins: at 1 the stored mode is not even read.
    if (KRegCompatLoadNumber(kPreferencesKey, "Disable Background Download", 1, &value) && value == 1) {
        preferences.mode = BackgroundPreferences::kNever;
    } else if (KRegCompatLoadNumber(kPreferencesKey, "Background Download Mode", 1, &value) && value <= 2) {
        preferences.mode = value;
    }
    value = 0;
    preferences.fullSpeed =
        KRegCompatLoadNumber(kPreferencesKey, "Full Speed Background Download", 1, &value) && value == 1;
    value = 0;
    // The stored flag is negative, so an absent value leaves peer-to-peer on.
    preferences.peerToPeer = !(KRegCompatLoadNumber(kPreferencesKey, "Disable Peer-to-Peer", 0, &value) && value != 0);
    return preferences;
}
