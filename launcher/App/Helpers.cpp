/*
 * Wraps files, archives, the registry, processes and the shell in calls that report failure as
 * false, 0 or an empty text instead of an error code. Nearly all keep nothing between calls; the
 * downloader's logging flags are the exception, cached behind a mutex until they are reset.
 * Opening an address combines several helpers: the shell is tried first, and only then is a
 * browser looked up through a temporary file and started with the address.
 */
#include "App/Helpers.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "App/Paths.h"
#include "Platform/Process/Process.h"
#include "Platform/System/Time.h"
#include "Platform/Process/Toolhelp.h"
#include "Platform/Shell/Shell.h"
#include "Platform/Window/Window.h"
#include "Platform/Process/Sync.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "System/File/File.h"
#include "System/Process/Process.h"
#include "System/String/String.h"
#include "Texts/LocalizedText.h"
#include "packages/tarnok/KFile.h"

namespace Launcher {

namespace {

constexpr size_t kInstallParamsLength = 63;
constexpr uint32_t kReadBlock = 65536;

// The known flag tells "read, and it was 0" from "not read yet", so a missing registry value is
// not looked up again on each call.
struct LoggingFlags {
    std::mutex lock;
    bool known = false;
    uint32_t value = 0;
};

// The static is built on the first call, and C++ guarantees that this happens once even when
// several threads arrive together.
LoggingFlags& Logging() {
    static LoggingFlags flags;
    return flags;
}

bool ShellExecute(const char* verb, const std::string& file, const std::string& parameters,
                  const std::string& directory) {
    const String::WideBuffer wideVerb(verb);
    const String::WideBuffer wideFile(file.c_str());
    const String::WideBuffer wideParameters(parameters.c_str());
    const String::WideBuffer wideDirectory(directory.c_str());
    // An empty directory goes as null, which makes the shell use the current directory of this
    // process.
    const HINSTANCE result = ShellExecuteW(nullptr, wideVerb, wideFile, wideParameters,
                                           directory.empty() ? nullptr : wideDirectory.Get(), SW_SHOWNORMAL);
    // The returned HINSTANCE is no real handle: values above 32 mean success, lower ones are error
    // codes.
    return reinterpret_cast<uintptr_t>(result) > 32;
}

std::string PercentDecode(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size(); ++at) {
        // Both digits must lie inside the text, so "%2" at the end or "%zz" is copied unchanged.
        // The casts matter because isxdigit is undefined for negative char values.
        const bool escaped = text[at] == '%' && at + 2 < text.size() &&
                             std::isxdigit(static_cast<unsigned char>(text[at + 1])) &&
                             std::isxdigit(static_cast<unsigned char>(text[at + 2]));
        if (escaped) {
            // In "a%20b" the digits "20" give 0x20, a space; the index then skips them and the
            // loop's own step lands on "b".
            out.push_back(static_cast<char>(std::strtol(text.substr(at + 1, 2).c_str(), nullptr, 16)));
            at += 2;
        } else {
            out.push_back(text[at]);
        }
    }
    return out;
}

// Opens an existing mutex and does not create one. The handle is closed at once, since keeping it
// would hold the mutex alive after its owner has gone and make later answers wrong.
bool MutexExists(const char* name) {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (!mutex)
        return false;
    CloseHandle(mutex);
    return true;
}

}  // namespace

std::string ReadTextFile(const std::string& path) {
    std::string text;
    File::Handle handle = nullptr;
    if (path.empty() || !File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead | File::kOpenExisting, handle))
        return text;
    char block[kReadBlock];
    for (;;) {
        // The count goes in as the room in the block and comes back as the bytes read, so it is
        // set anew each turn. Zero bytes mark the end of the file; a failed read also ends the
        // loop and keeps the text gathered so far.
        uint32_t count = sizeof(block);
        if (!File::Read(handle, block, count) || count == 0)
            break;
        text.append(block, count);
    }
    (void)File::Close(handle);  // read only: nothing to lose
    return text;
}

