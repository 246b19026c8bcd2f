// The CryptoAPI as the weak archive signature uses it: named key containers, the public key
// blob, MD5 hashes and the check of a signature that openssl made. Builds for the stand-in and
// for wine.
#include "wine/Win32Check.h"

#include <cstring>

#ifdef _WIN32
#include <wincrypt.h>
#else
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Platform/Crypto/Crypt.h"
#endif

using namespace Win32Check;

namespace {

// The project's 512-bit test key as a PUBLICKEYBLOB, and the signature of kMessage made with
// its private half by "openssl dgst -md5 -sign", reversed into the CryptoAPI's byte order.
const BYTE kKeyBlob[84] = {
    0x06, 0x02, 0x00, 0x00, 0x00, 0xa4, 0x00, 0x00, 0x52, 0x53, 0x41, 0x31, 0x00, 0x02, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x07, 0x0F, 0x18, 0x45, 0xCF, 0x22, 0x83, 0x55, 0x13, 0x01, 0x3B, 0x38, 0x30, 0x81,
    0xCA, 0xB5, 0xC3, 0xBF, 0x60, 0x22, 0x72, 0x12, 0x78, 0xB9, 0x04, 0x15, 0x19, 0x95, 0x29, 0x3E, 0xD8,
    0xF5, 0x37, 0x76, 0x2D, 0x36, 0x6B, 0x54, 0x03, 0x5F, 0x96, 0x8C, 0x70, 0xC6, 0xE9, 0x1F, 0x3A, 0x82,
    0x2C, 0x0E, 0x1C, 0xF9, 0x39, 0x82, 0x28, 0xCD, 0xA5, 0x9B, 0x17, 0x66, 0xAE, 0x8D, 0x33, 0xA9,
};
const char kMessage[] = "The archive signature check.";
const BYTE kSignature[64] = {
    0x67, 0xA3, 0x89, 0x0E, 0x84, 0xAB, 0x62, 0x2C, 0x34, 0xFB, 0x3E, 0x95, 0x2C, 0x88, 0xDA, 0x39,
    0xE6, 0x26, 0x00, 0x97, 0xBD, 0x37, 0xA9, 0x05, 0xF0, 0xD3, 0xF2, 0xBC, 0xF4, 0xE4, 0x9F, 0xB4,
    0xD9, 0xEE, 0xDC, 0xE6, 0xC1, 0x55, 0x6A, 0x6D, 0x43, 0x0C, 0xDD, 0x8E, 0x88, 0xC0, 0xBC, 0x66,
    0xE8, 0x6B, 0x4D, 0xB7, 0x5A, 0x8C, 0xAC, 0x5E, 0x6E, 0xB3, 0x7B, 0x72, 0x81, 0xAD, 0xED, 0x91,
};
const char kContainer[] = "Halvorix Crypt Test";

DWORD Acquire(HCRYPTPROV* provider, const char* container, DWORD flags) {
    SetLastError(0);
    return CryptAcquireContextA(provider, container, MS_DEF_PROV_A, PROV_RSA_FULL, flags) ? 0 : GetLastError();
}

// A context of its own container for the test (deleted again by the destructor).
struct Context {
    HCRYPTPROV provider = 0;
    Context() {
        HCRYPTPROV none = 0;
        Acquire(&none, kContainer, CRYPT_DELETEKEYSET);
        Acquire(&provider, kContainer, CRYPT_NEWKEYSET);
    }
    ~Context() {
        CryptReleaseContext(provider, 0);
        HCRYPTPROV none = 0;
        Acquire(&none, kContainer, CRYPT_DELETEKEYSET);
    }
};

// Hashes the bytes and checks the signature; the error of the check (0 when it verified).
DWORD CheckSignature(HCRYPTPROV provider, const char* data, DWORD length, const BYTE* signature,
                     DWORD signatureLength) {
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    if (!CryptImportKey(provider, kKeyBlob, sizeof(kKeyBlob), 0, 0, &key))
        return GetLastError();
    DWORD error = 0;
    if (!CryptCreateHash(provider, CALG_MD5, 0, 0, &hash) ||
        !CryptHashData(hash, reinterpret_cast<const BYTE*>(data), length, 0) ||
        !CryptVerifySignatureA(hash, signature, signatureLength, key, nullptr, 0))
        error = GetLastError();
    if (hash != 0)
        CryptDestroyHash(hash);
    CryptDestroyKey(key);
    return error;
}

}  // namespace

