/*
 * Converts archive headers to and from raw bytes, checks where the tables lie, and does the name
 * hashing, table cipher and hash-table probing. The hash type decides the use: 0 picks the slot
 * where probing starts, 1 and 2 give the values that confirm an entry, 3 makes a member's cipher
 * key. Lookup and insertion must step through the slots in the same order, and removal must not
 * break that chain, or stored names become unreachable.
 */
#include "packages/tarnok/TnkFormat.h"

#include "packages/tarnok/KFile.h"
#include "packages/tarnok/TnkConstants.h"

namespace Halvorix::Tarnok {

namespace {

// Going through memcpy lets a field lie at any alignment; the value takes the host's byte order.
uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t Load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
void Store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
void Store16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, 2);
}
void Store64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

// The key sequence depends on the starting key alone; the data feeds only into the cipher's other
// word, c.
uint32_t NextKey(uint32_t key) {
    using namespace Format;
    return ((~key << kKeyShiftLeft) + kKeyAddend) | (key >> kKeyShiftRight);
}

}  // namespace

ArchiveHeader ParseArchiveHeader(const uint8_t bytes[kHeaderSizeV1]) {
    ArchiveHeader h;
    h.magic = Load32(bytes);
    h.headerSize = Load32(bytes + 4);
    h.archiveSize = Load32(bytes + 8);
    h.version = Load16(bytes + 12);
    h.sectorShift = Load16(bytes + 14);
    h.hashTablePos = Load32(bytes + 16);
    h.blockTablePos = Load32(bytes + 20);
    h.hashCount = Load32(bytes + 24);
    h.blockCount = Load32(bytes + 28);
    if (h.version != 0) {
        h.extBlockTablePos = Load64(bytes + 32);
        h.hashTablePosHigh = Load16(bytes + 40);
        h.blockTablePosHigh = Load16(bytes + 42);
    }
    return h;
}

void WriteArchiveHeader(const ArchiveHeader& h, uint8_t out[kHeaderSizeV1]) {
    // Clearing first leaves the bytes from 32 on zero for version 0.
    std::memset(out, 0, kHeaderSizeV1);
    Store32(out, h.magic);
    Store32(out + 4, h.headerSize);
    Store32(out + 8, h.archiveSize);
    Store16(out + 12, h.version);
    Store16(out + 14, h.sectorShift);
    Store32(out + 16, h.hashTablePos);
    Store32(out + 20, h.blockTablePos);
    Store32(out + 24, h.hashCount);
    Store32(out + 28, h.blockCount);
    if (h.version != 0) {
        Store64(out + 32, h.extBlockTablePos);
        Store16(out + 40, h.hashTablePosHigh);
        Store16(out + 42, h.blockTablePosHigh);
    }
}

UserDataHeader ParseUserDataHeader(const uint8_t bytes[kUserDataHeaderSize]) {
    return UserDataHeader{Load32(bytes), Load32(bytes + 4), Load32(bytes + 8)};
}

bool IsHeaderSizeValid(const ArchiveHeader& h) {
    if (h.version == 0)
        return h.headerSize == kHeaderSizeV0;
    if (h.version == 1)
        return h.headerSize == kHeaderSizeV1;
    return h.headerSize >= kHeaderSizeV1;
}

bool CheckTableExtent(const ArchiveHeader& h, uint64_t available, uint64_t* extent) {
    const uint64_t hashPos = h.HashTablePosition();
    const uint64_t blockPos = h.BlockTablePosition();
    const uint64_t extPos = h.extBlockTablePos;
    const uint64_t hashBytes = 16ull * h.hashCount;
    const uint64_t blockBytes = 16ull * h.blockCount;
    const uint64_t extBytes = 2ull * h.blockCount;
    if (hashPos == 0 || hashPos > available)
        return false;
    // The block table may start no later than the hash table's end: with hashPos 1000 and 64
    // entries of 16 bytes, blockPos may be 1000 to 2024.
    if (blockPos < hashPos || blockPos > hashPos + hashBytes || blockPos > available)
        return false;
    if (extPos != 0 && extPos < blockPos)
        return false;
    // Positions are at most 48 bits, so none of these sums can wrap.
    if (extPos > blockPos + blockBytes || extPos > available || extPos + extBytes > available)
        return false;
    // The extended table may start before the block table ends, so the later end counts: with 10
    // blocks, extPos at blockPos + 100 ends at +120 and the extent stays at +160.
    uint64_t end = blockPos + blockBytes;
    if (extPos != 0 && extPos + extBytes > end)
        end = extPos + extBytes;
    *extent = end;
    return true;
}

uint32_t HashName(const char* name, uint32_t type) {
    using namespace Format;
    uint32_t s1 = kHashSeed1;
    uint32_t s2 = kHashSeed2;
    const auto& row = T[type & 3];
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(name); *p != 0; ++p) {
        const uint8_t ch = FoldNameByte(*p);
        s1 = row[ch] ^ (s1 + s2);
        s2 = ch + s1 + s2 * kHashM + kHashA;
    }
    return s1;
}

