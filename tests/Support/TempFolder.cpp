/*
 * Creates uniquely named folders and removes their trees on destruction; once TMPDIR names one,
 * later ones are created inside it.
 */
#include "Support/TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace TestSupport {

TempFolder::TempFolder() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::string pattern = (base / "hxtest-XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern then holds the real path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder in " + base.string());
    m_path = pattern;
}

TempFolder::~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

void HoldTempFoldersIn(const TempFolder& folder) {
    if (setenv("TMPDIR", folder.Path().c_str(), 1) != 0)
        throw std::runtime_error("cannot set TMPDIR");
}

}  // namespace TestSupport
