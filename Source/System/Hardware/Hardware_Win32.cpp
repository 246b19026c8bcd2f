// Machine facts from the Windows interfaces.
#include "System/Hardware/Hardware.h"

#include <atomic>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "Platform/Core/LastError.h"
#include "Platform/Core/Library.h"
#include "Platform/System/Machine.h"
#include "Platform/Shell/Shell.h"
#include "Platform/System/Time.h"
#include "System/String/String.h"

namespace Hardware {
namespace {

// Process-wide facts. Every reader writes the same values, so they need no lock; being atomic
// they are also no data race when worker pools on several threads read them at once.
std::atomic<uint32_t> g_vendor{kVendorOther};
// These start with the answers that hold before any read: unknown vendor, no features, one core,
// one logical processor.
std::atomic<uint32_t> g_features{0};
std::atomic<uint32_t> g_coreCount{1};
std::atomic<uint32_t> g_logicalProcessorCount{1};
// Zero until ReadProcessorInformation succeeds, and GetCoreCount takes zero as no answer.
std::atomic<uint32_t> g_informationCores{0};
std::atomic<uint32_t> g_informationLogicalProcessors{0};
std::atomic<bool> g_throttling{false};
std::atomic<uint64_t> g_powerFrequency{0};

constexpr size_t kWidePathUnits = 260;

// The whole text in UTF-8, or false: a text is never cut to fit.
bool ToUtf8(char* destination, size_t capacity, const WCHAR* text) {
    // The failure path below writes a terminator, which needs room for at least one byte.
    if (capacity == 0) {
        return false;
    }
    size_t written = 0, consumed = 0;
    // A nonzero result counts as failure, and the destination then becomes an empty text so that
    // no partial conversion is left in it.
    if (String::WideToUtf8(destination, capacity, text, -1, &written, &consumed) != 0) {
        destination[0] = 0;
        return false;
    }
    return true;
}

uint32_t SystemProcessorCount() {
    SYSTEM_INFO info;
    std::memset(&info, 0, sizeof info);
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

// The shift binds tighter than the mask, so this tests (word >> bit) & 1. Bit(0x10, 4) is true.
bool Bit(uint32_t word, int bit) {
    return (word >> bit & 1u) != 0;
}

}  // namespace

bool GetTempPath(char* destination, size_t capacity) {
    if (!destination || capacity >= 521) {
        return false;
    }
    WCHAR path[kWidePathUnits];
    const DWORD length = GetTempPathW(kWidePathUnits, path);
    // GetTempPathW returns the length without the terminator on success, but the size it needs
    // when the buffer is too small. A result of 260 or more therefore means that path holds no
    // usable text.
    if (length == 0 || length >= kWidePathUnits) {
        return false;
    }
    return ToUtf8(destination, capacity, path);
}

bool GetCommonAppDataPath(char* destination, size_t capacity) {
    // MAX_PATH is 260, so the accepted capacity holds any ASCII path that Windows can return here.
    // A path with longer UTF-8 sequences may still fail in ToUtf8.
    if (!destination || capacity <= 260) {
        return false;
    }
    WCHAR path[MAX_PATH];
    if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) {
        return false;
    }
    return ToUtf8(destination, capacity, path);
}

char* GetComputerName(char* destination) {
    if (!destination) {
        return nullptr;
    }
    WCHAR name[256];
    DWORD size = 256;
    // A name whose UTF-8 form does not fit in 256 bytes ends up as "<unknown>" too, replacing the
    // empty text that ToUtf8 left.
    if (!GetComputerNameW(name, &size) || !ToUtf8(destination, 256, name)) {
        String::Copy(destination, "<unknown>", 256);
    }
    return destination;
}

bool ReadCpuId(CpuIdRecord* record) {
    // Zeroing comes first because leaves that are not read must stay zero, and because vendor[12]
    // has to be the terminator that DecodeCpuId's strcmp relies on.
    std::memset(record, 0, sizeof *record);
    int info[4];
    __cpuid(info, 0);
    record->highestStandardLeaf = uint32_t(info[0]);
    // info holds EAX, EBX, ECX, EDX in that order, while the vendor text runs EBX, EDX, ECX, hence
    // the indices 1, 3, 2.
    std::memcpy(record->vendor, &info[1], 4);
    std::memcpy(record->vendor + 4, &info[3], 4);
    std::memcpy(record->vendor + 8, &info[2], 4);
    if (record->highestStandardLeaf == 0 && record->vendor[0] == 0) {
        std::memset(record, 0, sizeof *record);
        return false;
    }
    // Leaf 0x80000000 reports the highest extended leaf. Each leaf below is read only when the
    // processor reports it, since a request beyond the maximum can return data that belongs to
    // another leaf.
    __cpuid(info, int(0x80000000u));
    record->highestExtendedLeaf = uint32_t(info[0]);
    if (record->highestStandardLeaf >= 4) {
        // Leaf 4 also takes a sub-leaf number in ECX, so it needs __cpuidex. Sub-leaf 0 is enough
        // for the core field in EAX.
        __cpuidex(info, 4, 0);
        record->leaf4Eax = uint32_t(info[0]);
    }
    if (record->highestStandardLeaf >= 1) {
        __cpuid(info, 1);
        record->leaf1Ebx = uint32_t(info[1]);
        record->leaf1Edx = uint32_t(info[3]);
    }
    if (record->highestExtendedLeaf >= 0x80000008u) {
        __cpuid(info, int(0x80000008u));
        record->extended8Ecx = uint32_t(info[2]);
    }
    if (record->highestExtendedLeaf >= 0x80000004u) {
        __cpuid(info, int(0x80000004u));
        std::memcpy(record->extended4Data, info, sizeof info);
    }
    if (record->highestExtendedLeaf >= 0x80000001u) {
        __cpuid(info, int(0x80000001u));
        record->extended1Ecx = uint32_t(info[2]);
        record->extended1Edx = uint32_t(info[3]);
    }
    // The standard leaves are already stored when this gives false, so the record can still be
    // decoded.
    return record->highestExtendedLeaf > 0x80000000u;
}

// Works on the record alone and touches no shared state, so it can be run on made-up records. A
// zeroed record gives kVendorOther, no features and one core.
Detail::CpuFacts Detail::DecodeCpuId(const CpuIdRecord& record) {
    CpuFacts facts{kVendorOther, 0, 1};
    if (std::strcmp(record.vendor, "GenuineIntel") == 0) {
        facts.vendor = kVendorIntel;
    } else if (std::strcmp(record.vendor, "AuthenticAMD") == 0) {
        facts.vendor = kVendorAMD;
    }
    // "CyrixInstead" and "CentaurHauls" are known makers too, without a vendor code or core count.
    const uint32_t edx = record.leaf1Edx;
    if (Bit(edx, 4))
        facts.features |= kFeatureTimeStampCounter;
    if (Bit(edx, 23))
        facts.features |= kFeatureMMX;
    if (Bit(edx, 25))
        facts.features |= kFeatureSSE;
    if (Bit(record.extended1Edx, 31))
        facts.features |= kFeature3DNow;
    if (Bit(edx, 26) && facts.vendor != kVendorOther)
        facts.features |= kFeatureSSE2;

    uint32_t cores = 0;
    // Bits 26 to 31 of EAX hold the core count minus one: 0x1C000000 >> 26 is 7, so 8 cores. A
    // zero field leaves the default of one core without kFeatureCoreCountFromCpuId.
    if (facts.vendor == kVendorIntel && record.highestStandardLeaf >= 4 && (record.leaf4Eax >> 26) != 0) {
        cores = (record.leaf4Eax >> 26) + 1;
    } else if (facts.vendor == kVendorAMD && (record.extended8Ecx & 0xFF) != 0) {
        // The low byte of ECX is likewise the count minus one: 0x3007 gives 7 + 1 = 8 cores.
        cores = (record.extended8Ecx & 0xFF) + 1;
    }
    if (cores != 0) {
        facts.coreCount = cores;
        facts.features |= kFeatureCoreCountFromCpuId;
    }
    return facts;
}

uint32_t ReadCpuFeatures() {
    CpuIdRecord record;
    // The result can be ignored, because DecodeCpuId accepts a partly filled or zeroed record.
    ReadCpuId(&record);
    const Detail::CpuFacts facts = Detail::DecodeCpuId(record);
    g_vendor = facts.vendor;
    g_features = facts.features;
    g_coreCount = facts.coreCount;
    g_logicalProcessorCount = SystemProcessorCount();
    return facts.features;
}

bool ReadProcessorInformation() {
    typedef BOOL (*Function)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, LPDWORD);
    HMODULE kernel32 = GetModuleHandleA("kernel32");
    FARPROC found = kernel32 ? GetProcAddress(kernel32, "GetLogicalProcessorInformation") : nullptr;
    if (!found) {
        return false;
    }
    Function read = Platform::FromFarProc<BOOL(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, LPDWORD)>(found);
    DWORD length = 0;
    // The first call passes no buffer, so it is expected to fail with ERROR_INSUFFICIENT_BUFFER
    // and to store the needed size in length. Any other outcome means there is nothing to read.
    if (read(nullptr, &length) || GetLastError() != ERROR_INSUFFICIENT_BUFFER || length == 0) {
        return false;
    }
    // The extra entry covers a size that is no exact multiple and gives some spare room. With
    // 32-byte entries, a length of 96 makes 4 entries, or 128 bytes.
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> entries(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) +
                                                              1);
    length = DWORD(entries.size() * sizeof entries[0]);
    // The call replaces length with the bytes it wrote, so the loop below does not reach the spare
    // entry.
    if (!read(entries.data(), &length)) {
        return false;
    }
    uint32_t cores = 0, logical = 0;
    for (size_t i = 0; i < length / sizeof entries[0]; ++i) {
        if (entries[i].Relationship == RelationProcessorCore) {
            ++cores;
            // The mask has one bit for each logical processor of the core: 0x3 adds 2, 0x1 adds 1.
            logical += uint32_t(__builtin_popcountll(entries[i].ProcessorMask));
        }
    }
    // Stored only after a complete read, so a failed call leaves the earlier counts in place.
    g_informationCores = cores;
    g_informationLogicalProcessors = logical;
    return true;
}

