/*
 * Keeps a process-wide hash table from a hashed member name to the 16 digest bytes expected for
 * it. Adding, finding and clearing each hold the table's one mutex for their whole access. Probe
 * finds the slot for lookups, for insertions and for the rebuild in Grow. Names themselves are not
 * stored, so two names with equal keys would share one entry.
 */
#include "packages/tarnok/ExpectedDigests.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "packages/tarnok/CompactIndex.h"

namespace Halvorix::Tarnok {

namespace {

struct DigestEntry {
    uint64_t key;
    uint8_t md5[16];
};
static_assert(sizeof(DigestEntry) == 24);

constexpr size_t kFirstCapacity = 64;

struct DigestTable {
    std::mutex lock;
    std::vector<DigestEntry> entries;  // capacity a power of two; key 0 is empty
    size_t used = 0;
};

DigestTable& Table() {
    static DigestTable table;
    return table;
}

// The slot holding the key, or the empty slot where it would go; -1 in an empty or full table.
int64_t Probe(const std::vector<DigestEntry>& entries, uint64_t key) {
    const size_t capacity = entries.size();
    if (capacity == 0)
        return -1;
    // The capacity is a power of two, so masking equals taking the remainder.
    size_t slot = size_t(key & (capacity - 1));
    for (size_t step = 0; step < capacity; ++step, slot = (slot + 1) & (capacity - 1))
        if (entries[slot].key == key || entries[slot].key == 0)
            return int64_t(slot);
    return -1;
}

// Keeps a quarter of the slots empty so that every probe ends at an empty entry.
void Grow(DigestTable& table) {
    // The new slots must start zeroed, since key 0 marks them empty. Entries are probed afresh
    // because a wider mask changes their places.
    std::vector<DigestEntry> previous(table.entries.empty() ? kFirstCapacity : table.entries.size() * 2, DigestEntry{});
    previous.swap(table.entries);
    for (const DigestEntry& e : previous)
        if (e.key != 0)
            table.entries[size_t(Probe(table.entries, e.key))] = e;
}

}  // namespace

uint64_t ExpectedDigestKey(const char* name) {
    return FoldedNameHash(name, false) | 0x3F;
}

void AddExpectedDigest(const char* name, const uint8_t digest[16]) {
    const uint64_t key = ExpectedDigestKey(name);
    DigestTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    // With 64 slots the 48th entry still fits (192 > 192 is false) and the next add doubles the
    // table. An empty table gives 4 > 0, so the first add allocates it.
    if ((table.used + 1) * 4 > table.entries.size() * 3)
        Grow(table);
    DigestEntry& e = table.entries[size_t(Probe(table.entries, key))];
    if (e.key == 0)
        ++table.used;
    e.key = key;
    std::memcpy(e.md5, digest, sizeof(e.md5));
}

bool FindExpectedDigest(const char* name, uint8_t digest[16]) {
    const uint64_t key = ExpectedDigestKey(name);
    DigestTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    const int64_t slot = Probe(table.entries, key);
    if (slot < 0 || table.entries[size_t(slot)].key != key)
        return false;
    std::memcpy(digest, table.entries[size_t(slot)].md5, 16);
    return true;
}

void ClearExpectedDigests() {
    DigestTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    // Swapping with a temporary frees the memory, which clear() need not do.
    std::vector<DigestEntry>().swap(table.entries);
    table.used = 0;
}

}  // namespace Halvorix::Tarnok
