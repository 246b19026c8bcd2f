/*
 * Fetches update archives, checks their digest and signature, runs the command script packed in
 * each and starts the updater on the payloads. DownloadUpdates makes two passes: the first fetches
 * every archive and reads its payload's size and path, the second runs each one's downloader and
 * waits for it. Both go through RunPrepatchScript with different handlers, so "extract" lines act
 * in the first pass and "download", "execute" and "delete" lines in the second. RunUpdater comes
 * after them as a separate call. The Communicator carries the run's state, and kStopping in it
 * ends the work early.
 */
#include "Update/UpdateRunner.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "App/CommandLine.h"
#include "App/DownloadHelper.h"
#include "App/Helpers.h"
#include "App/Paths.h"
#include "Channel/ChannelToken.h"
#include "Channel/Communicator.h"
#include "Platform/File/File.h"
#include "Product/Product.h"
#include "System/File/File.h"
#include "System/Hash/Hash.h"
#include "System/String/String.h"
#include "Update/UpdateCheck.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileAuthenticate.h"

namespace UpdateRunner {

namespace {

constexpr char kToolsProduct[] = "Tool";
constexpr char kScriptMember[] = "prepatch.lst";
constexpr char kSignatureTag[] = "ARCHIVE";
constexpr char kTrailerMarker[] = "PSER";
constexpr char kStagingSuffix[] = ".staged";
constexpr char kUpdateExtension[] = ".tnk";
// The file is hashed in pieces of this size, so its size never shows in memory.
constexpr size_t kHashPiece = 1 << 16;
// There is no pause before the first try, so 21 tries make 20 pauses of half a second: about ten
// seconds before giving up.
constexpr int kExtractAttempts = 21;
constexpr auto kExtractPause = std::chrono::milliseconds(500);
// The two shares add up to one round's whole progress; DownloadUpdates divides both by the
// estimated number of rounds.
constexpr double kGameDownloadShare = 0.7;
constexpr double kGameUpdaterShare = 0.3;

std::string InGame(const std::string& relative) {
    return Launcher::CombinePath(Launcher::GetGameDirectory(), relative);
}

// High half of each byte first, in lower case: 0x5A becomes "5a". Callers compare without case,
// since the expected digest may use capitals.
std::string HexOf(const uint8_t* digest, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (size_t at = 0; at < length; ++at) {
        text.push_back(kHex[digest[at] >> 4]);
        text.push_back(kHex[digest[at] & 0x0F]);
    }
    return text;
}

// A plain file name ending ".tnk": letters, digits, '-', '_' and dots, not starting with a dot.
// Nothing Windows reads another way (a trailing dot or blank, a stream after ':', a folder) gets
// through.
bool IsUpdateArchiveName(const std::string& name) {
    static const char kAllowed[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";
    // Only the last dot's extension counts: "a.b.tnk" passes, "a.tnk.exe" does not.
    const size_t dot = name.rfind('.');
    return !name.empty() && name[0] != '.' && name.find_first_not_of(kAllowed) == std::string::npos &&
           dot != std::string::npos && String::EqualsNoCase(name.c_str() + dot, kUpdateExtension);
}

// An update file is its archive and nothing else: the header at its first byte (no search past
// other bytes in front), and the strong check refuses anything behind the signature block.
bool OpenUpdateArchive(const std::string& path, ArchiveHandle& archive) {
    archive = 0;
    return KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_HEADER_AT_START, &archive);
}

// Callers pass the keyword with its trailing blank, so "download x" gives "x". The case of the
// keyword does not matter, and the argument is taken as it stands to the end of the line.
bool StartsWithKeyword(const std::string& line, const char* keyword, std::string& argument) {
    const size_t length = std::strlen(keyword);
    if (line.size() < length || !String::EqualsNoCase(line.substr(0, length).c_str(), keyword))
        return false;
    argument = line.substr(length);
    return true;
}

// The bencoded string at the position ("<length>:<bytes>"); false when there is none.
bool ReadBencodedString(const std::string& bytes, size_t at, std::string& out) {
    const size_t colon = bytes.find(':', at);
    // Nine digits at most keep the number within what stoul can return, so it cannot throw for
    // range.
    if (colon == std::string::npos || colon == at || colon - at > 9)
        return false;
    for (size_t digit = at; digit < colon; ++digit)
        if (bytes[digit] < '0' || bytes[digit] > '9')
            return false;
    const size_t length = std::stoul(bytes.substr(at, colon - at));
    // Compared with the bytes left after the colon instead of adding to the position, so a huge
    // length cannot overflow the sum. In "5:abcde" the colon is at 1 and exactly 5 bytes are left.
    if (length > bytes.size() - colon - 1)
        return false;
    out = bytes.substr(colon + 1, length);
    return true;
}

// Takes the first length entry: "d6:lengthi1048576e" gives 1048576. The size is written only on
// success.
bool ReadLength(const std::string& bytes, uint64_t& size) {
    static const char kLengthKey[] = "d6:lengthi";
    const size_t key = bytes.find(kLengthKey);
    if (key == std::string::npos)
        return false;
    const size_t start = key + sizeof(kLengthKey) - 1;
    const size_t end = bytes.find('e', start);
    // Nineteen digits always fit in 64 bits; twenty might not.
    if (end == std::string::npos || end == start || end - start > 19)
        return false;
    uint64_t value = 0;
    for (size_t at = start; at < end; ++at) {
        if (bytes[at] < '0' || bytes[at] > '9')
            return false;
        value = value * 10 + uint64_t(bytes[at] - '0');
    }
    size = value;
    return true;
}

// The key is followed by the 'l' that opens a list, and only the first string of that list is
// read: "4:pathl3:abc" gives "abc".
bool FirstPathString(const std::string& bytes, std::string& path) {
    static const char kPathKey[] = "4:pathl";
    const size_t key = bytes.find(kPathKey);
    return key != std::string::npos && ReadBencodedString(bytes, key + sizeof(kPathKey) - 1, path);
}

// The bencoded response in front of a "PSER" trailer; empty when the file has none.
std::string TrailerResponse(const std::string& bytes) {
    if (bytes.size() < 8)
        return std::string();
    // The search runs backwards from the last place where the marker still has its four offset
    // bytes behind it.
    const size_t marker = bytes.rfind(kTrailerMarker, bytes.size() - 8);
    if (marker == std::string::npos || marker + 8 > bytes.size())
        return std::string();
    // The offset is a signed 32-bit number, low byte first, put together byte by byte because its
    // position need not be aligned.
    const auto* word = reinterpret_cast<const unsigned char*>(bytes.data() + marker + 4);
    const int32_t back =
        int32_t(uint32_t(word[0]) | uint32_t(word[1]) << 8 | uint32_t(word[2]) << 16 | uint32_t(word[3]) << 24);
    // The offset counts back from the marker, so it must be negative and must not reach before the
    // start of the file. With the marker at 500 and an offset of -120 the response is bytes 380 to
    // 499. Widening to 64 bits first lets the lowest 32-bit value be negated without overflow.
    if (back >= 0 || uint64_t(-int64_t(back)) > marker)
        return std::string();
    const size_t length = size_t(-int64_t(back));
    return bytes.substr(marker - length, length);
}

// Filled by ExtractMember through the handler's context pointer. When a script extracts several
// members, the last one's values remain.
struct ExtractContext {
    uint64_t size = 0;
    std::string payloadPath;
};

// Puts the member at its own relative path under the game folder and reads it back at once for the
// payload's size and path. A member that holds no such description fails the script, even though
// it was extracted.
bool ExtractMember(const std::string& archivePath, const std::string& member, ExtractContext& context) {
    char folder[Launcher::kPathCapacity] = {};
    const std::string target = InGame(member);
    String::SplitPath(target.c_str(), folder, sizeof(folder), nullptr, 0);
    bool extracted = false;
    for (int attempt = 0; attempt < kExtractAttempts && !extracted; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(kExtractPause);  // the file may still be held by a scanner
        // Creating the folder is part of the retried step, so a folder that cannot be made at
        // first gets the same further tries.
        extracted = (File::IsDirectory(folder) || File::CreateDirectoryPath(folder, true)) &&
                    Launcher::ExtractArchiveFile(archivePath, member, folder);
    }
    if (!extracted)
        return false;
    const bool isTorrent = String::EqualsNoCase(String::FindExtension(member.c_str()), "torrent");
    return ReadPayloadDescription(Launcher::ReadTextFile(target), isTorrent, context.size, context.payloadPath);
}

bool ExtractCommand(const std::string& archivePath, const std::string& line, const std::string&, void* context) {
    std::string member;
    // Lines with other keywords are passed over as successes; they belong to the second pass,
    // where ExecutePrepatchCommand handles them.
    if (!StartsWithKeyword(line, "extract ", member))
        return true;
    return ExtractMember(archivePath, member, *static_cast<ExtractContext*>(context));
}

// Starts a tool that reports on the channel: its run's token goes in its environment, and its
// process becomes the only one that may register for the run.
bool RunChannelTool(Communicator& communicator, uint32_t kind, const std::string& path, const std::string& directory,
                    const std::string& parameters) {
    if (!Launcher::IsRunnableFile(path)) {
        Launcher::LauncherLog("  Error: binary %s does not exist.\n", path.c_str());
        return false;
    }
    // With this logging flag no process is started and the call still reports success, so a caller
    // that then waits for the tool needs one started in another way.
    if (Launcher::GetDownloaderLoggingFlags() & Launcher::kLoggingNoRegistrationTimeout)
        return true;
    std::string token;
    DWORD processId = 0;
    // The token must exist before the start because it goes into the new process's environment.
    // The process id is known only afterwards, so ExpectProcess comes last.
    if (!communicator.IssueToken(kind, token) ||
        !ChannelToken::StartTool(path, parameters, directory, token, processId))
        return false;
    communicator.ExpectProcess(kind, processId);
    return true;
}

bool PrepatchDownload(const std::string& name, Communicator& communicator) {
    const std::string game = Launcher::GetGameDirectory();
    std::string logFolder = game;
    while (!logFolder.empty() && (logFolder.back() == '/' || logFolder.back() == '\\'))
        logFolder.pop_back();
    // The response file is given with its full path, while the name to save as stays relative to
    // the game folder, the tool's working directory.
    CommandTable table{{"--responsefile", InGame(name)},
                       {"--hiddenProcessing", "1"},
                       {"--locale", Launcher::GetProductLocaleCode()},
                       {"--nop2p", "1"},
                       {"--hiddenPort", std::to_string(communicator.GetPort())},
                       {"--saveas", name},
                       {"--logFolder", logFolder}};
    return RunChannelTool(communicator, Communicator::kKindDownloader, Launcher::GetProduct()->GetDownloaderPath(), game,
                          WriteCommandLine(table));
}

bool PrepatchExecute(const std::string& name, Communicator& communicator) {
    CommandTable table{{"--hiddenProcessing", "1"},
                       {"--hiddenPort", std::to_string(communicator.GetPort())},
                       {"--locale", Launcher::GetProductLocaleCode()}};
    // The executed file is registered as a downloader, so DownloadOne waits for it as it does for
    // the regular one.
    return RunChannelTool(communicator, Communicator::kKindDownloader, InGame(name), Launcher::GetGameDirectory(),
                          WriteCommandLine(table));
}

// Handler of the second pass. A line with none of these keywords, such as "extract", succeeds
// without doing anything, and so does a "delete" whose target does not exist.
bool ExecutePrepatchCommand(const std::string&, const std::string& line, const std::string&, void* context) {
    Communicator& communicator = *static_cast<Communicator*>(context);
    std::string name;
    if (StartsWithKeyword(line, "download ", name))
        return PrepatchDownload(name, communicator);
    if (StartsWithKeyword(line, "execute ", name))
        return PrepatchExecute(name, communicator);
    if (StartsWithKeyword(line, "delete ", name)) {
        const std::string path = InGame(name);
        if (File::IsDirectory(path.c_str()))
            (void)File::RemoveDirectoryRecursive(path.c_str(), true);  // deleting always succeeds
        else if (File::IsFile(path.c_str()))
            (void)File::Delete(path.c_str());
    }
    return true;
}

// A file that is already there is left alone, whatever its contents. Otherwise it is taken from
// the product's backup archive under its relative name, and its folder is created first if needed.
bool EnsureFromBackup(const std::string& path, const std::string& relative) {
    if (File::IsFile(path.c_str()))
        return true;
    char folder[Launcher::kPathCapacity] = {};
    String::SplitPath(path.c_str(), folder, sizeof(folder), nullptr, 0);
    return (File::IsDirectory(folder) || File::CreateDirectoryPath(folder, true)) &&
           Launcher::ExtractArchiveFile(Launcher::GetProduct()->GetBackupArchivePath(), relative, folder);
}

// An updater in the updates folder is preferred to the installed one, which is restored from the
// backup archive when its file is gone. Empty when neither can be run.
std::string FindUpdater() {
    Launcher::Product* product = Launcher::GetProduct();
    const std::string staged = Launcher::CombinePath(product->GetUpdatesDirectory(), "Halvorix Updater.exe");
    if (Launcher::IsRunnableFile(staged))
        return staged;
    const std::string updater = product->GetUpdaterPath();
    if (!EnsureFromBackup(updater, product->GetUpdaterRelativePath()) || !Launcher::IsRunnableFile(updater))
        return std::string();
    return updater;
}

bool StateIs(const Communicator& communicator, int32_t state) {
    return communicator.GetState() == state;
}

// Runs one update's downloader and waits for its end; false when it failed or the run stops.
bool DownloadOne(const UpdateRecord& update, Communicator& communicator) {
    // A stop must not be overwritten by the waiting state, or the run would go on; the state is
    // looked at again before the script runs.
    if (!StateIs(communicator, Communicator::kStopping))
        communicator.SetState(Communicator::kWaitingForDownloader);
    if (StateIs(communicator, Communicator::kStopping) || !RunDownloader(update.localPath, communicator)) {
        Launcher::LauncherLog("Failed to run Downloader from '%s'.\n", update.localPath.c_str());
        return false;
    }
    communicator.WaitForEvent();
    // The process id and the outcome are read before ReleaseDownloader gives the downloader up, as
    // both are needed after it.
    const DWORD processId = communicator.GetDownloaderProcessId();
    const bool failed = !StateIs(communicator, Communicator::kDownloaderSucceeded);
    communicator.ReleaseDownloader();
    // The next step starts only once the process is really gone, not merely once it has reported.
    // A process id of 0 means there is none to wait for, and a stop cuts the wait short.
    while (!StateIs(communicator, Communicator::kStopping) && processId != 0 && Launcher::IsProcessAlive(processId))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (failed) {
        Launcher::LauncherLog("Downloader failed or was canceled.\n");
        return false;
    }
    return true;
}

}  // namespace

// Each entry becomes name=value and a blank, in the table's own order, so a line that is not empty
// ends with a blank. Only the value is quoted.
std::string WriteCommandLine(const CommandTable& table) {
    std::string line;
    for (const auto& [name, value] : table)
        line += name + "=" + Launcher::QuoteValue(value) + " ";
    return line;
}

// Moves the first tools update to the other list and leaves the rest in order. The copy is made
// before the erase, which ends the iterator. DownloadUpdates treats a list as tools work only when
// that update is alone in it.
bool SplitToolsUpdates(std::vector<UpdateRecord>& updates, std::vector<UpdateRecord>& toolsUpdates) {
    const auto tool = std::find_if(updates.begin(), updates.end(),
                                   [](const UpdateRecord& update) { return update.product == kToolsProduct; });
    if (tool == updates.end())
        return false;
    toolsUpdates.push_back(*tool);
    updates.erase(tool);
    return true;
}

namespace {

// The download into the staging file and its checks: the reply's digest, taken as the body is
// written, then the strong signature, since every update file is an archive whose pre-patch
// script is run.
int FetchStaged(const UpdateRecord& update, const std::string& staging, bool& damaged) {
    uint8_t digest[Hash::kMD5DigestSize];
    if (!AutoUpdate::DownloadURLWithMd5(update.url.c_str(), staging.c_str(), digest)) {
        Launcher::LauncherLog("Failed to download '%s' to '%s'.\n", update.url.c_str(), update.localPath.c_str());
        return kFetchFailed;
    }
    damaged = true;  // it arrived: any refusal from here is of its contents
    if (!String::EqualsNoCase(HexOf(digest, sizeof(digest)).c_str(), update.md5.c_str())) {
        Launcher::LauncherLog("Failed to verify MD5 for '%s'.\n", update.localPath.c_str());
        return kFetchFailed;
    }
    ArchiveHandle archive = 0;
    // Set beforehand because the message below prints it even when the archive could not be opened
    // and no check ran.
    uint32_t verdict = KFILE_AUTH_NO_VERDICT;
    const bool opened = OpenUpdateArchive(staging, archive);
    const bool signedByPublisher =
        opened && KFileAuthenticateArchiveEx(archive, &verdict, nullptr, 0, nullptr, 0, kSignatureTag);
    // The handle has to be closed before returning: FetchChecked moves or deletes this file next.
    if (opened)
        (void)KFileCloseArchive(archive);  // opened for reading only
    if (!signedByPublisher) {
        Launcher::LauncherLog("The update '%s' is not an archive signed by the publisher (%u); it is refused.\n",
                              update.localPath.c_str(), verdict);
        return kFetchFailed;
    }
    damaged = false;
    return kFetchDownloaded;
}

}  // namespace

// Exactly 32 hexadecimal digits in either case, so a text such as "0" does not pass and
// FetchChecked refuses the update.
bool IsMd5Digest(const std::string& text) {
    return text.size() == 2 * Hash::kMD5DigestSize &&
           text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// The part before the first separator must be the product's updates folder, compared as a full
// path without case. A second separator would fall into the file name, where IsUpdateArchiveName
// does not allow it, so no subfolder passes.
bool MayHoldUpdate(const std::string& localPath) {
    const size_t separator = localPath.find_first_of("/\\");
    if (separator == std::string::npos)
        return false;
    Launcher::Product* product = Launcher::GetProduct();
    const std::string folder = localPath.substr(0, separator);
    return product && String::EqualsNoCase(InGame(folder).c_str(), product->GetUpdatesDirectory().c_str()) &&
           IsUpdateArchiveName(localPath.substr(separator + 1));
}

// A file that cannot be opened or read gives false just like a wrong digest, and FetchChecked then
// downloads it again.
bool VerifyFileMd5(const std::string& path, const std::string& expectedHex) {
    File::Handle file = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead | File::kOpenExisting, file))
        return false;
    Hash::MD5Context md5;
    Hash::MD5Init(&md5);
    std::vector<uint8_t> piece(kHashPiece);
    bool read = true;
    for (;;) {
        // Goes in as the space available and comes back as the bytes read; 0 with a successful
        // read is the end of the file.
        uint32_t count = uint32_t(piece.size());
        read = File::Read(file, piece.data(), count);
        if (!read || count == 0)
            break;
        Hash::MD5Update(&md5, piece.data(), count);
    }
    (void)File::Close(file);  // read only: nothing to lose
    uint8_t digest[Hash::kMD5DigestSize];
    Hash::MD5Final(&md5, digest);
    // A read that failed midway leaves the digest of only a part, so the read result must hold
    // too.
    return read && String::EqualsNoCase(HexOf(digest, sizeof(digest)).c_str(), expectedHex.c_str());
}

