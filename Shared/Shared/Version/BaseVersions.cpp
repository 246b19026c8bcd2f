// The game's "Base<N>" version folders, newest first.
#include <algorithm>
#include <utility>

#include "Shared/Version/ProductBlueprints.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Version {

namespace {

constexpr size_t kPathCapacity = 1024;

std::string JoinPath(const std::string& first, const std::string& second) {
    char joined[kPathCapacity];
    String::JoinPath(joined, sizeof(joined), first.c_str(), second.c_str());
    return joined;
}

// Called for each directory entry; context is the found vector of ListBaseVersions. Files and
// names that MatchBaseFolderName refuses are passed over.
bool CollectBase(const File::DirectoryEntry* entry) {
    auto* found = static_cast<std::vector<std::pair<long, std::string>>*>(entry->context);
    long number = 0;
    if (entry->isDirectory && MatchBaseFolderName(entry->name, number)) {
        found->emplace_back(number, entry->name);
    }
    return true;
}

}  // namespace

// Tries the product's versions folders in order and stops at the first that has a base version.
// The results are relative to the install path. Without an install path or a match, the list is
// empty and the result false.
bool ListBaseVersions(uint32_t productIndex, std::vector<std::string>& folders) {
    folders.clear();
    std::string install;
    if (!GetKM2InstallPathRecord().Read(install)) {
        return false;
    }
    for (const std::string& versions : GetVersionsFolder(productIndex)) {
        std::vector<std::pair<long, std::string>> found;
        // A versions folder that is missing has no base versions.
        (void)File::EnumerateDirectory(JoinPath(install, versions).c_str(), &found, &CollectBase, false);
        // Sorted by number, not by name: as text, "Base9" would come before "Base10" in descending
        // order.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& entry : found) {
            folders.push_back(JoinPath(versions, entry.second));
        }
        if (!folders.empty()) {
            return true;
        }
    }
    return false;
}

}  // namespace Version
