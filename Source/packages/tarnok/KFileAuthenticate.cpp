// The strong archive signature: SHA-1 over the archive (and the caller's tail text), checked
// against the "NGIS" block behind the archive's end by raw RSA on the library's big numbers.
#include "packages/tarnok/KFileAuthenticate.h"

#include <algorithm>
#include <cstring>

#include "Platform/File/File.h"
#include "System/File/File_Win32.h"
#include "packages/streaming/StreamingLayer.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/BigNumber.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/SignatureKeys.h"

// Weak: the reference alone does not bring the streaming layer in.
namespace Streaming {
[[gnu::weak]] bool IsStreamingHandle(File::Handle handle);
}

bool Halvorix::Tarnok::IsStreamedFile(File::Handle handle) {
    return ::Streaming::IsStreamingHandle != nullptr && ::Streaming::IsStreamingHandle(handle);
}

namespace Halvorix::Tarnok {

SignatureHashContext::SignatureHashContext(uint32_t modulus, uint32_t exponent)
    : modulusLength(modulus), exponentLength(exponent), windowSize(modulus + 4), window(size_t(modulus) + 4) {
    Hash::SHA1Init(&sha1);
}

void SignatureHashContext::Feed(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    const size_t total = size_t(held) + length;
    if (total > windowSize) {
        // The oldest bytes leave the window for SHA-1: first those held, then the new ones.
        const size_t leaving = total - windowSize;
        const size_t fromWindow = std::min<size_t>(leaving, held);
        Hash::SHA1Update(&sha1, window.data(), fromWindow);
        Hash::SHA1Update(&sha1, bytes, leaving - fromWindow);
        std::memmove(window.data(), window.data() + fromWindow, held - fromWindow);
        held -= uint32_t(fromWindow);
        bytes += leaving - fromWindow;
        length -= leaving - fromWindow;
    }
    std::memcpy(window.data() + held, bytes, length);
    held += uint32_t(length);
}

namespace {

// The m + 4 bytes begin with "NGIS", and m bytes can hold the expected block.
bool HoldsSignatureBlock(const uint8_t* block, uint32_t modulusLength) {
    uint32_t tag = 0;
    std::memcpy(&tag, block, 4);
    return tag == kStrongSignatureTag && modulusLength >= Hash::kSHA1DigestSize + 1;
}

}  // namespace

bool RSAVerifySignature(std::unique_ptr<SignatureHashContext> context, const uint8_t* modulus,
                        const uint8_t* exponent) {
    const uint32_t m = context->modulusLength;
    if (context->held != context->windowSize || !HoldsSignatureBlock(context->window.data(), m))
        return false;
    std::vector<uint8_t> expected(m, kStrongFillByte);
    expected[m - 1] = kStrongEndByte;
    Hash::SHA1Final(&context->sha1, expected.data());
    std::vector<uint8_t> signature(context->window.begin() + 4, context->window.end());
    RSAKey key;
    key.modulus.FromBytes(modulus, m);
    key.exponent.FromBytes(exponent, context->exponentLength);
    return BigNumModExp(key, signature.data(), m) && signature == expected;
}

}  // namespace Halvorix::Tarnok

using namespace Halvorix::Tarnok;

namespace {

// Large enough that a read costs little beside its bytes, small enough to stay in the cache
// for the hash that follows.
constexpr uint32_t kStreamPiece = 1u << 18;

void SetResult(uint32_t* result, uint32_t value) {
    if (result != nullptr)
        *result = value;
}

// Reads at the position through the file's stack; no record either way.
bool ReadExactly(KFileHandle* file, void* buffer, uint64_t position, uint32_t count) {
    System_Tarnok::IOOpParams read{};
    read.selector = System_Tarnok::kOpRead;
    read.buffer = buffer;
    read.position = position;
    read.count = count;
    return System_Tarnok::SendOp(file->Unit(), &read) && read.count == count;
}

// Everything from the archive start to its end, in pieces; a failed or short read ends the
// stream early (what was fed stays fed, and the digest then cannot match). False when stopped.
bool FeedArchive(KFileHandle* file, uint64_t start, uint64_t end, SignatureHashContext& context,
                 const std::atomic<bool>* stop) {
    std::vector<uint8_t> piece(kStreamPiece);
    for (uint64_t position = start; position < end;) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed))
            return false;
        const uint32_t count = uint32_t(std::min<uint64_t>(kStreamPiece, end - position));
        uint32_t got = 0;
        if (!KFileReadFileAt(file, piece.data(), position, count, &got))
            break;
        context.Feed(piece.data(), got);
        if (got < count)
            break;
        position += got;
    }
    return true;
}

// Whether the file ends where the signature block ends: bytes behind the block are no part of
// what was signed, and would travel with any signed archive.
bool EndsAtBlock(KFileHandle* file, uint64_t blockEnd) {
    const int64_t size = KFileGetFileSize(file);
    return size >= 0 && uint64_t(size) == blockEnd;
}

int64_t Ticks(const LARGE_INTEGER& time) {
    return int64_t(time.QuadPart);
}

}  // namespace

