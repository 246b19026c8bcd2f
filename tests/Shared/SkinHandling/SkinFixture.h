#pragma once
// Skin archives for tests: the small PNG files of tests/data/skin/png packed under the names a
// test asks for.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"

namespace SkinFixture {

inline std::string Png(const std::string& name) {
    const char* data = std::getenv("HX_TEST_DATA");
    std::ifstream in(std::string(data ? data : "tests/data") + "/skin/png/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Members as {name, bytes}; an empty one is a file of size 0.
inline bool MakeArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
    ArchiveHandle archive = 0;
    if (!KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr))
        return false;
    bool ok = true;
    for (const auto& [name, data] : members) {
        KFileHandle* file = nullptr;
        ok = KFileCreateFile(archive, name.c_str(), data.size(), 0, &file) && ok;
        if (file) {
            if (!data.empty())
                ok = KFileWriteFile(file, data.data(), uint32_t(data.size())) && ok;
            ok = KFileCloseFile(file) && ok;
        }
    }
    return KFileCloseArchive(archive) && ok;
}

}  // namespace SkinFixture
