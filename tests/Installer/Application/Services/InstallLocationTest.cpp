/*
 * Checks how an install path is judged: which part of it already exists, whether its disk has
 * room, and which level of game data lies in or above the game folder. The tests work on real host
 * folders below a temporary folder, reached through drive Z. The disk check also depends on the
 * localized texts, which are defined and cleared within its test. The game data level has a probe
 * that looks afresh and a getter that keeps its first answer for the process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>
#include <string>

#include "Services/InstallLocation.h"
#include "Services/TextUtils.h"
#include "Services/SymbolTable.h"
#include "Support/TempFolder.h"

namespace {

TEST(InstallLocation, TheExistingFolderOfAPathKeepsItsSeparator) {
    TestSupport::TempFolder temp;
    std::filesystem::create_directories(temp.Join("Games"));
    const std::string base = "Z:" + ToBackslashes(temp.Path());
    struct Row {
        std::string path;
        std::string found;
    };
    // A shortened path ends in the separator after the last existing folder, while a path that
    // exists in full comes back as given, with or without its backslash. A drive root is the last
    // resort, and a relative path has none, so it gives an empty string.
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
    const std::string folder = "Z:" + ToBackslashes(temp.Path()) + "\\Not\\Yet";
    ::InstallerLocalization.Define("DiskIsTooFullFor%s", "Not enough room for %s.");
    ::InstallerLocalization.Define("CertainDiskHas%sButNeeds%sToInstall%s", "For %s the disk has %s but needs %s.");
    ::InstallerLocalization.Define("%.1fMB", "%.1f MB");
    ::InstallerLocalization.Define("%.1fGB", "%.1f GB");
    // Neither "Not" nor "Yet" exists, so the check has to work for a folder still to be made. A
    // requirement of 0 bytes must succeed.
    EXPECT_EQ(CheckDiskSpace(folder.c_str(), "Kelmspire II", "{DiskIsTooFullFor%s}", 0).GetLevel(),
              InstallerStatus::SUCCESS);
    const InstallerStatus full =
        CheckDiskSpace(folder.c_str(), "Kelmspire II", "{DiskIsTooFullFor%s}", uint64_t(1) << 62);
    EXPECT_EQ(full.GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(full.Text(), "Not enough room for Kelmspire II.");
    // The item, the free and the required size, for a key that shows all three.
    const InstallerStatus sizes =
        CheckDiskSpace(folder.c_str(), "X", "{CertainDiskHas%sButNeeds%sToInstall%s}", uint64_t(1) << 62);
    EXPECT_EQ(sizes.Text().find("For X the disk has "), 0u) << sizes.Text();
    // 1 << 62 is 4611686018427387904 bytes, which divided by 10^9 is 4611686018.4, so the sizes
    // are decimal. The free size depends on the host's disk and is therefore left out of both
    // comparisons.
    EXPECT_NE(sizes.Text().find(" but needs 4611686018.4 GB."), std::string::npos) << sizes.Text();
    ::InstallerLocalization.Clear();
}

}  // namespace

namespace {

TEST(InstallLocation, TheGameDataLevelCountsConsecutiveCommonArchives) {
    TestSupport::TempFolder temp;
    struct Row {
        const char* what;
        std::vector<const char*> files;  // below the temporary folder; the game folder is Game
        int32_t level;
    };
    // The level is 1 plus the number of archives found without a gap: common.TNK, then common-2,
    // then common-3. With common-2 missing, common-3 does not count and the level stays 2. Each
    // archive may lie in the game's Data folder or in the one beside the game folder, and a level
    // may mix the two.
    const Row rows[] = {
        {"none", {}, 1},
        {"the first generation", {"Game/Data/common.TNK"}, 2},
        {"a gap stops the count", {"Game/Data/common.TNK", "Game/Data/common-3.TNK"}, 2},
        {"in the folder above", {"Data/common.TNK", "Data/common-2.TNK"}, 3},
        {"all three, mixed", {"Game/Data/common.TNK", "Data/common-2.TNK", "Game/Data/common-3.TNK"}, 4},
        {"a folder of that name is no archive", {"Game/Data/common.TNK/"}, 1},
    };
    const std::string game = "Z:" + ToBackslashes(temp.Path()) + "\\Game\\";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // This deletes the temporary folder itself, and the next line makes it again together with
        // Game, so each row starts with an existing but empty game folder.
        std::filesystem::remove_all(temp.Path());
        std::filesystem::create_directories(temp.Join("Game"));
        for (const char* file : row.files) {
            const std::string path = temp.Join(file);
            // A trailing slash in the table asks for a directory with the archive's name instead
            // of a file.
            if (path.back() == '/') {
                std::filesystem::create_directories(path);
                continue;
            }
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            std::ofstream(path) << "tnk";
        }
        EXPECT_EQ(ProbeGameDataLevel(game.c_str()), row.level);
    }
    // The first answer is kept for the process.
    const int32_t first = GetExistingGameDataLevel(game.c_str());
    // The getter must ignore its new argument. The comparison is with its own first answer and not
    // a fixed number, because an earlier call in the same process may already have settled it.
    EXPECT_EQ(GetExistingGameDataLevel("Z:\\nowhere\\"), first);
    EXPECT_EQ(GetProductPatchIndex(), 1);
}

}  // namespace
