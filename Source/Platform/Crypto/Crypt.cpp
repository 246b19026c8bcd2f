// The CryptoAPI stand-in: containers, public-key import, MD5 hashes and signature checks on
// libcrypto.
#include "Platform/Crypto/Crypt.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/Core/LastError.h"
#include "Platform/Core/Library.h"
#include "Platform/Core/SharedObject.h"

namespace {

using Platform::BindSymbol;

constexpr DWORD kRsaMagic = 0x31415352;  // "RSA1"
constexpr DWORD kMd5Size = 16;
// Any bit outside this mask makes CryptAcquireContextA fail with NTE_BAD_FLAGS. The two bare
// numbers are let through here and not looked at by name afterwards.
constexpr DWORD kKnownAcquireFlags = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | 0x20 | 0x40;

// libcrypto is opened when the first provider is acquired, as Windows loads the provider's DLL:
// a program that never checks a signature maps none of it.
struct CryptoCalls {
    // decltype takes the signature from the OpenSSL headers without referring to the function
    // itself, so the program needs no link-time dependency on libcrypto. A function added here
    // also needs its BindSymbol line in LoadCrypto, or it stays null.
    decltype(&BN_free) bn_free = nullptr;
    decltype(&BN_lebin2bn) bn_lebin2bn = nullptr;
    decltype(&BN_new) bn_new = nullptr;
    decltype(&BN_set_word) bn_set_word = nullptr;
    decltype(&EVP_DigestFinal_ex) evp_digestfinal_ex = nullptr;
    decltype(&EVP_DigestInit_ex) evp_digestinit_ex = nullptr;
    decltype(&EVP_DigestUpdate) evp_digestupdate = nullptr;
    decltype(&EVP_MD_CTX_free) evp_md_ctx_free = nullptr;
    decltype(&EVP_MD_CTX_new) evp_md_ctx_new = nullptr;
    decltype(&EVP_PKEY_CTX_free) evp_pkey_ctx_free = nullptr;
    decltype(&EVP_PKEY_CTX_new) evp_pkey_ctx_new = nullptr;
    decltype(&EVP_PKEY_CTX_new_from_name) evp_pkey_ctx_new_from_name = nullptr;
    decltype(&EVP_PKEY_CTX_set_rsa_padding) evp_pkey_ctx_set_rsa_padding = nullptr;
    decltype(&EVP_PKEY_CTX_set_signature_md) evp_pkey_ctx_set_signature_md = nullptr;
    decltype(&EVP_PKEY_free) evp_pkey_free = nullptr;
    decltype(&EVP_PKEY_fromdata) evp_pkey_fromdata = nullptr;
    decltype(&EVP_PKEY_fromdata_init) evp_pkey_fromdata_init = nullptr;
    decltype(&EVP_PKEY_verify) evp_pkey_verify = nullptr;
    decltype(&EVP_PKEY_verify_init) evp_pkey_verify_init = nullptr;
    decltype(&EVP_md5) evp_md5 = nullptr;
    decltype(&OSSL_PARAM_BLD_free) ossl_param_bld_free = nullptr;
    decltype(&OSSL_PARAM_BLD_new) ossl_param_bld_new = nullptr;
    decltype(&OSSL_PARAM_BLD_push_BN) ossl_param_bld_push_bn = nullptr;
    decltype(&OSSL_PARAM_BLD_to_param) ossl_param_bld_to_param = nullptr;
    decltype(&OSSL_PARAM_free) ossl_param_free = nullptr;
};

// Null when the library is not installed or lacks a function; kept open for the process.
const CryptoCalls* LoadCrypto() {
    // The initialiser runs once, even with several threads arriving together, and its result is
    // kept. A failure is kept too: the library is not tried again later in the run.
    static const CryptoCalls* loaded = []() -> const CryptoCalls* {
        // RTLD_NOW makes missing dependencies show up here and not at a later call; RTLD_LOCAL
        // keeps the library's symbols from serving other libraries.
        void* library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return nullptr;
        static CryptoCalls calls;
        // The chain stops at the first missing name, and the partly filled table is then not given
        // out.
        const bool bound =
            BindSymbol(library, "BN_free", &calls.bn_free) && BindSymbol(library, "BN_lebin2bn", &calls.bn_lebin2bn) &&
            BindSymbol(library, "BN_new", &calls.bn_new) && BindSymbol(library, "BN_set_word", &calls.bn_set_word) &&
            BindSymbol(library, "EVP_DigestFinal_ex", &calls.evp_digestfinal_ex) &&
            BindSymbol(library, "EVP_DigestInit_ex", &calls.evp_digestinit_ex) &&
            BindSymbol(library, "EVP_DigestUpdate", &calls.evp_digestupdate) &&
            BindSymbol(library, "EVP_MD_CTX_free", &calls.evp_md_ctx_free) &&
            BindSymbol(library, "EVP_MD_CTX_new", &calls.evp_md_ctx_new) &&
            BindSymbol(library, "EVP_PKEY_CTX_free", &calls.evp_pkey_ctx_free) &&
            BindSymbol(library, "EVP_PKEY_CTX_new", &calls.evp_pkey_ctx_new) &&
            BindSymbol(library, "EVP_PKEY_CTX_new_from_name", &calls.evp_pkey_ctx_new_from_name) &&
            BindSymbol(library, "EVP_PKEY_CTX_set_rsa_padding", &calls.evp_pkey_ctx_set_rsa_padding) &&
            BindSymbol(library, "EVP_PKEY_CTX_set_signature_md", &calls.evp_pkey_ctx_set_signature_md) &&
            BindSymbol(library, "EVP_PKEY_free", &calls.evp_pkey_free) &&
            BindSymbol(library, "EVP_PKEY_fromdata", &calls.evp_pkey_fromdata) &&
            BindSymbol(library, "EVP_PKEY_fromdata_init", &calls.evp_pkey_fromdata_init) &&
            BindSymbol(library, "EVP_PKEY_verify", &calls.evp_pkey_verify) &&
            BindSymbol(library, "EVP_PKEY_verify_init", &calls.evp_pkey_verify_init) &&
            BindSymbol(library, "EVP_md5", &calls.evp_md5) &&
            BindSymbol(library, "OSSL_PARAM_BLD_free", &calls.ossl_param_bld_free) &&
            BindSymbol(library, "OSSL_PARAM_BLD_new", &calls.ossl_param_bld_new) &&
            BindSymbol(library, "OSSL_PARAM_BLD_push_BN", &calls.ossl_param_bld_push_bn) &&
            BindSymbol(library, "OSSL_PARAM_BLD_to_param", &calls.ossl_param_bld_to_param) &&
            BindSymbol(library, "OSSL_PARAM_free", &calls.ossl_param_free);
        return bound ? &calls : nullptr;
    }();
    return loaded;
}

// Only once LoadCrypto has given the calls: every object below comes from an acquired provider.
const CryptoCalls& Crypto() {
    return *LoadCrypto();
}

// These deleters go through the loaded table like the other calls. unique_ptr does not invoke them
// on null, so an object whose key or context was never made can be destroyed.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { Crypto().evp_pkey_free(key); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { Crypto().evp_md_ctx_free(context); }
};

