// Machine facts, versions, modules, process snapshots and the shell's folders as Windows has them.
// Builds for the stand-in and for wine.
#include "wine/Win32Check.h"

#ifdef _WIN32
#include <intrin.h>
#include <shlobj.h>
#include <tlhelp32.h>
#else
#include "Platform/Core/Library.h"
#include "Platform/System/Machine.h"
#include "Platform/Process/Process.h"
#include "Platform/Shell/Shell.h"
#include "Platform/Process/Toolhelp.h"
#include "Platform/System/Version.h"
#endif

using namespace Win32Check;

namespace {

// GetModuleFileNameW returns the characters copied, or the whole capacity when it had to cut the
// path. A return of 1024 is therefore taken as a failure, and like a return of 0 it gives an empty
// string instead of a shortened path. ModulesOfThisProcess stops on an empty result before the
// snapshot tests compare with it.
WString ModulePath() {
    WCHAR path[1024];
    const DWORD length = GetModuleFileNameW(nullptr, path, 1024);
    return WString(path, length < 1024 ? length : 0);
}

// Accepts both separators and returns what follows the last one: C:\dir/a.exe gives a.exe. A name
// without a separator comes back whole, and a path ending in one gives an empty string.
WString LastName(const WString& path) {
    const size_t slash = path.find_last_of(WIDE("\\/"));
    return slash == WString::npos ? path : path.substr(slash + 1);
}

// What a walk makes of a record whose size field is wrong; wine calls it a small buffer.
const DWORD kBadSize = WindowsOrWine<DWORD>(ERROR_BAD_LENGTH, ERROR_INSUFFICIENT_BUFFER);

// Folds only a to z and leaves other letters as they are. The text is taken by value, so the
// caller's string keeps its case. The snapshot tests fold both sides, since two calls may spell
// the same file name in different case.
WString Upper(WString text) {
    for (WCHAR& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<WCHAR>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

WIN32_TEST(Win32Machine, ComputerName) {
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
    // The size goes in as the buffer's capacity, terminator included, and comes out as the length
    // without it.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    WIN32_REQUIRE(GetComputerNameW(name, &size));
    WIN32_CHECK(size > 0 && size <= MAX_COMPUTERNAME_LENGTH);
    const WString wide(name, size);
    WIN32_CHECK(wide == Upper(wide));
    char narrow[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD narrowSize = sizeof(narrow);
    WIN32_CHECK(GetComputerNameA(narrow, &narrowSize));
    // The A form counts bytes and the W form characters, so the two agree as long as each
    // character of the name takes one byte.
    WIN32_CHECK_EQ(narrowSize, size);
    // Too small: the size needed, terminator included.
    DWORD small = size;
    // A capacity equal to the length leaves no room for the terminator: a name of 5 characters
    // given 5 cells fails and reports 6.
    WIN32_CHECK(!GetComputerNameW(name, &small));
    WIN32_CHECK_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    WIN32_CHECK_EQ(small, size + 1);
    // The failed call above has raised this to size + 1, which would be enough for the A form to
    // succeed, so it is set back first.
    small = size;
    WIN32_CHECK(!GetComputerNameA(narrow, &small));
    WIN32_CHECK_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    WIN32_CHECK_EQ(small, size + 1);
}

WIN32_TEST(Win32Machine, MemoryAndProcessors) {
    MEMORYSTATUSEX memory = {};
    // The structure is still all zero here. The call reads dwLength to learn which layout the
    // caller has, so a zero length is refused and the field has to be set before the real query.
    WIN32_CHECK(!GlobalMemoryStatusEx(&memory));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    memory.dwLength = sizeof(memory);
    WIN32_REQUIRE(GlobalMemoryStatusEx(&memory));
    WIN32_CHECK(memory.ullTotalPhys > 0);
    WIN32_CHECK(memory.ullAvailPhys <= memory.ullTotalPhys);
    WIN32_CHECK(memory.dwMemoryLoad <= 100);
    // Left without a value on purpose of the call: the older form asks for no size and writes
    // dwLength itself.
    MEMORYSTATUS plain;
    GlobalMemoryStatus(&plain);
    WIN32_CHECK_EQ(plain.dwLength, static_cast<DWORD>(sizeof(plain)));
    WIN32_CHECK(plain.dwTotalPhys > 0 && plain.dwAvailPhys <= plain.dwTotalPhys);

    SYSTEM_INFO system;
    GetSystemInfo(&system);
    // Holds for 64-bit x86 builds. A 32-bit process is told of an x86 processor by this call even
    // on a 64-bit system.
    WIN32_CHECK_EQ(system.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
    WIN32_CHECK(system.dwNumberOfProcessors >= 1);
    WIN32_CHECK_EQ(system.dwPageSize, 4096u);
    WIN32_CHECK_EQ(system.dwAllocationGranularity, 65536u);
    WIN32_CHECK(system.dwActiveProcessorMask != 0);

    // First of two calls: with no buffer and a length of 0 the function fails but leaves the bytes
    // it needs in length, which then sizes the vector.
    DWORD length = 0;
    WIN32_CHECK(!GetLogicalProcessorInformation(nullptr, &length));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The length must be a whole number of records, or the division below would drop the remainder
    // and the vector would be smaller than the length passed with it.
    WIN32_REQUIRE(length > 0 && length % sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) == 0);
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> entries(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    WIN32_REQUIRE(GetLogicalProcessorInformation(entries.data(), &length));
    int cores = 0, packages = 0;
    // Gathers the processors of all core records. Two cores with masks 0x3 and 0xC give 0xF, which
    // has to equal the active mask from GetSystemInfo: no processor may be missing from the cores,
    // and none may be extra.
    ULONG_PTR processors = 0;
    for (const SYSTEM_LOGICAL_PROCESSOR_INFORMATION& entry : entries) {
        if (entry.Relationship == RelationProcessorCore) {
            ++cores;
            processors |= entry.ProcessorMask;
        }
        // The comparison adds 1 for a package record and 0 for the other kinds.
        packages += entry.Relationship == RelationProcessorPackage;
    }
    WIN32_CHECK(cores >= 1);
    WIN32_CHECK(packages >= 1);
    WIN32_CHECK_EQ(processors, system.dwActiveProcessorMask);
}

WIN32_TEST(Win32Machine, ProcessorIdentification) {
    int registers[4] = {};
    __cpuid(registers, 0);
    // Leaf 0 returns the highest basic leaf in EAX. It has to be at least 1, because leaf 1 is
    // read further down.
    WIN32_CHECK(registers[0] >= 1);
    // The vendor's twelve letters, in EBX, EDX, ECX.
    const int order[3] = {1, 3, 2};
    std::string vendor;
    // The array holds EAX, EBX, ECX and EDX in that order, so indexes 1, 3, 2 put the letters in
    // reading order. Each register adds four bytes just as they lie in memory, lowest byte first.
    for (int index : order)
        vendor.append(reinterpret_cast<const char*>(&registers[index]), 4);
    // Only the kind of character is checked, not a particular vendor, so the test holds on
    // processors of different makers.
    WIN32_CHECK(vendor.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz ") == std::string::npos);
    int features[4] = {};
    __cpuid(features, 1);
    WIN32_CHECK(features[0] != 0);
    // The sub-leaf form gives leaf 1 alike.
    int again[4] = {};
    __cpuidex(again, 1, 0);
    // Only EAX is compared. EBX of leaf 1 carries the id of the processor that ran the
    // instruction, and that can differ if the thread moves between the two calls.
    WIN32_CHECK_EQ(again[0], features[0]);
}

WIN32_TEST(Win32Machine, Versions) {
    OSVERSIONINFOW wide = {};
    // Cleared first, so that the 0 expected under wine means this call set nothing, not that an
    // older error happened to be there.
    SetLastError(0);
    WIN32_CHECK(!GetVersionExW(&wide));
    // wine's W form leaves the last error alone.
    WIN32_CHECK_EQ(GetLastError(), WindowsOrWine<DWORD>(ERROR_INSUFFICIENT_BUFFER, 0));
    wide.dwOSVersionInfoSize = sizeof(wide);
    WIN32_REQUIRE(GetVersionExW(&wide));
    WIN32_CHECK_EQ(wide.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    WIN32_CHECK(wide.dwMajorVersion >= 6);
    OSVERSIONINFOEXA extended = {};
    extended.dwOSVersionInfoSize = sizeof(extended);
    // The extended structure begins with the fields of the plain one, and its size field tells the
    // call which of the two it was given. The cast is sound only because the size was set to the
    // extended one.
    WIN32_REQUIRE(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&extended)));
    WIN32_CHECK_EQ(extended.dwMajorVersion, wide.dwMajorVersion);
    WIN32_CHECK_EQ(extended.dwMinorVersion, wide.dwMinorVersion);
    WIN32_CHECK_EQ(extended.dwBuildNumber, wide.dwBuildNumber);
    // This holds on workstation editions; a server reports another product type.
    WIN32_CHECK_EQ(extended.wProductType, static_cast<BYTE>(VER_NT_WORKSTATION));
    OSVERSIONINFOA narrow = {};
    // One byte more than the plain structure matches neither it nor the extended one, so the size
    // is refused.
    narrow.dwOSVersionInfoSize = sizeof(narrow) + 1;
    WIN32_CHECK(!GetVersionExA(&narrow));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

WIN32_TEST(Win32Machine, ModulesOfThisProcess) {
    const WString path = ModulePath();
    WIN32_REQUIRE(!path.empty());
    // The form drive, colon, backslash is needed below, where the first three characters are
    // compared with the cut path. A path longer than 3 also makes sure that four cells are too
    // few.
    WIN32_CHECK(path.size() > 3 && path[1] == ':' && path[2] == '\\');
    // Too small: cut and terminated, the capacity returned; wine does not terminate it.
    WCHAR cut[4];
    SetLastError(0);
    WIN32_CHECK_EQ(GetModuleFileNameW(nullptr, cut, 4), 4u);
    WIN32_CHECK_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // On Windows the four cells hold three characters, such as C:\, and a terminator. Under wine
    // the buffer is not read, as building a string from it without a terminator would run past its
    // end.
    if (!UnderWine())
        WIN32_CHECK(cut[3] == 0 && WString(cut) == path.substr(0, 3));
    WIN32_CHECK(GetModuleHandleW(nullptr) != nullptr);
    WIN32_CHECK(GetModuleHandleA(nullptr) == GetModuleHandleW(nullptr));

    HMODULE kernel = GetModuleHandleW(WIDE("kernel32.dll"));
    WIN32_REQUIRE(kernel != nullptr);
    // Module names are matched without regard to case, and .dll is added to a name that has no
    // extension.
    WIN32_CHECK(GetModuleHandleA("KERNEL32") == kernel);
    WIN32_CHECK(GetProcAddress(kernel, "GlobalMemoryStatusEx") != nullptr);
    WIN32_CHECK(GetProcAddress(kernel, "NoSuchFunction") == nullptr);
    WIN32_CHECK_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // The module is already loaded, so this gives the same handle and adds a reference, which
    // FreeLibrary then takes back. The process keeps the module.
    HMODULE loaded = LoadLibraryW(WIDE("kernel32.dll"));
    WIN32_CHECK(loaded == kernel);
    WIN32_CHECK(FreeLibrary(loaded));
    // One bare name that has to be searched for and one full path in a folder that does not exist:
    // both end in the same error.
    for (const WCHAR* missing : {WIDE("hx-no-such-module.dll"), WIDE("C:\\none\\x.dll")}) {
        WIN32_CHECK(LoadLibraryW(missing) == nullptr);
        WIN32_CHECK_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
    WIN32_CHECK(LoadLibraryA("hx-no-such-module.dll") == nullptr);
    WIN32_CHECK(GetModuleHandleW(WIDE("hx-no-such-module.dll")) == nullptr);
    WIN32_CHECK_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    WIN32_CHECK_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
    DWORD code = 0;
    WIN32_CHECK(GetExitCodeProcess(GetCurrentProcess(), &code));
    // A process that has not ended reports STILL_ACTIVE in place of an exit code.
    WIN32_CHECK_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
}

WIN32_TEST(Win32Machine, ProcessSnapshots) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    WIN32_REQUIRE(snapshot != INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry = {};
    // dwSize is still 0 here, so the walk refuses the record. It has to be set before the first
    // successful call.
    WIN32_CHECK(!Process32FirstW(snapshot, &entry));
    WIN32_CHECK_EQ(GetLastError(), kBadSize);
    entry.dwSize = sizeof(entry);
    WIN32_REQUIRE(Process32FirstW(snapshot, &entry));
    bool found = false;
    // The first record is already in entry, so it is looked at before the walk moves on. Starting
    // with Process32NextW would skip it.
    do {
        if (entry.th32ProcessID == GetCurrentProcessId()) {
            found = true;
            // The record holds a bare file name, so only the last part of this process's own path
            // is compared.
            WIN32_CHECK(Upper(entry.szExeFile) == Upper(LastName(ModulePath())));
        }
    } while (Process32NextW(snapshot, &entry));
    // Tells a walk that reached its end from one that broke off with another error. It is read
    // before any further call can change it.
    WIN32_CHECK_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    WIN32_CHECK(found);
    CloseHandle(snapshot);

    // The ANSI walk sees the same processes.
    snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    WIN32_REQUIRE(snapshot != INVALID_HANDLE_VALUE);
    PROCESSENTRY32 narrow = {};
    narrow.dwSize = sizeof(narrow);
    found = false;
    for (BOOL more = Process32First(snapshot, &narrow); more; more = Process32Next(snapshot, &narrow))
        found = found || narrow.th32ProcessID == GetCurrentProcessId();
    WIN32_CHECK(found);
    CloseHandle(snapshot);
}

WIN32_TEST(Win32Machine, ModuleSnapshots) {
    // Process id 0 stands for the calling process in a module snapshot.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    WIN32_REQUIRE(snapshot != INVALID_HANDLE_VALUE);
    MODULEENTRY32W entry = {};
    WIN32_CHECK(!Module32FirstW(snapshot, &entry));
    WIN32_CHECK_EQ(GetLastError(), kBadSize);
    entry.dwSize = sizeof(entry);
    // The executable comes first.
    WIN32_REQUIRE(Module32FirstW(snapshot, &entry));
    WIN32_CHECK(Upper(entry.szExePath) == Upper(ModulePath()));
    WIN32_CHECK(Upper(entry.szModule) == Upper(LastName(ModulePath())));
    WIN32_CHECK_EQ(entry.th32ProcessID, GetCurrentProcessId());
    // Starts at 1 for the record that Module32FirstW has already delivered.
    int count = 1;
    while (Module32NextW(snapshot, &entry))
        ++count;
    WIN32_CHECK_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    WIN32_CHECK(count >= 1);
    CloseHandle(snapshot);

    // The same process, now named by its id. The count must match the one above, which assumes
    // that no module is loaded or unloaded between the two snapshots.
    snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
    WIN32_REQUIRE(snapshot != INVALID_HANDLE_VALUE);
    MODULEENTRY32 narrow = {};
    narrow.dwSize = sizeof(narrow);
    WIN32_CHECK(Module32First(snapshot, &narrow));
    int narrowCount = 1;
    while (Module32Next(snapshot, &narrow))
        ++narrowCount;
    WIN32_CHECK_EQ(narrowCount, count);
    CloseHandle(snapshot);

    SetLastError(0);
    // Failure shows as INVALID_HANDLE_VALUE, not as null. The last error was cleared just before,
    // so the code checked next comes from this call.
    WIN32_CHECK(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0x7FFFFFF0u) == INVALID_HANDLE_VALUE);
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

WIN32_TEST(Win32Machine, ShellFoldersAndTheTemporaryFolder) {
    WCHAR path[MAX_PATH];
    for (int folder : {CSIDL_APPDATA, CSIDL_LOCAL_APPDATA, CSIDL_COMMON_APPDATA, CSIDL_PROGRAM_FILES, CSIDL_WINDOWS,
                       CSIDL_PERSONAL}) {
        // The create flag has a missing folder made, so the attribute check after it finds a
        // directory even in a new profile.
        WIN32_CHECK_EQ(SHGetFolderPathW(nullptr, folder | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
        WIN32_CHECK_EQ(GetFileAttributesW(path) & FILE_ATTRIBUTE_DIRECTORY,
                       static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
        // These paths come without a closing backslash, whereas the temporary folder below comes
        // with one. Code that appends a file name has to treat the two differently.
        WIN32_CHECK(WString(path).back() != '\\');
    }
    WIN32_CHECK_EQ(SHGetFolderPathW(nullptr, 0x7F, nullptr, SHGFP_TYPE_CURRENT, path), E_INVALIDARG);
    WCHAR temp[MAX_PATH];
    const DWORD length = GetTempPathW(MAX_PATH, temp);
    WIN32_REQUIRE(length > 0 && length < MAX_PATH);
    WIN32_CHECK(temp[length - 1] == '\\');
    WIN32_CHECK_EQ(GetFileAttributesW(temp) & FILE_ATTRIBUTE_DIRECTORY, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    // Success returns the length without the terminator, but too small a buffer returns the size
    // needed with it. For C:\Temp\, 8 characters long, a capacity of 8 fails and returns 9, and so
    // does a capacity of 0 with no buffer.
    WIN32_CHECK_EQ(GetTempPathW(length, temp), length + 1);
    WIN32_CHECK_EQ(GetTempPathW(0, nullptr), length + 1);
}
