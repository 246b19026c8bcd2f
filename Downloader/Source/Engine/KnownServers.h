#pragma once
// The publisher's own servers by region, for the engine's connection filter: each region's
// version server resolved once (fixed address blocks when it does not resolve), extra blocks added
// at the first lookup, and a separate small table of fixed address ranges.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class KnownServerTable {
public:
    // Region name to version-server host name, in build order.
    typedef std::vector<std::pair<std::string, std::string>> HostNames;

    // The process-wide table, over the publisher's host names.
    static KnownServerTable& Instance();

    explicit KnownServerTable(HostNames hosts);

    // Once: every region's resolved group, or its fallback blocks when its host does not resolve.
    // The first Contains builds the table when nothing did before.
    void Build();
    // Up to 30 addresses of the host become the region's group; false (logged) when it does not
    // resolve.
    bool AddResolvedHost(const std::string& region, const std::string& group, const std::string& host);
    // a.b.c.firstD up to a.b.c.(firstD + count - 1) become the region's group.
    void AddRange(const std::string& region, const std::string& group, uint8_t a, uint8_t b, uint8_t c, uint32_t firstD,
                  uint32_t count);
    // The address in network byte order, in any group of any region. The first call adds the
    // extra blocks.
    bool Contains(uint32_t address);
    void Clear();

    // For tests: the addresses of one group (empty when there is none).
    std::vector<uint32_t> GetGroup(const std::string& region, const std::string& group) const;
    size_t CountGroups(const std::string& region) const;

private:
    void ResolveHosts();
    void AddFallbackRanges(const std::string& region);
    void AddExtraRanges();

    HostNames m_hosts;
    std::map<std::string, std::map<std::string, std::vector<uint32_t>>> m_addresses;
    std::once_flag m_built;        // session threads may make the first lookup at once
    std::once_flag m_extraRanges;
};

// The address (network byte order) within a block of the fixed address-range table.
bool InFixedAddressRanges(uint32_t address);
