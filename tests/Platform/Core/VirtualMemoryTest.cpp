// Prefetching the process's own memory: the pages of a range become resident, filling them
// afterwards takes no page faults, and bytes already there are kept.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Platform/Core/Handle.h"
#include "Platform/Core/LastError.h"
#include "Platform/Core/VirtualMemory.h"

namespace {

const size_t kPage = size_t(sysconf(_SC_PAGESIZE));

// Fresh anonymous pages, none of them resident yet.
class FreshPages {
public:
    explicit FreshPages(size_t pages) : m_size(pages * kPage) {
        void* at = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        m_bytes = at == MAP_FAILED ? nullptr : static_cast<unsigned char*>(at);
    }
    ~FreshPages() {
        if (m_bytes)
            munmap(m_bytes, m_size);
    }
    unsigned char* Bytes() const { return m_bytes; }
    // Which pages are resident.
    std::vector<bool> Resident() const {
        std::vector<unsigned char> map(m_size / kPage);
        std::vector<bool> resident;
        if (mincore(m_bytes, m_size, map.data()) == 0) {
            for (unsigned char page : map)
                resident.push_back((page & 1) != 0);
        }
        return resident;
    }

private:
    size_t m_size;
    unsigned char* m_bytes;
};

[[maybe_unused]] long MinorFaults() {
    struct rusage usage = {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

TEST(VirtualMemory, APrefetchedRangeIsResidentAndFillsWithoutFaults) {
    FreshPages pages(16);
    ASSERT_NE(pages.Bytes(), nullptr);
    std::memset(pages.Bytes() + 3 * kPage, 0x5A, 100);  // page 3 holds bytes before the range

    // From inside page 3 to inside page 9: pages 3..9, the partial ones included.
    unsigned char* start = pages.Bytes() + 3 * kPage + 100;
    const size_t bytes = 6 * kPage;
    WIN32_MEMORY_RANGE_ENTRY range = {start, bytes};
    ASSERT_TRUE(PrefetchVirtualMemory(GetCurrentProcess(), 1, &range, 0)) << GetLastError();

    const std::vector<bool> resident = pages.Resident();
    ASSERT_EQ(resident.size(), 16u);
    for (size_t page = 0; page < 16; ++page)
        EXPECT_EQ(resident[page], page >= 3 && page <= 9) << "page " << page;
    for (size_t i = 0; i < 100; ++i)
        ASSERT_EQ(pages.Bytes()[3 * kPage + i], 0x5A) << "byte " << i;
    EXPECT_EQ(pages.Bytes()[4 * kPage], 0) << "a new page reads as zero";

    // Resident for writing, not only mapped to the zero page. A sanitizer's own shadow pages
    // fault as the test writes, so the count says something only without one.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const long before = MinorFaults();
    std::memset(start, 0xC3, bytes);
    EXPECT_EQ(MinorFaults(), before);
#endif
}

TEST(VirtualMemory, RefusedPrefetches) {
    FreshPages pages(4);
    ASSERT_NE(pages.Bytes(), nullptr);
    ASSERT_EQ(munmap(pages.Bytes() + 2 * kPage, kPage), 0);  // a hole at page 2
    WIN32_MEMORY_RANGE_ENTRY mapped = {pages.Bytes(), kPage};
    WIN32_MEMORY_RANGE_ENTRY overHole = {pages.Bytes() + kPage, 2 * kPage};
    WIN32_MEMORY_RANGE_ENTRY both[] = {mapped, overHole};
    int other = 0;
    struct Row {
        const char* what;
        HANDLE process;
        ULONG_PTR count;
        PWIN32_MEMORY_RANGE_ENTRY ranges;
        ULONG flags;
        DWORD error;
    } rows[] = {
        {"another process", &other, 1, &mapped, 0, ERROR_INVALID_PARAMETER},
        {"flags", GetCurrentProcess(), 1, &mapped, 1, ERROR_INVALID_PARAMETER},
        {"no ranges", GetCurrentProcess(), 1, nullptr, 0, ERROR_INVALID_PARAMETER},
        {"a range over unmapped memory", GetCurrentProcess(), 2, both, 0, ERROR_INVALID_ADDRESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SetLastError(0);
        EXPECT_FALSE(PrefetchVirtualMemory(row.process, row.count, row.ranges, row.flags));
        EXPECT_EQ(GetLastError(), row.error);
    }
    EXPECT_TRUE(pages.Resident().empty()) << "mincore refuses the hole";
    unsigned char first = 0;
    EXPECT_EQ(mincore(pages.Bytes(), kPage, &first), 0);
    EXPECT_EQ(first & 1, 1) << "the range before the failing one was prefetched";
    EXPECT_TRUE(PrefetchVirtualMemory(GetCurrentProcess(), 0, nullptr, 0)) << "nothing to do";
}

}  // namespace
