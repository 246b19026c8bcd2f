#include "Channel/ChannelToken.h"

#include <vector>

#include "Platform/Crypto/Crypt.h"
#include "Platform/Process/Environment.h"
#include "Platform/Core/Handle.h"
#include "Platform/Net/IpHelper.h"
#include "Platform/Process/Process.h"
#include "Platform/Process/Thread.h"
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
constexpr int kFillTries = 6;
constexpr int kLooks = 3;

// kRowMissing: no row with the connection's sides, or no table at all.
enum class Look { kOwner, kNoOwner, kRowMissing };

// The table as one call gives it. It grows between the call that sizes it and the one that fills
// it while other connections come and go, a flood of them as well: each try leaves twice the room
// of the last.
bool ReadTable(std::vector<unsigned char>& buffer) {
    DWORD size = 0;
    DWORD result = GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    size_t spare = size / 4 + kSpareRows * sizeof(MIB_TCPROW_OWNER_PID);
    for (int attempt = 0; attempt < kFillTries && result == ERROR_INSUFFICIENT_BUFFER; ++attempt, spare *= 2) {
        buffer.resize(size + spare);
        size = DWORD(buffer.size());
        result = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    return result == 0;
}

// One look at the table for the row whose local side is far and whose remote side is near.
Look FindOwner(const sockaddr_in& near, const sockaddr_in& far, DWORD& processId) {
    std::vector<unsigned char> buffer;
    if (!ReadTable(buffer)) {
        return Look::kRowMissing;
    }
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    bool closing = false;  // the sides in another state: an earlier connection, or this one ending
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwLocalAddr == far.sin_addr.s_addr && uint16_t(row.dwLocalPort) == far.sin_port &&
            row.dwRemoteAddr == near.sin_addr.s_addr && uint16_t(row.dwRemotePort) == near.sin_port) {
            if (row.dwState == MIB_TCP_STATE_ESTAB) {
                processId = row.dwOwningPid;
                return processId != 0 ? Look::kOwner : Look::kNoOwner;
            }
            closing = true;
        }
    }
    return closing ? Look::kNoOwner : Look::kRowMissing;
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
    // A peer that closed leaves its row for a minute or more. A row missing while we hold our end
    // slipped between two pieces of a table that changed as it was read, so look again.
    Look look = Look::kRowMissing;
    for (int tried = 0; tried < kLooks && look == Look::kRowMissing; ++tried) {
        look = FindOwner(near, far, processId);
    }
    return look == Look::kOwner;
}

bool ChannelToken::ConnectionIsProcess(SOCKET connection, DWORD processId) {
    sockaddr_in near{};
    sockaddr_in far{};
    int nearLength = sizeof near;
    int farLength = sizeof far;
    if (processId == 0 || getsockname(connection, reinterpret_cast<sockaddr*>(&near), &nearLength) != 0 ||
        getpeername(connection, reinterpret_cast<sockaddr*>(&far), &farLength) != 0) {
        return false;
    }
    const MIB_TCPROW sides{MIB_TCP_STATE_ESTAB, far.sin_addr.s_addr, far.sin_port, near.sin_addr.s_addr, near.sin_port};
    // As for the owner: a row missing while we hold our end slipped between two pieces of the table.
    bool held = false;
    for (int tried = 0; tried < kLooks; ++tried) {
        if (Platform::TcpConnectionFound(sides, processId, held)) {
            return held;
        }
    }
    return false;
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
