#pragma once
// Carries out the needed updates that the update check found: each update's file is downloaded
// and its MD5 checked, the file's pre-patch script names the downloader's torrent or response
// (extract pass) and runs the downloader hidden (run pass), and at the end the updater runs
// hidden with the patch lists that the downloads produced. Runs on the patch thread; the
// Communicator's state 10 stops every loop at its next test.
//
// An update file's script and members are used only once the file's strong signature verified:
// an archive that fails the check is a failure, so nothing runs and the update stops.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Update/UpdateRecord.h"

class Communicator;

namespace UpdateRunner {

// Option names to values, in name order; equal names keep the order they were added in.
using CommandTable = std::multimap<std::string, std::string>;

// Each pair as name="value" and one blank (the last pair too). Values are quoted by the Windows
// command-line rules, so none can add an argument.
std::string WriteCommandLine(const CommandTable& table);

// The progress model of the main window: one step per weight, filled in order.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void AddStep(double weight) = 0;
    // The round's byte counts (total, done): the total once every download is known, then the
    // bytes done after each download.
    virtual void CountBytes(uint64_t, uint64_t) {}
};

enum FetchResult : int { kFetchFailed = 0, kFetchDownloaded = 1, kFetchAlreadyPresent = 2 };

// A failure sets `damaged` when a file arrived but is not the update it should be (its digest,
// signature or contents), rather than not arriving.
[[nodiscard]] bool DownloadUpdates(std::vector<UpdateRecord>& updates, ProgressSink* progress,
                                   Communicator& communicator, uint64_t& totalBytes, uint64_t& doneBytes,
                                   bool* damaged = nullptr);
[[nodiscard]] bool RunUpdater(std::vector<UpdateRecord> updates, Communicator& communicator,
                              const std::string& gameDirectory, bool toolsMode);
// Moves the first update of the product "Tool" into toolsUpdates; false when there is none.
bool SplitToolsUpdates(std::vector<UpdateRecord>& updates, std::vector<UpdateRecord>& toolsUpdates);
// The download lands in a staging file beside the update's file and replaces it only when the
// reply's MD5 is a real digest that the body matches (taken as it is written) and the file is
// exactly an archive whose strong signature passes: its header at the first byte and nothing
// behind the signature block. An update whose path is not one an update may take is refused
// before anything is fetched. A failed or refused file leaves the old one.
// `damaged`, when given, tells a failure that no network caused: the file came but is not the
// update, or the update text names no digest or a place no update may go.
int FetchUpdateFile(const UpdateRecord& update, bool* damaged = nullptr);
// 32 hexadecimal digits ("0" or an empty text is none).
bool IsMd5Digest(const std::string& text);
// True only for what an update is: an archive named "<name>.tnk" directly in the game's
// "Updates" folder, the name of letters, digits, '-', '_' and dots.
bool MayHoldUpdate(const std::string& localPath);
// The file read in pieces, so that its size never shows in memory.
bool VerifyFileMd5(const std::string& path, const std::string& expectedHex);
[[nodiscard]] bool ExtractDownloader(const std::string& archivePath, uint64_t& size, std::string& payloadPath);
[[nodiscard]] bool RunDownloader(const std::string& archivePath, Communicator& communicator);

// One line of "prepatch.lst" (its "\r\n" removed); false stops the script.
using PrepatchHandler = bool (*)(const std::string& archivePath, const std::string& line, const std::string& directory,
                                 void* context);
[[nodiscard]] bool RunPrepatchScript(const std::string& archivePath, PrepatchHandler handler, void* context);
[[nodiscard]] bool RunBinaryShell(const std::string& path, const std::string& directory, const std::string& parameters,
                                  bool elevated);

// The updater's arguments without its token: one "--patchlist" per update in local-path order,
// then the mode's options and the locale.
CommandTable MakeUpdaterArguments(std::vector<UpdateRecord> updates, uint32_t port, bool toolsMode);
// The size and payload path a torrent or a response trailer ("PSER") names; false when the
// bytes name neither.
bool ReadPayloadDescription(const std::string& bytes, bool isTorrent, uint64_t& size, std::string& payloadPath);

}  // namespace UpdateRunner