WIN32_TEST(Win32Crypt, ContainersAreCreatedAcquiredAndDeletedByName) {
    HCRYPTPROV provider = 0;
    Acquire(&provider, kContainer, CRYPT_DELETEKEYSET);
    WIN32_CHECK_EQ(Acquire(&provider, kContainer, 0), DWORD(NTE_BAD_KEYSET));
    WIN32_CHECK_EQ(Acquire(&provider, kContainer, CRYPT_NEWKEYSET), DWORD(0));
    WIN32_CHECK(provider != 0);
    HCRYPTPROV second = 0;
    WIN32_CHECK_EQ(Acquire(&second, kContainer, CRYPT_NEWKEYSET), DWORD(NTE_EXISTS));
    WIN32_CHECK_EQ(Acquire(&second, "halvorix crypt TEST", 0), DWORD(0));
    WIN32_CHECK(CryptReleaseContext(second, 0));
    WIN32_CHECK(CryptReleaseContext(provider, 0));
    WIN32_CHECK_EQ(Acquire(&provider, kContainer, CRYPT_DELETEKEYSET), DWORD(0));
    WIN32_CHECK_EQ(Acquire(&provider, kContainer, CRYPT_DELETEKEYSET), DWORD(NTE_BAD_KEYSET));
    WIN32_CHECK_EQ(Acquire(&provider, kContainer, 0), DWORD(NTE_BAD_KEYSET));
    WIN32_CHECK_EQ(Acquire(&provider, nullptr, CRYPT_VERIFYCONTEXT), DWORD(0));
    WIN32_CHECK(CryptReleaseContext(provider, 0));
}

WIN32_TEST(Win32Crypt, VerifiesAnOutsideSignatureAndNothingElse) {
    Context context;
    WIN32_REQUIRE(context.provider != 0);
    const DWORD length = DWORD(sizeof(kMessage) - 1);
    WIN32_CHECK_EQ(CheckSignature(context.provider, kMessage, length, kSignature, 64), DWORD(0));
    WIN32_CHECK_EQ(CheckSignature(context.provider, kMessage, length - 1, kSignature, 64), DWORD(NTE_BAD_SIGNATURE));
    BYTE changed[64];
    for (int i = 0; i < 64; ++i)
        changed[i] = kSignature[63 - i];  // the order openssl wrote it in
    WIN32_CHECK_EQ(CheckSignature(context.provider, kMessage, length, changed, 64), DWORD(NTE_BAD_SIGNATURE));
    for (int i = 0; i < 64; ++i)
        changed[i] = kSignature[i];
    changed[0] ^= 1;
    WIN32_CHECK_EQ(CheckSignature(context.provider, kMessage, length, changed, 64), DWORD(NTE_BAD_SIGNATURE));
    WIN32_CHECK_EQ(CheckSignature(context.provider, kMessage, length, kSignature, 63), DWORD(NTE_BAD_SIGNATURE));
}