uint32_t GetCoreCount() {
    // This must run before ReadProcessorInformation's counts are applied, since it overwrites both
    // g_coreCount and g_logicalProcessorCount.
    ReadCpuFeatures();
    uint32_t cores = g_coreCount;
    if (ReadProcessorInformation() && g_informationCores != 0) {
        cores = g_informationCores;
        g_coreCount = cores;
        // The explicit load is needed because one atomic cannot be assigned from another.
        g_logicalProcessorCount = g_informationLogicalProcessors.load();
    }
    return cores;
}

uint32_t GetLogicalProcessorCount() {
    uint32_t count = SystemProcessorCount();
    if (ReadProcessorInformation() && g_informationLogicalProcessors > count) {
        count = g_informationLogicalProcessors;
    }
    return count;
}

uint32_t GetVendor() {
    ReadCpuFeatures();
    return g_vendor;
}

void GetSummary(Summary* out) {
    // GetCoreCount comes first because it runs ReadCpuFeatures, which fills the vendor and the
    // features read next.
    const uint32_t cores = GetCoreCount();
    out->vendor = g_vendor;
    out->features = g_features;
    out->coreCount = cores;
    out->logicalProcessorCount = GetLogicalProcessorCount();
}

bool ReadPowerInformation() {
    HMODULE library = LoadLibraryA("powrprof.dll");
    if (!library) {
        return false;
    }
    FARPROC capabilitiesFunction = GetProcAddress(library, "GetPwrCapabilities");
    FARPROC informationFunction = GetProcAddress(library, "CallNtPowerInformation");
    bool succeeded = false;
    if (capabilitiesFunction && informationFunction) {
        SYSTEM_POWER_CAPABILITIES capabilities;
        std::memset(&capabilities, 0, sizeof capabilities);
        PROCESSOR_POWER_INFORMATION processors[4];
        std::memset(processors, 0, sizeof processors);
        const bool haveCapabilities =
            Platform::FromFarProc<BOOLEAN(PSYSTEM_POWER_CAPABILITIES)>(capabilitiesFunction)(&capabilities) != 0;
        const NTSTATUS status = Platform::FromFarProc<NTSTATUS(POWER_INFORMATION_LEVEL, LPVOID, ULONG, LPVOID, ULONG)>(
            informationFunction)(ProcessorInformation, nullptr, 0, processors, ULONG(sizeof processors));
        // Both values are stored together or not at all, so a failed call keeps what an earlier
        // one stored.
        if (haveCapabilities && status == STATUS_SUCCESS) {
            g_throttling = capabilities.ProcessorThrottle != 0;
            // Widening before the multiplication keeps the product from wrapping: 5000 MHz is
            // 5,000,000,000 Hz, more than 32 bits hold.
            g_powerFrequency = uint64_t(processors[0].MaxMhz) * 1000000u;
            succeeded = true;
        }
    }
    // The function pointers above are valid only while the library is loaded, so it is released
    // after their last use.
    FreeLibrary(library);
    return succeeded;
}

