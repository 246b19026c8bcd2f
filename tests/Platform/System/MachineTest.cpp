// The machine facts of the stand-in: computer name, memory, processors and their topology, and
// the exports of "kernel32.dll" that the system looks up by name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Core/LastError.h"
#include "Platform/Core/Library.h"
#include "Platform/System/Machine.h"
#include "Support/PeakMemory.h"

namespace {

// Checks the Windows-style machine calls against what the host itself reports through gethostname,
// sysconf and /proc. The sized calls are driven in two steps: a first call with too little room
// fails and writes the size needed, and a second call uses that size. The computer name is shared
// state, so the test that replaces it puts the old one back. The topology tests build on each
// other's facts: one proves that the masks are consistent, the other that repeated calls return
// the same bytes at little cost.
TEST(ComputerName, IsTheHostNameInWindowsForm) {
    char host[256] = {};
    // The length leaves out the last byte, which stays zero from the initialiser, so the name is
    // terminated even when it fills the buffer.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // Only the part before the first dot counts: "node7.lab.local" gives "node7", and a name
    // without a dot is kept whole.
    std::string expected(host, std::string(host).find('.') == std::string::npos ? std::string(host).size()
                                                                                : std::string(host).find('.'));
    expected = expected.substr(0, MAX_COMPUTERNAME_LENGTH);
    for (char& c : expected) {
        // toupper is undefined for negative values, so a char with its top bit set has to pass
        // through unsigned char first.
        c = char(toupper(static_cast<unsigned char>(c)));
    }

    char narrow[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof narrow;
    ASSERT_TRUE(GetComputerNameA(narrow, &size));
    EXPECT_EQ(std::string(narrow), expected);
    // On success the size comes back without the terminator; after the failure below it includes
    // it. For "NODE7" that is 5 here and 6 there.
    EXPECT_EQ(size, expected.size());

    WCHAR wide[MAX_COMPUTERNAME_LENGTH + 1];
    // One unit has no room for a non-empty name and its terminator. The failed call leaves the
    // needed size in the variable, and the second call passes it on unchanged as its capacity.
    size = 1;
    EXPECT_FALSE(GetComputerNameW(wide, &size));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, expected.size() + 1);
    EXPECT_TRUE(GetComputerNameW(wide, &size));
    EXPECT_EQ(std::u16string(wide), std::u16string(expected.begin(), expected.end()));
}

TEST(ComputerName, CanBeReplacedOrMadeUnreadable) {
    char name[64];
    DWORD size = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &size));
    const std::string original = name;

    // From here to the restoring call the checks are EXPECTs, which do not leave the test, so a
    // failed check cannot leave later tests with the wrong name.
    Platform::SetComputerName(nullptr);
    size = sizeof name;
    EXPECT_FALSE(GetComputerNameA(name, &size));
    Platform::SetComputerName("BUILDBOX");
    size = sizeof name;
    EXPECT_TRUE(GetComputerNameA(name, &size));
    EXPECT_EQ(std::string(name), "BUILDBOX");
    Platform::SetComputerName(original.c_str());
}

TEST(MemoryStatus, ReportsConsistentTotals) {
    MEMORYSTATUSEX extended{};
    // The caller states the record's size, and a size one byte short must be refused.
    extended.dwLength = sizeof extended - 1;
    EXPECT_FALSE(GlobalMemoryStatusEx(&extended));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    extended.dwLength = sizeof extended;
    ASSERT_TRUE(GlobalMemoryStatusEx(&extended));
    EXPECT_GT(extended.ullTotalPhys, 0u);
    EXPECT_LE(extended.ullAvailPhys, extended.ullTotalPhys);
    EXPECT_LE(extended.dwMemoryLoad, 100u);
    const long pages = sysconf(_SC_PHYS_PAGES);
    // Both factors are widened before the product: 4194304 pages of 4096 bytes make 17179869184,
    // which does not fit 32 bits.
    EXPECT_EQ(extended.ullTotalPhys, ULONGLONG(pages) * ULONGLONG(sysconf(_SC_PAGESIZE)));

    MEMORYSTATUS status{};
    GlobalMemoryStatus(&status);
    EXPECT_EQ(status.dwLength, sizeof status);
    EXPECT_EQ(status.dwTotalPhys, extended.ullTotalPhys);
}

