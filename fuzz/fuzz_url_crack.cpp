// Splits arbitrary text as a URL: with parts copied into small buffers, pointed into the text,
// or both, with and without the extra information asked for separately. A part pointed into the
// text must lie inside it.
#include <cstdint>
#include <cstdlib>

#include "FuzzInput.h"
#include "Platform/Internet/WinInet.h"

namespace {

void CheckInside(const char* part, DWORD length, const char* text, size_t size) {
    if (part && length && (part < text || part + length > text + size)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Input input(data, size);
    const uint8_t mode = input.Byte();
    const DWORD capacity = input.Byte();
    std::vector<uint8_t> rest = input.Rest();
    if (rest.empty()) {
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(rest.data());
    std::vector<char> host(capacity + 1), path(capacity + 1), extra(capacity + 1);
    URL_COMPONENTSA parts = {};
    parts.dwStructSize = sizeof(parts);
    const bool copy = mode & 1;
    parts.lpszHostName = copy ? host.data() : nullptr;
    parts.dwHostNameLength = copy ? capacity : 1;
    parts.lpszUrlPath = (mode & 2) ? path.data() : nullptr;
    parts.dwUrlPathLength = (mode & 2) ? capacity : 1;
    if (mode & 4) {
        parts.lpszExtraInfo = (mode & 8) ? extra.data() : nullptr;
        parts.dwExtraInfoLength = (mode & 8) ? capacity : 1;
    }
    parts.dwSchemeLength = 1;
    parts.dwUserNameLength = 1;
    parts.dwPasswordLength = 1;
    if (InternetCrackUrlA(text, DWORD(rest.size()), 0, &parts)) {
        CheckInside(parts.lpszScheme, parts.dwSchemeLength, text, rest.size());
        CheckInside(parts.lpszUserName, parts.dwUserNameLength, text, rest.size());
        CheckInside(parts.lpszPassword, parts.dwPasswordLength, text, rest.size());
        if (!copy) {
            CheckInside(parts.lpszHostName, parts.dwHostNameLength, text, rest.size());
        }
    }
    return 0;
}
