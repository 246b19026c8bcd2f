// Toolhelp snapshots read from /proc.
#include "Platform/Process/Toolhelp.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/System/CodePage.h"
#include "Platform/Core/LastError.h"
#include "Platform/Core/Library.h"
#include "Platform/File/Path.h"
#include "Platform/Process/Process.h"

namespace {

using Platform::WideString;

// The lists are filled once, when the snapshot is taken; afterwards only the cursors move.
// Processes and modules have separate cursors, so the two walks do not disturb each other, but two
// callers walking the same list of one snapshot share its position.
class Snapshot : public Platform::KernelObject {
public:
    std::vector<PROCESSENTRY32W> processes;
    std::vector<MODULEENTRY32W> modules;
    size_t nextProcess = 0;
    size_t nextModule = 0;
};

// Cuts text that does not fit and always terminates it: an array of 260 keeps at most 259
// characters.
template <size_t N>
void CopyText(WCHAR (&destination)[N], const WideString& text) {
    const size_t length = text.size() < N ? text.size() : N - 1;
    std::memcpy(destination, text.data(), length * sizeof(WCHAR));
    destination[length] = 0;
}

// An empty name gives the process's folder itself, which ReadModules uses to test that the process
// exists.
std::string ProcFile(long pid, const char* name) {
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// The executable's host path; empty with errno set when it cannot be read.
std::string ExecutableOf(long pid) {
    char buffer[4096];
    // readlink does not terminate the text, so the path is built from the returned length.
    const ssize_t length = readlink(ProcFile(pid, "exe").c_str(), buffer, sizeof buffer - 1);
    if (length <= 0) {
        return std::string();
    }
    std::string path(buffer, size_t(length));
    // Linux adds this to the link when the running file has been removed. sizeof counts the
    // terminator, hence the - 1: "/opt/app (deleted)" becomes "/opt/app".
    const char kDeleted[] = " (deleted)";
    if (path.size() > sizeof kDeleted &&
        path.compare(path.size() - (sizeof kDeleted - 1), std::string::npos, kDeleted) == 0) {
        path.resize(path.size() - (sizeof kDeleted - 1));
    }
    return path;
}

// Takes both kinds of separator; a path without one is returned whole.
WideString FileName(const WideString& path) {
    const size_t separator = path.find_last_of(u"\\/");
    return separator == WideString::npos ? path : path.substr(separator + 1);
}

// The defaults stand when the text after the name cannot be parsed.
struct Stat {
    std::string name;
    DWORD parent = 0;
    DWORD threads = 1;
};

// /proc/<pid>/stat: "pid (name) state ppid ..." with the thread count as field 20.
[[nodiscard]] bool ReadStat(long pid, Stat& stat) {
    std::ifstream file(ProcFile(pid, "stat"));
    std::string line;
    if (!std::getline(file, line)) {
        return false;
    }
    // The name may itself hold spaces and parentheses, so it runs from the first '(' to the last
    // ')': "12 (a) b) S 1" gives "a) b".
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    stat.name = line.substr(open + 1, close - open - 1);
    char state = 0;
    int parent = 0;
    long threads = 1;
    // Scanning starts behind the name. Starred fields are skipped and not counted, so 2 means that
    // state and parent were read, and the thread count then keeps its default of 1.
    if (std::sscanf(line.c_str() + close + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %ld",
                    &state, &parent, &threads) >= 2) {
        stat.parent = DWORD(parent);
        stat.threads = DWORD(threads > 0 ? threads : 1);
    }
    return true;
}

// The path recorded for a process launched through the platform layer wins; other processes get
// their host path translated.
WideString ImagePathOf(long pid, const std::string& executable) {
    WideString launched = Platform::LaunchedImagePath(DWORD(pid));
    return launched.empty() ? Platform::HostToWindowsPath(executable) : launched;
}

void ReadProcesses(Snapshot& snapshot) {
    DIR* folder = opendir("/proc");
    if (!folder) {
        // The process list then stays empty, and CreateToolhelp32Snapshot still gives a handle.
        return;
    }
    while (dirent* entry = readdir(folder)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only folders whose whole name is a positive number are processes; "self" parses as 0 and
        // is skipped.
        if (pid <= 0 || *end) {
            continue;
        }
        Stat stat;
        if (!ReadStat(pid, stat)) {
            // A process may end between the folder listing and this read; it is left out.
            continue;
        }
        const std::string executable = ExecutableOf(pid);
        PROCESSENTRY32W record{};
        record.dwSize = sizeof record;
        record.th32ProcessID = DWORD(pid);
        record.th32ParentProcessID = stat.parent;
        record.cntThreads = stat.threads;
        record.pcPriClassBase = 8;
        // The executable link cannot be read for kernel threads or, often, for other users'
        // processes, so the name from stat is used instead.
        CopyText(record.szExeFile,
                 executable.empty() ? Platform::ToWide(stat.name) : FileName(ImagePathOf(pid, executable)));
        snapshot.processes.push_back(record);
    }
    closedir(folder);
}

// The span of one file over all its mapped parts. The starting values let the first part set both
// bounds, and end == 0 means that no part has been seen.
struct Mapping {
    uintptr_t start = ~uintptr_t(0);
    uintptr_t end = 0;
    size_t order = 0;         // of first appearance
    bool executable = false;  // some part is mapped for execution
};

// Returns 0 or the error for the caller to set. The folder is tested first, so a process that does
// not exist is told apart from one that may not be read.
DWORD ReadModules(long pid, Snapshot& snapshot) {
    if (access(ProcFile(pid, "").c_str(), F_OK) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::string executable = ExecutableOf(pid);
    std::ifstream maps(ProcFile(pid, "maps"));
    if (executable.empty() || !maps) {
        return ERROR_ACCESS_DENIED;
    }
    std::map<std::string, Mapping> files;
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char permissions[8] = {};
        int pathStart = 0;
        // %n stores how many characters were consumed and is not counted, so 3 is the full result.
        // Anonymous memory and entries such as "[heap]" have no '/' at that place and are skipped.
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &start, &end, permissions, &pathStart) < 3 ||
            pathStart <= 0 || line[size_t(pathStart)] != '/') {
            continue;
        }
        std::string path = line.substr(size_t(pathStart));
        Mapping& mapping = files[path];
        if (mapping.end == 0) {
            // The new entry is already counted, so the first file gets 1, the next 2; rank 0 stays
            // free for the executable.
            mapping.order = files.size();
        }
        // Parts at 0x1000-0x2000 and 0x3000-0x5000 give one module at 0x1000 of size 0x4000, gaps
        // included.
        mapping.start = std::min<uintptr_t>(mapping.start, start);
        mapping.end = std::max<uintptr_t>(mapping.end, end);
        mapping.executable = mapping.executable || std::strchr(permissions, 'x');
    }
    // The map is sorted by path; this brings the files back into order of appearance and drops
    // those with no executable part, such as mapped data files.
    std::vector<std::pair<size_t, std::string>> order;
    for (const auto& [path, mapping] : files) {
        if (mapping.executable && path != executable) {
            order.emplace_back(mapping.order, path);
        }
    }
    std::sort(order.begin(), order.end());
    // The program's own module comes first, as on Windows, wherever it stands in the maps.
    order.insert(order.begin(), {0, executable});