bool HasProcessorThrottling() {
    return g_throttling;
}

uint64_t GetPowerInformationFrequency() {
    return g_powerFrequency;
}

namespace {

// Time-stamp-counter cycles over at least 100 ms of the tick count, started on a tick edge.
uint64_t MeasureFrequency() {
#if defined(__x86_64__) || defined(__i386__)
    const DWORD start = GetTickCount();
    DWORD begin;
    // GetTickCount advances in steps of several milliseconds. Waiting for a change avoids starting
    // in the middle of a step, which would falsify the measured time.
    while ((begin = GetTickCount()) == start) {
    }
    const uint64_t cyclesBegin = __rdtsc();
    DWORD now;
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x60 gives
    // 112 ms.
    while ((now = GetTickCount()) - begin < 100) {
    }
    const uint64_t cycles = __rdtsc() - cyclesBegin;
    // Divides by the time that really passed, which may exceed 100 ms. 300,000,000 cycles in 100
    // ms give 3,000,000,000 Hz.
    return cycles * 1000 / (now - begin);
#else
    return 0;
#endif
}

}  // namespace

uint64_t GetProcessorFrequency() {
    // The static is initialised once, and threads that arrive meanwhile wait for it. Without power
    // information the first call spins for at least 100 ms.
    static const uint64_t frequency = ReadPowerInformation() ? g_powerFrequency.load() : MeasureFrequency();
    return frequency;
}

