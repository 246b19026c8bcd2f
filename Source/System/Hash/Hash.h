#pragma once
// Hashes and digests: lookup3 (hashlittle2), FNV-1a, MD5, SHA-1, and zlib's CRC-32 and Adler-32.
// The algorithms are the published ones; what is fixed here are the seeds, the case folding and
// the byte orders that stored archives and peers rely on.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Hash {

// ---- lookup3 ------------------------------------------------------------------------------

// Bob Jenkins' hashlittle2. Both words seed the hash; on return *inOutPrimary holds the primary
// hash (c) and *inOutSecondary the secondary one (b). Aligned and unaligned data give the same
// pair.
void Lookup3(const void* data, size_t length, uint32_t* inOutPrimary, uint32_t* inOutSecondary);

// ---- FNV-1a (32-bit) ----------------------------------------------------------------------

constexpr uint32_t kFNVOffsetBasis = 0x811C9DC5u;
constexpr uint32_t kFNVPrime = 16777619u;

uint32_t FNV1a(const char* text);  // the offset basis for null or ""
uint32_t FNV1aN(size_t length, const void* data);
// ASCII letters are folded to upper case before they are mixed in.
uint32_t FNV1aNoCase(size_t length, const void* data);
uint32_t FNV1aNoCaseOfString(const char* text);
// FNV1a of a text object, and as a hash functor for containers keyed by texts.
inline uint32_t FNV1aOfString(const std::string& text) {
    return FNV1a(text.c_str());
}
struct FNV1aFunctor {
    size_t operator()(const std::string& text) const { return FNV1aOfString(text); }
    size_t operator()(const char* text) const { return FNV1a(text); }
};

// ---- zlib checksums -----------------------------------------------------------------------

// The running CRC-32 continued over the data; start with seed 0. Null data gives 0.
uint32_t CRC32(const void* data, size_t length, uint32_t seed);
// The running Adler-32 continued over the data; start with seed 1.
uint32_t Adler32(const void* data, size_t length, uint32_t seed);

// ---- MD5 (RFC 1321) -----------------------------------------------------------------------

constexpr size_t kMD5DigestSize = 16;

struct MD5Context {
    uint32_t bitCount[2];  // low word first
    uint32_t state[4];
    uint8_t buffer[64];
};

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const void* data, size_t length);
// Writes the digest; the context must be initialised again before further use.
void MD5Final(MD5Context* context, uint8_t digest[kMD5DigestSize]);

void MD5(size_t length, const void* data, uint8_t digest[kMD5DigestSize]);
// The text without its terminator; null gives the digest of nothing.
void MD5OfText(const char* text, uint8_t digest[kMD5DigestSize]);
// The text with its ASCII letters lower-cased.
void MD5OfLowerText(const char* text, uint8_t digest[kMD5DigestSize]);

// ---- SHA-1 (FIPS 180-1) -------------------------------------------------------------------

constexpr size_t kSHA1DigestSize = 20;

struct SHA1Context {
    uint32_t bitCount[2];  // low word first
    uint32_t state[5];
    uint8_t buffer[64];
};

void SHA1Init(SHA1Context* context);
void SHA1Update(SHA1Context* context, const void* data, size_t length);
void SHA1Final(SHA1Context* context, uint8_t digest[kSHA1DigestSize]);

void SHA1(uint8_t digest[kSHA1DigestSize], const void* data, size_t length);

// ---- 16-byte digests ----------------------------------------------------------------------

bool DigestEquals(const uint8_t* a, const uint8_t* b);
bool DigestDiffers(const uint8_t* a, const uint8_t* b);

// Exactly 32 hex digits (either case) become 16 bytes, the first digit of each pair the high
// one. Any other text (null, another length, a character that is no hex digit) leaves the
// digest unchanged and gives false.
bool DigestFromHex(uint8_t digest[kMD5DigestSize], const char* text);

}  // namespace Hash

namespace String {

// "0123456789ABCDEF"[value & 15].
char HexDigit(unsigned value);
// The value of a hex digit of either case; -1 for any other character.
int HexValue(char character);

}  // namespace String