// Only the part after the last slash or backslash is hashed, so the folder does not affect the
// key. With kBlockKeyAdjusted the key also takes in position and size, so moved or resized data
// must be encrypted anew.
uint32_t MemberFileKey(const char* name, uint32_t blockFlags, uint64_t relativePosition, uint64_t fileSize) {
    const char* base = name;
    for (const char* p = name; *p != 0; ++p)
        if (*p == '\\' || *p == '/')
            base = p + 1;
    uint32_t key = HashName(base, 3);
    if (blockFlags & kBlockKeyAdjusted)
        key = (key + uint32_t(relativePosition)) ^ uint32_t(fileSize);
    return key;
}

void EncryptBlock(uint32_t key, void* data, size_t length) {
    using namespace Format;
    uint8_t* bytes = static_cast<uint8_t*>(data);
    uint32_t c = kCipherC;
    for (size_t i = 0; i + 4 <= length; i += 4) {
        // The clear word is kept because c is built from it, not from the stored one. A tail of
        // one to three bytes stays as it is: of 10 bytes, 8 are encrypted.
        const uint32_t clear = Load32(bytes + i);
        c += T[4][key & 0xFF];
        Store32(bytes + i, clear ^ (key + c));
        key = NextKey(key);
        c = clear + c * kCipherM2 + kCipherA2;
    }
}

CipherState StartCipher(uint32_t key) {
    return {key, Format::kCipherC};
}

// The state carries over between calls: two pieces of 8 bytes decrypt like one of 16. Every piece
// but the last must be a multiple of 4 long, or the words fall out of step.
void DecryptWords(CipherState* state, void* data, size_t length) {
    using namespace Format;
    uint8_t* bytes = static_cast<uint8_t*>(data);
    uint32_t key = state->key, c = state->c;
    for (size_t i = 0; i + 4 <= length; i += 4) {
        c += T[4][key & 0xFF];
        const uint32_t clear = Load32(bytes + i) ^ (key + c);
        Store32(bytes + i, clear);
        key = NextKey(key);
        c = clear + c * kCipherM2 + kCipherA2;
    }
    *state = {key, c};
}

void DecryptBlock(uint32_t key, void* data, size_t length) {
    CipherState state = StartCipher(key);
    DecryptWords(&state, data, length);
}

HashSlot FindHashEntry(const HashEntry* table, uint32_t count, const char* name, uint16_t locale, uint8_t platform,
                       bool allowFallback) {
    if (count == 0 || table == nullptr)
        return kNoHashSlot;
    // The mask acts as a modulo only when count is a power of two: 8 slots give mask 7, and slot 7
    // is followed by slot 0.
    const uint32_t mask = count - 1;
    const uint32_t start = HashName(name, 0) & mask;
    if (table[start].blockIndex == kHashEmpty)
        return kNoHashSlot;
    const uint32_t a = HashName(name, 1);
    const uint32_t b = HashName(name, 2);
    HashSlot candidate = kNoHashSlot;
    uint32_t i = start;
    do {
        switch (ProbeHashEntry(table[i], a, b, locale, platform, allowFallback)) {
        case ProbeStep::kEnd:
            return candidate;
        case ProbeStep::kFound:
            return HashSlot(i);
        case ProbeStep::kCandidate:
            // The search goes on, since a kFound entry may still follow; a later candidate
            // replaces an earlier one.
            candidate = HashSlot(i);
            break;
        case ProbeStep::kGoOn:
            break;
        }
        i = (i + 1) & mask;
    } while (i != start);
    return candidate;
}

HashSlot FindFreeHashSlot(const HashEntry* table, uint32_t count, const char* name) {
    if (count == 0 || table == nullptr)
        return kNoHashSlot;
    const uint32_t mask = count - 1;
    const uint32_t start = HashName(name, 0) & mask;
    uint32_t i = start;
    do {
        // Deleted slots are reused. The name is not compared, so an entry it already has goes
        // unnoticed.
        if (table[i].blockIndex >= kHashDeleted)
            return HashSlot(i);
        i = (i + 1) & mask;
    } while (i != start);
    return kNoHashSlot;
}

void RemoveHashEntry(HashEntry* table, uint32_t count, HashSlot slot) {
    if (!slot.Within(count))
        return;
    // A slot may become empty only if the next one is, since an empty slot ends a probe. With 5
    // and 6 used and 7 empty, removing 5 marks it deleted so that 6 stays reachable; removing 6
    // empties it.
    const uint32_t next = (slot.Value() + 1) & (count - 1);
    table[slot.Value()].blockIndex = table[next].blockIndex == kHashEmpty ? kHashEmpty : kHashDeleted;
}

}  // namespace Halvorix::Tarnok

uint32_t KFileHashName(const char* name, uint32_t type) {
    return Halvorix::Tarnok::HashName(name, type);
}

void KFileEncryptBlock(uint32_t key, void* data, size_t length) {
    Halvorix::Tarnok::EncryptBlock(key, data, length);
}

void KFileDecryptBlock(uint32_t key, void* data, size_t length) {
    Halvorix::Tarnok::DecryptBlock(key, data, length);
}
