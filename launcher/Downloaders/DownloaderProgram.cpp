/*
 * Runs two command-line downloaders on top of PayloadDownload. The first fetches a single payload:
 * it checks its options, connects to the launcher's channel when hidden, downloads to a staging
 * path beside the target, then moves the result into place and checks its MD5. The second
 * downloads a torrent as the user's background preferences allow, watching whether the game is
 * running, and uses a named mutex so that a second copy leaves at once. Both poll the download at
 * a fixed interval and turn its outcome into an exit code.
 */
#include "Downloaders/DownloaderProgram.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "BitTorrent/TorrentInfo.h"
#include "Channel/ChannelToken.h"
#include "Downloaders/PayloadDownload.h"
#include "Downloaders/ProgramLog.h"
#include "Downloaders/ResponseFile.h"
#include "Downloaders/ToolChannel.h"
#include "Downloaders/ToolOptions.h"
#include "Platform/Core/Handle.h"
#include "Platform/Core/LastError.h"
#include "Platform/Process/Process.h"
#include "Platform/Process/Sync.h"
#include "Platform/Process/Toolhelp.h"
#include "Shared/CommChannel/RunToken.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "System/File/File.h"
#include "System/Thread/Thread.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// The step of the download loops and of the waits for the game, so an end request or the game's
// exit is noticed after about a quarter of a second.
constexpr uint32_t kPollMs = 250;
// How long the downloader waits for the launcher's end command after its own end.
constexpr uint32_t kEndCommandWaitMs = 60000;
// How long the background downloader waits for the game to appear when it downloads only
// while the game runs.
constexpr uint32_t kGameStartWaitMs = 30000;
constexpr const char* kRunningMutex = "Halvorix Background Downloader";
constexpr const char* kFromLauncherMutex = "Halvorix Background Downloader From Launcher";

// The closing null marks the end of the list, since the parser receives only the pointer and no
// count. New options go before it.
const char* const kDownloaderOptions[] = {"--hiddenPort", "--hiddenProcessing", "--locale",       "--logFolder",
                                          "--nop2p",      "--responsefile",      "--saveas",       nullptr};
const char* const kBackgroundOptions[] = {"--launchedfromlauncher", "--torrent", "--folder", "--gameProgram", nullptr};

// Accepts exactly kDigits hex digits in lower case. The characters are taken as unsigned char
// because the ctype functions are undefined for negative values.
bool IsToken(const std::string& text) {
    return text.size() == ChannelToken::kDigits &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) && !std::isupper(c); });
}

// A path below the game folder: relative, without "..".
bool StaysInside(const std::string& path) {
    // Refuses an empty path, one that starts at a root, and any colon, which rules out drive
    // letters such as "C:".
    if (path.empty() || path[0] == '/' || path[0] == '\\' || path.find(':') != std::string::npos) {
        return false;
    }
    size_t start = 0;
    // Checks the path one component at a time, so "a/../b" is refused but "a..b" passes. The bound
    // includes path.size() because a path ending in a slash has an empty last component there;
    // after the last component start is size + 1 and the loop ends.
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (path.compare(start, end - start, "..") == 0) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool WriteWhole(const std::string& path, const std::string& data) {
    File::Handle handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenWriteNew, handle)) {
        return false;
    }
    uint32_t count = uint32_t(data.size());
    // Data too long for 32 bits also fails here, because the shortened count no longer equals the
    // size.
    const bool written = File::Write(handle, data.data(), count) && count == data.size();
    // Close stands on the left so that it runs even after a failed write; success needs both.
    return File::Close(handle) && written;
}

// The progress words of 0x8003: bytes while the whole fits 32 bits, else KiB.
void ProgressWords(const PayloadDownload::Progress& progress, uint32_t& done, uint32_t& whole) {
    // Both words use the same shift, so their ratio holds. A total of 8 GiB is over the 32-bit
    // limit and is sent as 8388608, with 1 GiB done as 1048576.
    const int shift = progress.total > UINT32_MAX ? 10 : 0;
    done = uint32_t(progress.done >> shift);
    // At least 1, so that a total still at 0 does not give the receiver a whole of zero.
    whole = std::max<uint32_t>(uint32_t(progress.total >> shift), 1);
}

// The downloader program's run once its options are known.
class DownloaderRun {
public:
    explicit DownloaderRun(const ToolOptions& options) : m_options(options) {}

