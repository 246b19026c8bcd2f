// Machine facts: folders and name, processor identification and counts, physical memory and the
// power information read through a module the stand-in does not have unless a test gives it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Core/Library.h"
#include "Platform/System/Machine.h"
#include "Platform/Shell/Shell.h"
#include "System/Hardware/Hardware.h"

namespace {

std::string Utf8(const WCHAR* text) {
    std::string result;
    for (; *text; ++text) {
        result += char(*text);  // the folders here are ASCII
    }
    return result;
}

TEST(Folders, TempPathIsTheSystemsWithItsSeparator) {
    WCHAR wide[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, wide), 0u);
    char path[520];
    ASSERT_TRUE(Hardware::GetTempPath(path, sizeof path));
    EXPECT_EQ(std::string(path), Utf8(wide));
    EXPECT_EQ(std::string(path).back(), '\\');

    char small[8] = "unset";
    EXPECT_FALSE(Hardware::GetTempPath(small, sizeof small));  // never cut
    EXPECT_FALSE(Hardware::GetTempPath(nullptr, 100));
    // One byte more than the 520 accepted above: a size beyond that limit is refused, although the
    // buffer would hold the path.
    std::vector<char> tooLarge(521);
    EXPECT_FALSE(Hardware::GetTempPath(tooLarge.data(), tooLarge.size()));
}

// The result has no separator at its end, unlike the temp path. A size of 260 is refused although
// the 14 characters would fit, so the check is on the size given and not on the length of the
// text.
TEST(Folders, CommonAppDataIsProgramData) {
    char path[300];
    ASSERT_TRUE(Hardware::GetCommonAppDataPath(path, sizeof path));
    EXPECT_EQ(std::string(path), "C:\\ProgramData");
    EXPECT_FALSE(Hardware::GetCommonAppDataPath(path, 260));
    EXPECT_FALSE(Hardware::GetCommonAppDataPath(nullptr, 300));
}

TEST(ComputerName, IsTheMachinesOrUnknown) {
    char expected[64];
    DWORD size = sizeof expected;
    ASSERT_TRUE(GetComputerNameA(expected, &size));
    char name[256];
    EXPECT_EQ(Hardware::GetComputerName(name), name);
    EXPECT_STREQ(name, expected);

    // Without a machine name the fallback text appears; the name is put back below for the tests
    // that follow.
    Platform::SetComputerName(nullptr);
    EXPECT_STREQ(Hardware::GetComputerName(name), "<unknown>");
    Platform::SetComputerName(expected);
    EXPECT_EQ(Hardware::GetComputerName(nullptr), nullptr);
}

Hardware::CpuIdRecord Record(const char* vendor, uint32_t highest, uint32_t leaf1Edx, uint32_t leaf4Eax,
                             uint32_t extended1Edx, uint32_t extended8Ecx) {
    Hardware::CpuIdRecord record;
    std::memset(&record, 0, sizeof record);
    // At most 12 characters are copied, without a terminator; the zero after them comes from the
    // memset, which also clears the fields not set here.
    std::memcpy(record.vendor, vendor, strnlen(vendor, 12));
    record.highestStandardLeaf = highest;
    record.leaf1Edx = leaf1Edx;
    record.leaf4Eax = leaf4Eax;
    record.highestExtendedLeaf = 0x80000008u;
    record.extended1Edx = extended1Edx;
    record.extended8Ecx = extended8Ecx;
    return record;
}

// Intel's count is the field from bit 26 of leaf 4 plus one: 7 gives 8 cores. AMD's is the low
// byte of extended8Ecx plus one: 0x0F gives 16, while 0x300 has a low byte of 0 and gives 1. In
// these rows a count of 1 comes without kFeatureCoreCountFromCpuId.
TEST(CpuId, VendorsFeaturesAndCoreCounts) {
    const uint32_t tsc = 1u << 4, mmx = 1u << 23, sse = 1u << 25, sse2 = 1u << 26, now3d = 1u << 31;
    using namespace Hardware;
    struct Row {
        CpuIdRecord record;
        uint32_t vendor, features, cores;
    } rows[] = {
        {Record("GenuineIntel", 11, tsc | mmx | sse | sse2, 7u << 26, 0, 0), kVendorIntel,
         kFeatureTimeStampCounter | kFeatureMMX | kFeatureSSE | kFeatureSSE2 | kFeatureCoreCountFromCpuId, 8},
        // Leaf 4 counts only with a highest leaf of 4, and its field 0 counts nothing.
        {Record("GenuineIntel", 3, sse2, 7u << 26, 0, 0), kVendorIntel, kFeatureSSE2, 1},
        {Record("GenuineIntel", 11, 0, 0, 0, 0), kVendorIntel, 0, 1},
        {Record("AuthenticAMD", 13, sse | sse2, 0, now3d, 0x0F), kVendorAMD,
         kFeatureSSE | kFeatureSSE2 | kFeature3DNow | kFeatureCoreCountFromCpuId, 16},
        {Record("AuthenticAMD", 13, mmx, 0, 0, 0x300), kVendorAMD, kFeatureMMX, 1},
        // Other makers get no vendor code, no SSE2 bit and no core count.
        {Record("CyrixInstead", 11, sse | sse2, 7u << 26, 0, 0x0F), kVendorOther, kFeatureSSE, 1},
        {Record("CentaurHauls", 11, sse2, 7u << 26, now3d, 0x0F), kVendorOther, kFeature3DNow, 1},
        {Record("", 0, 0, 0, 0, 0), kVendorOther, 0, 1},
    };
    for (const Row& row : rows) {
        const Detail::CpuFacts facts = Detail::DecodeCpuId(row.record);
        EXPECT_EQ(facts.vendor, row.vendor) << row.record.vendor;
        EXPECT_EQ(facts.features, row.features) << row.record.vendor;
        EXPECT_EQ(facts.coreCount, row.cores) << row.record.vendor;
    }
}