namespace {

int FetchChecked(const UpdateRecord& update, bool& damaged) {
    damaged = true;  // an update that names no digest or a forbidden place is not one to use
    if (!IsMd5Digest(update.md5)) {
        Launcher::LauncherLog("The update '%s' names no MD5 digest ('%s'); it is refused.\n", update.localPath.c_str(),
                              update.md5.c_str());
        return kFetchFailed;
    }
    if (!MayHoldUpdate(update.localPath)) {
        Launcher::LauncherLog(
            "The update '%s' is not named as updates are (an archive ending \".tnk\" in the game's "
            "\"Updates\" folder); it is refused.\n",
            update.localPath.c_str());
        return kFetchFailed;
    }
    const std::string path = InGame(update.localPath);
    // The name and digest are acceptable, so a failure to make the folder is not blamed on the
    // update. FetchStaged raises the flag again once a file has arrived.
    damaged = false;
    // A present file with the right digest saves the download. Its signature is checked later,
    // when RunPrepatchScript opens it.
    if (File::IsFile(path.c_str()) && VerifyFileMd5(path, update.md5))
        return kFetchAlreadyPresent;
    char folder[Launcher::kPathCapacity] = {};
    String::SplitPath(path.c_str(), folder, sizeof(folder), nullptr, 0);
    if (!File::IsDirectory(folder) && !File::CreateDirectoryPath(folder, true)) {
        Launcher::LauncherLog("Failed to download '%s' to '%s'.\n", update.url.c_str(), update.localPath.c_str());
        return kFetchFailed;
    }
    // The download lands beside the file and replaces it only once it has passed every check:
    // a failed or refused one leaves the old file as it was.
    const std::string staging = path + kStagingSuffix;
    const int result = FetchStaged(update, staging, damaged);
    // The staging name is the final path with a suffix, so both lie in one folder and the move is
    // a rename within one volume. When it fails damaged is already false, as the contents had
    // passed.
    if (result == kFetchDownloaded && !MoveFileExW(String::WideBuffer(staging.c_str()),
                                                   String::WideBuffer(path.c_str()), MOVEFILE_REPLACE_EXISTING)) {
        Launcher::LauncherLog("Failed to download '%s' to '%s'.\n", update.url.c_str(), update.localPath.c_str());
        (void)File::Delete(staging.c_str());  // the old file stays
        return kFetchFailed;
    }
    if (result != kFetchDownloaded)
        (void)File::Delete(staging.c_str());  // nothing of a refused download is kept
    return result;
}

}  // namespace

