// The download item's side of streaming installation. It lives apart from the streaming layer's
// side: the downloader's storage class and the layer's storage functions share a name.
#include "Application/StreamingDownloads.h"

#include "Services/TextUtils.h"
#include "HXBitTorrent/HXBitTorrent.h"
#include "Platform/Process/Process.h"
#include "Platform/Process/Sync.h"
#include "Services/SymbolTable.h"
#include "Shared/Version/ComponentVersion.h"

namespace {

constexpr const char* kTorrent = "Installer.tor";

// The one download of the process. A null item means there is none, and the begin and resume calls
// then do nothing.
struct Downloads {
    DOWNLOAD_ITEM* item = nullptr;
    HANDLE stopped = nullptr;  // handed to the manager; nothing waits on it
};

Downloads& State() {
    static Downloads downloads;
    return downloads;
}

std::string RunningProgram() {
    WCHAR module[1024] = {};
    const DWORD length = GetModuleFileNameW(nullptr, module, 1024);
    return length == 0 ? std::string() : WideToUtf8(reinterpret_cast<const char16_t*>(module));
}

}  // namespace

std::string GetInstallerBuildNumber() {
    Version::ComponentVersion version(0, 0, 0, 0);
    (void)Version::GetFileVersion(RunningProgram().c_str(), &version);
    return FormatString("%d", version[3]);
}

void MakeStreamingDownloadItem(const std::string& bootstrapFolder) {
    Downloads& state = State();
    // An existing item ends the call before the library is initialised again, so repeated calls
    // keep the first download.
    if (state.item || !CHXBitTorrent::Init())
        return;
    state.item = CHXBitTorrent::CreateItem(kTorrent, bootstrapFolder.c_str());
    if (!state.item)
        return;
    CHXBitTorrent::SetProductInfo(state.item, "QKEN", GetInstallerBuildNumber().c_str(),
                                  ::InstallerProductDefs.Expand("{LocCode}").c_str());
    const bool on = true;
    // The two names are simply joined, so the folder has to end with a separator.
    const std::string settings = bootstrapFolder + kTorrent;
    (void)CHXBitTorrent::SetOption(state.item, CHXBitTorrent::kOptionStreamingMode, &on);
    (void)CHXBitTorrent::SetOption(state.item, CHXBitTorrent::kOptionPieceStateFile, &on);
    (void)CHXBitTorrent::SetOption(state.item, CHXBitTorrent::kOptionSettingsPath, settings.c_str());
    // The event can outlive an item that BeginStreamingDownload dropped, and it is then used again
    // for the next one.
    if (!state.stopped)
        state.stopped = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

void BeginStreamingDownload() {
    Downloads& state = State();
    if (!state.item)
        return;
    if (!CHXBitTorrent::IsReady(state.item)) {
        CHXBitTorrent::Pause(state.item);  // its download runs already: let it download fully
        return;
    }
    // The calls run in this order and the first failure skips the rest. The item is then destroyed
    // and cleared, so ResumeStreamingDownload finds nothing to resume.
    if (!CHXBitTorrent::SetCallbacks(state.item, nullptr, nullptr, nullptr, nullptr, nullptr) ||
        !CHXBitTorrent::SetManagerCallbacks(nullptr, nullptr, 0, nullptr, state.stopped, nullptr, nullptr, nullptr) ||
        !CHXBitTorrent::Start()) {
        (void)CHXBitTorrent::DestroyItem(state.item);
        state.item = nullptr;
    }
}

void ResumeStreamingDownload() {
    if (State().item)
        CHXBitTorrent::Resume(State().item, true);
}

DOWNLOAD_ITEM* GetStreamingDownloadItem() {
    return State().item;
}

// The item goes before the event, because the manager was given that event. Both fields are
// cleared, so a second call does nothing and MakeStreamingDownloadItem can start afresh.
void ReleaseStreamingDownloads() {
    Downloads& state = State();
    if (state.item)
        (void)CHXBitTorrent::DestroyItem(state.item);
    state.item = nullptr;
    if (state.stopped)
        (void)CloseHandle(state.stopped);
    state.stopped = nullptr;
}