bool operator==(const KFileStamp& a, const KFileStamp& b) {
    return a.volume == b.volume && std::memcmp(a.id, b.id, sizeof(a.id)) == 0 && a.size == b.size &&
           a.lastWrite == b.lastWrite && a.change == b.change;
}

bool KFileGetFileStamp(KFileHandle* file, KFileStamp* out) {
    if (file == nullptr || file->Unit() == nullptr || file->Unit()->file == nullptr || out == nullptr)
        return false;
    const File::Handle handle = file->Unit()->file;
    if (Halvorix::Tarnok::IsStreamedFile(handle))
        return false;
    HANDLE os = File_Win32::GetOSHandle(handle);
    FILE_ID_INFO id;
    FILE_BASIC_INFO basic;
    LARGE_INTEGER size;
    if (os == INVALID_HANDLE_VALUE || os == nullptr ||
        !GetFileInformationByHandleEx(os, FileIdInfo, &id, sizeof(id)) ||
        !GetFileInformationByHandleEx(os, FileBasicInfo, &basic, sizeof(basic)) || !GetFileSizeEx(os, &size))
        return false;
    out->volume = id.VolumeSerialNumber;
    std::memcpy(out->id, id.FileId.Identifier, sizeof(out->id));
    out->size = uint64_t(size.QuadPart);
    out->lastWrite = Ticks(basic.LastWriteTime);
    out->change = Ticks(basic.ChangeTime);
    return true;
}

namespace Halvorix::Tarnok {

std::unique_ptr<StrongCheck> StrongCheck::Prepare(ArchiveHandle archive, const uint8_t* modulus, uint32_t modulusLength,
                                                  const uint8_t* exponent, uint32_t exponentLength, const char* tail) {
    if (modulus == nullptr || modulusLength == 0) {
        // Half a key (an exponent alone) is no key: the check needs a modulus.
        if (exponent != nullptr && exponentLength != 0)
            return nullptr;
        modulus = kStrongModulus;
        modulusLength = sizeof(kStrongModulus);
        exponent = kStrongExponent;
        exponentLength = sizeof(kStrongExponent);
    }
    if (exponent == nullptr)
        exponentLength = 0;
    ArchiveRef ref(archive);
    if (!ref)
        return nullptr;
    ref.Lock();
    KFileHandle* file = ref->archiveFile;
    if (file == nullptr || ref->closeHook != nullptr)
        return nullptr;
    std::unique_ptr<StrongCheck> check(new StrongCheck);
    check->m_file = new KFileHandle(file->Unit());
    check->m_start = ref->archiveStart;
    check->m_end = ref->archiveEnd;
    check->m_modulus.assign(modulus, modulus + modulusLength);
    check->m_exponent.assign(exponent, exponent + exponentLength);
    check->m_hasTail = tail != nullptr;
    check->m_tail = tail != nullptr ? tail : "";
    return check;
}

StrongCheck::~StrongCheck() {
    (void)KFileCloseFile(m_file);  // read-only: nothing to write back
}

bool StrongCheck::Run(uint32_t* result, const std::atomic<bool>* stop) {
    SetResult(result, KFILE_AUTH_NO_VERDICT);
    const uint32_t modulusLength = uint32_t(m_modulus.size());
    // The block first: without one there is no verdict; bytes behind it, or a block that is no
    // signature block, refuse the archive whatever its digest.
    std::vector<uint8_t> block(size_t(modulusLength) + 4);
    if (!ReadExactly(m_file, block.data(), m_end, uint32_t(block.size())))
        return false;
    const bool worthHashing =
        EndsAtBlock(m_file, m_end + block.size()) && HoldsSignatureBlock(block.data(), modulusLength);
    auto context = std::make_unique<SignatureHashContext>(modulusLength, uint32_t(m_exponent.size()));
    if (worthHashing) {
        if (!FeedArchive(m_file, m_start, m_end, *context, stop))
            return false;
        if (m_hasTail)
            context->Feed(m_tail.data(), m_tail.size());
    }
    context->Feed(block.data(), block.size());

    if (worthHashing && RSAVerifySignature(std::move(context), m_modulus.data(), m_exponent.data())) {
        SetResult(result, KFILE_AUTH_AUTHENTICATED);
        return true;
    }
    SetResult(result, KFILE_AUTH_STRONG_MISMATCH);
    Fail(KFILE_ERROR_NOT_AUTHENTICATED, "KFileAuthenticateArchiveEx - KFILE_ERROR_NOT_AUTHENTICATED");
    return false;
}

}  // namespace Halvorix::Tarnok

bool KFileAuthenticateArchiveEx(ArchiveHandle archive, uint32_t* result, const uint8_t* modulus, uint32_t modulusLength,
                                const uint8_t* exponent, uint32_t exponentLength, const char* tail) {
    SetResult(result, KFILE_AUTH_NO_VERDICT);
    // The whole check under the archive's lock: nothing of the archive changes while it runs.
    ArchiveRef ref(archive);
    if (!ref)
        return false;
    ref.Lock();
    const auto check = StrongCheck::Prepare(archive, modulus, modulusLength, exponent, exponentLength, tail);
    return check != nullptr && check->Run(result);
}
