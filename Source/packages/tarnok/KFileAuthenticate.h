#pragma once
// Archive signatures. The weak one is the member "(signature)": an RSA signature over the MD5
// of the archive (that member's bytes counted as zeros), checked by the CryptoAPI with the
// built-in 512-bit key. The strong one is a block "NGIS" and an m-byte signature directly
// behind the archive's end, over the SHA-1 of the archive followed by an optional text, checked
// by raw RSA on little-endian numbers with the built-in 2048-bit key or the caller's. The file
// ends with that block: a file with anything behind it is refused.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "System/File/File.h"
#include "System/Hash/Hash.h"
#include "packages/tarnok/KFile.h"

// Result codes of both checks.
enum : uint32_t {
    KFILE_AUTH_NO_VERDICT = 0,
    KFILE_AUTH_WEAK_NO_SIGNATURE = 1,  // open for writing, or no "(signature)" member
    KFILE_AUTH_WEAK_MISMATCH = 2,
    KFILE_AUTH_WEAK_BAD_VERSION = 3,  // a signature version other than 0
    KFILE_AUTH_STRONG_MISMATCH = 1,
    KFILE_AUTH_AUTHENTICATED = 5,
};

// result may be null. True only when the signature verified; the result word tells which case
// occurred (0 is never a pass).
[[nodiscard]] bool KFileAuthenticateArchiveCrypto(ArchiveHandle archive, uint32_t* result);
// The caller's key is used when it gives a modulus; with neither modulus nor exponent the
// built-in key. tail may be null.
[[nodiscard]] bool KFileAuthenticateArchiveEx(ArchiveHandle archive, uint32_t* result, const uint8_t* modulus,
                                              uint32_t modulusLength, const uint8_t* exponent, uint32_t exponentLength,
                                              const char* tail);

// What tells one state of a file on disk from another: the file itself (volume and id), its size
// and its write and change times. The change time moves with every write and cannot be set back,
// so equal stamps taken before and after a read mean the bytes read are the file's bytes.
struct KFileStamp {
    uint64_t volume = 0;
    uint8_t id[16] = {};
    uint64_t size = 0;
    int64_t lastWrite = 0;
    int64_t change = 0;
};
[[nodiscard]] bool operator==(const KFileStamp& a, const KFileStamp& b);
// The stamp of the disk file below the handle's stack; false when there is none (a streamed
// file, a file in memory).
[[nodiscard]] bool KFileGetFileStamp(KFileHandle* file, KFileStamp* out);

namespace Halvorix::Tarnok {

// Whether the file is served by the streaming layer. The layer is looked for, not linked: a
// program that never starts streaming leaves it out (and the URL engine and curl beneath it),
// and then no file is streamed.
bool IsStreamedFile(File::Handle handle);

// The strong check of KFileAuthenticateArchiveEx taken apart, so that its hash can run on
// another thread while the archive is in use: Prepare takes the archive's file, extent and key
// under the archive's lock; Run reads the file through its own handle without that lock, so
// readers of the archive never wait for it. The archive may be closed in between.
class StrongCheck {
public:
    // Null, with result 0 for no verdict, where KFileAuthenticateArchiveEx gives none before
    // reading: a bad handle, no archive file, an archive open for writing, half a key.
    static std::unique_ptr<StrongCheck> Prepare(ArchiveHandle archive, const uint8_t* modulus, uint32_t modulusLength,
                                                const uint8_t* exponent, uint32_t exponentLength, const char* tail);
    ~StrongCheck();
    StrongCheck(const StrongCheck&) = delete;
    StrongCheck& operator=(const StrongCheck&) = delete;

    // The verdict and result word of KFileAuthenticateArchiveEx, from the bytes there now. A
    // stop request ends the reading early with no verdict (false, result 0).
    [[nodiscard]] bool Run(uint32_t* result, const std::atomic<bool>* stop = nullptr);
    // The archive's own file (the same open file its readers use).
    KFileHandle* File() const { return m_file; }

private:
    StrongCheck() = default;

    KFileHandle* m_file = nullptr;
    uint64_t m_start = 0;
    uint64_t m_end = 0;
    std::vector<uint8_t> m_modulus;
    std::vector<uint8_t> m_exponent;
    std::string m_tail;
    bool m_hasTail = false;
};

constexpr uint32_t kStrongSignatureTag = 0x5349474E;  // "NGIS"

// Everything fed goes to SHA-1 except the last m + 4 bytes, which stay in the window: after the
// whole stream the window holds the signature block and SHA-1 has seen the signed data.
struct SignatureHashContext {
    uint32_t modulusLength = 0;
    uint32_t exponentLength = 0;
    uint32_t held = 0;
    uint32_t windowSize = 0;
    std::vector<uint8_t> window;
    Hash::SHA1Context sha1;

    SignatureHashContext(uint32_t modulusLength, uint32_t exponentLength);
    void Feed(const void* data, size_t length);
};

// True when the window holds "NGIS" and a signature that the key turns into the expected block
// of the fed data's digest.
[[nodiscard]] bool RSAVerifySignature(std::unique_ptr<SignatureHashContext> context, const uint8_t* modulus,
                                      const uint8_t* exponent);

}  // namespace Halvorix::Tarnok
