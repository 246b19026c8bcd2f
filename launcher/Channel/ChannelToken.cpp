/*
 * Ties a tool's registration to the process started for it. Make draws the token, and StartTool
 * passes it to the new process and reports the process id; when the tool registers,
 * ConnectionIsProcess and then Matches decide whether it is let in. Nothing is kept here between
 * the calls: the caller holds the token and the id.
 */
#include "Channel/ChannelToken.h"

#include "Platform/Crypto/Crypt.h"
#include "Platform/Process/Environment.h"
#include "Platform/Core/Handle.h"
#include "Platform/Net/IpHelper.h"
#include "Platform/Process/Process.h"
#include "Platform/Process/Thread.h"
#include "Shared/CommChannel/RunToken.h"
#include "System/String/String.h"

namespace {

// A row missing while we hold our end slipped between two pieces of a table that changed as it
// was read: it is looked for again.
constexpr int kLooks = 3;

// This process's environment without the variable, then the variable with the value: one
// block of UTF-16 texts, each terminated, and a terminator at the end.
std::u16string EnvironmentWith(const std::string& name, const std::string& value) {
    const String::WideBuffer wideName(name.c_str());
    // The "=" belongs to the prefix, so only the variable itself is dropped: for a name "AB",
    // "AB=1" goes and "ABC=1" stays.
    const std::u16string prefix = std::u16string(wideName.Get()) + u"=";
    std::u16string block;
    if (LPWSTR strings = GetEnvironmentStringsW()) {
        // Entries lie end to end, each with its terminator; the + 1 steps over it, and an empty
        // entry ends the block.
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
    // Cleared first, so a failure leaves the caller with an empty token, never an old one.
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
        // High half first: the byte 0x3A becomes "3a", and 16 bytes fill the 32 digits.
        token.push_back(kHex[byte >> 4]);
        token.push_back(kHex[byte & 0x0F]);
    }
    return true;
}

bool ChannelToken::Matches(const void* payload, uint32_t length, const std::string& token) {
    // The lengths are checked before any byte is read. A token already used up is empty and so
    // matches nothing.
    if (!payload || length != kPayloadLength || token.size() != kDigits) {
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(payload);
    // Starts with the payload's last byte, which must be zero; the loop then gathers differing
    // bits without leaving early.
    unsigned difference = bytes[kDigits];
    for (size_t i = 0; i < kDigits; ++i) {
        difference |= unsigned(bytes[i] ^ static_cast<unsigned char>(token[i]));
    }
    return difference == 0;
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
    // The row is written from the far end's view: its local address is our peer's address, and its
    // remote address is ours.
    const MIB_TCPROW sides{MIB_TCP_STATE_ESTAB, far.sin_addr.s_addr, far.sin_port, near.sin_addr.s_addr, near.sin_port};
    bool held = false;
    // Only a row that was not found is looked for again; a found row settles the answer, and three
    // misses count as not held.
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
    // Quoted, so that a program path with spaces stays one argument.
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
    // CreateProcessW may write into the command line, so it gets the string's own buffer. An empty
    // directory becomes null, which gives the tool the launcher's current directory.
    if (!CreateProcessW(wideProgram.Get(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        environment.data(), directory.empty() ? nullptr : wideDirectory.Get(), &startup, &started)) {
        return false;
    }
    processId = started.dwProcessId;
    (void)CloseHandle(started.hThread);  // the process runs on without our handles
    (void)CloseHandle(started.hProcess);
    return true;
}
