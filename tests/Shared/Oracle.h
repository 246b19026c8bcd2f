#pragma once
// What the tests of the shared services need to run outside programs as oracles.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Oracle {

// Runs a shell command; its standard output is the result, its exit status goes to *status.
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
    std::string output;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status)
            *status = -1;
        return output;
    }
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        output.append(chunk, got);
    const int result = pclose(pipe);
    if (status)
        *status = result;
    return output;
}

inline std::string Hex(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Under CI every outside tool must be there.
inline bool UnderCI() {
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace Oracle