std::string ReadRegistryText(const char* key, const char* value) {
    char buffer[KREGCOMPAT_SHORT_BUFFER] = {};
    if (!KRegCompatLoadString(key, value, KREGCOMPAT_USER_ONLY, buffer, sizeof(buffer)))
        return std::string();
    return buffer;
}

std::string ReadInstallParams(const std::string& archivePath) {
    ArchiveHandle archive = 0;
    const std::string path = CombinePath(GetGameDirectory(), archivePath);
    if (!KFileOpenArchive(path.c_str(), 0, 0, &archive))
        return std::string();
    std::string text;
    void* data = nullptr;
    uint64_t size = 0;
    if (KFileLoadFileData(archive, "InstallParams.txt", &data, &size, 0, 0)) {
        // The loaded data is cut by its size, as it need not end in a zero: 10 bytes give 10, 100
        // bytes give 63.
        text.assign(static_cast<const char*>(data), size < kInstallParamsLength ? size_t(size) : kInstallParamsLength);
        // Cuts at the first zero byte. Without one, find answers npos, and min turns that into the
        // text's length, so erase removes nothing instead of throwing.
        text.erase(std::min(text.size(), text.find('\0')));
        KFileFreeFileData(data);
    }
    (void)KFileCloseArchive(archive);  // opened for reading only
    return text;
}

bool ExtractArchiveFile(const std::string& archivePath, const std::string& member, const std::string& directory) {
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive(archivePath.c_str(), 0, 0, &archive))
        return false;
    void* data = nullptr;
    uint64_t size = 0;
    bool written = false;
    // The size is 64 bits wide but the write takes a 32-bit count, so a larger member is refused
    // before the cast below could shorten it.
    if (KFileLoadFileData(archive, member.c_str(), &data, &size, 0, 0) && size <= UINT32_MAX) {
        const std::string target = CombinePath(directory, String::FindFilename(member.c_str()));
        File::Handle handle = nullptr;
        if (File::Open(target.c_str(), File::kOpenWrite | File::kOpenCreateOrTruncate, handle)) {
            uint32_t count = static_cast<uint32_t>(size);
            // A write that stored fewer bytes than asked counts as a failure.
            written = File::Write(handle, data, count) && count == size;
            // Close stands on the left of && so that it runs even after a failed write; a failing
            // close also makes the result false.
            written = File::Close(handle) && written;
        }
    }
    KFileFreeFileData(data);
    (void)KFileCloseArchive(archive);  // opened for reading only
    return written;
}

bool IsRunnableFile(const std::string& path) {
    const char* extension = String::FindExtension(path.c_str());
    const bool runnable = String::EqualsNoCase(extension, "exe") || String::EqualsNoCase(extension, "com") ||
                          String::EqualsNoCase(extension, "bat");
    // The extension is judged first, so the disk is asked only about names that could run.
    return runnable && File::IsFile(path.c_str());
}

// Searches a snapshot of the running processes, so the answer holds for that moment. Windows
// reuses ids: true means that some process has this id, not that it is still the one the caller
// once knew.
bool IsProcessAlive(uint32_t processId) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    bool alive = false;
    uint32_t id = 0;
    char name[Process::kToolhelpNameSize];
    // After a match the loop still steps once more and may overwrite the id, but alive is already
    // set and ends the loop.
    for (bool more = Process::FirstProcess(snapshot, &id, name); more && !alive;
         more = Process::NextProcess(snapshot, &id, name))
        alive = id == processId;
    CloseHandle(snapshot);
    return alive;
}

bool ShellOpen(const std::string& file, const std::string& parameters, const std::string& directory) {
    return ShellExecute("open", file, parameters, directory);
}

bool ShellRunAs(const std::string& file, const std::string& parameters, const std::string& directory) {
    return ShellExecute("runas", file, parameters, directory);
}

