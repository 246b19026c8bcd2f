// The machine as the stand-in sees it: CPUID straight from the processor, memory from sysinfo,
// the processor topology from /sys, the computer's name from the host name.
#include "Platform/System/Machine.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Core/LastError.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Core/Library.h"

// Answers Windows queries about the machine from CPUID, sysinfo, sysconf, /sys and the host name.
// The wide and narrow name calls share one template, GlobalMemoryStatus repackages the result of
// GlobalMemoryStatusEx, and GetNativeSystemInfo forwards to GetSystemInfo. The name override and
// the topology cache are process-wide, each behind its own mutex. Static initialization registers
// three of the functions for lookup by name, and DescribeHardware stores the processor's brand
// text in the registry.
void __cpuidex(int cpuInfo[4], int leaf, int subLeaf) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    // ECX is loaded as well because some leaves select their data by it. All four registers are
    // outputs, which tells the compiler that the instruction overwrites them.
    __asm__ __volatile__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subLeaf));
    cpuInfo[0] = int(a);
    cpuInfo[1] = int(b);
    cpuInfo[2] = int(c);
    cpuInfo[3] = int(d);
#else
    (void)leaf;
    (void)subLeaf;
    cpuInfo[0] = cpuInfo[1] = cpuInfo[2] = cpuInfo[3] = 0;
#endif
}

void __cpuid(int cpuInfo[4], int leaf) {
    __cpuidex(cpuInfo, leaf, 0);
}

namespace {

// ---- Computer name ------------------------------------------------------------------------

std::mutex g_nameLock;
// Null means no override, so the host is asked. That is a different state from an override holding
// an empty optional.
std::optional<std::string>* g_nameOverride;  // set by tests; an empty optional means "fails"

std::optional<std::string> HostComputerName() {
    {
        std::lock_guard<std::mutex> hold(g_nameLock);
        if (g_nameOverride) {
            // An override is returned as it stands: the cut to 15 characters and the upper-casing
            // below apply to the host's name alone.
            return *g_nameOverride;
        }
    }
    char host[256] = {};
    // The last byte of the zeroed array is held back, so the text stays terminated even if
    // gethostname cuts a long name without adding a terminator.
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        return std::nullopt;
    }
    // Keeps what precedes the first dot, or the whole name without one.
    // "build-server-0042.example" gives 17 characters, is cut to 15 and ends as "BUILD-SERVER-00".
    std::string name(host, strcspn(host, "."));
    if (name.size() > MAX_COMPUTERNAME_LENGTH) {
        name.resize(MAX_COMPUTERNAME_LENGTH);
    }
    for (char& c : name) {
        c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

template <class Char>
BOOL CopyComputerName(Char* buffer, LPDWORD size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::optional<std::string> name = HostComputerName();
    if (!name) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    const DWORD length = DWORD(name->size());
    // The capacity must include the terminator, while the length returned on success does not. A
    // five-letter name with *size 5 fails and sets 6; with 6 it succeeds and sets 5. A null buffer
    // serves as a size query.
    if (!buffer || *size < length + 1) {
        *size = length + 1;
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    for (DWORD i = 0; i < length; ++i) {
        // Going through unsigned char prevents sign extension in the wide form: byte 0xE9 becomes
        // 0x00E9, not 0xFFE9.
        buffer[i] = Char(static_cast<unsigned char>((*name)[i]));
    }
    buffer[length] = 0;
    *size = length;
    return TRUE;
}

// ---- Processor topology -------------------------------------------------------------------

int ReadNumber(const std::string& path, int fallback) {
    // The fallback stands both for a file that cannot be opened and for one that does not start
    // with a number.
    int value = fallback;
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(file, "%d", &value) != 1) {
            value = fallback;
        }
        std::fclose(file);
    }
    return value;
}

DWORD OnlineProcessorCount() {
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    // The result is at least 1, even when sysconf reports failure with -1. TopologyCache relies on
    // this, as its 0 means "not read yet".
    return count > 0 ? DWORD(count) : 1;
}

// The first 64 online logical processors by (package, core). Without topology files each
// processor counts as a core of its own.
std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> ReadTopology(DWORD count) {
    // Keyed by package and core together, since core ids can repeat in different packages. The
    // map's order also fixes the order of the entries.
    std::map<std::pair<int, int>, ULONG_PTR> cores;
    std::map<int, ULONG_PTR> packages;
    ULONG_PTR all = 0;
    for (DWORD cpu = 0; cpu < count && cpu < 64; ++cpu) {
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        const int package = ReadNumber(base + "physical_package_id", 0);
        const int core = ReadNumber(base + "core_id", int(cpu));
        // The limit of 64 in the loop keeps this shift within a 64-bit mask. Processors that share
        // a key merge their bits: 0 and 2 on one core give mask 0x5.
        const ULONG_PTR bit = ULONG_PTR(1) << cpu;
        cores[{package, core}] |= bit;
        packages[package] |= bit;
        all |= bit;
    }
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> entries;
    for (const auto& [key, mask] : cores) {
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION entry{};
        entry.ProcessorMask = mask;
        entry.Relationship = RelationProcessorCore;
        // Mask 0x5 has two bits set, so the flag is 1; a core with a single logical processor gets
        // 0.
        entry.ProcessorCore.Flags = __builtin_popcountll(mask) > 1 ? 1 : 0;
        entries.push_back(entry);
    }
    for (const auto& [package, mask] : packages) {
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION entry{};
        entry.ProcessorMask = mask;
        entry.Relationship = RelationProcessorPackage;
        entries.push_back(entry);
    }
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION node{};
    node.ProcessorMask = all;
    node.Relationship = RelationNumaNode;
    node.NumaNode.NodeNumber = 0;
    entries.push_back(node);
    return entries;
}

// The topology as read for a count of online processors. Callers ask again and again (the
// size, then the entries; every worker a pool starts), and each reading opens two files per
// processor, so it is read again only when the count changes. At most 129 entries.
struct TopologyCache {
    // Guards readFor and entries together, so that the count always matches the list read for it.
    std::mutex lock;
    DWORD readFor = 0;
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> entries;
};

TopologyCache& TheTopology() {
    static TopologyCache* cache = new TopologyCache;  // workers may still ask while the process exits
    return *cache;
}

// What the system looks up by name in "kernel32.dll".
const bool g_exportsRegistered = [] {
    const Platform::LibraryExport exports[] = {
        {"GlobalMemoryStatusEx", Platform::ToFarProc(&GlobalMemoryStatusEx)},
        {"GetLogicalProcessorInformation", Platform::ToFarProc(&GetLogicalProcessorInformation)},
        {"GetNativeSystemInfo", Platform::ToFarProc(&GetNativeSystemInfo)},
    };
    Platform::RegisterLibrary("kernel32.dll", exports, sizeof exports / sizeof exports[0]);
    return true;
}();

}  // namespace

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
    return CopyComputerName(buffer, size);
}

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
    return CopyComputerName(buffer, size);
}

