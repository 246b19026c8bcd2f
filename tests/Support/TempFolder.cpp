#include "Support/TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace TestSupport {
namespace {

constexpr const char* kHolderVariable = "HX_TEST_TEMP";

std::filesystem::path BaseFolder() {
    if (const char* holder = std::getenv(kHolderVariable); holder && *holder)
        return holder;
    return std::filesystem::temp_directory_path();
}

}  // namespace

TempFolder::TempFolder() {
    std::string pattern = (BaseFolder() / "hxtest-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder in " + BaseFolder().string());
    m_path = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

void HoldTempFoldersIn(const TempFolder& folder) {
    if (setenv(kHolderVariable, folder.Path().c_str(), 1) != 0)
        throw std::runtime_error("cannot set " + std::string(kHolderVariable));
}

}  // namespace TestSupport
