// Toolhelp walks and the running-program check.
#include <cstring>

#include "Platform/Core/Library.h"
#include "Platform/Process/Toolhelp.h"
#include "Platform/System/Version.h"
#include "System/File/File.h"
#include "System/Process/Process.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"

namespace Process {
namespace {

typedef BOOL (*ProcessWalk)(HANDLE, LPPROCESSENTRY32W);
typedef BOOL (*ModuleWalk)(HANDLE, LPMODULEENTRY32W);

// The wide walks of "kernel32.dll", looked up once; null where it lacks them.
struct WideWalks {
    ProcessWalk processFirst;
    ProcessWalk processNext;
    ModuleWalk moduleFirst;
    ModuleWalk moduleNext;
};

// Filled by LookUpWalks and read through Walks, which makes sure the lookup has run first.
WideWalks g_walks;
Thread::Once g_walksOnce;

// Gives the named function as a pointer of type F, or null when the module or the function is not
// there.
template <class F>
F* Find(HMODULE module, const char* name) {
    FARPROC found = module ? GetProcAddress(module, name) : nullptr;
    return found ? Platform::FromFarProc<F>(found) : nullptr;
}

void LookUpWalks() {
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    g_walks.processFirst = Find<BOOL(HANDLE, LPPROCESSENTRY32W)>(kernel32, "Process32FirstW");
    g_walks.processNext = Find<BOOL(HANDLE, LPPROCESSENTRY32W)>(kernel32, "Process32NextW");
    g_walks.moduleFirst = Find<BOOL(HANDLE, LPMODULEENTRY32W)>(kernel32, "Module32FirstW");
    g_walks.moduleNext = Find<BOOL(HANDLE, LPMODULEENTRY32W)>(kernel32, "Module32NextW");
}

const WideWalks& Walks() {
    Thread::RunOnce(g_walksOnce, LookUpWalks);
    return g_walks;
}

// The destination must have kToolhelpNameSize bytes; the same holds for FromCodePage.
void FromWide(char* destination, const WCHAR* text) {
    String::WideToUtf8Z(destination, kToolhelpNameSize, text);
}

void FromCodePage(char* destination, const char* text) {
    String::MultiByteToUtf8(destination, kToolhelpNameSize, text);
}

// One step of a walk: the wide function where kernel32 has it, else the ANSI one.
template <class Wide, class Narrow, size_t WideSize, size_t NarrowSize>
bool Step(HANDLE snapshot, uint32_t* processId, char* text, BOOL (*wide)(HANDLE, Wide*),
          BOOL (*narrow)(HANDLE, Narrow*), WCHAR (Wide::*wideText)[WideSize], CHAR (Narrow::*narrowText)[NarrowSize]) {
    // The member pointers tell which text field of the entry to deliver, so one body serves
    // processes (szExeFile) and modules (szExePath), first and next steps alike.
    if (!processId || !text) {
        return false;
    }
    if (wide) {
        Wide entry;
        std::memset(&entry, 0, sizeof entry);
        // Toolhelp requires the size to be set before the call and fails without it.
        entry.dwSize = sizeof entry;
        // The end of the walk and an error look the same to the caller, and both leave processId
        // and text untouched.
        if (!wide(snapshot, &entry)) {
            return false;
        }
        *processId = entry.th32ProcessID;
        FromWide(text, entry.*wideText);
        return true;
    }
    Narrow entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    if (!narrow(snapshot, &entry)) {
        return false;
    }
    *processId = entry.th32ProcessID;
    FromCodePage(text, entry.*narrowText);
    return true;
}

// The extension is compared without a dot and in any letter case, so RUN.EXE counts as well.
bool EndsWithProgramExtension(const char* path) {
    const char* extension = String::FindExtension(path);
    return String::EqualsNoCase(extension, "exe") || String::EqualsNoCase(extension, "com");
}

// The first module that is a program, without a "\\?\" prefix, is the process's executable.
enum class ModuleVerdict { Same, Other, NoSnapshot };

// Walks the modules of one process up to the first exe or com and compares that path with the
// given one. NoSnapshot is kept apart from Other because the caller then has to decide by other
// means.
ModuleVerdict CompareExecutable(uint32_t processId, const char* path) {
    HANDLE modules = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, processId);
    if (modules == INVALID_HANDLE_VALUE) {
        return ModuleVerdict::NoSnapshot;
    }
    // Stands if the walk finds no program module at all.
    ModuleVerdict verdict = ModuleVerdict::Other;
    uint32_t owner = 0;
    char module[kToolhelpNameSize];
    for (bool more = FirstModule(modules, &owner, module); more; more = NextModule(modules, &owner, module)) {
        if (!EndsWithProgramExtension(module)) {
            continue;
        }
        // Skips the four characters of the prefix, so \\?\C:\App\run.exe is compared as
        // C:\App\run.exe.
        const char* modulePath = String::EqualsN(module, "\\\\?\\", 4) ? module + 4 : module;
        verdict = String::EqualsNoCase(modulePath, path) ? ModuleVerdict::Same : ModuleVerdict::Other;
        // Only the first program module decides; a later one with a matching path does not count.
        break;
    }
    CloseHandle(modules);
    return verdict;
}

// Whether the file cannot be opened for writing, as a running program's file cannot.
bool FileIsInUse(const char* path) {
    File::Handle handle;
    if (!File::Open(path, File::kOpenWrite | File::kOpenExisting, handle)) {
        return true;
    }
    (void)File::Close(handle);  // opened only to test; nothing written
    return false;
}

// The platform id is 1 on Windows 9x and 2 on the NT line. If the version cannot be read the
// answer is false.
bool IsWindows9x() {
    OSVERSIONINFOW version;
    std::memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    return GetVersionExW(&version) && version.dwPlatformId < VER_PLATFORM_WIN32_NT;
}

}  // namespace

