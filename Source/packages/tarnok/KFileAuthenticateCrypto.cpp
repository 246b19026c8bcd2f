// The weak archive signature: the member "(signature)" checked by the CryptoAPI, loaded by name
// on each call, over the MD5 of the archive read through a read-only mapping of its file.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Crypto/Crypt.h"
#include "Platform/File/File.h"
#include "Platform/File/FileMapping.h"
#include "Platform/Core/Library.h"
#include "Platform/Process/Process.h"
#include "System/File/File.h"
#include "System/File/File_Win32.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/KFileAuthenticate.h"
#include "packages/tarnok/SignatureKeys.h"
#include "packages/streaming/StreamingLayer.h"

using namespace Halvorix::Tarnok;

namespace {

constexpr char kSignatureMember[] = "(signature)";
constexpr uint32_t kSignatureHeader = 8;  // version word and a word not read
constexpr uint32_t kMaxHashPiece = 0x40000000;
constexpr uint32_t kStreamedPiece = 1u << 20;
constexpr uint32_t kMaxSignature = 4096;

struct CryptoFunctions {
    decltype(&CryptAcquireContextA) acquireContext;
    decltype(&CryptCreateHash) createHash;
    decltype(&CryptDestroyHash) destroyHash;
    decltype(&CryptDestroyKey) destroyKey;
    decltype(&CryptHashData) hashData;
    decltype(&CryptImportKey) importKey;
    decltype(&CryptReleaseContext) releaseContext;
    decltype(&CryptSignHashA) signHash;
    decltype(&CryptVerifySignatureA) verifySignature;
};

template <class F>
bool Resolve(HMODULE module, const char* name, F** out) {
    *out = Platform::FromFarProc<F>(GetProcAddress(module, name));
    return *out != nullptr;
}

bool LoadCryptoFunctions(HMODULE module, CryptoFunctions* f) {
    return Resolve(module, "CryptAcquireContextA", &f->acquireContext) &&
           Resolve(module, "CryptCreateHash", &f->createHash) && Resolve(module, "CryptDestroyHash", &f->destroyHash) &&
           Resolve(module, "CryptDestroyKey", &f->destroyKey) && Resolve(module, "CryptHashData", &f->hashData) &&
           Resolve(module, "CryptImportKey", &f->importKey) &&
           Resolve(module, "CryptReleaseContext", &f->releaseContext) &&
           Resolve(module, "CryptSignHashA", &f->signHash) &&
           Resolve(module, "CryptVerifySignatureA", &f->verifySignature);
}

// Checks running at once on different threads (or in different processes) must not create and
// delete one container under each other, so every call has a container of its own.
std::string ContainerName() {
    static std::atomic<uint32_t> calls{0};
    return std::string(kWeakKeyContainer) + " " + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(calls.fetch_add(1));
}

// Everything one check sets up; the destructor takes it down in the order of the check, the
// container last, so none of it outlives the call.
class WeakCheck {
public:
    ~WeakCheck() {
        if (m_hash != 0)
            (void)m_f.destroyHash(m_hash);  // a failed destroy leaves nothing to undo
        if (m_key != 0)
            (void)m_f.destroyKey(m_key);
        if (m_view != nullptr)
            (void)UnmapViewOfFile(m_view);
        if (m_mapping != nullptr)
            (void)CloseHandle(m_mapping);
        if (m_provider != 0) {
            (void)m_f.releaseContext(m_provider, 0);
            HCRYPTPROV none = 0;
            (void)m_f.acquireContext(&none, m_container.c_str(), kWeakCryptoProvider, PROV_RSA_FULL,
                                     CRYPT_DELETEKEYSET);
        }
        if (m_library != nullptr)
            (void)FreeLibrary(m_library);
    }

    bool SetUp() {
        m_library = LoadLibraryA("advapi32.dll");
        if (m_library == nullptr || !LoadCryptoFunctions(m_library, &m_f))
            return false;
        m_container = ContainerName();
        return m_f.acquireContext(&m_provider, m_container.c_str(), kWeakCryptoProvider, PROV_RSA_FULL, 0) ||
               m_f.acquireContext(&m_provider, m_container.c_str(), kWeakCryptoProvider, PROV_RSA_FULL,
                                  CRYPT_NEWKEYSET);
    }

    // The whole archive file, read only. A streamed archive's handle holds its ".part" storage,
    // so its bytes are read through the file stack, which fetches what is not stored yet, one
    // piece at a time as they are hashed.
    bool Map(KFileHandle* archiveFile) {
        File::Handle handle = archiveFile->Unit()->file;
        if (Halvorix::Tarnok::IsStreamedFile(handle)) {
            File::Info info;
            if (!File::GetFileInfoByHandle(handle, info))
                return false;
            m_streamed = handle;
            m_mappedSize = info.size;
            return true;
        }
        HANDLE file = File_Win32::GetOSHandle(handle);
        if (file == INVALID_HANDLE_VALUE || file == nullptr)
            return false;
        m_mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY | SEC_COMMIT, 0, 0, nullptr);
        if (m_mapping == nullptr)
            return false;
        m_view = static_cast<const uint8_t*>(MapViewOfFile(m_mapping, FILE_MAP_READ, 0, 0, 0));
        LARGE_INTEGER size;
        if (m_view == nullptr || !GetFileSizeEx(file, &size))
            return false;
        m_mappedSize = uint64_t(size.QuadPart);
        return true;
    }

    uint64_t MappedSize() const { return m_mappedSize; }

