#pragma once
// Facts about the machine: its folders and name, physical memory, the processor's vendor,
// features, cores and logical processors, and its clock frequency. Texts are UTF-8.
#include <cstddef>
#include <cstdint>

namespace Hardware {

// ---- Folders and names: false, and nothing written, for a null destination ----------------

// The temporary folder with its trailing separator. The capacity must be below 521; false when
// the folder does not fit in 260 UTF-16 units or its text not in the capacity.
bool GetTempPath(char* destination, size_t capacity);
// The common application-data folder (CSIDL_COMMON_APPDATA). The capacity must exceed 260.
bool GetCommonAppDataPath(char* destination, size_t capacity);
// The computer's name into at least 256 bytes, or "<unknown>" when it cannot be read. Returns
// the destination.
char* GetComputerName(char* destination);

// ---- Processor ----------------------------------------------------------------------------

struct CpuIdRecord {
    char vendor[13];  // leaf 0: EBX, EDX, ECX
    uint32_t highestStandardLeaf;
    uint32_t leaf1Ebx;
    uint32_t leaf1Edx;
    uint32_t leaf4Eax;
    uint32_t highestExtendedLeaf;
    uint32_t extended1Ecx;  // leaf 0x80000001
    uint32_t extended1Edx;
    uint32_t extended4Data[4];  // leaf 0x80000004: EAX, EBX, ECX, EDX
    uint32_t extended8Ecx;      // leaf 0x80000008
};

constexpr uint32_t kVendorOther = 0;
constexpr uint32_t kVendorIntel = 1;
constexpr uint32_t kVendorAMD = 2;

constexpr uint32_t kFeatureTimeStampCounter = 0x01;
constexpr uint32_t kFeatureMMX = 0x02;
constexpr uint32_t kFeatureSSE = 0x04;
constexpr uint32_t kFeature3DNow = 0x08;
constexpr uint32_t kFeatureSSE2 = 0x10;  // reported for Intel and AMD only
constexpr uint32_t kFeatureCoreCountFromCpuId = 0x40;

struct Summary {
    uint32_t vendor;
    uint32_t features;
    uint32_t coreCount;
    uint32_t logicalProcessorCount;
};

// Fills the record from CPUID (all zero when leaf 0 reports nothing). False when leaf 0 gives
// nothing or there are no extended leaves beyond 0x80000000.
bool ReadCpuId(CpuIdRecord* record);
// The feature bits. Also stores the vendor, the logical processor count (GetSystemInfo, at
// least 1) and the core count (1, or what CPUID reports).
uint32_t ReadCpuFeatures();
// Counts the processor cores and their logical processors (GetLogicalProcessorInformation,
// looked up in "kernel32") and stores both; false when the function is missing or fails.
bool ReadProcessorInformation();
// ReadCpuFeatures, then ReadProcessorInformation, whose counts win when there are any.
uint32_t GetCoreCount();
// The larger of GetSystemInfo's count (at least 1) and ReadProcessorInformation's.
uint32_t GetLogicalProcessorCount();
uint32_t GetVendor();
void GetSummary(Summary* out);
// Hz: the power information's maximum when that can be read, else measured once over at least
// 100 ms of the tick count with the time-stamp counter. Cached after the first call.
uint64_t GetProcessorFrequency();
// The same figure under the name the installer's condition code uses.
inline uint64_t GetProcessorClock() {
    return GetProcessorFrequency();
}
// From "powrprof.dll": whether processor throttling is present, and the first processor's
// maximum frequency (room for four processors). True, and both stored, when both calls succeed.
bool ReadPowerInformation();
// What ReadPowerInformation stored (false and 0 until it succeeded).
bool HasProcessorThrottling();
uint64_t GetPowerInformationFrequency();

namespace Detail {

// What ReadCpuFeatures derives from a record and the processor count of GetSystemInfo.
struct CpuFacts {
    uint32_t vendor;
    uint32_t features;
    uint32_t coreCount;
};
CpuFacts DecodeCpuId(const CpuIdRecord& record);

// GetPhysicalMemorySize's choice: the 32-bit status total when below 2^31, else the extended
// status (true when it could be read), else 2^31 for a total of exactly 2^31 and 2^32 otherwise.
uint64_t ChoosePhysicalMemorySize(uint64_t statusTotal, bool haveExtended, uint64_t extendedTotal);

}  // namespace Detail

}  // namespace Hardware

namespace Memory {

// Total physical memory in bytes.
uint64_t GetPhysicalMemorySize();

}  // namespace Memory