bool FirstProcess(HANDLE snapshot, uint32_t* processId, char* name) {
    return Step(snapshot, processId, name, Walks().processFirst, Process32First, &PROCESSENTRY32W::szExeFile,
                &PROCESSENTRY32::szExeFile);
}

bool NextProcess(HANDLE snapshot, uint32_t* processId, char* name) {
    return Step(snapshot, processId, name, Walks().processNext, Process32Next, &PROCESSENTRY32W::szExeFile,
                &PROCESSENTRY32::szExeFile);
}

bool FirstModule(HANDLE snapshot, uint32_t* processId, char* path) {
    return Step(snapshot, processId, path, Walks().moduleFirst, Module32First, &MODULEENTRY32W::szExePath,
                &MODULEENTRY32::szExePath);
}

bool NextModule(HANDLE snapshot, uint32_t* processId, char* path) {
    return Step(snapshot, processId, path, Walks().moduleNext, Module32Next, &MODULEENTRY32W::szExePath,
                &MODULEENTRY32::szExePath);
}

// Works from cheap to costly: file names from the process walk first, then the module path of each
// process whose name matches. If the modules of such a process cannot be listed, a test on the
// file itself gives the answer.
bool IsProgramRunning(const char* path) {
    if (!path || !EndsWithProgramExtension(path)) {
        return false;
    }
    // The paths are compared as text, and module paths come with backslashes, so C:/App/run.exe
    // must become C:\App\run.exe to match.
    std::string backslashed(path);
    for (char& c : backslashed) {
        if (c == '/') {
            c = '\\';
        }
    }
    // Points into backslashed, which must therefore stay unchanged until the walk is over.
    const char* fileName = String::FindFilename(backslashed.c_str());

    HANDLE processes = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (processes != INVALID_HANDLE_VALUE) {
        uint32_t processId = 0;
        char name[kToolhelpNameSize];
        for (bool more = FirstProcess(processes, &processId, name); more;
             more = NextProcess(processes, &processId, name)) {
            // Avoids a module snapshot for each process that cannot be the program anyway.
            if (!String::EqualsNoCase(name, fileName)) {
                continue;
            }
            const ModuleVerdict verdict = CompareExecutable(processId, backslashed.c_str());
            if (verdict == ModuleVerdict::Same) {
                CloseHandle(processes);
                return true;
            }
            // Ends the search at once: the remaining processes are not looked at, and the file
            // test is final.
            if (verdict == ModuleVerdict::NoSnapshot) {
                CloseHandle(processes);
                return FileIsInUse(backslashed.c_str());
            }
        }
        CloseHandle(processes);
    }
    // Windows 9x keeps a running program's file locked against being moved.
    return IsWindows9x() && !File::Move(backslashed.c_str(), backslashed.c_str());
}

}  // namespace Process
