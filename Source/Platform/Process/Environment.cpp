/*
 * Answers the Windows environment calls from the host's own variables, turning names and values to
 * UTF-8 on the way in and to wide text on the way out. A single lock covers the accesses made
 * here, and results are copied while it is held. The block of strings is a snapshot that later
 * changes do not reach.
 */
#include "Platform/Process/Environment.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"

extern char** environ;

namespace {

// getenv, setenv and unsetenv are not safe against each other.
std::mutex g_lock;

bool ValidName(LPCWSTR name) {
    if (!name || !*name) {
        return false;
    }
    for (const WCHAR* p = name; *p; ++p) {
        if (*p == u'=') {
            return false;
        }
    }
    return true;
}

}  // namespace

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    if (!ValidName(name)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    Platform::WideString value;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        const char* found = std::getenv(Platform::ToUtf8(name).c_str());
        if (!found) {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return 0;
        }
        // The text found belongs to the environment, and a later setenv may replace it, so it is
        // converted before the lock is let go.
        value = Platform::ToWide(found);
    }
    // The terminator needs room too: for "abc" a size of 3 returns 4, and a size of 4 copies the
    // text and returns 3.
    if (!buffer || size <= value.size()) {
        return DWORD(value.size() + 1);
    }
    std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
    // An empty value also returns 0; the cleared error tells it from a missing variable.
    SetLastError(0);
    return DWORD(value.size());
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
    if (!ValidName(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string hostName = Platform::ToUtf8(name);
    std::lock_guard<std::mutex> hold(g_lock);
    const int result = value ? setenv(hostName.c_str(), Platform::ToUtf8(value).c_str(), 1) : unsetenv(hostName.c_str());
    if (result != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

LPWSTR GetEnvironmentStringsW() {
    Platform::WideString block;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        for (char** entry = environ; entry && *entry; ++entry) {
            block += Platform::ToWide(*entry);
            block += u'\0';
        }
    }
    // With no variables the block is this terminator alone.
    block += u'\0';
    auto* copy = new WCHAR[block.size()];
    std::memcpy(copy, block.data(), block.size() * sizeof(WCHAR));
    return copy;
}

BOOL FreeEnvironmentStringsW(LPWSTR block) {
    delete[] block;
    return TRUE;
}
