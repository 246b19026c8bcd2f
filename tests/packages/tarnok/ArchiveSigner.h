#pragma once
// The tests' signer: signs archives with the project's own test keys (tests/data/signing, the
// private halves of the built-in public keys) through the openssl tool, as a publisher would.
#include <string>

#include "packages/tarnok/TnkTestWriter.h"

namespace TnkTest {

// Path of a key file of tests/data/signing ("strong-private.pem", "weak-private.pem", ...).
std::string SigningKey(const std::string& name);
bool OpensslAvailable();
// Whether the tests can sign for the built-in keys: false when the openssl tool is missing (a
// failure under CI) or when the build holds a publisher's own keys, whose private halves the
// tests do not have.
bool CanSign();

// "NGIS" and the signature, least significant byte first, of the data followed by the tail:
// raw RSA (openssl pkeyutl, the private operation without padding) on the scheme's expected block. modulusLength is the key's.
bool StrongSignatureBlock(const Bytes& data, const std::string& tail, Bytes* block,
                          const std::string& key = SigningKey("strong-private.pem"), size_t modulusLength = 256);

// The weak signature of the bytes as hashed (MD5 with PKCS#1 v1.5, openssl dgst), reversed into
// the byte order of the CryptoAPI.
bool WeakSignature(const Bytes& hashed, Bytes* signature, const std::string& key = SigningKey("weak-private.pem"));

// Signs an archive's bytes in place whose member "(signature)" (stored, 72 bytes) lies at
// memberPosition: version word 0, the signature over the archive with the member zeroed.
bool SignWeakInPlace(Bytes* archive, size_t memberPosition, size_t memberSize = 72);

}  // namespace TnkTest
