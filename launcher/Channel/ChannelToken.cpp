#include "Channel/ChannelToken.h"

#include "Platform/Crypt.h"
#include "Platform/Handle.h"
#include "Platform/Process.h"
#include "Platform/Toolhelp.h"

bool ChannelToken::Make(std::string& token) {
    token.clear();
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextA(&provider, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        return false;
    }
    BYTE bytes[kDigits / 2];
    const bool made = CryptGenRandom(provider, sizeof(bytes), bytes) != FALSE;
    (void)CryptReleaseContext(provider, 0);  // a context of no container: nothing to keep
    if (!made) {
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    for (BYTE byte : bytes) {
        token.push_back(kHex[byte >> 4]);
        token.push_back(kHex[byte & 0x0F]);
    }
    return true;
}

bool ChannelToken::Matches(const void* payload, uint32_t length, const std::string& token) {
    if (!payload || length != kPayloadLength || token.size() != kDigits) {
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(payload);
    unsigned difference = bytes[kDigits];
    for (size_t i = 0; i < kDigits; ++i) {
        difference |= unsigned(bytes[i] ^ static_cast<unsigned char>(token[i]));
    }
    return difference == 0;
}

bool ChannelToken::IsChildProcess(DWORD processId) {
    if (processId == 0) {
        return false;
    }
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return false;
    }
    const DWORD self = GetCurrentProcessId();
    bool child = false;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !child; more = Process32NextW(snapshot, &entry)) {
        child = entry.th32ProcessID == processId && entry.th32ParentProcessID == self;
    }
    (void)CloseHandle(snapshot);  // a snapshot handle closes
    return child;
}