    int Run() {
        const std::string folder = m_options.Get("--logFolder", ".");
        const std::string saveas = m_options.Get("--saveas");
        // Checked before the channel is opened, so a bad command line ends with the usage code and
        // only a log line; the launcher gets no message over the channel.
        if (!StaysInside(saveas) || !m_options.Has("--responsefile")) {
            ProgramLog::Line("--saveas must name a file inside the game folder, and --responsefile must be given");
            return kExitUsage;
        }
        if (m_hidden && !Connect()) {
            return kExitFailed;
        }
        m_target = folder + "/" + saveas;
        const int result = Download();
        // The end message goes out after Download has returned, so it follows every progress
        // report and error text. The program then stays until the launcher answers or a minute has
        // passed; either way the exit code is the download's.
        if (m_hidden) {
            (void)m_channel.SendEnd(result == kExitDone ? ToolChannel::kRunSucceeded : ToolChannel::kRunFailed);
            if (!m_channel.WaitForEndRequest(kEndCommandWaitMs)) {
                ProgramLog::Line("the launcher did not end the run; leaving");
            }
        }
        return result;
    }

    void SetHidden(bool hidden) { m_hidden = hidden; }

private:
    bool Connect() {
        const std::string token = CommChannel::TakeRunToken();
        const int port = std::atoi(m_options.Get("--hiddenPort").c_str());
        // atoi gives 0 for a missing or non-numeric port, which the range check refuses. The upper
        // limit also keeps the cast to u_short below from changing the number.
        if (!IsToken(token) || port <= 0 || port > 65535) {
            ProgramLog::Line("started hidden without a channel token and port; not connecting");
            return false;
        }
        if (!m_channel.Connect(u_short(port), token)) {
            ProgramLog::Line("the launcher on port %d did not let this run in", port);
            return false;
        }
        ProgramLog::Line("registered with the launcher on port %d", port);
        return true;
    }

    // Fails the run with the reason, shown to the user as an error.
    int Fail(const std::string& reason) {
        ProgramLog::Line("download failed: %s", reason.c_str());
        if (m_hidden) {
            (void)m_channel.SendText(ToolChannel::kTextError, "Download failed", reason);
        }
        return kExitFailed;
    }

    int Download() {
        ResponseFile response;
        std::string error;
        if (!ReadResponseFile(m_options.Get("--responsefile"), response, error)) {
            return Fail(error);
        }
        // The torrent comes out of the response file as bytes, but PayloadDownload::Start wants a
        // path, hence the temporary copy. For the target "a.exe" the two names are
        // "a.exe.torrent.tmp" and "a.exe.download", both in the target's own folder.
        const std::string torrentPath = m_target + ".torrent.tmp";
        const std::string staging = m_target + ".download";
        if (!WriteWhole(torrentPath, response.torrent)) {
            return Fail("the torrent cannot be written beside " + m_target);
        }
        // The result is kept in a variable so the temporary torrent is removed after success and
        // failure alike.
        const int result = Fetch(torrentPath, staging, response.md5);
        (void)File::Delete(torrentPath.c_str());  // a leftover is only a copy
        return result;
    }

    int Fetch(const std::string& torrentPath, const std::string& staging, const std::string& md5) {
        // A local object: each early return below stops the download through its destructor.
        PayloadDownload download;
        PayloadDownload::Choices choices;
        choices.peerToPeer = !m_options.IsOn("--nop2p");  // the launcher's updates come over HTTP alone
        std::string error;
        if (!download.Start(torrentPath, staging, choices, error)) {
            return Fail(error);
        }
        if (m_hidden) {
            (void)m_channel.SendText(ToolChannel::kTextShow, "Downloading update", m_options.Get("--saveas"));
        }
        int toggles = 0;
        for (;;) {
            PayloadDownload::Progress progress;
            const PayloadDownload::Outcome outcome = download.Poll(progress);
            // Progress is reported before the outcome is looked at, so the launcher also receives
            // the last state, in which a complete download has done equal to total.
            if (m_hidden) {
                uint32_t done = 0;
                uint32_t whole = 0;
                ProgressWords(progress, done, whole);
                (void)m_channel.SendProgress(done, whole, progress.rate);  // a lost one is followed by the next
                // Logs only when the count has moved since the last poll. Several toggles within
                // one interval give one line with the latest state.
                if (m_channel.ToggleCount() != toggles) {
                    toggles = m_channel.ToggleCount();
                    ProgramLog::Line("window %s", m_channel.WindowShown() ? "shown" : "hidden");
                }
            }
            if (outcome == PayloadDownload::Outcome::kFailed) {
                return Fail("the download stopped before it was complete");
            }
            if (outcome == PayloadDownload::Outcome::kComplete) {
                break;
            }
            // Comes after the outcome checks, so a download that completes in the same poll is
            // still finished. An end request counts as a failed run.
            if (m_hidden && m_channel.EndRequested()) {
                ProgramLog::Line("the launcher ended the run");
                return kExitFailed;
            }
            (void)Thread::Sleep(kPollMs);  // a sleep reports nothing useful
        }
        // The path must be read before Stop, which destroys the item; afterwards PayloadPath
        // returns an empty text.
        const std::string payload = download.PayloadPath();
        download.Stop();  // leaves the swarm before the file moves
        return Finish(payload, md5);
    }