    // Copies bytes of the archive file (the caller keeps them inside MappedSize).
    bool Read(uint64_t from, void* out, uint32_t length) {
        if (m_streamed == nullptr) {
            std::memcpy(out, m_view + from, length);
            return true;
        }
        uint32_t count = length;
        return File::ReadFromOffset(m_streamed, out, int64_t(from), count, 0) && count == length;
    }

    bool BeginHash() {
        return m_f.importKey(m_provider, kWeakKeyBlob, sizeof(kWeakKeyBlob), 0, 0, &m_key) &&
               m_f.createHash(m_provider, CALG_MD5, 0, 0, &m_hash);
    }

    // Hashes bytes of the archive file: a mapping in one go, a streamed file piece by piece.
    bool HashRange(uint64_t from, uint64_t length) {
        if (m_streamed == nullptr)
            return Hash(m_view + from, length);
        m_piece.resize(size_t(std::min<uint64_t>(kStreamedPiece, length)));
        for (uint64_t done = 0; done < length;) {
            const uint32_t piece = uint32_t(std::min<uint64_t>(kStreamedPiece, length - done));
            if (!Read(from + done, m_piece.data(), piece) || !Hash(m_piece.data(), piece))
                return false;
            done += piece;
        }
        return true;
    }

    bool Hash(const uint8_t* data, uint64_t length) {
        for (uint64_t done = 0; done < length;) {
            const DWORD piece = DWORD(std::min<uint64_t>(kMaxHashPiece, length - done));
            if (!m_f.hashData(m_hash, data + done, piece, 0))
                return false;
            done += piece;
        }
        return true;
    }

    bool HashZeros(uint64_t length) {
        static const uint8_t zeros[4096] = {};
        for (uint64_t done = 0; done < length;) {
            const DWORD piece = DWORD(std::min<uint64_t>(sizeof(zeros), length - done));
            if (!m_f.hashData(m_hash, zeros, piece, 0))
                return false;
            done += piece;
        }
        return true;
    }

    bool Verify(const uint8_t* signature, uint64_t length) {
        return m_f.verifySignature(m_hash, signature, DWORD(length), m_key, nullptr, 0);
    }

private:
    HMODULE m_library = nullptr;
    CryptoFunctions m_f{};
    std::string m_container;
    HCRYPTPROV m_provider = 0;
    HCRYPTKEY m_key = 0;
    HCRYPTHASH m_hash = 0;
    HANDLE m_mapping = nullptr;
    const uint8_t* m_view = nullptr;
    uint64_t m_mappedSize = 0;
    File::Handle m_streamed = nullptr;  // a streamed archive's file, read piece by piece
    std::vector<uint8_t> m_piece;
};

// Steps after the member was found; the result word says why a check failed.
bool CheckSignature(KArchive* archive, KFileHandle* member, uint32_t* result) {
    WeakCheck check;
    if (!check.SetUp() || !check.Map(archive->archiveFile))
        return false;
    const uint64_t start = KFileGetFileArchiveOffset(member);
    const int64_t length = KFileGetFileSize(member);
    if (start == ~0ull || length < int64_t(kSignatureHeader) || KFileGetFileCompressedSize(member) != length)
        return false;
    const uint64_t end = start + uint64_t(length);
    // The member and the archive must lie inside the file the mapping shows.
    if (start < archive->archiveStart || end > check.MappedSize() || archive->archiveEnd > check.MappedSize())
        return false;
    uint32_t version = 0;
    if (!check.Read(start, &version, 4))
        return false;
    if (version != 0) {
        *result = KFILE_AUTH_WEAK_BAD_VERSION;
        return false;
    }
    // No signature of the built-in key is this long: it cannot match.
    if (uint64_t(length) - kSignatureHeader > kMaxSignature) {
        *result = KFILE_AUTH_WEAK_MISMATCH;
        return false;
    }
    std::vector<uint8_t> signature(size_t(length) - kSignatureHeader);
    if (!check.Read(start + kSignatureHeader, signature.data(), uint32_t(signature.size())))
        return false;
    if (!check.BeginHash() || !check.HashRange(archive->archiveStart, start - archive->archiveStart) ||
        !check.HashZeros(uint64_t(length)) ||
        (end < archive->archiveEnd && !check.HashRange(end, archive->archiveEnd - end)))
        return false;
    if (!check.Verify(signature.data(), signature.size())) {
        *result = KFILE_AUTH_WEAK_MISMATCH;
        return false;
    }
    *result = KFILE_AUTH_AUTHENTICATED;
    return true;
}

}  // namespace

bool KFileAuthenticateArchiveCrypto(ArchiveHandle archive, uint32_t* result) {
    uint32_t verdict = KFILE_AUTH_NO_VERDICT;
    if (result != nullptr)
        *result = verdict;
    ArchiveRef ref(archive);
    if (!ref || ref->archiveFile == nullptr)
        return false;
    if (ref->closeHook != nullptr) {
        if (result != nullptr)
            *result = KFILE_AUTH_WEAK_NO_SIGNATURE;
        return false;
    }
    KFileHandle* member = nullptr;
    bool verified = false;
    if (KFileOpenFileEx(archive, kSignatureMember, KFILE_FILE_CLOSED_ARCHIVES, &member) == 0 || member == nullptr) {
        verdict = KFILE_AUTH_WEAK_NO_SIGNATURE;
    } else {
        verified = CheckSignature(ref.get(), member, &verdict);
        (void)KFileCloseFile(member);  // read only: nothing of it to keep
    }
    if (result != nullptr)
        *result = verdict;
    if (!verified)
        Fail(KFILE_ERROR_NOT_AUTHENTICATED, "KFileAuthenticateArchiveCrypto - KFILE_ERROR_NOT_AUTHENTICATED");
    return verified;
}