void Platform::SetComputerName(const char* name) {
    std::lock_guard<std::mutex> hold(g_nameLock);
    if (!g_nameOverride) {
        g_nameOverride = new std::optional<std::string>;
    }
    *g_nameOverride = name ? std::optional<std::string>(name) : std::nullopt;
}

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
    // The caller must fill in dwLength before the call; a wrong size is rejected before anything
    // is written.
    if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // sysinfo counts memory in blocks of mem_unit bytes. A unit of 0 is taken as 1, so the amounts
    // are not wiped out.
    const ULONGLONG unit = info.mem_unit ? info.mem_unit : 1;
    status->ullTotalPhys = ULONGLONG(info.totalram) * unit;
    status->ullAvailPhys = ULONGLONG(info.freeram + info.bufferram) * unit;
    // The page file figures cover physical memory plus swap, not swap alone.
    status->ullTotalPageFile = ULONGLONG(info.totalram + info.totalswap) * unit;
    status->ullAvailPageFile = ULONGLONG(info.freeram + info.bufferram + info.freeswap) * unit;
    // The user part of a 64-bit Windows address space: 128 TiB.
    status->ullTotalVirtual = ULONGLONG(1) << 47;
    status->ullAvailVirtual = status->ullTotalVirtual;
    status->ullAvailExtendedVirtual = 0;
    const ULONGLONG used = status->ullTotalPhys - status->ullAvailPhys;
    // Multiplying first keeps the integer division from losing the percentage: 12 GiB used of 16
    // GiB gives 75. The test avoids dividing by a total of 0.
    status->dwMemoryLoad = status->ullTotalPhys ? DWORD(used * 100 / status->ullTotalPhys) : 0;
    return TRUE;
}

