#include "Channel/ChannelToken.h"

#include <vector>

#include "Platform/Crypt.h"
#include "Platform/Environment.h"
#include "Platform/Handle.h"
#include "Platform/IpHelper.h"
#include "Platform/Process.h"
#include "Platform/Thread.h"
#include "Shared/CommChannel/RunToken.h"
#include "System/String/String.h"

namespace {

// This process's environment without the variable, then the variable with the value: one
// block of UTF-16 texts, each terminated, and a terminator at the end.
std::u16string EnvironmentWith(const std::string& name, const std::string& value) {
    const String::WideBuffer wideName(name.c_str());
    const std::u16string prefix = std::u16string(wideName.Get()) + u"=";
    std::u16string block;
    if (LPWSTR strings = GetEnvironmentStringsW()) {
        for (const WCHAR* entry = strings; *entry; entry += std::char_traits<WCHAR>::length(entry) + 1) {
            const std::u16string text(entry);
            if (text.compare(0, prefix.size(), prefix) != 0) {
                block += text;
                block += u'\0';
            }
        }
        (void)FreeEnvironmentStringsW(strings);  // a block of ours
    }
    const String::WideBuffer wideValue(value.c_str());
    block += prefix + wideValue.Get();
    block += u'\0';
    block += u'\0';
    return block;
}

}  // namespace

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

namespace {

constexpr size_t kSpareRows = 256;

// One look at the table: the owner of the row whose local side is far and whose remote side is
// near; false when the table has no such row.
bool FindOwner(const sockaddr_in& near, const sockaddr_in& far, DWORD& processId) {
    DWORD size = 0;
    std::vector<unsigned char> buffer;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    // The table grows between the call that sizes it and the one that fills it while other
    // connections come and go: leave room for a quarter more rows and a few hundred.
    for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size == 0 ? 0 : size + size / 4 + kSpareRows * sizeof(MIB_TCPROW_OWNER_PID));
        size = DWORD(buffer.size());
        result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                     TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    if (result != 0) {
        return false;
    }
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwLocalAddr == far.sin_addr.s_addr && uint16_t(row.dwLocalPort) == far.sin_port &&
            row.dwRemoteAddr == near.sin_addr.s_addr && uint16_t(row.dwRemotePort) == near.sin_port &&
            row.dwState == MIB_TCP_STATE_ESTAB) {
            processId = row.dwOwningPid;
            return processId != 0;
        }
    }
    return false;
}

}  // namespace

bool ChannelToken::ConnectionOwner(SOCKET connection, DWORD& processId) {
    sockaddr_in near{};
    sockaddr_in far{};
    int nearLength = sizeof near;
    int farLength = sizeof far;
    if (getsockname(connection, reinterpret_cast<sockaddr*>(&near), &nearLength) != 0 ||
        getpeername(connection, reinterpret_cast<sockaddr*>(&far), &farLength) != 0) {
        return false;
    }
    return FindOwner(near, far, processId);
}

bool ChannelToken::StartTool(const std::string& program, const std::string& parameters, const std::string& directory,
                             const std::string& token, DWORD& processId) {
    const String::WideBuffer wideProgram(program.c_str());
    std::u16string commandLine = u"\"" + std::u16string(wideProgram.Get()) + u"\"";
    if (!parameters.empty()) {
        const String::WideBuffer wideParameters(parameters.c_str());
        commandLine += u" " + std::u16string(wideParameters.Get());
    }
    std::u16string environment = EnvironmentWith(CommChannel::kRunTokenVariable, token);
    const String::WideBuffer wideDirectory(directory.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(wideProgram.Get(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        environment.data(), directory.empty() ? nullptr : wideDirectory.Get(), &startup, &started)) {
        return false;
    }
    processId = started.dwProcessId;
    (void)CloseHandle(started.hThread);  // the process runs on without our handles
    (void)CloseHandle(started.hProcess);
    return true;
}
