#include <gtest/gtest.h>

#include <string>

#include "Services/TextUtils.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Patching/ArchiveContentScan.h"
#include "Support/TempFolder.h"
#include "System/String/String.h"
#include "packages/tarnok/KFile.h"

namespace {

using PatchFixtures::Members;

struct ArchiveContentScan : testing::Test {
    TestSupport::TempFolder temp;

    // The archive's path as the installer names it.
    std::string Make(const std::string& name, const Members& members) {
        const std::string path = "Z:" + ToBackslashes(temp.Join(name));
        EXPECT_TRUE(PatchFixtures::MakeArchiveWithMarkers(path, members, {}));
        return path;
    }
    static HdFileInfo Listed(const char* locale) {
        HdFileInfo info;
        CopyLocaleCode(info.locale, locale);
        return info;
    }
};

// Listed files that the backup holds are marked with the backup's size, files it holds that no
// list names are added under the code, and a file of another locale is left alone.
TEST_F(ArchiveContentScan, TheBackupMarksListedFilesAndAddsUnlistedOnes) {
    const std::string backup = Make("Backup.TNK", {{"a.txt", "abc"}, {"Sub/b.txt", "bbbbb"}, {"c.txt", "cc"}});
    HdFileMap files;
    files.emplace("A.TXT", Listed("BASE"));
    files.emplace("c.txt", Listed("deDE"));
    files.emplace("d.txt", Listed("base"));
    bool found = false;

    const InstallerStatus status = PatchScript::FindHdFilesInBackup(backup, "base", found, files);
    ASSERT_FALSE(status.IsFailure()) << status.Text();
    EXPECT_TRUE(found);

    ASSERT_EQ(files.count("a.txt"), 1u);
    EXPECT_TRUE(files.find("a.txt")->second.inBackup);
    EXPECT_EQ(files.find("a.txt")->second.size, 3u);
    ASSERT_EQ(files.count("Sub\\b.txt"), 1u);
    const HdFileInfo& b = files.find("Sub\\b.txt")->second;
    EXPECT_TRUE(b.inBackup);
    EXPECT_STREQ(b.locale, "base");
    EXPECT_EQ(b.size, 5u);
    ASSERT_EQ(files.count("c.txt"), 2u);
    for (auto [it, end] = files.equal_range("c.txt"); it != end; ++it) {
        EXPECT_TRUE(it->second.inBackup == String::Equals(it->second.locale, "base")) << it->second.locale;
    }
    EXPECT_FALSE(files.find("d.txt")->second.inBackup);

    const PatchScript::ArchiveContents* contents = PatchScript::GetArchiveContents("base");
    ASSERT_NE(contents, nullptr);
    EXPECT_EQ(*contents, (PatchScript::ArchiveContents{{"Sub\\b.txt", 5}, {"a.txt", 3}, {"c.txt", 2}}));
}

// An empty backup leaves the flag clear; a later scan of the code replaces what the earlier one
// found; a missing archive is an ERROR that names it.
TEST_F(ArchiveContentScan, EmptyRescannedAndMissingBackups) {
    HdFileMap files;
    bool found = false;
    ASSERT_FALSE(PatchScript::ScanArchiveContents(Make("Old.TNK", {{"old.txt", "o"}}), "enUS").IsFailure());
    EXPECT_FALSE(PatchScript::FindHdFilesInBackup(Make("Empty.TNK", {}), "enUS", found, files).IsFailure());
    EXPECT_FALSE(found);
    EXPECT_TRUE(files.empty());
    ASSERT_NE(PatchScript::GetArchiveContents("enUS"), nullptr);
    EXPECT_TRUE(PatchScript::GetArchiveContents("enUS")->empty());

    const std::string missing = "Z:" + ToBackslashes(temp.Join("Missing.TNK"));
    const InstallerStatus status = PatchScript::FindHdFilesInBackup(missing, "kmor", found, files);
    EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
    EXPECT_NE(status.Text().find("Missing.TNK"), std::string::npos) << status.Text();
    EXPECT_FALSE(found);
    EXPECT_EQ(PatchScript::GetArchiveContents("kmor"), nullptr);
}

}  // namespace
