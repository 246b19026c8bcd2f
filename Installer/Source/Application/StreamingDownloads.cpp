/*
 * Starts streaming installation when its manifest lies in the bootstrap folder, and reports its
 * progress and outcome. InitStreamingDownloads brings up the layer first, then hooks the progress
 * callback, and only then makes the torrent item. From there the layer calls OnStreamingProgress,
 * which passes whole byte counts on to the progress model. At the end the download is released
 * before the layer is shut down.
 */
#include "Application/StreamingDownloads.h"

#include "Services/ProgressModel.h"
#include "Services/StartUpTexts.h"
#include "Glue/StatsPing.h"
#include "Services/SymbolTable.h"
#include "System/File/File.h"
#include "packages/streaming/Background.h"
#include "packages/streaming/StreamingLayer.h"

namespace {

constexpr const char* kManifest = "Installer.mfil";
constexpr const char* kTorrent = "Installer.tor";

}  // namespace

InstallerStatus InitStreamingDownloads(const std::string& bootstrapFolder) {
    char saved[File::kAbsolutePathCapacity] = {};
    // The manifest and torrent are looked up by bare name, so the working folder is changed for
    // the whole block. It is put back below on success and on failure alike, provided it could be
    // read here.
    const bool remembered = File::GetWorkingDirectory(saved, sizeof(saved));
    (void)File::SetWorkingDirectory(bootstrapFolder.c_str());
    InstallerStatus status;
    if (File::GetKind(kManifest) == File::kKindFile) {
        if (!InitializeStreaming(kManifest, nullptr, nullptr, bootstrapFolder.c_str(), false)) {
            status = InstallerStatus::Error(StartUpTexts::Get(StartUpTexts::kStreamingFailed));
        } else {
            Streaming::SetProgressCallback(OnStreamingProgress);
            // A missing torrent is no error: the status stays as it was constructed and streaming
            // runs without a download item.
            if (File::GetKind(kTorrent) == File::kKindFile)
                MakeStreamingDownloadItem(bootstrapFolder);
        }
    }
    if (remembered)
        (void)File::SetWorkingDirectory(saved);
    return status;
}

bool IsStreamingInstall() {
    return Streaming::IsInitialized();
}

void ShutdownStreamingDownloads() {
    ReleaseStreamingDownloads();
    Streaming::Shutdown();
}

void SendInstallStartPing() {
    Tracker::SetStatsApplication("QKTV");
    Tracker::SetStatsLocale(::InstallerProductDefs.Expand("{LocCode}"));
    Tracker::SetStatsVersion(GetInstallerBuildNumber());
    Tracker::SendStatsPing(0, 0, 0);
}

void SendInstallEndPing(int32_t outcome) {
    std::string text;
    // The status text is read from the layer, so this ping has to be sent before
    // ShutdownStreamingDownloads.
    Halvorix::Streaming::GetStatusText(text);
    Tracker::SendStatsMessage(text);
    Tracker::SendStatsPing(2, outcome, 0);
}

void OnStreamingProgress(uint32_t requestedLow, uint32_t requestedHigh, uint32_t completeLow, uint32_t completeHigh,
                         uint32_t storedLow, uint32_t storedHigh, uint32_t rate) {
    // The high word is widened before the shift, so no bits are lost: low 5 and high 1 give
    // 4294967301.
    const auto join = [](uint32_t low, uint32_t high) { return int64_t((uint64_t(high) << 32) | low); };
    StreamingStatusCallback(join(requestedLow, requestedHigh), join(completeLow, completeHigh),
                            join(storedLow, storedHigh), rate);
}