void GlobalMemoryStatus(LPMEMORYSTATUS status) {
    if (!status) {
        return;
    }
    MEMORYSTATUSEX full{};
    full.dwLength = sizeof full;
    // There is no return value to report a failure with: the caller's structure stays untouched
    // and the last error is the one GlobalMemoryStatusEx set.
    if (!GlobalMemoryStatusEx(&full)) {
        return;
    }
    // Here dwLength is purely an output; unlike in the Ex form, the caller's value is not checked.
    status->dwLength = sizeof(MEMORYSTATUS);
    status->dwMemoryLoad = full.dwMemoryLoad;
    status->dwTotalPhys = SIZE_T(full.ullTotalPhys);
    status->dwAvailPhys = SIZE_T(full.ullAvailPhys);
    status->dwTotalPageFile = SIZE_T(full.ullTotalPageFile);
    status->dwAvailPageFile = SIZE_T(full.ullAvailPageFile);
    status->dwTotalVirtual = SIZE_T(full.ullTotalVirtual);
    status->dwAvailVirtual = SIZE_T(full.ullAvailVirtual);
}

// The host runs its processes natively: both views are the same.
void GetNativeSystemInfo(LPSYSTEM_INFO info) {
    GetSystemInfo(info);
}

void GetSystemInfo(LPSYSTEM_INFO info) {
    if (!info) {
        return;
    }
    std::memset(info, 0, sizeof *info);
#if defined(__x86_64__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    info->dwProcessorType = 8664;
#elif defined(__i386__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
    info->dwProcessorType = 586;
#else
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
    long page = sysconf(_SC_PAGESIZE);
    info->dwPageSize = page > 0 ? DWORD(page) : 4096;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t(0x10000));
    // With 47 address bits this is 0x7FFFFFFEFFFF, the last byte before the top 64 KiB of the user
    // range.
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>((uintptr_t(1) << 47) - 0x10001);
    const DWORD count = OnlineProcessorCount();
    info->dwNumberOfProcessors = count;
    // Shifting by the full width of the type would be undefined, hence the separate case for 64
    // and more. Eight processors give 0xFF.
    info->dwActiveProcessorMask = count >= 64 ? ~DWORD_PTR(0) : (DWORD_PTR(1) << count) - 1;
    info->dwAllocationGranularity = 65536;
    int cpu[4];
    __cpuid(cpu, 1);
    // Leaf 1 returns the stepping in bits 0 to 3 of EAX, the model in bits 4 to 7 and the family
    // in bits 8 to 11. EAX 0x000906EA gives level 6 and revision 0x0E0A; the extended family and
    // model fields are left out.
    info->wProcessorLevel = WORD((cpu[0] >> 8) & 0xF);
    info->wProcessorRevision = WORD(((cpu[0] >> 4) & 0xF) << 8 | (cpu[0] & 0xF));
}

BOOL GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer, LPDWORD length) {
    if (!length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD online = OnlineProcessorCount();
    TopologyCache& topology = TheTopology();
    // Held until the copy is done, so another thread cannot replace the entries between the size
    // check and the memcpy.
    std::lock_guard<std::mutex> hold(topology.lock);
    if (topology.readFor != online) {
        topology.entries = ReadTopology(online);
        topology.readFor = online;
    }
    // In a 64-bit build an entry takes 32 bytes, so four cores, one package and the node need 6 *
    // 32 = 192 bytes.
    const DWORD needed = DWORD(topology.entries.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    if (!buffer || *length < needed) {
        *length = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, topology.entries.data(), needed);
    *length = needed;
    return TRUE;
}

void Platform::DescribeHardware() {
    int registers[4] = {};
    // This leaf reports the highest extended leaf. The brand text spans 0x80000002 to 0x80000004
    // and is read only if all three exist; otherwise it stays empty. The comparison is unsigned
    // because these numbers are negative as int.
    __cpuid(registers, int(0x80000000u));
    // Three leaves of 16 bytes each, plus a zero that terminates the text even when all 48 are
    // used.
    char brand[49] = {};
    if (uint32_t(registers[0]) >= 0x80000004u) {
        for (int leaf = 0; leaf < 3; ++leaf) {
            __cpuid(registers, int(0x80000002u) + leaf);
            std::memcpy(brand + leaf * 16, registers, 16);
        }
    }
    const char* text = brand;
    // Some processors pad the brand text with leading spaces.
    while (*text == ' ') {
        ++text;
    }
    std::u16string wide(text, text + std::strlen(text));
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return;
    }
    DWORD size = 0;
    // Asks just for the size, to learn whether the value exists. An existing value is kept, so
    // repeated calls do not overwrite it.
    if (RegQueryValueExW(key, u"ProcessorNameString", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
        (void)RegCloseKey(key);  // recorded already
        return;
    }
    (void)RegSetValueExW(key, u"ProcessorNameString", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                         DWORD((wide.size() + 1) * sizeof(WCHAR)));
    (void)RegCloseKey(key);
}