// Callers that do not care may pass null for damaged. It is set on every result, and is true only
// for a failure that lies in the update itself.
int FetchUpdateFile(const UpdateRecord& update, bool* damaged) {
    bool unusable = false;
    const int result = FetchChecked(update, unusable);
    if (damaged)
        *damaged = result == kFetchFailed && unusable;
    return result;
}

bool ReadPayloadDescription(const std::string& bytes, bool isTorrent, uint64_t& size, std::string& payloadPath) {
    if (isTorrent) {
        static const char kNameKey[] = "4:name";
        const size_t key = bytes.find(kNameKey);
        std::string name, path;
        // A torrent needs both a length and a name. With the name "Patch" and a first path
        // "data.bin" the payload is the two combined; without a path list it is the name alone.
        if (!ReadLength(bytes, size) || key == std::string::npos ||
            !ReadBencodedString(bytes, key + sizeof(kNameKey) - 1, name))
            return false;
        payloadPath = FirstPathString(bytes, path) ? Launcher::CombinePath(name, path) : name;
        return true;
    }
    // Other files carry the same kind of description in front of their trailer, and there the path
    // must be present.
    const std::string response = TrailerResponse(bytes);
    return !response.empty() && ReadLength(response, size) && FirstPathString(response, payloadPath);
}