WIN32_TEST(Win32Crypt, RefusesWhatItCannotUse) {
    Context context;
    WIN32_REQUIRE(context.provider != 0);
    struct Row {
        int offset;
        BYTE value;
        DWORD error;
    };
    const Row rows[] = {
        {0, 0x07, DWORD(NTE_BAD_DATA)},  // a private key blob, too short for one
        {0, 0x55, DWORD(NTE_BAD_TYPE)},  // no blob type
        {8, 0x53, DWORD(NTE_BAD_DATA)},  // not "RSA1"
    };
    for (const Row& row : rows) {
        BYTE blob[84];
        for (int i = 0; i < 84; ++i)
            blob[i] = kKeyBlob[i];
        blob[row.offset] = row.value;
        HCRYPTKEY key = 0;
        SetLastError(0);
        WIN32_CHECK(!CryptImportKey(context.provider, blob, sizeof(blob), 0, 0, &key));
        WIN32_CHECK_EQ(GetLastError(), row.error);
    }
    HCRYPTHASH hash = 0;
    SetLastError(0);
    WIN32_CHECK(!CryptCreateHash(context.provider, 0x1234, 0, 0, &hash));
    WIN32_CHECK_EQ(GetLastError(), DWORD(NTE_BAD_ALGID));

    // A hash that has been used for a check takes no more data.
    HCRYPTKEY key = 0;
    WIN32_REQUIRE(CryptImportKey(context.provider, kKeyBlob, sizeof(kKeyBlob), 0, 0, &key));
    WIN32_REQUIRE(CryptCreateHash(context.provider, CALG_MD5, 0, 0, &hash));
    const BYTE* message = reinterpret_cast<const BYTE*>(kMessage);
    WIN32_CHECK(CryptHashData(hash, message, DWORD(sizeof(kMessage) - 1), 0));
    WIN32_CHECK(CryptVerifySignatureA(hash, kSignature, 64, key, nullptr, 0));
    SetLastError(0);
    WIN32_CHECK(!CryptHashData(hash, message, 1, 0));
    WIN32_CHECK_EQ(GetLastError(), DWORD(NTE_BAD_HASH_STATE));
    WIN32_CHECK(CryptDestroyHash(hash));
    WIN32_CHECK(CryptDestroyKey(key));
}

WIN32_TEST(Win32Crypt, Advapi32ExportsTheNineFunctions) {
    HMODULE advapi32 = LoadLibraryA("advapi32.dll");
    WIN32_REQUIRE(advapi32 != nullptr);
    const char* names[] = {"CryptAcquireContextA", "CryptCreateHash", "CryptDestroyHash",
                           "CryptDestroyKey",      "CryptHashData",   "CryptImportKey",
                           "CryptReleaseContext",  "CryptSignHashA",  "CryptVerifySignatureA"};
    for (const char* name : names)
        WIN32_CHECK(GetProcAddress(advapi32, name) != nullptr);
    WIN32_CHECK(FreeLibrary(advapi32));
}

WIN32_TEST(Win32Crypt, RandomBytesComeFreshFromEachCall) {
    HCRYPTPROV provider = 0;
    WIN32_REQUIRE(Acquire(&provider, nullptr, CRYPT_VERIFYCONTEXT) == 0);
    BYTE first[16] = {};
    BYTE second[16] = {};
    WIN32_CHECK(CryptGenRandom(provider, sizeof(first), first));
    WIN32_CHECK(CryptGenRandom(provider, sizeof(second), second));
    // Two equal 128-bit draws, or an all-zero one, mean no random source.
    WIN32_CHECK(memcmp(first, second, sizeof(first)) != 0);
    const BYTE zeros[16] = {};
    WIN32_CHECK(memcmp(first, zeros, sizeof(first)) != 0);
    WIN32_CHECK(CryptReleaseContext(provider, 0));
}

// Sanitizer builds link every library the platform names, libcrypto among them, so the machine
// without it can be played only in a plain build.
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Run by WithoutLibcryptoNoProviderIsAcquired in a process that cannot open libcrypto.
TEST(Win32CryptChild, DISABLED_AcquireWithoutLibcrypto) {
    HCRYPTPROV provider = 0;
    EXPECT_EQ(Acquire(&provider, nullptr, CRYPT_VERIFYCONTEXT), DWORD(NTE_PROVIDER_DLL_FAIL));
    EXPECT_EQ(provider, HCRYPTPROV(0));
}

// libcrypto is opened at the first acquire; on a machine without it no provider comes back, so
// no signature can be taken for checked.
TEST(Win32Crypt, WithoutLibcryptoNoProviderIsAcquired) {
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 LD_LIBRARY_PATH='" HX_NO_CRYPTO_FOLDER "' /proc/" +
                                std::to_string(getpid()) +
                                "/exe --gtest_also_run_disabled_tests"
                                " --gtest_filter=Win32CryptChild.DISABLED_AcquireWithoutLibcrypto > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}
#endif
