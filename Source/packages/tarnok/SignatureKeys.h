#pragma once
// The public keys both programs check archive signatures with, and the fixed values of the two
// signature schemes. The signing side (the publisher's) must use the same values.
#include <cstdint>

namespace Halvorix::Tarnok {

// The modulus and exponent of the strong signature, least significant byte first, and the
// CryptoAPI public-key blob of the weak one. A build may take a publisher's own keys
// (scripts/signature-keys.sh makes the file; the build option HX_SIGNATURE_KEY_DATA names it).
#ifdef HX_SIGNATURE_KEY_DATA
#include HX_SIGNATURE_KEY_DATA
#else
#include "packages/tarnok/SignatureKeyData.h"
#endif

// The expected block of the strong scheme: the SHA-1 digest in its first 20 bytes, the end byte
// as its last (most significant) byte, the fill byte everywhere else. The end byte keeps the
// block below every modulus of the key's length.
constexpr uint8_t kStrongFillByte = 0xBB;
constexpr uint8_t kStrongEndByte = 0x0B;

// The key container the weak check imports its key into; each check adds a suffix of its own.
constexpr const char kWeakKeyContainer[] = "Halvorix Archive Signature";
constexpr const char kWeakCryptoProvider[] = "Microsoft Base Cryptographic Provider v1.0";

}  // namespace Halvorix::Tarnok