#if defined(__x86_64__) || defined(__i386__)
TEST(CpuId, RecordIsThisProcessors) {
    Hardware::CpuIdRecord record;
    ASSERT_TRUE(Hardware::ReadCpuId(&record));
    int info[4];
    __cpuid(info, 0);
    EXPECT_EQ(record.highestStandardLeaf, uint32_t(info[0]));
    EXPECT_EQ(std::strlen(record.vendor), 12u);
    // Just the first four letters are compared: the vendor is spread over EBX, EDX and ECX in that
    // order, while info holds EAX, EBX, ECX, EDX.
    EXPECT_EQ(std::memcmp(record.vendor, &info[1], 4), 0);
    __cpuid(info, 1);
    EXPECT_EQ(record.leaf1Edx, uint32_t(info[3]));
    // Every x86-64 processor has these.
    const uint32_t features = Hardware::ReadCpuFeatures();
    EXPECT_EQ(features & (Hardware::kFeatureTimeStampCounter | Hardware::kFeatureSSE),
              Hardware::kFeatureTimeStampCounter | Hardware::kFeatureSSE);
}
#endif

struct ExpectedCounts {
    uint32_t cores = 0, logical = 0;
};

// Counts straight from the system, as the yardstick for Hardware's own figures. The first call has
// no buffer and merely stores the needed size in length; the second fills the entries.
ExpectedCounts CountFromTopology() {
    DWORD length = 0;
    GetLogicalProcessorInformation(nullptr, &length);
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> entries(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    GetLogicalProcessorInformation(entries.data(), &length);
    ExpectedCounts counts;
    for (const auto& entry : entries) {
        if (entry.Relationship == RelationProcessorCore) {
            ++counts.cores;
            // Each set bit is one logical processor: a core with mask 0b11 adds one core and two
            // logical processors.
            counts.logical += uint32_t(__builtin_popcountll(entry.ProcessorMask));
        }
    }
    return counts;
}

TEST(ProcessorCounts, ComeFromTheProcessorInformation) {
    const ExpectedCounts expected = CountFromTopology();
    ASSERT_TRUE(Hardware::ReadProcessorInformation());
    EXPECT_EQ(Hardware::GetCoreCount(), expected.cores);
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    // The larger of the two sources is expected, so a topology that lists fewer processors than
    // the system info does not lower the count.
    EXPECT_EQ(Hardware::GetLogicalProcessorCount(), std::max(expected.logical, info.dwNumberOfProcessors));
    Hardware::Summary summary;
    Hardware::GetSummary(&summary);
    EXPECT_EQ(summary.coreCount, expected.cores);
    EXPECT_EQ(summary.vendor, Hardware::GetVendor());
}

TEST(ProcessorCounts, WithoutTheLookupCpuIdAndSystemInfoServe) {
    // Fetched before the export is removed, since afterwards there would be nothing to look up.
    // The last line registers it again, or later tests would run without the lookup.
    const FARPROC saved = GetProcAddress(GetModuleHandleA("kernel32"), "GetLogicalProcessorInformation");
    Platform::UnregisterLibraryExport("kernel32.dll", "GetLogicalProcessorInformation");
    EXPECT_FALSE(Hardware::ReadProcessorInformation());
    Hardware::CpuIdRecord record;
    Hardware::ReadCpuId(&record);
    EXPECT_EQ(Hardware::GetCoreCount(), Hardware::Detail::DecodeCpuId(record).coreCount);
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    EXPECT_EQ(Hardware::GetLogicalProcessorCount(), info.dwNumberOfProcessors);
    Platform::RegisterLibraryExport("kernel32.dll", "GetLogicalProcessorInformation", saved);
}

// Below 2 GiB the plain status is taken as it is, even with an extended total at hand: the 99 is
// ignored. From 2 GiB on the extended total wins where there is one. Without it the status stands,
// except that 4 GiB - 1, the most 32 bits can hold, becomes 4 GiB.
TEST(PhysicalMemory, ChoiceBetweenTheStatusFunctions) {
    using Hardware::Detail::ChoosePhysicalMemorySize;
    const uint64_t gib = uint64_t(1) << 30;
    struct Row {
        uint64_t status;
        bool extended;
        uint64_t extendedTotal, result;
    } rows[] = {
        {512u << 20, true, 99, 512u << 20}, {2 * gib - 1, false, 0, 2 * gib - 1}, {2 * gib, true, 3 * gib, 3 * gib},
        {2 * gib, false, 0, 2 * gib},       {4 * gib - 1, false, 0, 4 * gib},     {16 * gib, true, 16 * gib, 16 * gib},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ChoosePhysicalMemorySize(row.status, row.extended, row.extendedTotal), row.result) << row.status;
    }
}

