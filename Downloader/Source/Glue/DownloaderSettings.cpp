/*
 * Fills a DownloaderSettings in layers, where a later layer overwrites an earlier one: the
 * profile's row of built-in values, then for the normal profile the two special modes, then the
 * keys found in the speed dictionary. The engine's profile switch runs these layers on its
 * settings copy, then sets the HTTP direct limit and the process-wide socket buffer sizes. Those
 * sizes are kept in two atomics here and also handed to the connection class.
 */
#include "Glue/DownloaderSettings.h"

#include <atomic>
#include <cstdlib>

#include "Swarm/NetConn.h"

namespace {

// The section text includes its brackets because it is put straight in front of a key's name, as
// in "[Downloader]maxUploads".
struct ProfileDefaults {
    const char* section;
    uint32_t minUploads, maxUploads, maxAllowIn, maxRequests, requestBacklog;
    int32_t receiveBuffer, sendBuffer;
};

// SpeedProfile values index this table, so the rows must stay in the enum's order: normal 0,
// background 1, fast 2.
constexpr ProfileDefaults kProfiles[] = {
    {"[Downloader]", 4, 20, 55, 200, 5, 8192, 32768},
    {"[BackgroundDownloader]", 2, 2, 20, 8, 2, 3072, 3072},
    {"[DownloaderFast]", 4, 100, 100, 200, 10, 8192, 32768},
};

std::atomic<int32_t> g_receiveBuffer{8192};
std::atomic<int32_t> g_sendBuffer{32768};

void SetDefaults(DownloaderSettings& settings, const ProfileDefaults& profile) {
    settings.minUploads = profile.minUploads;
    settings.maxUploads = profile.maxUploads;
    settings.maxAllowIn = profile.maxAllowIn;
    settings.maxRequests = profile.maxRequests;
    settings.requestBacklog = profile.requestBacklog;
}

// An absent key leaves the value already in the field, so the defaults must be set first. Since -1
// stands for absent, a text of "-1" changes nothing either, while "0" is stored as 0.
void ApplyKeys(DownloaderSettings& settings, const ProfileDefaults& profile, const SpeedDictionary& dictionary) {
    const std::string section = profile.section;
    struct Key {
        const char* name;
        uint32_t* field;
    } keys[] = {
        {"minUploads", &settings.minUploads},         {"maxUploads", &settings.maxUploads},
        {"maxRequests", &settings.maxRequests},       {"maxAllowIn", &settings.maxAllowIn},
        {"requestBacklog", &settings.requestBacklog},
    };
    for (const Key& key : keys) {
        int32_t value = GetSpeedSetting(dictionary, section + key.name);
        if (value != -1) {
            *key.field = static_cast<uint32_t>(value);
        }
    }
    int32_t threshold = GetSpeedSetting(dictionary, section + "newThreshold");
    if (threshold != -1) {
        settings.newThreshold = threshold != 0;
    }
}

}  // namespace

// The member initializers have already run and left both mode flags at 0, so only the normal row
// applies here. A mode flag set later takes effect at the next ApplyDownloaderDefaults.
DownloaderSettings::DownloaderSettings() {
    ApplyDownloaderDefaults(*this);
}

void SetBufferSizes(int32_t receive, int32_t send) {
    g_receiveBuffer = receive;
    g_sendBuffer = send;
    Halvorix::Net::Conn::SetBufferSizes(receive, send);  // for the sockets made from now on
}

SocketBufferSizes GetBufferSizes() {
    return SocketBufferSizes{g_receiveBuffer.load(), g_sendBuffer.load()};
}

int32_t GetSpeedSetting(const SpeedDictionary& dictionary, const std::string& key) {
    if (key.empty()) {
        return -1;
    }
    auto found = dictionary.find(key);
    return found == dictionary.end() ? -1 : std::atoi(found->second.c_str());
}

// With both modes on, the second block wins where they overlap: maxAllowIn goes from 55 to 1000 to
// 100, while uploadLimitKb keeps the first block's 10000.
void ApplyDownloaderDefaults(DownloaderSettings& settings) {
    SetDefaults(settings, kProfiles[kProfileNormal]);
    if (settings.highCapacityMode) {
        settings.maxUploads = 100;
        settings.uploadLimitKb = 10000;
        settings.maxAllowIn = 1000;
    }
    if (settings.multiConnectionMode) {
        settings.maxUploads = 100;
        settings.maxAllowIn = 100;
        settings.connectionsPerPeer = 75;
    }
}

void ApplyDownloaderProfile(DownloaderSettings& settings, const SpeedDictionary& dictionary) {
    ApplyDownloaderDefaults(settings);
    ApplyKeys(settings, kProfiles[kProfileNormal], dictionary);
}

// The mode flags are not consulted here, and fields outside the row and the keys, such as
// uploadLimitKb, keep what an earlier profile left in them.
void ApplyBackgroundProfile(DownloaderSettings& settings, const SpeedDictionary& dictionary) {
    SetDefaults(settings, kProfiles[kProfileBackground]);
    ApplyKeys(settings, kProfiles[kProfileBackground], dictionary);
}

void ApplyFastProfile(DownloaderSettings& settings, const SpeedDictionary& dictionary) {
    SetDefaults(settings, kProfiles[kProfileFast]);
    ApplyKeys(settings, kProfiles[kProfileFast], dictionary);
}

void ApplyProfileToEngine(DownloaderSettings& engineSettings, uint32_t& httpDirectLimit, SpeedProfile profile,
                          const SpeedDictionary& dictionary) {
    // A value beyond the enum gets the normal row, in step with the default case below.
    const ProfileDefaults& defaults = kProfiles[profile <= kProfileFast ? profile : kProfileNormal];
    switch (profile) {
    case kProfileBackground:
        ApplyBackgroundProfile(engineSettings, dictionary);
        break;
    case kProfileFast:
        ApplyFastProfile(engineSettings, dictionary);
        break;
    default:
        ApplyDownloaderProfile(engineSettings, dictionary);
        break;
    }
    // The limit's sources rise in priority: its present value, a nonzero threshold from the
    // settings, then the dictionary's key, which may also set it to 0.
    if (engineSettings.directDownloadThreshold != 0) {
        httpDirectLimit = engineSettings.directDownloadThreshold;
    }
    SetBufferSizes(defaults.receiveBuffer, defaults.sendBuffer);
    const std::string section = defaults.section;
    int32_t threshold = GetSpeedSetting(dictionary, section + "directDownloadThreshold");
    if (threshold != -1) {
        httpDirectLimit = static_cast<uint32_t>(threshold);
    }
    // Each key sizes the buffer it names.
    int32_t send = GetSpeedSetting(dictionary, section + "SendBufSize");
    int32_t receive = GetSpeedSetting(dictionary, section + "RcvBufSize");
    // The dictionary replaces the row's sizes only as a pair; one key alone leaves both defaults
    // in force.
    if (send != -1 && receive != -1) {
        SetBufferSizes(receive, send);
    }
}