    int Finish(const std::string& payload, const std::string& md5) {
        // An existing target is removed before the move. If that fails, the run ends with the
        // payload still at its staging path.
        if (File::IsFile(m_target.c_str()) && !File::Delete(m_target.c_str())) {
            return Fail("the old " + m_target + " cannot be replaced");
        }
        if (!File::Move(payload.c_str(), m_target.c_str())) {
            return Fail("the payload cannot be moved to " + m_target);
        }
        std::string digest;
        // The check reads the file in its final place, after the move. An empty MD5 skips it;
        // otherwise the texts must match exactly, including the case of the hex digits.
        if (!md5.empty() && (!FileMd5(m_target, digest) || digest != md5)) {
            (void)File::Delete(m_target.c_str());  // what cannot be trusted is not kept
            return Fail("the payload's MD5 " + digest + " is not " + md5 + "; it was discarded");
        }
        ProgramLog::Line("payload written to %s", m_target.c_str());
        return kExitDone;
    }

    const ToolOptions& m_options;
    ToolChannel m_channel;
    // The payload's final path, set by Run before Download; the temporary names are built from it.
    std::string m_target;
    bool m_hidden = false;
};

// The folder of the running program.
std::string ProgramFolder(const char* argv0) {
    const std::string path = argv0 ? argv0 : "";
    const size_t slash = path.find_last_of("/\\");
    // "C:\Game\tool.exe" gives "C:\Game"; a bare program name gives ".", the current folder.
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Whether a process runs the program (its file name compared without regard to case).
bool IsProgramRunning(const std::string& program) {
    // A snapshot shows the processes of one moment, so each call takes a new one. If none can be
    // taken, the answer is the same as for a program that is not running.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return false;
    }
    const std::string wanted = Lower(program);
    bool running = false;
    PROCESSENTRY32 entry = {};
    // Process32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32First(snapshot, &entry); more && !running; more = Process32Next(snapshot, &entry)) {
        std::string name = entry.szExeFile;
        const size_t slash = name.find_last_of("/\\");
        // Any folder part is cut off first, so only the file name is compared.
        running = Lower(slash == std::string::npos ? name : name.substr(slash + 1)) == wanted;
    }
    (void)CloseHandle(snapshot);  // a snapshot handle closes
    return running;
}

// Holds the named mutex; null when another process holds it already.
HANDLE HoldMutex(const char* name) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, name);
    // CreateMutex returns a valid handle even when the name exists already; only the last error
    // tells the cases apart, so it has to be read before any other call. A failed creation also
    // ends in null.
    if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
        (void)CloseHandle(mutex);  // not ours to hold
        return nullptr;
    }
    return mutex;
}

// Where the torrent's data goes in the folder: a single file's path is the destination itself,
// the files of a torrent of several go below their name.
std::string Destination(const std::string& torrentPath, const std::string& folder) {
    ResponseFile response;
    std::string error;
    TorrentInfo info;
    info.Reset();
    // A nonzero totalLength is the sign of a single file: folder "Data" and name "a.bin" give
    // "Data/a.bin". In other cases, including a torrent that cannot be read, the folder itself is
    // returned.
    if (ReadResponseFile(torrentPath, response, error) &&
        TorrentInfo::Read(response.torrent.data(), response.torrent.size(), info) && info.totalLength != 0) {
        return folder + "/" + info.name;
    }
    return folder;
}