TEST(PhysicalMemory, IsTheMachinesTotal) {
    const uint64_t total = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(Memory::GetPhysicalMemorySize(), total);
    // Under 2 GiB the plain status is used as it is, so the 4 GiB expected without the extended
    // function would not come out.
    if (total >= 0x80000000u) {
        Platform::UnregisterLibraryExport("kernel32.dll", "GlobalMemoryStatusEx");
        EXPECT_EQ(Memory::GetPhysicalMemorySize(), uint64_t(1) << 32);
        Platform::RegisterLibraryExport("kernel32.dll", "GlobalMemoryStatusEx",
                                        Platform::ToFarProc(&GlobalMemoryStatusEx));
    }
}

// A powrprof of the test's own: processors reports how many the machine has.
int g_processors = 4;
BOOLEAN FakeCapabilities(PSYSTEM_POWER_CAPABILITIES capabilities) {
    capabilities->ProcessorThrottle = 1;
    return 1;
}
NTSTATUS FakeInformation(POWER_INFORMATION_LEVEL level, LPVOID, ULONG, LPVOID output, ULONG outputLength) {
    // There must be room for all the processors: with g_processors at 5 a buffer for four entries
    // is refused, the failure that the test with five processors relies on.
    if (level != ProcessorInformation || outputLength < g_processors * sizeof(PROCESSOR_POWER_INFORMATION)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* processors = static_cast<PROCESSOR_POWER_INFORMATION*>(output);
    for (int i = 0; i < g_processors; ++i) {
        // The current 1200 MHz differs from the maximum and the limit of 3400, so a reader that
        // took the current speed would be caught.
        processors[i] = PROCESSOR_POWER_INFORMATION{ULONG(i), 3400, 1200, 3400, 2, 0};
    }
    return STATUS_SUCCESS;
}

void RegisterPowrprof() {
    const Platform::LibraryExport exports[] = {
        {"GetPwrCapabilities", Platform::ToFarProc(&FakeCapabilities)},
        {"CallNtPowerInformation", Platform::ToFarProc(&FakeInformation)},
    };
    Platform::RegisterLibrary("powrprof.dll", exports, 2);
}

// Holds only while this process has no powrprof; the tests that register one do so in a child
// process.
TEST(PowerInformation, MissingModuleFailsAndStoresNothing) {
    EXPECT_FALSE(Hardware::ReadPowerInformation());
    EXPECT_FALSE(Hardware::HasProcessorThrottling());
    EXPECT_EQ(Hardware::GetPowerInformationFrequency(), 0u);
}

// Each case in a process of its own: what ReadPowerInformation stores, and the frequency cache.
TEST(PowerInformation, ReadFromTheModuleWhenThereIsOne) {
    // 3400 MHz times 1000000 gives the 3400000000 Hz expected. GetProcessorFrequency must return
    // the very same number, so it has to take the module's figure instead of measuring.
    EXPECT_EXIT(
        {
            RegisterPowrprof();
            const bool ok = Hardware::ReadPowerInformation() && Hardware::HasProcessorThrottling() &&
                            Hardware::GetPowerInformationFrequency() == 3400000000u &&
                            Hardware::GetProcessorFrequency() == 3400000000u;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// FakeCapabilities would still succeed and report throttling, so the false from
// HasProcessorThrottling shows that a failure of the other call keeps that out too. g_processors
// changes in the child alone; other tests keep 4.
TEST(PowerInformation, MoreThanFourProcessorsFailAndStoreNothing) {
    EXPECT_EXIT(
        {
            g_processors = 5;
            RegisterPowrprof();
            const bool ok = !Hardware::ReadPowerInformation() && !Hardware::HasProcessorThrottling() &&
                            Hardware::GetPowerInformationFrequency() == 0;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

#if defined(__x86_64__) || defined(__i386__)
TEST(ProcessorFrequency, IsMeasuredWithoutPowerInformation) {
    // No module is registered here, so the frequency is measured, and the bounds of 200 MHz to 10
    // GHz are wide. The second call has to repeat the first to the hertz, which two separate
    // measurements would hardly do: the value must be kept.
    EXPECT_EXIT(
        {
            const uint64_t frequency = Hardware::GetProcessorFrequency();
            const bool ok =
                frequency > 200000000u && frequency < 10000000000u && Hardware::GetProcessorFrequency() == frequency;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
