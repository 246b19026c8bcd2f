/*
 * Drives the listing of an install's BaseN version folders through each failure before the
 * success. Without an install path, or without a Versions folder below it, the call returns false.
 */
#include <gtest/gtest.h>

#include "Platform/Registry/Registry.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Shared/Version/ProductBlueprints.h"
#include "Support/TempFolder.h"
#include "System/File/File.h"

namespace {

TEST(BaseVersions, ListsBaseFoldersNewestFirst) {
    Platform::ClearRegistry();
    Version::ResetKM2InstallPathRecord();
    TestSupport::TempFolder game;
    std::vector<std::string> folders;
    EXPECT_FALSE(Version::ListBaseVersions(1, folders));  // no install path
    ASSERT_TRUE(
        KRegCompatSaveString("Kelmspire II Retail", "InstallPath", KREGCOMPAT_MACHINE_ONLY, game.Path().c_str(), true));
    EXPECT_FALSE(Version::ListBaseVersions(1, folders));  // no versions folder
    // The name filter ignores case but wants digits to the end, so Other and Base1x drop out. The
    // order is numeric: 12, 7, 5, where a descending text sort would put Base5 before Base12.
    for (const char* name :
         {"Versions/Base5", "Versions/Base12", "Versions/base7", "Versions/Other", "Versions/Base1x"}) {
        ASSERT_TRUE(File::CreateDirectoryPath(game.Join(name).c_str(), true));
    }
    ASSERT_TRUE(Version::ListBaseVersions(1, folders));
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_NE(folders[0].find("Base12"), std::string::npos);
    EXPECT_NE(folders[1].find("base7"), std::string::npos);
    EXPECT_NE(folders[2].find("Base5"), std::string::npos);
    Version::ResetKM2InstallPathRecord();
    Platform::ClearRegistry();
}

}  // namespace
