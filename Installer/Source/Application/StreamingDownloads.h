#pragma once
// Streaming installation and its downloader, started when their files lie beside the installer:
// "Installer.mfil" (the streaming manifest) starts the streaming layer, and "Installer.tor"
// beside it makes the torrent download that feeds it. The download starts before preloading
// and is handed back to the background once the install is over.
#include <cstdint>
#include <string>

#include "Services/InstallerStatus.h"

struct DOWNLOAD_ITEM;

// In the bootstrap folder, which is the working folder meanwhile (the caller's is restored).
// ERROR when the manifest is there and streaming does not start; SUCCESS without one.
InstallerStatus InitStreamingDownloads(const std::string& bootstrapFolder);
// Starts the download, or lets it download fully when it runs already; a download that cannot
// start is dropped, and streaming fetches by itself.
void BeginStreamingDownload();
// After the install: the download gives way to the game (no HTTP direct, peer downloading paused).
void ResumeStreamingDownload();
DOWNLOAD_ITEM* GetStreamingDownloadItem();
bool IsStreamingInstall();
// Destroys the download, then stops streaming: the end of every run, before the process exits.
void ShutdownStreamingDownloads();
void ReleaseStreamingDownloads();
// The download of the torrent in the bootstrap folder (the working folder), made once.
void MakeStreamingDownloadItem(const std::string& bootstrapFolder);
// The fourth part of this program's file version, "0" without one.
std::string GetInstallerBuildNumber();

// The stats pings of an install under streaming: its start, and its end with the outcome
// (0 succeeded, 1 cancelled, 2 failed) after the layer's status text.
void SendInstallStartPing();
void SendInstallEndPing(int32_t outcome);

// The streaming layer's progress: requested, complete and stored bytes (low and high words) and
// the rate; shown as the complete bytes added to the requested and the stored ones.
void OnStreamingProgress(uint32_t requestedLow, uint32_t requestedHigh, uint32_t completeLow, uint32_t completeHigh,
                         uint32_t storedLow, uint32_t storedHigh, uint32_t rate);