    for (const auto& [rank, path] : order) {
        // If the executable's path is not in the maps, this makes an empty entry; its end is 0,
        // and the record keeps a null base and a size of 0.
        const Mapping& mapping = files[path];
        MODULEENTRY32W record{};
        record.dwSize = sizeof record;
        record.th32ModuleID = 1;
        record.th32ProcessID = DWORD(pid);
        record.GlblcntUsage = record.ProccntUsage = 0xFFFF;
        if (mapping.end != 0) {
            record.modBaseAddr = reinterpret_cast<BYTE*>(mapping.start);
            record.modBaseSize = DWORD(mapping.end - mapping.start);
        }
        record.hModule = record.modBaseAddr;
        const WideString windowsPath =
            path == executable ? ImagePathOf(pid, executable) : Platform::HostToWindowsPath(path);
        CopyText(record.szModule, FileName(windowsPath));
        CopyText(record.szExePath, windowsPath);
        snapshot.modules.push_back(record);
    }
    return 0;
}

std::shared_ptr<Snapshot> ReferenceSnapshot(HANDLE handle) {
    return Platform::ReferenceHandleAs<Snapshot>(handle);
}

// Serves all four wide functions; the member pointers choose the list and its cursor. The caller
// must set dwSize before each walk, and a larger size than needed is accepted. Starting again with
// first rewinds the list, and an empty list fails at once with ERROR_NO_MORE_FILES.
template <class Entry>
BOOL Walk(HANDLE handle, Entry* entry, bool first, std::vector<Entry> Snapshot::*list, size_t Snapshot::*cursor) {
    std::shared_ptr<Snapshot> snapshot = ReferenceSnapshot(handle);
    if (!snapshot) {
        return FALSE;
    }
    if (!entry || entry->dwSize < sizeof(Entry)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    size_t& next = (*snapshot).*cursor;
    const std::vector<Entry>& entries = (*snapshot).*list;
    if (first) {
        next = 0;
    }
    if (next >= entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    // The copy below overwrites dwSize, so the caller's own value is kept and put back.
    const DWORD size = entry->dwSize;
    *entry = entries[next++];
    entry->dwSize = size;
    return TRUE;
}

// The length -1 converts the terminator too. If the conversion fails, for one because the text
// does not fit, the result is an empty string and not a partial one.
template <size_t N, size_t M>
void Narrow(CHAR (&destination)[N], const WCHAR (&source)[M]) {
    if (WideCharToMultiByte(CP_ACP, 0, source, -1, destination, int(N), nullptr, nullptr) == 0) {
        destination[0] = 0;
    }
}

// Copies field by field because the two layouts differ in their text. dwSize is left alone, and
// when nothing was found the entry is not touched.
BOOL NarrowProcess(BOOL found, const PROCESSENTRY32W& wide, LPPROCESSENTRY32 entry) {
    if (found) {
        entry->cntUsage = wide.cntUsage;
        entry->th32ProcessID = wide.th32ProcessID;
        entry->th32DefaultHeapID = wide.th32DefaultHeapID;
        entry->th32ModuleID = wide.th32ModuleID;
        entry->cntThreads = wide.cntThreads;
        entry->th32ParentProcessID = wide.th32ParentProcessID;
        entry->pcPriClassBase = wide.pcPriClassBase;
        entry->dwFlags = wide.dwFlags;
        Narrow(entry->szExeFile, wide.szExeFile);
    }
    return found;
}

BOOL NarrowModule(BOOL found, const MODULEENTRY32W& wide, LPMODULEENTRY32 entry) {
    if (found) {
        entry->th32ModuleID = wide.th32ModuleID;
        entry->th32ProcessID = wide.th32ProcessID;
        entry->GlblcntUsage = wide.GlblcntUsage;
        entry->ProccntUsage = wide.ProccntUsage;
        entry->modBaseAddr = wide.modBaseAddr;
        entry->modBaseSize = wide.modBaseSize;
        entry->hModule = wide.hModule;
        Narrow(entry->szModule, wide.szModule);
        Narrow(entry->szExePath, wide.szExePath);
    }
    return found;
}

// Checks the caller's narrow entry, then gives the wide one the size that Walk demands. It runs
// before the walk, so a bad entry does not move the cursor.
template <class Narrowed, class Wide>
bool CheckNarrowSize(const Narrowed* entry, Wide& wide) {
    if (!entry || entry->dwSize < sizeof(Narrowed)) {
        SetLastError(ERROR_BAD_LENGTH);
        return false;
    }
    wide.dwSize = sizeof wide;
    return true;
}

// What the system looks up by name in "kernel32.dll".
const bool g_exportsRegistered = [] {
    // The variable exists for its initialiser, which registers the functions during static
    // initialisation.
    const Platform::LibraryExport exports[] = {
        {"Process32FirstW", Platform::ToFarProc(&Process32FirstW)},
        {"Process32NextW", Platform::ToFarProc(&Process32NextW)},
        {"Module32FirstW", Platform::ToFarProc(&Module32FirstW)},
        {"Module32NextW", Platform::ToFarProc(&Module32NextW)},
    };
    Platform::RegisterLibrary("kernel32.dll", exports, sizeof exports / sizeof exports[0]);
    return true;
}();

}  // namespace

// Both kinds can be asked for in one snapshot; with neither flag the handle names an empty one. If
// the modules cannot be read, the whole snapshot is given up, the processes with it.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
    auto snapshot = std::make_shared<Snapshot>();
    if (flags & TH32CS_SNAPPROCESS) {
        ReadProcesses(*snapshot);
    }
    if (flags & (TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32)) {
        // Process id 0 means the calling process.
        const DWORD error = ReadModules(processId ? long(processId) : long(getpid()), *snapshot);
        if (error) {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
    }
    SetLastError(ERROR_SUCCESS);
    return Platform::CreateHandle(snapshot);
}

BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) {
    return Walk(snapshot, entry, true, &Snapshot::processes, &Snapshot::nextProcess);
}

BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) {
    return Walk(snapshot, entry, false, &Snapshot::processes, &Snapshot::nextProcess);
}

BOOL Module32FirstW(HANDLE snapshot, LPMODULEENTRY32W entry) {
    return Walk(snapshot, entry, true, &Snapshot::modules, &Snapshot::nextModule);
}

BOOL Module32NextW(HANDLE snapshot, LPMODULEENTRY32W entry) {
    return Walk(snapshot, entry, false, &Snapshot::modules, &Snapshot::nextModule);
}

BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry) {
    PROCESSENTRY32W wide;
    // wide is passed by reference, so NarrowProcess reads it after the walk has filled it,
    // whatever the order in which the arguments are evaluated.
    return CheckNarrowSize(entry, wide) && NarrowProcess(Process32FirstW(snapshot, &wide), wide, entry);
}

BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry) {
    PROCESSENTRY32W wide;
    return CheckNarrowSize(entry, wide) && NarrowProcess(Process32NextW(snapshot, &wide), wide, entry);
}

BOOL Module32First(HANDLE snapshot, LPMODULEENTRY32 entry) {
    MODULEENTRY32W wide;
    return CheckNarrowSize(entry, wide) && NarrowModule(Module32FirstW(snapshot, &wide), wide, entry);
}

BOOL Module32Next(HANDLE snapshot, LPMODULEENTRY32 entry) {
    MODULEENTRY32W wide;
    return CheckNarrowSize(entry, wide) && NarrowModule(Module32NextW(snapshot, &wide), wide, entry);
}
