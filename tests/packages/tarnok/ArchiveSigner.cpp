/*
 * Makes strong and weak archive signatures by writing the input to a temporary folder, running the
 * openssl command on it and reading the result back. Openssl puts the most significant byte first
 * and the archive format the least, so both signers reverse its output. SignWeakInPlace builds on
 * WeakSignature and patches the result into the archive bytes. CanSign tells beforehand whether
 * signing can work at all; a failed command makes a signer return false.
 */
#include "packages/tarnok/ArchiveSigner.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "Support/TempFolder.h"
#include "System/Hash/Hash.h"
#include "packages/tarnok/SignatureKeys.h"
#include "packages/tarnok/TnkTestArchive.h"

namespace TnkTest {

namespace {

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty, which the signers' size checks turn into a
    // failure.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Run(const std::string& command) {
    return std::system((command + " 2>/dev/null").c_str()) == 0;
}

}  // namespace

std::string SigningKey(const std::string& name) {
    const char* data = std::getenv("HX_TEST_DATA");
    return std::string(data != nullptr ? data : "tests/data") + "/signing/" + name;
}

bool OpensslAvailable() {
    return std::system("command -v openssl >/dev/null") == 0;
}

bool CanSign() {
#ifdef HX_SIGNATURE_KEY_DATA
    return false;
#else
    if (OpensslAvailable())
        return true;
    const char* ci = std::getenv("CI");
    EXPECT_FALSE(ci != nullptr && std::string(ci) == "true") << "openssl is needed under CI";
    return false;
#endif
}

bool StrongSignatureBlock(const Bytes& data, const std::string& tail, Bytes* block, const std::string& key,
                          size_t modulusLength) {
    Bytes signedData = data;
    signedData.insert(signedData.end(), tail.begin(), tail.end());
    // With a 256 byte modulus the SHA-1 digest covers bytes 0 to 19, the fill byte 20 to 254 and
    // the end byte 255. The reversal below puts the end byte first.
    Bytes expected(modulusLength, Halvorix::Tarnok::kStrongFillByte);
    expected.back() = Halvorix::Tarnok::kStrongEndByte;
    Hash::SHA1(expected.data(), signedData.data(), signedData.size());
    // openssl takes and gives numbers most significant byte first. The raw private operation is
    // what pkeyutl calls a decryption without padding.
    std::reverse(expected.begin(), expected.end());
    TestSupport::TempFolder folder;
    WriteFile(folder.Join("block"), expected);
    if (!Run("openssl pkeyutl -decrypt -inkey '" + key + "' -pkeyopt rsa_padding_mode:none -in '" +
             folder.Join("block") + "' -out '" + folder.Join("signature") + "'"))
        return false;
    Bytes signature = ReadAll(folder.Join("signature"));
    // The raw operation gives exactly as many bytes as the modulus has, so another size means the
    // key does not fit modulusLength.
    if (signature.size() != modulusLength)
        return false;
    *block = {'N', 'G', 'I', 'S'};
    block->insert(block->end(), signature.rbegin(), signature.rend());
    return true;
}

bool WeakSignature(const Bytes& hashed, Bytes* signature, const std::string& key) {
    TestSupport::TempFolder folder;
    WriteFile(folder.Join("data"), hashed);
    if (!Run("openssl dgst -md5 -sign '" + key + "' -out '" + folder.Join("signature") + "' '" + folder.Join("data") +
             "'"))
        return false;
    Bytes bigEndian = ReadAll(folder.Join("signature"));
    signature->assign(bigEndian.rbegin(), bigEndian.rend());
    return !signature->empty();
}

bool SignWeakInPlace(Bytes* archive, size_t memberPosition, size_t memberSize) {
    // The lower bound also keeps memberSize - 8 below from wrapping round.
    if (memberPosition + memberSize > archive->size() || memberSize < 8)
        return false;
    // Zeroing happens in a copy, so the archive stays unchanged if signing fails.
    Bytes hashed = *archive;
    std::fill(hashed.begin() + std::ptrdiff_t(memberPosition),
              hashed.begin() + std::ptrdiff_t(memberPosition + memberSize), 0);
    Bytes signature;
    // A 72 byte member leaves 64 bytes for the signature, which is what a 512 bit key gives.
    if (!WeakSignature(hashed, &signature) || signature.size() != memberSize - 8)
        return false;
    std::memset(archive->data() + memberPosition, 0, 8);
    std::memcpy(archive->data() + memberPosition + 8, signature.data(), signature.size());
    return true;
}

}  // namespace TnkTest
