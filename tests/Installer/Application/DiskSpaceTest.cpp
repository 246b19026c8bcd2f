/*
 * Checks how the installer finds the existing part of a target path and how it reports a disk that
 * is too small. Both tests build Windows paths under drive Z: from a temporary folder, so the
 * folders they expect to find really exist. The disk check gets its texts through localization
 * keys, which the test defines beforehand and clears at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Application/InstallLocation.h"
#include "Application/TextUtils.h"
#include "ScriptEngine/SymbolTable.h"
#include "Support/TempFolder.h"

namespace {

TEST(InstallLocation, TheExistingFolderOfAPathKeepsItsSeparator) {
    TestSupport::TempFolder temp;
    std::filesystem::create_directories(temp.Join("Games"));
    // The temporary folder's own path, with backslashes, is reached through drive Z:.
    const std::string base = "Z:" + ToBackslashes(temp.Path());
    struct Row {
        std::string path;
        std::string found;
    };
    // A missing tail is cut back to the nearest folder that exists, and the separator after it
    // stays: Games\New\Sub gives Games\. A path that exists comes back as it was written, with or
    // without its last separator. A drive with nothing on it falls back to its root, and a
    // relative path gives an empty text.
    const Row rows[] = {
        {base + "\\Games\\New\\Sub", base + "\\Games\\"},
        {base + "\\Games", base + "\\Games"},
        {base + "\\Games\\", base + "\\Games\\"},
        {base + "\\Missing\\Deeper\\", base + "\\"},
        {"Q:\\Nothing\\Here", "Q:\\"},
        {"relative\\only", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(FindExistingFolder(row.path.c_str()), row.found);
    }
}

TEST(InstallLocation, TheDiskCheckNamesTheItemAndBothSizes) {
    TestSupport::TempFolder temp;
    // Neither Not nor Yet exists, so the free space has to come from a folder further up.
    const std::string folder = "Z:" + ToBackslashes(temp.Path()) + "\\Not\\Yet";
    ::InstallerLocalization.Define("DiskIsTooFullFor%s", "Not enough room for %s.");
    ::InstallerLocalization.Define("CertainDiskHas%sButNeeds%sToInstall%s", "For %s the disk has %s but needs %s.");
    ::InstallerLocalization.Define("%.1fMB", "%.1f MB");
    ::InstallerLocalization.Define("%.1fGB", "%.1f GB");
    EXPECT_EQ(CheckDiskSpace(folder.c_str(), "Kelmspire II", "{DiskIsTooFullFor%s}", 0).GetLevel(),
              InstallerStatus::SUCCESS);
    // A need of 2^62 bytes is beyond what a real disk has free, so the check fails on any test
    // machine.
    const InstallerStatus full =
        CheckDiskSpace(folder.c_str(), "Kelmspire II", "{DiskIsTooFullFor%s}", uint64_t(1) << 62);
    EXPECT_EQ(full.GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(full.Text(), "Not enough room for Kelmspire II.");
    // The item, the free and the required size, for a key that shows all three.
    const InstallerStatus sizes =
        CheckDiskSpace(folder.c_str(), "X", "{CertainDiskHas%sButNeeds%sToInstall%s}", uint64_t(1) << 62);
    EXPECT_EQ(sizes.Text().find("For X the disk has "), 0u) << sizes.Text();
    // Sizes use decimal units: 2^62 is 4,611,686,018,427,387,904 bytes, which divided by 10^9
    // gives 4611686018.4 GB. The free size differs between machines, so only the text around it is
    // compared.
    EXPECT_NE(sizes.Text().find(" but needs 4611686018.4 GB."), std::string::npos) << sizes.Text();
    ::InstallerLocalization.Clear();
}

}  // namespace