bool RunPrepatchScript(const std::string& archivePath, PrepatchHandler handler, void* context) {
    const std::string path = InGame(archivePath);
    ArchiveHandle archive = 0;
    if (!OpenUpdateArchive(path, archive)) {
        Launcher::LauncherLog("The update '%s' cannot be opened as an archive.\n", archivePath.c_str());
        return false;
    }
    uint32_t verdict = KFILE_AUTH_NO_VERDICT;
    // Checked at each run and not only after the download, because FetchChecked accepts a file
    // that is already present by its digest alone.
    if (!KFileAuthenticateArchiveEx(archive, &verdict, nullptr, 0, nullptr, 0, kSignatureTag)) {
        Launcher::LauncherLog("The update '%s' is not signed by the publisher (%u); nothing of it runs.\n",
                              archivePath.c_str(), verdict);
        (void)KFileCloseArchive(archive);  // opened for reading only
        return false;
    }
    void* data = nullptr;
    uint64_t size = 0;
    std::string script;
    // An archive without this member leaves the script empty: no handler is called and the result
    // is true. ExtractDownloader still refuses it, for want of a payload path.
    if (KFileLoadFileData(archive, kScriptMember, &data, &size, 0, 0))
        script.assign(static_cast<const char*>(data), size_t(size));
    // The script is a copy by now, so buffer and archive can go before the commands run.
    // ExtractCommand opens the same file again by its path.
    KFileFreeFileData(data);
    (void)KFileCloseArchive(archive);  // opened for reading only
    bool result = true;
    const std::string directory = Launcher::GetGameDirectory();
    // A command counts only with its closing CR LF; text behind the last one is not run. The first
    // command that fails ends the script, and what earlier ones did stays done.
    for (size_t start = 0, end; (end = script.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = script.substr(start, end - start);
        result = handler(path, line, directory, context);
        if (!result) {
            Launcher::LauncherLog("Failed while patching.  Command was '%s'.\n", line.c_str());
            break;
        }
    }
    return result;
}

bool ExtractDownloader(const std::string& archivePath, uint64_t& size, std::string& payloadPath) {
    Launcher::Product* product = Launcher::GetProduct();
    // The first pass already makes sure that the downloader program is there, since a "download"
    // line of the second pass starts it.
    if (!EnsureFromBackup(product->GetDownloaderPath(), product->GetDownloaderRelativePath()))
        return false;
    ExtractContext context;
    // A script without an "extract" line leaves the payload path empty, which counts as a failure.
    // The caller's size and path are written only on success.
    if (!RunPrepatchScript(archivePath, &ExtractCommand, &context) || context.payloadPath.empty())
        return false;
    size = context.size;
    payloadPath = context.payloadPath;
    return true;
}

bool RunDownloader(const std::string& archivePath, Communicator& communicator) {
    return RunPrepatchScript(archivePath, &ExecutePrepatchCommand, &communicator);
}

// False when a fetch, an extraction or a downloader fails, or when a stop is seen before one of
// them. The damaged flag concerns the fetch and extract pass only; a failing downloader leaves it
// false.
bool DownloadUpdates(std::vector<UpdateRecord>& updates, ProgressSink* progress, Communicator& communicator,
                     uint64_t& totalBytes, uint64_t& doneBytes, bool* damaged) {
    bool unusable = false;
    if (damaged)
        *damaged = false;
    totalBytes = 0;
    doneBytes = 0;
    if (updates.empty())
        return true;
    std::vector<uint64_t> sizes;
    // Every archive is fetched and read before the first downloader runs, because the progress
    // shares need the total of all payload sizes.
    for (UpdateRecord& update : updates) {
        // A stop skips the fetch, and the flag still holds the false that the last successful
        // fetch gave, so stopping does not mark an update as damaged.
        if (StateIs(communicator, Communicator::kStopping) || FetchUpdateFile(update, &unusable) == kFetchFailed) {
            Launcher::LauncherLog("Downloader failed or was canceled.\n");
            if (damaged)
                *damaged = unusable;
            return false;
        }
        uint64_t size = 0;
        if (!ExtractDownloader(update.localPath, size, update.payloadPath)) {
            if (damaged)
                *damaged = true;
            Launcher::LauncherLog("Failed to extract Downloader '%s' from '%s'.\n", update.payloadPath.c_str(),
                                  update.localPath.c_str());
            return false;
        }
        sizes.push_back(size);
        totalBytes += size;
    }
    const bool toolsMode = !updates.empty() && updates.front().product == kToolsProduct && updates.size() == 1;
    // The estimate is 0 when none was made, and it is a divisor below.
    const int rounds = std::max(1, Launcher::GetUpdateRoundCount());
    if (totalBytes != 0 && progress) {
        for (uint64_t size : sizes) {
            // With payloads of 300 and 100 bytes and two rounds the steps are 0.75 * 0.7 / 2 =
            // 0.2625 and 0.0875. The updater's 0.15 brings this round to 0.5. In tools mode the
            // single download takes the whole bar.
            const double share = double(size) / double(totalBytes);
            progress->AddStep(toolsMode ? share : share * kGameDownloadShare / rounds);
        }
        if (!toolsMode)
            progress->AddStep(kGameUpdaterShare / rounds);
    }
    if (progress)
        progress->CountBytes(totalBytes, doneBytes);
    for (size_t index = 0; index < updates.size(); ++index) {
        if (!DownloadOne(updates[index], communicator))
            return false;
        // The sizes were pushed in the order of updates, so the same index fits both lists.
        doneBytes += sizes[index];
        if (progress)
            progress->CountBytes(totalBytes, doneBytes);
    }
    // A stop stays visible to whoever reads the state next; the result is true all the same, since
    // every download has ended.
    if (!StateIs(communicator, Communicator::kStopping))
        communicator.SetState(Communicator::kWaitingForUpdater);
    return true;
}

CommandTable MakeUpdaterArguments(std::vector<UpdateRecord> updates, uint32_t port, bool toolsMode) {
    // The patch lists follow the text order of the local paths, in which "10.tnk" comes before
    // "9.tnk"; equal paths keep the order they came in. The list is a copy, so the caller's order
    // is untouched.
    std::stable_sort(updates.begin(), updates.end(),
                     [](const UpdateRecord& a, const UpdateRecord& b) { return a.localPath < b.localPath; });
    CommandTable table;
    for (const UpdateRecord& update : updates) {
        std::string relative = update.payloadPath;
        Launcher::GetProduct()->MakeParentRelative(relative);
        // One entry per update under the same name, so the table has to hold repeated names.
        table.emplace("--patchlist", relative);
    }
    // Tools patching is given no port, which matches RunUpdater starting it without a channel
    // token. In the other mode the updater gets the port and reports on the channel.
    if (toolsMode) {
        table.emplace("--toolsPatching", "1");
        table.emplace("--nopatchnotes", "1");
    } else {
        table.emplace("--hiddenProcessing", "1");
        table.emplace("--hiddenPort", std::to_string(port));
    }
    table.emplace("--locale", Launcher::GetProductLocaleCode());
    return table;
}

// The updater runs from its own folder, which the parent-relative patch lists start from.
bool RunUpdater(std::vector<UpdateRecord> updates, Communicator& communicator, const std::string&, bool toolsMode) {
    const CommandTable table = MakeUpdaterArguments(std::move(updates), communicator.GetPort(), toolsMode);
    const std::string updater = FindUpdater();
    if (updater.empty())
        return false;
    char folder[Launcher::kPathCapacity] = {};
    String::SplitPath(updater.c_str(), folder, sizeof(folder), nullptr, 0);
    // A tools run goes through the shell and is not registered with the communicator. True means
    // only that the start succeeded; nothing here waits for the updater to end.
    const bool started =
        toolsMode ? RunBinaryShell(updater, folder, WriteCommandLine(table), false)
                  : RunChannelTool(communicator, Communicator::kKindUpdater, updater, folder, WriteCommandLine(table));
    if (!started) {
        Launcher::LauncherLog("  Failed to launch '%s'.\n", updater.c_str());
        return false;
    }
    return true;
}

bool RunBinaryShell(const std::string& path, const std::string& directory, const std::string& parameters,
                    bool elevated) {
    if (!Launcher::IsRunnableFile(path)) {
        Launcher::LauncherLog("  Error: binary %s does not exist.\n", path.c_str());
        return false;
    }
    // As in RunChannelTool, this flag gives success without starting anything, but only after the
    // file was found runnable.
    if (Launcher::GetDownloaderLoggingFlags() & Launcher::kLoggingNoRegistrationTimeout)
        return true;
    return elevated ? Launcher::ShellRunAs(path, parameters, directory)
                    : Launcher::ShellOpen(path, parameters, directory);
}

}  // namespace UpdateRunner
