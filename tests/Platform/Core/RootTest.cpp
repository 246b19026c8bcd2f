/*
 * Switches the machine's root folder to a temporary place and checks when that folder appears on
 * disk. The root is shared by the whole process, so each test saves the previous one and sets it
 * back at the end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "Platform/File/Path.h"
#include "Platform/Core/Root.h"
#include "Support/TempFolder.h"

TEST(PlatformRoot, SetRootSwitchesAndCreatesTheFolder) {
    const std::string previous = Platform::GetRootFolder();
    {
        TestSupport::TempFolder parent;
        const std::string root = parent.Join("machine");
        // The trailing slash is given on purpose: the root must come back without it.
        Platform::SetRootFolder((root + "/").c_str());
        EXPECT_EQ(root, Platform::GetRootFolder());
        struct stat info {};
        EXPECT_EQ(0, stat(root.c_str(), &info));
        EXPECT_TRUE(S_ISDIR(info.st_mode));
    }
    Platform::SetRootFolder(previous.c_str());
}

// The host's own files are reached without any machine state: a tool that only reads and
// writes host paths leaves no machine folder behind.
TEST(PlatformRoot, HostPathsMakeNoMachineFolder) {
    const std::string previous = Platform::GetRootFolder();
    {
        TestSupport::TempFolder parent;
        const std::string root = parent.Join("machine");
        Platform::SetRootFolder(root.c_str());
        const std::string file = parent.Join("file.txt");
        const Platform::HostPath resolved = Platform::ResolvePath(Platform::ToWide(file).c_str());
        EXPECT_EQ(resolved.error, 0u);
        EXPECT_EQ(resolved.host, file);
        EXPECT_EQ(Platform::ToUtf8(Platform::HostToWindowsPath(file)).substr(0, 2), "Z:");
        // GetRootFolderName only tells the name. GetRootFolder, used in the first test, would
        // create the folder and defeat the check below.
        EXPECT_EQ(root, Platform::GetRootFolderName());
        struct stat info {};
        EXPECT_NE(0, stat(root.c_str(), &info)) << "made before any machine state was asked for";
    }
    Platform::SetRootFolder(previous.c_str());
}
