#pragma once
// The sample medium installs as soon as it is started (its product data defines
// "AutostartInstall"). A start that must only finish or undo what a stopped run left is given the
// medium's product data without that entry, through --externalproductdataxml.
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "packages/tarnok/KFile.h"

namespace ProgramTests {

// Writes the product data of the medium's program, less "AutostartInstall", to file; throws when
// the medium holds none.
inline void WriteProductDataWithoutAutostart(const std::string& program, const std::string& file) {
    ArchiveHandle archive = 0;
    void* data = nullptr;
    uint64_t size = 0;
    const bool read = KFileOpenArchive(program.c_str(), 0, 0, &archive) &&
                      KFileLoadFileData(archive, "InstallCD\\Global\\Unpack\\ProductData.xml", &data, &size, 0, 0);
    const std::string text = read ? std::string(static_cast<const char*>(data), size_t(size)) : std::string();
    KFileFreeFileData(data);
    if (archive)
        (void)KFileCloseArchive(archive);
    const std::string without = std::regex_replace(text, std::regex("\n *AutostartInstall[^\n]*"), "");
    if (!read || without == text)
        throw std::runtime_error("the medium " + program + " has no product data that starts its install");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << without;
}

// The arguments of such a start.
inline std::vector<std::string> RecoveryArguments(const std::string& productData) {
    return {"--externalproductdataxml=" + productData};
}

}  // namespace ProgramTests
