/*
 * Starts other programs after checking where they lie. The launch-on-shutdown program, the repair
 * tool and the runtime package are all tested by IsProgramInFolder, which walks the path below a
 * given folder level by level. The runtime package is started from a separate thread, whose record
 * and argument sit in one shared object behind a lock. StartRuntimePackage and
 * WaitForRuntimePackage both collect that thread, so each record is released once.
 */
#include "Application/InstallPrograms.h"

#include <cstdio>
#include <mutex>

#include "Application/MessageDialogs.h"
#include "Services/InstallLocation.h"
#include "Services/InstallerStatus.h"
#include "Services/Localization.h"
#include "Services/TextUtils.h"
#include "Glue/WindowsFirewall.h"
#include "Patching/ArchiveExtraction.h"
#include "Platform/Shell/Shell.h"
#include "Platform/Window/Window.h"
#include "System/File/File.h"
#include "System/Process/Process.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"

namespace InstallPrograms {

namespace {

constexpr const char* kFirewallName = "Halvorix Launcher";
constexpr const char* kRepairName = "Repair.exe";
constexpr const char* kRuntimePackage = "vcredist_x86.exe";
constexpr const char16_t* kRuntimeArguments = u"/q:a /c:\"msiexec /i vcredist.msi /qnx22";

// A level of a path that Windows would take for the folder itself or the one above: empty, or
// only dots and blanks.
bool IsDotsOnly(const std::string& name) {
    return name.find_first_not_of(". ") == std::string::npos;
}

bool IsLink(const std::string& path) {
    File::Info info{};
    // A path whose information cannot be read counts as a link, so a missing level is refused as
    // well.
    return !File::GetFileInfo(path.c_str(), info) || (info.attributes & File::kAttributeLink) != 0;
}

void ShowCouldNotOpen(const std::string& program) {
    (void)ShowStatusMessage(InstallerStatus::Error(FormatLocalized("{CouldntOpenFile%s}", program.c_str())),
                            FormatLocalized("{UnableToLoadData}").c_str(), FormatLocalized("{OK}").c_str());
}

bool IsInCommittedFolder(const std::string& program, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        if (IsProgramInFolder(program, folder))
            return true;
    }
    return false;
}

void Authorise(const std::string& program) {
    WindowsFirewall firewall;
    if (!firewall.ConnectToFirewall())
        return;  // no firewall to ask: the program starts all the same
    uint8_t existed = 0;
    uint8_t wasEnabled = 0;
    // A refused entry is only printed; the caller starts the program regardless.
    if (!firewall.EnableFirewallProgram(existed, wasEnabled, program, kFirewallName, true))
        fprintf(stderr, "Installer: %s\n", firewall.Message());
    firewall.Disconnect();
}

struct RuntimeThread {
    std::mutex lock;
    Thread::Record* record = nullptr;
    // The thread reads this through a pointer and without the lock, so it may be changed only
    // after the previous thread has been waited for.
    std::u16string package;
};

RuntimeThread& Runtime() {
    static RuntimeThread* runtime = new RuntimeThread;  // outlives every thread that starts a package
    return *runtime;
}

uint32_t RuntimePackageThreadProc(void* argument) {
    const std::u16string& package = *static_cast<const std::u16string*>(argument);
    const auto result = reinterpret_cast<intptr_t>(
        ShellExecuteW(nullptr, u"open", package.c_str(), kRuntimeArguments, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success with a value above 32; anything up to 32 is an error code.
    if (result <= 32)
        fprintf(stderr, "Installer: the runtime package could not be started (%d).\n", int(result));
    return 0;
}

}  // namespace

bool IsProgramInFolder(const std::string& program, const std::string& folder) {
    // The closing backslash makes the prefix test stop at a whole level: "C:\Game" does not match
    // "C:\GameOld\a.exe".
    const std::string base = EnsureTrailingChar(ToBackslashes(folder), '\\');
    const std::string path = ToBackslashes(program);
    // A base shorter than two characters comes from an empty folder or a bare "\". The path has to
    // be longer than the base, so the folder itself does not pass.
    if (base.size() < 2 || path.size() <= base.size() ||
        String::CompareNoCaseN(path.c_str(), base.c_str(), base.size()) != 0)
        return false;
    std::string walked = base;
    size_t start = base.size();
    // For base "C:\Game\" and program "C:\Game\bin\a.exe" the loop tests "C:\Game\bin" and then
    // "C:\Game\bin\a.exe". The base itself is not tested for being a link. Names are judged before
    // the disk is asked, so ".." never gets as far as a lookup.
    for (;;) {
        const size_t separator = path.find('\\', start);
        const std::string name = path.substr(start, separator == std::string::npos ? std::string::npos : separator - start);
        if (IsDotsOnly(name))
            return false;
        walked += name;
        if (IsLink(walked))
            return false;
        if (separator == std::string::npos)
            break;
        walked += '\\';
        start = separator + 1;
    }
    // The last level must be a file; a directory of that name fails here.
    return File::GetKind(walked.c_str()) == File::kKindFile;
}

std::vector<std::string> PassThroughArguments(const std::string& text) {
    std::vector<std::string> arguments;
    std::string word;
    // The added blank ends the last word, so it needs no handling after the loop. Quotes vanish
    // without splitting: -a "b c" gives "-a", "b" and "c", while x"y gives "xy".
    for (const char c : text + ' ') {
        if (c == '"')
            continue;
        if (c == ' ' || c == '\t') {
            if (!word.empty())
                arguments.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return arguments;
}

void StartLaunchOnShutdown(const std::string& program, const std::vector<std::string>& committedFolders) {
    if (program.empty())
        return;
    // Only what a committed install placed runs: anything else in a folder others can write to
    // might be theirs.
    if (!IsInCommittedFolder(program, committedFolders)) {
        fprintf(stderr, "Installer: %s lies in no folder this run installed; it is not started.\n",
                program.c_str());
        ShowCouldNotOpen(program);
        return;
    }
    // Done before the launch, so that the firewall has been asked by the time the program runs.
    Authorise(program);
    std::string arguments;
    // Each argument is closed by a newline, so "-a -b" is handed over as "-a\n-b\n".
    for (const std::string& argument : PassThroughArguments(GetOptionString("passthroughparams")))
        arguments += argument + '\n';
    if (!Process::Launch(program.c_str(), arguments.c_str(), nullptr, nullptr))
        ShowCouldNotOpen(program);
}

std::string FindRepairProgram(const std::string& installFolder) {
    if (installFolder.empty())
        return std::string();
    const std::string program = EnsureTrailingChar(ToBackslashes(installFolder), '\\') + kRepairName;
    // Empty stands for every reason not to offer the repair: no such file, a directory, or a link
    // on the way.
    return IsProgramInFolder(program, installFolder) ? program : std::string();
}

bool StartRepairProgram(const std::string& program) {
    // The path is not tested here; it should be one that FindRepairProgram returned.
    return Process::LaunchSimple(program.c_str(), nullptr, nullptr);
}

void StartRuntimePackage() {
    RuntimeThread& runtime = Runtime();
    std::lock_guard<std::mutex> hold(runtime.lock);
    // The earlier thread must be gone before the package path is assigned below, since it may
    // still be reading that string.
    if (runtime.record) {
        (void)Thread::WaitForExit(runtime.record);  // the last cycle's start, long done
        (void)Thread::Release(runtime.record);
        runtime.record = nullptr;
    }
    const InstallerStatus unpacked = EnsureUnpackedFile(kRuntimePackage);
    const std::string package = GetInstallerTempFolder() + kRuntimePackage;
    if (unpacked.IsFailure() || !IsProgramInFolder(package, GetInstallerTempFolder()))
        return;
    runtime.package = Utf8ToWide(package);
    // The thread gets the address of the shared string, not of a local, because this function
    // returns while the thread may still be running. Without a thread the record stays null and
    // there is nothing to wait for.
    if (!Thread::Create(RuntimePackageThreadProc, &runtime.package, &runtime.record, "Runtime Package", 0, 0))
        runtime.record = nullptr;
}

void WaitForRuntimePackage() {
    RuntimeThread& runtime = Runtime();
    // The lock is held during the wait; the thread never takes it, so the two cannot block each
    // other. Only the start of the package is waited for, not its installation.
    std::lock_guard<std::mutex> hold(runtime.lock);
    if (!runtime.record)
        return;
    (void)Thread::WaitForExit(runtime.record);
    (void)Thread::Release(runtime.record);
    runtime.record = nullptr;
}

}  // namespace InstallPrograms
