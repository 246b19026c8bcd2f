#pragma once
// What ties a registration on the launcher's channel to one run of a tool the launcher started:
// the tool's process, which must own the registering connection, and a token of 16 bytes of the
// system's random source as 32 lower-case hexadecimal digits. The token travels in the tool's
// environment block (CommChannel::kRunTokenVariable), which other users cannot read as they can
// read a command line, and comes back in the registration (0x8001: word 0 the program kind, word 1 the
// tool's process id, payload the digits and a zero byte).
#include <cstddef>
#include <cstdint>
#include <string>

#include "Platform/Core/Types.h"
#include "Platform/Net/Winsock.h"

namespace ChannelToken {

constexpr size_t kDigits = 32;
// The registration's payload: the digits and their zero byte.
constexpr uint32_t kPayloadLength = kDigits + 1;

// A fresh token; false when the random source cannot be used.
[[nodiscard]] bool Make(std::string& token);

// Whether the payload is the token's digits with their zero byte; the time it takes does not
// depend on where they differ.
bool Matches(const void* payload, uint32_t length, const std::string& token);

// Whether the far end of one of this process's loopback connections is held by the process, from
// the system's TCP table and that process's descriptors; cheap however many processes run.
[[nodiscard]] bool ConnectionIsProcess(SOCKET connection, DWORD processId);

// Starts the program (its folder, its parameters) as "open" does, with the token added to this
// process's environment for it alone; the process id. False when it could not be started.
[[nodiscard]] bool StartTool(const std::string& program, const std::string& parameters, const std::string& directory,
                             const std::string& token, DWORD& processId);

}  // namespace ChannelToken
