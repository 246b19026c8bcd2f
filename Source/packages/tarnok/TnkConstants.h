#pragma once
// The fixed numbers of the TNK archive format: the table T (four name-hash rows and one cipher
// row), the two hash seeds, the multipliers and addends of the name hash and the table cipher,
// the cipher's key schedule and the two table keys.
//
// Every archive ever written depends on these values: NEVER change anything in this file.
// The test TnkConstantsTest pins sample values so that an accidental change is caught.
//
// How they are derived (one deterministic procedure, evaluated at compile time):
//   1. seed = 64-bit FNV-1a (offset basis 0xCBF29CE484222325, prime 0x100000001B3) of the
//      text "Halvorix TNK archive format, table and cipher constants, revision 1".
//   2. A SplitMix64 generator starts from that seed: state += 0x9E3779B97F4A7C15, then
//      z = state; z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9; z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
//      result = z ^ (z >> 31). Each draw below takes the low 32 bits of one result.
//   3. Draws, in this order: T[0][0..255], T[1][0..255], ..., T[4][0..255]; then the first hash
//      seed, the second hash seed, M (forced odd), A (reduced to 1..255), C, M2 (forced odd),
//      A2 (reduced to 1..65535), the key-schedule addend, the left shift count (reduced to
//      9..24), the hash-table key, the block-table key (redrawn while equal to the hash-table key).
//   4. The right shift count is 32 minus the left shift count plus 3 (so the two halves of the
//      schedule overlap by three bits).
#include <array>
#include <cstdint>

namespace Halvorix::Tarnok::Format {

namespace Derivation {

constexpr char kSeedText[] = "Halvorix TNK archive format, table and cipher constants, revision 1";

constexpr uint64_t Fnv1a64(const char* text) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (; *text != 0; ++text) {
        h ^= static_cast<uint8_t>(*text);
        h *= 0x100000001B3ull;
    }
    return h;
}

struct SplitMix64 {
    uint64_t state;
    constexpr uint32_t Next32() {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<uint32_t>(z ^ (z >> 31));
    }
};

struct Values {
    std::array<std::array<uint32_t, 256>, 5> table{};
    uint32_t seed1 = 0, seed2 = 0, hashMultiplier = 0, hashAddend = 0;
    uint32_t cipherSeed = 0, cipherMultiplier = 0, cipherAddend = 0;
    uint32_t keyAddend = 0, keyShiftLeft = 0, keyShiftRight = 0;
    uint32_t hashTableKey = 0, blockTableKey = 0;
};

constexpr Values Derive() {
    Values v;
    SplitMix64 rng{Fnv1a64(kSeedText)};
    for (auto& row : v.table)
        for (auto& word : row)
            word = rng.Next32();
    v.seed1 = rng.Next32();
    v.seed2 = rng.Next32();
    v.hashMultiplier = rng.Next32() | 1u;
    v.hashAddend = rng.Next32() % 255u + 1u;
    v.cipherSeed = rng.Next32();
    v.cipherMultiplier = rng.Next32() | 1u;
    v.cipherAddend = rng.Next32() % 65535u + 1u;
    v.keyAddend = rng.Next32();
    v.keyShiftLeft = rng.Next32() % 16u + 9u;
    v.keyShiftRight = 32u - v.keyShiftLeft + 3u;
    v.hashTableKey = rng.Next32();
    v.blockTableKey = rng.Next32();
    while (v.blockTableKey == v.hashTableKey)
        v.blockTableKey = rng.Next32();
    return v;
}

}  // namespace Derivation

inline constexpr Derivation::Values kValues = Derivation::Derive();

// Row 0..3: name hash types; row 4: the table cipher.
inline constexpr const std::array<std::array<uint32_t, 256>, 5>& T = kValues.table;
inline constexpr uint32_t kHashSeed1 = kValues.seed1;
inline constexpr uint32_t kHashSeed2 = kValues.seed2;
inline constexpr uint32_t kHashM = kValues.hashMultiplier;
inline constexpr uint32_t kHashA = kValues.hashAddend;
inline constexpr uint32_t kCipherC = kValues.cipherSeed;
inline constexpr uint32_t kCipherM2 = kValues.cipherMultiplier;
inline constexpr uint32_t kCipherA2 = kValues.cipherAddend;
inline constexpr uint32_t kKeyAddend = kValues.keyAddend;
inline constexpr uint32_t kKeyShiftLeft = kValues.keyShiftLeft;
inline constexpr uint32_t kKeyShiftRight = kValues.keyShiftRight;
inline constexpr uint32_t kHashTableKey = kValues.hashTableKey;
inline constexpr uint32_t kBlockTableKey = kValues.blockTableKey;

}  // namespace Halvorix::Tarnok::Format
