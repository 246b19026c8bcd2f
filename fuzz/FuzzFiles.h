#pragma once
// Files for targets whose code under test reads from disk.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace Fuzz {

// A path of this process's own in the temporary folder, so parallel fuzz jobs never share files.
inline std::string ScratchPath(const std::string& stem) {
    const char* temporary = std::getenv("TMPDIR");
    return std::string(temporary ? temporary : "/tmp") + "/" + stem + "-" + std::to_string(getpid());
}

// A run that cannot write its input is broken, not a finding: it stops loudly.
inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        std::abort();
    if (size != 0 && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);
}

}  // namespace Fuzz