bool OpenUrlInBrowser(const std::string& address) {
    const bool fileAddress = address.compare(0, 7, "file://") == 0;
    const std::string target = fileAddress ? PercentDecode(address) : address;
    if (ShellOpen(target, std::string(), std::string()))
        return true;
    // The browser fallback below is for other addresses; a file address the shell refuses ends
    // here.
    if (fileAddress)
        return false;
    // The address goes to the browser as one quoted argument: one that a quote or a control
    // character could split is refused.
    for (unsigned char c : address)
        if (c == '"' || c < 0x20 || c == 0x7F)
            return false;
    const std::string browser = FindHtmlBrowser();
    return !browser.empty() && ShellOpen(browser, "\"" + address + "\"", std::string());
}

std::string FindHtmlBrowser() {
    WCHAR folder[MAX_PATH] = {};
    if (GetTempPathW(MAX_PATH, folder) == 0)
        return std::string();
    // One UTF-16 unit needs at most three bytes in UTF-8, hence three times MAX_PATH.
    char temporary[MAX_PATH * 3] = {};
    (void)String::WideToUtf8Z(temporary, sizeof(temporary), folder);
    char name[MAX_PATH * 3];
    // The temporary folder already ends in a backslash, so the name follows directly. The tick
    // count in hexadecimal varies it: 5000 gives "TempHTMLFile1388.html".
    String::Format(name, sizeof(name), "%sTempHTMLFile%x.html", temporary, unsigned(GetTickCount()));
    File::Handle handle = nullptr;
    if (!File::Open(name, File::kOpenWriteNew, handle))
        return std::string();
    (void)File::Close(handle);
    char program[MAX_PATH] = {};
    // FindExecutableA needs a file that exists, so the empty one is created before and deleted
    // only after this call. As with ShellExecuteW, a result above 32 means success.
    const bool found = reinterpret_cast<uintptr_t>(FindExecutableA(name, nullptr, program)) > 32;
    (void)File::Delete(name);
    return found ? std::string(program) : std::string();
}

std::string FormatByteSize(uint64_t bytes) {
    // Units are decimal and each limit lies one below a power of ten: 1000000000 bytes are 1.0 GB,
    // 1500000 are 1.5 MB, and 500 are 0.5 KB, as there is no smaller unit.
    if (bytes > 999999999ull)
        return FormatLocalizedText("GB", static_cast<double>(bytes) / 1e9);
    if (bytes > 999999ull)
        return FormatLocalizedText("MB", static_cast<double>(bytes) / 1e6);
    return FormatLocalizedText("KB", static_cast<double>(bytes) / 1e3);
}

uint32_t GetDownloaderLoggingFlags() {
    LoggingFlags& flags = Logging();
    // The lock is held across the registry read, so threads that ask together wait for one lookup.
    // A failed lookup is remembered as 0 as well.
    std::lock_guard<std::mutex> hold(flags.lock);
    if (!flags.known) {
        uint32_t value = 0;
        flags.value = KRegCompatLoadNumber("Halvorix Downloader", "Logging", KREGCOMPAT_USER_ONLY, &value) ? value : 0;
        flags.known = true;
    }
    return flags.value;
}

void ResetDownloaderLoggingFlags() {
    LoggingFlags& flags = Logging();
    std::lock_guard<std::mutex> hold(flags.lock);
    // Clearing the flag is enough: the next GetDownloaderLoggingFlags overwrites the old value
    // before returning it.
    flags.known = false;
}

bool IsBackgroundDownloaderRunning() {
    return MutexExists("Halvorix Background Downloader");
}

bool IsBackgroundDownloaderFromLauncher() {
    return MutexExists("Halvorix Background Downloader From Launcher");
}

// Numbers without a case, such as 0 and 5, share "generic". The texts are literals, so callers may
// keep the pointer.
const char* GetUpdateKindName(int kind) {
    switch (kind) {
    case 1:
        return "command line";
    case 2:
        return "special";
    case 3:
        return "tools";
    case 4:
        return "game";
    case 6:
        return "Opt-Out";
    default:
        return "generic";
    }
}

}  // namespace Launcher
