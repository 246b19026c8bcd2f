/*
 * Collects the figures of a download run and turns them into one comma-separated text of names and
 * values. Reset prepares the counters, speed samples narrow or widen the recorded range, and after
 * the run the text is built and sent with a stats state made just for this report.
 */
#include "Glue/DownloadReport.h"

#include "Glue/DownloaderUtil.h"
#include "Glue/StatsPing.h"

using Downloader::FormatInt;
using Downloader::FormatInt64;
using Downloader::FormatUInt;

void CReportParameter::Reset() {
    bg = 0;
    bj = 0;
    nbj = 0;
    bn = -1;
    upnp = -1;
    up = dn = dnp2p = dnb = upb = dni = upi = 0;
    for (uint32_t& flag : badFlags) {
        flag = 0;
    }
    badCount = 0;
    // The highest int32 value marks that no speed was sampled. Any lower sample replaces it, and
    // the report leaves out both speed items while it stands.
    smallestSpeed = 0x7FFFFFFF;
    largestSpeed = 0;
    for (uint64_t& total : storageTotals) {
        total = 0;
    }
    pieceCounters = PieceReportCounters();
    startTime = completionTime = endTime = 0;
}

void CReportParameter::SetProductInfo(const std::string& applicationCode, const std::string& versionText,
                                      const std::string& localeText) {
    application = applicationCode;
    version = versionText;
    locale = localeText;
    productInfo = 1;
}

void CReportParameter::AddSpeedSample(uint32_t speed) {
    if (speed < smallestSpeed) {
        smallestSpeed = speed;
    }
    // Not an else branch: the first sample has to set both ends. Samples 300, 120 and 500 leave
    // 120 and 500.
    if (speed > largestSpeed) {
        largestSpeed = speed;
    }
}

namespace Tracker {

namespace {

std::string Item(const char* name, const std::string& value) {
    return std::string(name) + "," + value + ",";
}

}  // namespace

std::string BuildDownloadReportText(const CReportParameter& report) {
    // The name is cut to 20 bytes before escaping, so the cut cannot split an escape sequence.
    const std::string device = report.dev.substr(0, 20);
    std::string text =
        Item("bg", FormatInt(report.bg)) + Item("bj", FormatInt(report.bj)) +
        Item("nbj", FormatInt(int32_t(report.nbj))) + Item("bn", FormatInt(report.bn)) +
        Item("upnp", FormatInt(report.upnp)) + Item("dev", Downloader::EscapeUrl(device.data(), device.size())) +
        Item("dn", FormatInt64(int64_t(report.dn))) + Item("dnp2p", FormatInt64(int64_t(report.dnp2p))) +
        Item("dnd", FormatInt64(int64_t(report.dn - report.dnp2p))) + Item("dnb", FormatInt64(int64_t(report.dnb))) +
        Item("dni", FormatInt64(int64_t(report.dni))) + Item("up", FormatInt64(int64_t(report.up))) +
        Item("upi", FormatInt64(int64_t(report.upi))) + Item("upb", FormatInt64(int64_t(report.upb)));
    if (report.smallestSpeed != 0x7FFFFFFF) {
        text += Item("mnsp", FormatInt(int32_t(report.smallestSpeed))) +
                Item("mxsp", FormatInt(int32_t(report.largestSpeed)));
    }
    // The count sits above the low 16 bits and the four flags fill bits 0 to 3: a count of 2 with
    // flags 0 and 3 set gives 131072 + 1 + 8 = 131081.
    uint32_t bad = report.badCount * 65536;
    for (int flag = 0; flag < 4; ++flag) {
        if (report.badFlags[flag]) {
            bad += 1u << flag;
        }
    }
    // Seconds spent downloading, then seconds spent uploading after the download completed.
    uint32_t downloading = uint32_t(report.endTime - report.startTime);
    uint32_t seeding = 0;
    // A zero completion time means the download never completed, and the whole run counts as
    // downloading. With start 1000 and end 1100, completion at 1060 gives td 60 and ts 40; without
    // it they are 100 and 0.
    if (report.completionTime != 0) {
        downloading = uint32_t(report.completionTime - report.startTime);
        seeding = uint32_t(report.endTime - report.completionTime);
    }
    text += Item("bad", FormatInt(int32_t(bad))) + Item("td", FormatUInt(downloading)) + "ts," + FormatUInt(seeding) +
            ",ti," + report.ti;
    return text;
}

void BuildDownloadReport(const CReportParameter& report) {
    if (!report.productInfo || report.startTime == 0) {
        return;
    }
    // The report goes out under its own texts and its locale's tracker; the process-wide stats
    // state stays as it is for the pings of the install.
    StatsState state;
    state.application = report.application.substr(0, kStatsTextMax);
    state.version = report.version.substr(0, kStatsTextMax);
    state.locale = report.locale.substr(0, kStatsTextMax);
    // The tracker is chosen from the locale as already cut to kStatsTextMax, the same text the
    // message carries.
    state.tracker = RegionOfLocale(state.locale);
    SendStatsMessage(state, BuildDownloadReportText(report));
}

}  // namespace Tracker
