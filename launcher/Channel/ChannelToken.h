#pragma once
// The token that ties a registration on the launcher's channel to one run of a tool the launcher
// started: 16 bytes of the system's random source as 32 lower-case hexadecimal digits, passed on
// the tool's command line as "--channelToken=<digits>" and sent back in its registration (0x8001:
// word 0 the program kind, word 1 the tool's process id, payload the digits and a zero byte).
#include <cstddef>
#include <cstdint>
#include <string>

#include "Platform/Types.h"

namespace ChannelToken {

constexpr size_t kDigits = 32;
// The registration's payload: the digits and their zero byte.
constexpr uint32_t kPayloadLength = kDigits + 1;
constexpr const char kOption[] = "--channelToken";

// A fresh token; false when the random source cannot be used.
[[nodiscard]] bool Make(std::string& token);

// Whether the payload is the token's digits with their zero byte; the time it takes does not
// depend on where they differ.
bool Matches(const void* payload, uint32_t length, const std::string& token);

// Whether the process is a child of this one.
bool IsChildProcess(DWORD processId);

}  // namespace ChannelToken
