/*
 * Fetches the launcher's token from the environment once, deleting the variable so a second call
 * returns empty.
 */
#include "Shared/CommChannel/RunToken.h"

#include "Platform/Process/Environment.h"
#include "System/String/String.h"

std::string CommChannel::TakeRunToken() {
    const String::WideBuffer name(kRunTokenVariable);
    WCHAR value[64] = {};
    const DWORD length = GetEnvironmentVariableW(name, value, DWORD(sizeof value / sizeof value[0]));
    (void)SetEnvironmentVariableW(name, nullptr);  // gone either way
    // 63 characters fit; for longer values the call returns the size needed.
    if (length == 0 || length >= sizeof value / sizeof value[0]) {
        return std::string();
    }
    return std::string(value, value + length);  // the digits are ASCII
}
