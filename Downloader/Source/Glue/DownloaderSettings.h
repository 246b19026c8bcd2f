#pragma once
// The settings of one download: ports, limits, time-outs, switches and texts that the engine and
// its parts read, with the three speed profiles that adjust them. The facade's item, the session
// and each engine run hold copies of their own.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "BitTorrent/TorrentInfo.h"

struct DownloaderSettings {
    uint32_t listenPort = 3724;  // 0: a port of the range
    uint32_t firstPort = 6881;
    uint32_t lastPort = 6999;
    uint32_t uploadLimitKb = 0;  // 0: none
    uint32_t minUploads = 4;
    uint32_t maxUploads = 20;
    uint32_t maxAllowIn = 55;
    uint32_t maxRequests = 200;
    uint32_t unusedCount1 = 10;
    uint32_t blockSize = 16384;
    uint32_t maxMessageLength = 131072;
    uint32_t connectionsPerPeer = 1;
    uint32_t storageValue = 3;
    uint32_t ratePeriod = 20;
    uint32_t uploadFudge = 5;
    uint32_t rarestFirstCutoff = 4;
    uint32_t snubTime = 30;
    uint32_t requestBacklog = 5;
    uint32_t statusPeriodMs = 1000;
    uint32_t noPieceTimeout = 300;
    uint32_t idleTimeout = 60;
    uint32_t keepAliveInterval = 40;
    uint32_t unusedCount2 = 30;
    uint32_t directDownloadThreshold = 0;
    uint8_t testMode = 0;
    std::string directServerUrl;
    uint8_t findLocalAddress = 1;
    uint8_t exactPort = 1;
    uint8_t checkHashes = 1;
    int32_t settleFolder = -1;
    uint8_t suppressNoPeerCondition = 0;
    uint8_t option3 = 1;
    uint8_t allowProfileSwitch = 1;
    std::string unusedText1;
    int32_t unusedValue1 = -2;
    uint8_t preallocateFiles = 0;
    uint8_t dumpConnectionInfo = 0;
    std::string trackerText;
    uint8_t announceOff = 0;
    uint8_t refuseKnownServers = 0;
    uint8_t onlyKnownServers = 0;
    uint8_t refuseFixedRange = 0;
    uint8_t onlyFixedRange = 0;
    uint8_t timeoutCheckByte = 0;
    uint8_t httpDirectOff = 0;
    uint8_t quietP2POff = 0;
    std::string unusedText2;
    uint8_t unusedBytes1[4] = {0, 0, 0, 0};
    uint8_t storageExempt = 0;
    uint8_t stopWhenDiskFull = 0;
    uint8_t usePieceStateFile = 1;
    uint8_t unusedByte1 = 0;
    uint8_t restartEnabled = 0;
    uint8_t unusedByte2 = 0;
    uint8_t connectionManagerByte = 0;
    std::string unusedTexts1[5];
    std::vector<DirectServer> unusedServers;
    std::string unusedText3;
    std::string installFolder;
    std::string downloadPathText;
    std::string unusedTexts2[5];
    uint8_t streamingMode = 0;
    uint8_t p2pConditionStyle = 0;
    uint8_t highCapacityMode = 0;
    uint8_t multiConnectionMode = 0;
    std::string unusedText4;
    uint32_t unusedValue2 = 20;
    uint32_t upnpMode = 10;
    uint8_t trackerOff = 0;
    uint8_t localDiscoveryOff = 0;
    uint8_t unusedBytes2[2] = {0, 0};
    std::string unusedText5;
    uint8_t newThreshold = 1;
    uint8_t unusedByte3 = 0;
    uint8_t keepHttpWhenP2PDown = 0;
    uint8_t peerDownloadPaused = 0;

    DownloaderSettings();

    // One of the modes that lift the usual limits.
    bool IsSpecialMode() const { return highCapacityMode || multiConnectionMode || storageExempt; }
};

// "[Profile]name" to a decimal text.
typedef std::map<std::string, std::string> SpeedDictionary;

enum SpeedProfile : uint32_t { kProfileNormal = 0, kProfileBackground = 1, kProfileFast = 2 };

// The socket buffer sizes every new peer socket and listening socket gets, named by the buffer
// they size.
struct SocketBufferSizes {
    int32_t receive = 8192;
    int32_t send = 32768;
};
void SetBufferSizes(int32_t receive, int32_t send);
SocketBufferSizes GetBufferSizes();

// -1 when the key is empty or absent; else the text's decimal value (atoi: "abc" is 0).
int32_t GetSpeedSetting(const SpeedDictionary& dictionary, const std::string& key);

void ApplyDownloaderDefaults(DownloaderSettings& settings);
void ApplyDownloaderProfile(DownloaderSettings& settings, const SpeedDictionary& dictionary);
void ApplyBackgroundProfile(DownloaderSettings& settings, const SpeedDictionary& dictionary);
void ApplyFastProfile(DownloaderSettings& settings, const SpeedDictionary& dictionary);

// What the engine's profile switch runs: the profile on the engine's settings copy, its HTTP
// direct rate limit, and the socket buffer sizes.
void ApplyProfileToEngine(DownloaderSettings& engineSettings, uint32_t& httpDirectLimit, SpeedProfile profile,
                          const SpeedDictionary& dictionary);
