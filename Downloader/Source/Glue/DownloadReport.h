#pragma once
// The counters of one download run and the report a session sends from them to the stats
// tracker of its locale after the run.
#include <cstdint>
#include <string>

#include "BitTorrent/StorageWrapper.h"

struct CReportParameter {
    uint8_t productInfo = 0;  // 1 once the three texts were given
    std::string application;
    std::string version;
    std::string locale;
    uint8_t bg = 0;
    uint8_t bj = 0;     // local peer discovery was found
    uint32_t nbj = 0;   // local-peer high-water mark
    int32_t bn = -1;    // 0: the tracker saw our own address, 1: another one
    int32_t upnp = -1;  // 0 no mapping, 1 Windows UPnP objects, 2 the UPnP library
    std::string dev;    // the mapped gateway's model name
    uint64_t up = 0;
    uint64_t dn = 0;
    uint64_t dnp2p = 0;
    uint64_t dnb = 0;
    uint64_t upb = 0;
    uint64_t dni = 0;
    uint64_t upi = 0;
    uint32_t badFlags[4] = {0, 0, 0, 0};
    uint32_t badCount = 0;
    uint32_t smallestSpeed = 0x7FFFFFFF;
    uint32_t largestSpeed = 0;
    uint64_t storageTotals[3] = {0, 0, 0};
    // What the piece storage counts for the report while it runs.
    PieceReportCounters pieceCounters;
    std::string ti;  // the info hash as 40 upper-case hex digits
    int64_t startTime = 0;
    int64_t completionTime = 0;
    int64_t endTime = 0;

    // At the start of each run: every counter and time, not the product texts nor ti.
    void Reset();
    void SetProductInfo(const std::string& applicationCode, const std::string& versionText,
                        const std::string& localeText);
    void AddSpeedSample(uint32_t speed);
};

namespace Tracker {

// The report's items: "bg,0,bj,0,...,bad,0,td,5,ts,0,ti,<hash>".
std::string BuildDownloadReportText(const CReportParameter& report);
// Sends the report as a stats message to the tracker of the report's locale, with the report's
// application code, version and locale. Nothing without product texts or a start time.
void BuildDownloadReport(const CReportParameter& report);

}  // namespace Tracker