// Downloads while the preferences allow; the exit code.
int BackgroundDownload(const ToolOptions& options, const std::string& home, const BackgroundPreferences& preferences) {
    const std::string game = options.Get("--gameProgram", "KM2.exe");
    // Waits without a time limit, since the game may run for hours. The first test only serves to
    // log the wait once.
    if (preferences.mode == BackgroundPreferences::kAfterGameExits && IsProgramRunning(game)) {
        ProgramLog::Line("waiting for the game to end");
        while (IsProgramRunning(game)) {
            (void)Thread::Sleep(kPollMs);  // a sleep reports nothing useful
        }
    }
    if (preferences.mode == BackgroundPreferences::kWhileGameRuns) {
        uint32_t waited = 0;
        // Sleeps at most 120 times, 30000 / 250, before giving up. A game that never appears is no
        // error: the exit code is still 0.
        for (; !IsProgramRunning(game) && waited < kGameStartWaitMs; waited += kPollMs) {
            (void)Thread::Sleep(kPollMs);  // a sleep reports nothing useful
        }
        if (waited >= kGameStartWaitMs) {
            ProgramLog::Line("the game did not start: nothing to download while it runs");
            return kExitDone;
        }
    }
    PayloadDownload download;
    PayloadDownload::Choices choices;
    choices.peerToPeer = preferences.peerToPeer;
    choices.fullSpeed = preferences.fullSpeed;
    const std::string torrent = options.Get("--torrent", home + "/Installer.tor");
    std::string error;
    if (!download.Start(torrent, Destination(torrent, options.Get("--folder", home)), choices, error)) {
        ProgramLog::Line("background download failed: %s", error.c_str());
        return kExitFailed;
    }
    ProgramLog::Line("downloading");
    for (;;) {
        PayloadDownload::Progress progress;
        // The break for a running download leaves only the switch, so the game check and the sleep
        // below still follow.
        switch (download.Poll(progress)) {
        case PayloadDownload::Outcome::kComplete:
            ProgramLog::Line("complete");
            return kExitDone;
        case PayloadDownload::Outcome::kFailed:
            ProgramLog::Line("background download failed: the run stopped");
            return kExitFailed;
        case PayloadDownload::Outcome::kRunning:
            break;
        }
        // Completion is handled above, so it wins when the game ends at the same moment. Returning
        // here stops the download through its destructor.
        if (preferences.mode == BackgroundPreferences::kWhileGameRuns && !IsProgramRunning(game)) {
            ProgramLog::Line("the game ended: stopping");
            return kExitDone;
        }
        (void)Thread::Sleep(kPollMs);  // a sleep reports nothing useful
    }
}

}  // namespace

int RunHalvorixDownloader(int argc, const char* const* argv) {
    ToolOptions options;
    std::string error;
    // The log file is named only after the options are parsed, because its folder is one of them;
    // a parse error is therefore logged before SetFile.
    if (!options.Parse(argc, argv, kDownloaderOptions, error)) {
        ProgramLog::Line("HalvorixDownloader: %s", error.c_str());
        return kExitUsage;
    }
    ProgramLog::SetFile(options.Get("--logFolder"), "HalvorixDownloader");
    DownloaderRun run(options);
    run.SetHidden(options.IsOn("--hiddenProcessing"));
    return run.Run();
}

int RunBackgroundDownloader(int argc, const char* const* argv) {
    ToolOptions options;
    std::string error;
    if (!options.Parse(argc, argv, kBackgroundOptions, error)) {
        ProgramLog::Line("BackgroundDownloader: %s", error.c_str());
        return kExitUsage;
    }
    const std::string home = ProgramFolder(argc > 0 ? argv[0] : nullptr);
    ProgramLog::SetFile(options.Get("--folder", home), "BackgroundDownloader");
    // Taken before any download work and held until the end, so two copies do not write the same
    // data. The copy that comes second exits with 0.
    HANDLE running = HoldMutex(kRunningMutex);
    if (!running) {
        ProgramLog::Line("a background downloader runs already");
        return kExitDone;
    }
    // Null without the option or when the name cannot be held; the run goes on in both cases, and
    // only a held handle is closed later.
    HANDLE fromLauncher = options.Has("--launchedfromlauncher") ? HoldMutex(kFromLauncherMutex) : nullptr;
    const BackgroundPreferences preferences = ReadBackgroundPreferences();
    ProgramLog::Line("mode %u, full speed %s, peer-to-peer %s", unsigned(preferences.mode),
                     preferences.fullSpeed ? "on" : "off", preferences.peerToPeer ? "on" : "off");
    // The mode is read once, at start-up, so a preference changed later takes effect only in the
    // next run.
    const int result =
        preferences.mode == BackgroundPreferences::kNever ? kExitDone : BackgroundDownload(options, home, preferences);
    if (fromLauncher) {
        (void)CloseHandle(fromLauncher);  // gives the name back
    }
    (void)CloseHandle(running);
    return result;
}