TEST(SystemInfo, CountsTheOnlineProcessors) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    EXPECT_EQ(info.dwNumberOfProcessors, DWORD(sysconf(_SC_NPROCESSORS_ONLN)));
    // The mask has 64 bits, so the count is capped: 8 processors set 8 bits, 96 processors set 64.
    EXPECT_EQ(DWORD(__builtin_popcountll(info.dwActiveProcessorMask)), std::min<DWORD>(info.dwNumberOfProcessors, 64));
    EXPECT_EQ(info.dwPageSize, DWORD(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(info.dwAllocationGranularity, 65536u);
}

// Cores split the logical processors between them; the packages and the one node cover them all.
TEST(LogicalProcessorInformation, CoresPartitionTheProcessors) {
    DWORD length = 0;
    EXPECT_FALSE(GetLogicalProcessorInformation(nullptr, &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(length % sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION), 0u);
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> entries(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    // A buffer one byte short must fail as the null one did, and report the full length again.
    DWORD tooSmall = length - 1;
    EXPECT_FALSE(GetLogicalProcessorInformation(entries.data(), &tooSmall));
    EXPECT_EQ(tooSmall, length);
    ASSERT_TRUE(GetLogicalProcessorInformation(entries.data(), &length));

    ULONG_PTR cores = 0, packages = 0, nodes = 0;
    for (const auto& entry : entries) {
        ASSERT_NE(entry.ProcessorMask, 0u);
        if (entry.Relationship == RelationProcessorCore) {
            // With cores at 0x3, a next core of 0xC passes, while 0x6 fails because bit 1 is
            // already taken.
            EXPECT_EQ(cores & entry.ProcessorMask, 0u) << "cores overlap";
            cores |= entry.ProcessorMask;
            // The flag tells whether the core runs more than one logical processor: mask 0x3 gives
            // 1, mask 0x4 gives 0.
            EXPECT_EQ(entry.ProcessorCore.Flags, __builtin_popcountll(entry.ProcessorMask) > 1 ? 1 : 0);
        } else if (entry.Relationship == RelationProcessorPackage) {
            packages |= entry.ProcessorMask;
        } else if (entry.Relationship == RelationNumaNode) {
            nodes |= entry.ProcessorMask;
        }
    }
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    // No overlap plus a union equal to the active mask makes the cores a true partition.
    EXPECT_EQ(cores, info.dwActiveProcessorMask);
    EXPECT_EQ(packages, cores);
    EXPECT_EQ(nodes, cores);
}

// The read calls this thread has made so far.
uint64_t ReadCallsOfThisThread() {
    // The file holds pairs of a name and a number, and it covers the calling thread alone, so
    // reads made by other threads do not disturb the count.
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "syscr:") {
            return value;
        }
    }
    ADD_FAILURE() << "no read count in /proc/thread-self/io";
    return 0;
}

// Every worker a pool starts asks for the topology: once read, a call costs the one read of
// the online count and no allocation, and answers what the first reading found.
TEST(LogicalProcessorInformation, IsReadOnceForTheOnlineProcessors) {
    DWORD length = 0;
    // This call and the one that fills the first vector do the initial reading, so its cost falls
    // before the counting starts. Both vectors are also allocated before the memory watch begins.
    EXPECT_FALSE(GetLogicalProcessorInformation(nullptr, &length));
    const size_t count = length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> first(count), again(count);
    ASSERT_TRUE(GetLogicalProcessorInformation(first.data(), &length));

    constexpr uint64_t kCalls = 100;
    const uint64_t readsBefore = ReadCallsOfThisThread();
    uint64_t peak = 0;
    {
        TestSupport::PeakMemory watch;
        for (uint64_t i = 0; i < kCalls; ++i) {
            // The call may write to its size argument, so each round starts from a fresh copy.
            DWORD size = length;
            ASSERT_TRUE(GetLogicalProcessorInformation(again.data(), &size));
            ASSERT_EQ(size, length);
        }
        peak = watch.Peak();
    }
    const uint64_t reads = ReadCallsOfThisThread() - readsBefore;
    EXPECT_EQ(peak, 0u);
    // For 100 calls the limit is 102 reads: one per call for the online count, and two spare for
    // reading the io file itself.
    EXPECT_LE(reads, kCalls + 2) << "the topology files were read again";
    // The vectors start zeroed, so bytes the call leaves unset are equal on both sides and a
    // bytewise comparison is fair.
    EXPECT_EQ(std::memcmp(first.data(), again.data(), length), 0);
}

TEST(Kernel32, ExportsWhatTheSystemLooksUpByName) {
    HMODULE kernel32 = GetModuleHandleA("kernel32");
    ASSERT_NE(kernel32, nullptr);
    for (const char* name : {"GlobalMemoryStatusEx", "GetLogicalProcessorInformation"}) {
        EXPECT_NE(GetProcAddress(kernel32, name), nullptr) << name;
    }
    EXPECT_EQ(LoadLibraryA("powrprof.dll"), nullptr);
    EXPECT_EQ(LoadLibraryA("dbghelp.dll"), nullptr);
}

#if defined(__x86_64__) || defined(__i386__)
TEST(Cpuid, ReportsAVendor) {
    int info[4];
    __cpuid(info, 0);
    EXPECT_GE(info[0], 1);
    char vendor[13] = {};
    // The registers arrive as EAX, EBX, ECX, EDX, but the vendor text runs EBX, EDX, ECX, hence
    // the indices 1, 3, 2. The thirteenth byte stays zero as the terminator.
    std::memcpy(vendor, &info[1], 4);
    std::memcpy(vendor + 4, &info[3], 4);
    std::memcpy(vendor + 8, &info[2], 4);
    EXPECT_EQ(std::strlen(vendor), 12u);
}
#endif

}  // namespace