// The virtual destructor makes the type polymorphic, which the dynamic_pointer_cast in Find and
// Remove depends on.
struct CryptObject {
    virtual ~CryptObject() = default;
};

// Holds no state. A live provider handle shows that LoadCrypto succeeded, which is what Crypto()
// relies on. Keys and hashes keep no link to it and stay usable after it is released.
struct Provider : CryptObject {};

struct PublicKey : CryptObject {
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    // The length of the modulus, which is also the exact length a signature made with this key
    // must have.
    DWORD bytes = 0;
};

struct Md5Hash : CryptObject {
    std::unique_ptr<EVP_MD_CTX, MdContextFree> context;
    // Once true, digest holds the result and the context takes no more data; before that digest is
    // only zeros.
    bool finished = false;
    unsigned char digest[kMd5Size] = {};
};

// Every handle and container of the process. Objects are used outside the lock by the one
// thread that holds their handle, as on Windows.
struct CryptTable {
    std::mutex lock;
    // Names in the form ContainerKey gives them. They live in memory only and hold no keys, so
    // they last as long as the process.
    std::set<std::string> containers;
    // Providers, keys and hashes share one map and one numbering, so a lookup has to check the
    // kind as well as the number.
    std::map<ULONG_PTR, std::shared_ptr<CryptObject>> handles;
    // Only counts up, so a destroyed handle is not given to a newer object. Starting above zero
    // keeps 0 free to mean no handle, the value that failed calls leave in their outputs.
    ULONG_PTR next = 0x1000;
};

