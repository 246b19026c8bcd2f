/*
 * Switches the machine root to a new folder below a temporary one, expects it created and reported
 * without the trailing slash, then puts the previous root back for later tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "Platform/Root.h"
#include "Support/TempFolder.h"

TEST(PlatformRoot, SetRootSwitchesAndCreatesTheFolder) {
    const std::string previous = Platform::GetRootFolder();
    {
        TestSupport::TempFolder parent;
        const std::string root = parent.Join("machine");
        Platform::SetRootFolder((root + "/").c_str());
        EXPECT_EQ(root, Platform::GetRootFolder());
        struct stat info {};
        EXPECT_EQ(0, stat(root.c_str(), &info));
        EXPECT_TRUE(S_ISDIR(info.st_mode));
    }
    Platform::SetRootFolder(previous.c_str());
}
