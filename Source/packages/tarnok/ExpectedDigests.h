#pragma once
// Process-wide MD5 digests that members are expected to have, by member name. The checksum
// layer compares against them while the library's digest-check switch is on.
#include <cstdint>

namespace Halvorix::Tarnok {

// The name cut to 259 characters and lower-cased, hashed; the low 6 bits are set, so a key is
// never 0 (the mark of an empty entry).
uint64_t ExpectedDigestKey(const char* name);
// Registers (or replaces) the digest expected for the name.
void AddExpectedDigest(const char* name, const uint8_t digest[16]);
// False when none is registered for the name.
bool FindExpectedDigest(const char* name, uint8_t digest[16]);
void ClearExpectedDigests();

}  // namespace Halvorix::Tarnok