// Never destroyed, so code that runs during process exit can still release its handles.
CryptTable& Table() {
    static CryptTable* table = new CryptTable;
    return *table;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Container names are compared without letter case: "MyKeys" and "MYKEYS" both give "mykeys". A
// null name is treated as an empty one.
std::string ContainerKey(LPCSTR container) {
    std::string key = container != nullptr ? container : "";
    for (char& c : key)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// The table takes over the reference; from here on the object lives until Remove drops it or the
// last running call lets go of it.
ULONG_PTR AddHandle(std::shared_ptr<CryptObject> object) {
    CryptTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    const ULONG_PTR handle = table.next++;
    table.handles[handle] = std::move(object);
    return handle;
}

// Looks up a handle and checks that it names an object of kind T. An unknown number and a handle
// of another kind fail alike, with the error the caller chose. The reference returned keeps the
// object alive even if another thread destroys the handle before the caller is done.
template <class T>
std::shared_ptr<T> Find(ULONG_PTR handle, DWORD error) {
    CryptTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.handles.find(handle);
    std::shared_ptr<T> object = found != table.handles.end() ? std::dynamic_pointer_cast<T>(found->second) : nullptr;
    if (!object)
        SetLastError(error);
    return object;
}

// Drops the table's reference, but only when the handle is of kind T, so CryptDestroyKey cannot
// close a hash. A call still holding the object from Find can finish with it. When this was the
// last reference the destructor runs under the table lock, so destructors of these kinds must not
// take that lock.
template <class T>
BOOL Remove(ULONG_PTR handle, DWORD error) {
    CryptTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.handles.find(handle);
    if (found == table.handles.end() || !std::dynamic_pointer_cast<T>(found->second))
        return Fail(error);
    table.handles.erase(found);
    return TRUE;
}

// A null name asks for the default provider; other names must match exactly, letter case included.
bool KnownProvider(LPCSTR name) {
    return name == nullptr || std::strcmp(name, MS_DEF_PROV_A) == 0 || std::strcmp(name, MS_ENHANCED_PROV_A) == 0;
}

// Creates, deletes or finds the container; the error of Windows otherwise.
DWORD UseContainer(const std::string& key, DWORD flags) {
    CryptTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    const bool exists = table.containers.count(key) != 0;
    // Deleting is tested before creating, so it wins when both flags are set.
    if (flags & CRYPT_DELETEKEYSET) {
        if (!exists)
            return NTE_BAD_KEYSET;
        table.containers.erase(key);
        return 0;
    }
    if (flags & CRYPT_NEWKEYSET) {
        if (exists)
            return NTE_EXISTS;
        table.containers.insert(key);
        return 0;
    }
    // With neither flag this is a plain open, which needs a container made earlier in this
    // process.
    return exists ? 0 : NTE_BAD_KEYSET;
}

// Builds a public key from the modulus, least significant byte first, and the exponent. The result
// is empty when any step fails; the caller turns that into an error.
std::unique_ptr<EVP_PKEY, PkeyFree> RsaPublicKey(const std::vector<unsigned char>& modulus, DWORD exponent) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    // Reads the least significant byte first, which is how a key blob stores the modulus, so it
    // needs no reversing, unlike the signature in CryptVerifySignatureA.
    BIGNUM* n = Crypto().bn_lebin2bn(modulus.data(), int(modulus.size()), nullptr);
    BIGNUM* e = Crypto().bn_new();
    OSSL_PARAM_BLD* build = Crypto().ossl_param_bld_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* context = Crypto().evp_pkey_ctx_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* made = nullptr;
    // The order matters: the exponent is set before it is pushed, both numbers are pushed before
    // the parameters are built, and the context is initialised before it makes the key. The first
    // failure skips the rest, leaving made null.
    if (n != nullptr && e != nullptr && build != nullptr && context != nullptr &&
        Crypto().bn_set_word(e, exponent) == 1 &&
        Crypto().ossl_param_bld_push_bn(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
        Crypto().ossl_param_bld_push_bn(build, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
        (params = Crypto().ossl_param_bld_to_param(build)) != nullptr &&
        Crypto().evp_pkey_fromdata_init(context) == 1 &&
        Crypto().evp_pkey_fromdata(context, &made, EVP_PKEY_PUBLIC_KEY, params) == 1) {
        key.reset(made);
    }
    // These functions all accept null, so one clean-up path serves success and every kind of
    // failure. The finished key has its own copy of the numbers, so freeing them does not affect
    // it.
    Crypto().evp_pkey_ctx_free(context);
    Crypto().ossl_param_free(params);
    Crypto().ossl_param_bld_free(build);
    Crypto().bn_free(e);
    Crypto().bn_free(n);
    return key;
}

// Finalising uses up the context, so it happens once and the digest is kept. A second signature
// can then be checked against the same hash. After a failure the flag stays false.
bool FinishHash(Md5Hash& hash) {
    if (hash.finished)
        return true;
    unsigned int size = 0;
    if (Crypto().evp_digestfinal_ex(hash.context.get(), hash.digest, &size) != 1 || size != kMd5Size)
        return false;
    hash.finished = true;
    return true;
}

// Expects the signature most significant byte first. The digest algorithm has to be set because
// PKCS#1 padding wraps the digest in a record naming it, and that record is part of what is
// compared. Only a result of 1 is a match: 0 means a wrong signature and a negative value an
// error, so a plain test for non-zero would accept errors.
bool VerifyPkcs1Md5(EVP_PKEY* key, const unsigned char* digest, const std::vector<unsigned char>& signature) {
    EVP_PKEY_CTX* context = Crypto().evp_pkey_ctx_new(key, nullptr);
    const bool verified = context != nullptr && Crypto().evp_pkey_verify_init(context) == 1 &&
                          Crypto().evp_pkey_ctx_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                          Crypto().evp_pkey_ctx_set_signature_md(context, Crypto().evp_md5()) == 1 &&
                          Crypto().evp_pkey_verify(context, signature.data(), signature.size(), digest, kMd5Size) == 1;
    Crypto().evp_pkey_ctx_free(context);
    return verified;
}

}  // namespace

BOOL CryptAcquireContextA(HCRYPTPROV* provider, LPCSTR container, LPCSTR providerName, DWORD providerType,
                          DWORD flags) {
    if (provider == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *provider = 0;
    // The arguments are checked before LoadCrypto, so a refused call does not bring in the
    // library.
    if ((flags & ~kKnownAcquireFlags) != 0)
        return Fail(NTE_BAD_FLAGS);
    if (!KnownProvider(providerName))
        return Fail(NTE_KEYSET_NOT_DEF);
    if (providerType != PROV_RSA_FULL)
        return Fail(NTE_PROV_TYPE_NOT_DEF);
    if (LoadCrypto() == nullptr)
        return Fail(NTE_PROVIDER_DLL_FAIL);
    // A verify-only context has no container: the name is ignored, and so are the create and
    // delete flags when given along with it.
    if ((flags & CRYPT_VERIFYCONTEXT) == 0) {
        // UseContainer gives 0 for success, so the body runs only for an error.
        if (const DWORD error = UseContainer(ContainerKey(container), flags))
            return Fail(error);
        if (flags & CRYPT_DELETEKEYSET)
            return TRUE;  // no context comes back
    }
    *provider = AddHandle(std::make_shared<Provider>());
    return TRUE;
}

// Keys and hashes made through the provider are not destroyed with it; each needs its own destroy
// call.
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
    if (flags != 0)
        return Fail(NTE_BAD_FLAGS);
    return Remove<Provider>(provider, NTE_BAD_UID);
}

BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer) {
    // A null buffer is accepted when no bytes are asked for; the provider handle is still checked
    // then.
    if (buffer == nullptr && length != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!Find<Provider>(provider, NTE_BAD_UID))
        return FALSE;
    // getrandom may deliver less than asked, so the loop continues where it stopped: after 256 of
    // 1000 bytes the next call asks for 744. An interrupting signal only causes another try, while
    // other errors end the call with the buffer partly filled.
    for (DWORD done = 0; done < length;) {
        const ssize_t got = getrandom(buffer + done, length - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return Fail(NTE_FAIL);
        }
        done += DWORD(got);
    }
    return TRUE;
}

// Reads a blob laid out as a BLOBHEADER, an RSAPUBKEY and then the modulus bytes. Once the two
// pointers are known to be good the output is set to 0, so a later failure leaves no stale handle
// there.
BOOL CryptImportKey(HCRYPTPROV provider, const BYTE* data, DWORD length, HCRYPTKEY publicKey, DWORD flags,
                    HCRYPTKEY* key) {
    if (key == nullptr || data == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *key = 0;
    if (!Find<Provider>(provider, NTE_BAD_UID))
        return FALSE;
    // This argument would name a key that the blob is encrypted with; only plain blobs are read.
    if (publicKey != 0)
        return Fail(NTE_BAD_KEY);
    if (flags != 0)
        return Fail(NTE_BAD_FLAGS);
    BLOBHEADER header;
    RSAPUBKEY rsa;
    // Must come before the copies below, which read both structures in full. It also keeps the
    // subtraction in the modulus check from wrapping below zero.
    if (length < sizeof(header) + sizeof(rsa))
        return Fail(NTE_BAD_DATA);
    // Copied and not read in place, because the caller's bytes need not be aligned for these
    // structures.
    std::memcpy(&header, data, sizeof(header));
    std::memcpy(&rsa, data + sizeof(header), sizeof(rsa));
    // Private key blobs are a known type, but the stand-in holds no private keys.
    if (header.bType == PRIVATEKEYBLOB)
        return Fail(NTE_BAD_DATA);
    if (header.bType != PUBLICKEYBLOB)
        return Fail(NTE_BAD_TYPE);
    if (header.bVersion != CUR_BLOB_VERSION)
        return Fail(NTE_BAD_DATA);
    if (header.aiKeyAlg != CALG_RSA_KEYX && header.aiKeyAlg != CALG_RSA_SIGN)
        return Fail(NTE_BAD_ALGID);
    // A bitlen of 2048 gives 256 bytes. One that is not a multiple of 8 is refused below, so the
    // division loses nothing in an accepted key. Bytes after the modulus are ignored.
    const DWORD bytes = rsa.bitlen / 8;
    if (rsa.magic != kRsaMagic || rsa.bitlen == 0 || rsa.bitlen % 8 != 0 ||
        length - sizeof(header) - sizeof(rsa) < bytes || rsa.pubexp == 0)
        return Fail(NTE_BAD_DATA);
    const BYTE* modulus = data + sizeof(header) + sizeof(rsa);
    auto imported = std::make_shared<PublicKey>();
    imported->key = RsaPublicKey(std::vector<unsigned char>(modulus, modulus + bytes), rsa.pubexp);
    imported->bytes = bytes;
    // Checked before AddHandle, so a key that libcrypto refused never gets a handle.
    if (!imported->key)
        return Fail(NTE_BAD_DATA);
    *key = AddHandle(std::move(imported));
    return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY key) {
    return Remove<PublicKey>(key, NTE_BAD_KEY);
}

// Starts an MD5 hash, the one algorithm accepted. The key argument belongs to keyed hashes and
// must be 0. The handle is made only after the context is initialised, so a hash that Find returns
// is ready for data.
BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
    if (hash == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *hash = 0;
    if (!Find<Provider>(provider, NTE_BAD_UID))
        return FALSE;
    if (algorithm != CALG_MD5)
        return Fail(NTE_BAD_ALGID);
    if (key != 0)
        return Fail(NTE_BAD_KEY);
    if (flags != 0)
        return Fail(NTE_BAD_FLAGS);
    auto created = std::make_shared<Md5Hash>();
    created->context.reset(Crypto().evp_md_ctx_new());
    if (!created->context || Crypto().evp_digestinit_ex(created->context.get(), Crypto().evp_md5(), nullptr) != 1)
        return Fail(NTE_BAD_ALGID);
    *hash = AddHandle(std::move(created));
    return TRUE;
}

// Adds data to a running hash and may be called many times; the pieces count as one stream, so
// "ab" then "c" hashes like "abc".
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) {
    std::shared_ptr<Md5Hash> object = Find<Md5Hash>(hash, NTE_BAD_HASH);
    if (!object)
        return FALSE;
    if (flags != 0)
        return Fail(NTE_BAD_FLAGS);
    if (data == nullptr && length != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    // A signature check has already finalised the context, which cannot take more data. A new hash
    // is needed for a new message.
    if (object->finished)
        return Fail(NTE_BAD_HASH_STATE);
    // Adding nothing succeeds without calling the library, so null data with length 0 is fine.
    if (length != 0 && Crypto().evp_digestupdate(object->context.get(), data, length) != 1)
        return Fail(NTE_BAD_HASH);
    return TRUE;
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
    return Remove<Md5Hash>(hash, NTE_BAD_HASH);
}

// Always fails, since no private keys are held. The arguments are still checked first, so a bad
// hash handle gives NTE_BAD_HASH and a good one NTE_NO_KEY. The length is not written.
BOOL CryptSignHashA(HCRYPTHASH hash, DWORD, LPCSTR, DWORD, BYTE*, DWORD* length) {
    if (length == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!Find<Md5Hash>(hash, NTE_BAD_HASH))
        return FALSE;
    return Fail(NTE_NO_KEY);
}

// Finalises the hash, if that is still to be done, and checks the signature against its digest
// with the given key. After the first check that gets as far as FinishHash the hash accepts no
// more data, whether or not the signature matched.
BOOL CryptVerifySignatureA(HCRYPTHASH hash, const BYTE* signature, DWORD length, HCRYPTKEY key, LPCSTR, DWORD flags) {
    std::shared_ptr<Md5Hash> object = Find<Md5Hash>(hash, NTE_BAD_HASH);
    if (!object)
        return FALSE;
    std::shared_ptr<PublicKey> publicKey = Find<PublicKey>(key, NTE_BAD_KEY);
    if (!publicKey)
        return FALSE;
    if (flags != 0)
        return Fail(NTE_BAD_FLAGS);
    if (signature == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // An RSA signature is as long as the modulus, 256 bytes for a 2048-bit key. Testing this
    // before FinishHash means that a wrong length leaves the hash open for more data.
    if (length != publicKey->bytes)
        return Fail(NTE_BAD_SIGNATURE);
    if (!FinishHash(*object))
        return Fail(NTE_BAD_HASH);
    // CryptoAPI signatures are least significant byte first; PKCS#1 numbers the other way.
    std::vector<unsigned char> bigEndian(signature, signature + length);
    // The bytes 01 02 03 become 03 02 01. The reversal works on a copy, so the caller's buffer is
    // untouched.
    std::reverse(bigEndian.begin(), bigEndian.end());
    if (!VerifyPkcs1Md5(publicKey->key.get(), object->digest, bigEndian))
        return Fail(NTE_BAD_SIGNATURE);
    return TRUE;
}

// Counts the containers created and not yet deleted; verify-only contexts add none.
size_t Platform::KeyContainerCount() {
    CryptTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.containers.size();
}

// Gives the table that Library.cpp copies into "advapi32.dll", where GetProcAddress finds the
// functions by name. The array is static, so the pointer stays valid, and the count follows from
// its size: a new entry needs no other change here.
const Platform::LibraryExport* Platform::CryptoExports(size_t* count) {
    static const LibraryExport exports[] = {
        {"CryptAcquireContextA", ToFarProc(&CryptAcquireContextA)},
        {"CryptCreateHash", ToFarProc(&CryptCreateHash)},
        {"CryptDestroyHash", ToFarProc(&CryptDestroyHash)},
        {"CryptDestroyKey", ToFarProc(&CryptDestroyKey)},
        {"CryptHashData", ToFarProc(&CryptHashData)},
        {"CryptImportKey", ToFarProc(&CryptImportKey)},
        {"CryptReleaseContext", ToFarProc(&CryptReleaseContext)},
        {"CryptSignHashA", ToFarProc(&CryptSignHashA)},
        {"CryptVerifySignatureA", ToFarProc(&CryptVerifySignatureA)},
    };
    *count = sizeof(exports) / sizeof(exports[0]);
    return exports;
}