uint64_t Detail::ChoosePhysicalMemorySize(uint64_t statusTotal, bool haveExtended, uint64_t extendedTotal) {
    if (statusTotal < 0x80000000u) {
        return statusTotal;
    }
    if (haveExtended) {
        return extendedTotal;
    }
    return statusTotal == 0x80000000u ? uint64_t(1) << 31 : uint64_t(1) << 32;
}

}  // namespace Hardware

uint64_t Memory::GetPhysicalMemorySize() {
    MEMORYSTATUS status;
    std::memset(&status, 0, sizeof status);
    status.dwLength = sizeof status;
    GlobalMemoryStatus(&status);
    // Small totals return here without looking up the extended function. The same test stands in
    // ChoosePhysicalMemorySize, so the two limits must agree.
    if (status.dwTotalPhys < 0x80000000u) {
        return status.dwTotalPhys;
    }
    MEMORYSTATUSEX extended;
    std::memset(&extended, 0, sizeof extended);
    // GlobalMemoryStatusEx fails unless dwLength is set beforehand.
    extended.dwLength = sizeof extended;
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    FARPROC found = kernel32 ? GetProcAddress(kernel32, "GlobalMemoryStatusEx") : nullptr;
    const bool haveExtended = found && Platform::FromFarProc<BOOL(LPMEMORYSTATUSEX)>(found)(&extended);
    return Hardware::Detail::ChoosePhysicalMemorySize(status.dwTotalPhys, haveExtended, extended.ullTotalPhys);
}
