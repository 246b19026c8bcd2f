#pragma once
// The CryptoAPI of advapi32 as far as the archive signature check uses it: key containers by
// name, importing an RSA public key blob, MD5 hashes and the check of a PKCS#1 v1.5 signature,
// on libcrypto, opened at the first CryptAcquireContextA (NTE_PROVIDER_DLL_FAIL without it).
//
// What Windows does and the stand-in keeps: containers are named and must be created
// (CRYPT_NEWKEYSET; NTE_EXISTS when the name is taken) before they can be acquired (NTE_BAD_KEYSET
// otherwise) and deleted (CRYPT_DELETEKEYSET, which hands back no context); a provider other than
// the base and enhanced RSA providers, or a type other than PROV_RSA_FULL, is refused. Signatures
// are least significant byte first, as CryptSignHash makes them, and checked over the MD5
// DigestInfo. A hash that has been used for a check takes no more data (NTE_BAD_HASH_STATE).
// What it does not have: containers that outlive the process (they live in the process, never
// on disk), key pairs in containers, so CryptSignHashA always fails with NTE_NO_KEY; algorithms
// other than MD5.
#include "Platform/Core/Library.h"
#include "Platform/Core/Types.h"

typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;
typedef unsigned int ALG_ID;

#define PROV_RSA_FULL 1u
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CALG_MD5 0x00008003u
#define CALG_RSA_SIGN 0x00002400u
#define CALG_RSA_KEYX 0x0000A400u
#define PUBLICKEYBLOB 0x6u
#define PRIVATEKEYBLOB 0x7u
#define CUR_BLOB_VERSION 2u
#define AT_SIGNATURE 2u

#define MS_DEF_PROV_A "Microsoft Base Cryptographic Provider v1.0"
#define MS_ENHANCED_PROV_A "Microsoft Enhanced Cryptographic Provider v1.0"

#define NTE_BAD_HASH 0x80090002u
#define NTE_BAD_KEY 0x80090003u
#define NTE_BAD_LEN 0x80090004u
#define NTE_BAD_DATA 0x80090005u
#define NTE_BAD_SIGNATURE 0x80090006u
#define NTE_BAD_ALGID 0x80090008u
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_TYPE 0x8009000Au
#define NTE_BAD_UID 0x80090001u
#define NTE_NO_KEY 0x8009000Du
#define NTE_EXISTS 0x8009000Fu
#define NTE_BAD_HASH_STATE 0x8009000Cu
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_PROV_TYPE_NOT_DEF 0x80090017u
#define NTE_KEYSET_NOT_DEF 0x80090019u
#define NTE_FAIL 0x80090020u
#define NTE_PROVIDER_DLL_FAIL 0x8009001Du

typedef struct _PUBLICKEYSTRUC {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

typedef struct _RSAPUBKEY {
    DWORD magic;  // "RSA1"
    DWORD bitlen;
    DWORD pubexp;
} RSAPUBKEY;

BOOL CryptAcquireContextA(HCRYPTPROV* provider, LPCSTR container, LPCSTR providerName, DWORD providerType, DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);
// Fills the buffer from the operating system's random source.
BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer);
// A PUBLICKEYBLOB: blob header, RSAPUBKEY, modulus of bitlen / 8 bytes least significant first.
BOOL CryptImportKey(HCRYPTPROV provider, const BYTE* data, DWORD length, HCRYPTKEY publicKey, DWORD flags,
                    HCRYPTKEY* key);
BOOL CryptDestroyKey(HCRYPTKEY key);
BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags);
BOOL CryptDestroyHash(HCRYPTHASH hash);
BOOL CryptSignHashA(HCRYPTHASH hash, DWORD keySpec, LPCSTR description, DWORD flags, BYTE* signature, DWORD* length);
BOOL CryptVerifySignatureA(HCRYPTHASH hash, const BYTE* signature, DWORD length, HCRYPTKEY key, LPCSTR description,
                           DWORD flags);

namespace Platform {
// The nine functions that "advapi32.dll" of the stand-in's module table exports.
const LibraryExport* CryptoExports(size_t* count);
// How many key containers exist (for the tests: which calls leave one behind).
size_t KeyContainerCount();
}  // namespace Platform
