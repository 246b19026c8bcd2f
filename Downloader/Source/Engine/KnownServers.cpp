/*
 * Keeps lists of IPv4 addresses in network byte order, per region and group, and tells whether a
 * given address is among them. Build resolves each region's host and puts fixed blocks in place of
 * a failed lookup; the first Contains runs Build, then adds the extra blocks, and scans the lists.
 * Two once flags order these writes, so lookups that arrive together wait for a finished table and
 * then read it without a lock. AddRange, AddResolvedHost and Clear take no lock either, so they
 * must not overlap a lookup. InFixedAddressRanges stands apart and reads only a constant table.
 */
#include "Engine/KnownServers.h"

#include "Glue/DownloaderLog.h"
#include "System/Net/Net.h"

namespace {

constexpr int kMaxResolvedAddresses = 30;

// Covers the last octets firstD to firstD + count - 1: a block ending in 16, 8 means .16 to .23.
struct AddressBlock {
    const char* region;
    const char* group;
    uint8_t a, b, c;
    uint32_t firstD, count;
};

// Blocks of the publisher's server halls, per region and group.
const AddressBlock kFallbackBlocks[] = {
    {"NA", "1", 198, 51, 100, 8, 8},  {"NA", "2", 198, 51, 100, 16, 8}, {"NA", "3", 198, 51, 100, 24, 8},
    {"EU", "1", 198, 51, 101, 8, 8},  {"EU", "3", 198, 51, 101, 24, 8}, {"KR", "1", 198, 51, 102, 8, 8},
    {"KR", "2", 198, 51, 102, 16, 8}, {"CN", "1", 198, 51, 103, 8, 8},  {"CN", "2", 198, 51, 103, 16, 8},
    {"CN", "3", 198, 51, 103, 24, 8}, {"TW", "2", 198, 51, 104, 16, 8},
};

// AddRange replaces a group's list, so each region and group pair here has to differ from those of
// the fallback and resolved groups, as all of these do; a repeated pair would wipe the earlier
// addresses.
const AddressBlock kExtraBlocks[] = {
    {"NA", "4", 198, 51, 100, 32, 8}, {"NA", "5", 198, 51, 100, 40, 8}, {"NA", "6", 198, 51, 100, 48, 8},
    {"NA", "7", 198, 51, 100, 56, 8}, {"EU", "2", 198, 51, 101, 16, 8}, {"EU", "4", 198, 51, 101, 32, 8},
    {"EU", "5", 198, 51, 101, 40, 8}, {"EU", "6", 198, 51, 101, 48, 8}, {"EU", "7", 198, 51, 101, 56, 8},
    {"CN", "4", 198, 51, 103, 32, 8}, {"CN", "5", 198, 51, 103, 40, 8}, {"CN", "6", 198, 51, 103, 48, 8},
    {"CN", "7", 198, 51, 103, 56, 8}, {"CN", "8", 198, 51, 103, 64, 8}, {"CN", "9", 198, 51, 103, 72, 8},
    {"CN", "A", 198, 51, 103, 80, 8}, {"DR", "1", 203, 0, 113, 0, 72},  {"DR", "2", 203, 0, 113, 128, 72},
};

// The group each region's resolved host fills.
const std::pair<const char*, const char*> kResolvedGroups[] = {
    {"NA", "123"}, {"EU", "13"}, {"KR", "12"}, {"CN", "123"}, {"TW", "2"}};

// Spans 2^exponent addresses from first on: a first address ending in .64 with exponent 6 runs to
// .127.
struct FixedRange {
    uint32_t first;  // host byte order
    uint32_t exponent;
};

// At most four entries; a first address of 0 ends the table.
const FixedRange kFixedRanges[4] = {{(192u << 24) | (0u << 16) | (2u << 8) | 64u, 6}, {0, 0}, {0, 0}, {0, 0}};

// d is not cut to eight bits: a value above 255 would spill into the third octet, which is why
// AddRange stops at 256.
uint32_t MakeAddress(uint8_t a, uint8_t b, uint8_t c, uint32_t d) {
    return htonl((uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d);
}

}  // namespace

// The language makes the first call build the object exactly once, even with several threads
// calling. No host is resolved here; that waits for Build.
KnownServerTable& KnownServerTable::Instance() {
    static KnownServerTable table({{"NA", "version-na.hxgames.net"},
                                   {"EU", "version-eu.hxgames.net"},
                                   {"KR", "version-kr.hxgames.net"},
                                   {"CN", "version-cn.hxgames.net"},
                                   {"TW", "version-tw.hxgames.net"}});
    return table;
}

KnownServerTable::KnownServerTable(HostNames hosts) : m_hosts(std::move(hosts)) {}

// A second caller blocks until the first has finished, so none goes on with a half-filled table.
void KnownServerTable::Build() {
    std::call_once(m_built, [this] { ResolveHosts(); });
}

void KnownServerTable::ResolveHosts() {
    for (const auto& [region, host] : m_hosts) {
        std::string group;
        // A region without an entry keeps an empty group and goes straight to the fallback blocks,
        // its host never being looked up.
        for (const auto& [name, resolved] : kResolvedGroups) {
            if (region == name) {
                group = resolved;
            }
        }
        if (group.empty() || !AddResolvedHost(region, group, host)) {
            AddFallbackRanges(region);
        }
    }
}

// The map is touched only after the lookup succeeded, so a failure creates no empty group and
// leaves an earlier list as it was.
bool KnownServerTable::AddResolvedHost(const std::string& region, const std::string& group, const std::string& host) {
    sockaddr_in found[kMaxResolvedAddresses] = {};
    // Goes in as the capacity of the array and is read back as the number of addresses found.
    int count = kMaxResolvedAddresses;
    if (!Net::GetLocalAddresses(host.c_str(), found, count) || count <= 0) {
        DownloaderLogFile log;
        log.Open(nullptr, "Downloader.log");  // in the log folder, "Logs/"
        log.Log("User's computer cannot find IP address for " + host +
                ".  User's Internet connection may not be working.\n");
        return false;
    }
    // Creates the region and group when they are new; the clear then makes a repeated call replace
    // the list instead of adding to it.
    std::vector<uint32_t>& list = m_addresses[region][group];
    list.clear();
    for (int i = 0; i < count; ++i) {
        list.push_back(found[i].sin_addr.s_addr);
    }
    return true;
}

void KnownServerTable::AddRange(const std::string& region, const std::string& group, uint8_t a, uint8_t b, uint8_t c,
                                uint32_t firstD, uint32_t count) {
    std::vector<uint32_t>& list = m_addresses[region][group];
    list.clear();
    // Ends at the last octet 255 whatever the count: firstD 250 with count 10 gives the six
    // addresses .250 to .255.
    for (uint32_t d = firstD; d < firstD + count && d < 256; ++d) {
        list.push_back(MakeAddress(a, b, c, d));
    }
}

bool KnownServerTable::Contains(uint32_t address) {
    Build();  // only a run that filters by these servers waits for their names
    // Has to follow Build: both write the same map, and a thread gets to this flag only once the
    // first one is done.
    std::call_once(m_extraRanges, [this] { AddExtraRanges(); });
    for (const auto& [region, groups] : m_addresses) {
        for (const auto& [group, list] : groups) {
            for (uint32_t known : list) {
                if (known == address) {
                    return true;
                }
            }
        }
    }
    return false;
}

// The once flags stay spent, so neither Build nor Contains fills the table again afterwards.
void KnownServerTable::Clear() {
    m_addresses.clear();
}

std::vector<uint32_t> KnownServerTable::GetGroup(const std::string& region, const std::string& group) const {
    // Looks up with find, since operator[] would add an empty region to the map and cannot be used
    // in a const method.
    auto found = m_addresses.find(region);
    if (found == m_addresses.end()) {
        return {};
    }
    auto list = found->second.find(group);
    return list == found->second.end() ? std::vector<uint32_t>() : list->second;
}

size_t KnownServerTable::CountGroups(const std::string& region) const {
    auto found = m_addresses.find(region);
    return found == m_addresses.end() ? 0 : found->second.size();
}

// One region can gain several groups here, such as "1", "2" and "3" for NA, where a resolved host
// fills the single group "123". A region without blocks gains nothing.
void KnownServerTable::AddFallbackRanges(const std::string& region) {
    for (const AddressBlock& block : kFallbackBlocks) {
        if (region == block.region) {
            AddRange(block.region, block.group, block.a, block.b, block.c, block.firstD, block.count);
        }
    }
}

void KnownServerTable::AddExtraRanges() {
    for (const AddressBlock& block : kExtraBlocks) {
        AddRange(block.region, block.group, block.a, block.b, block.c, block.firstD, block.count);
    }
}

bool InFixedAddressRanges(uint32_t address) {
    // Compared in host byte order, so a block covers consecutive last octets.
    const uint64_t value = ntohl(address);
    for (const FixedRange& range : kFixedRanges) {
        if (range.first == 0) {
            break;
        }
        // Computed in 64 bits, so a range that reaches the top of the address space does not wrap
        // round to a small last address.
        const uint64_t last = uint64_t(range.first) + (uint64_t(1) << range.exponent) - 1;
        if (value >= range.first && value <= last) {
            return true;
        }
    }
    return false;
}
