// Links and junctions below the install folder: the recording refuses every change that would go
// through one, naming it, and accepts links at or above the install folder that the installing
// user or the administrator made; one another user planted there is refused too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "ScriptEngine/ConflictManager.h"
#include "Shared/Version/VersionFixtures.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

ConflictResolution Replace() {
    ConflictResolution resolution;
    resolution.resolution = ConflictResolution::kReplace;
    return resolution;
}

const UninstallInfo kNormal;

class ConflictManagerLinks : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp.Join("game/Data"));
        fs::create_directories(temp.Join("game/Saves"));
        fs::create_directories(temp.Join("elsewhere/deeper"));
        std::ofstream(temp.Join("elsewhere/a.txt")) << "theirs";
        std::ofstream(temp.Join("game/Data/map.dat")) << "ours";
        SetInstallFolder(At("game") + "\\");
        InstallerState.uninstallFolder = GetInstallFolder();
    }
    void TearDown() override {
        SetInstallFolder(std::string());
        InstallerState.uninstallFolder.clear();
    }
    std::string At(const std::string& name) const { return "Z:" + ToBackslashes(temp.Join(name)); }
    void Link(const std::string& to, const std::string& name) const {
        fs::create_symlink(temp.Join(to), temp.Join(name));
    }

    TestSupport::TempFolder temp;
    class ConflictManager manager;
};

TEST_F(ConflictManagerLinks, EveryChangeThroughALinkBelowTheInstallFolderIsRefusedAndNamesIt) {
    struct Row {
        const char* what;
        const char* link;  // made below game, pointing into elsewhere
        const char* to;
        std::function<InstallerStatus(class ConflictManager&, const std::string& game)> change;
        const char* named;  // the path the error names, below game
    };
    const Row rows[] = {
        {"a file written into a linked folder", "Docs", "elsewhere",
         [](auto& m, const std::string& g) { return m.AddFile(1, g + "\\Docs\\a.txt", kNormal, Replace(), false); },
         "Docs"},
        {"an optional file written into a linked folder", "Docs", "elsewhere",
         [](auto& m, const std::string& g) {
             return m.AddFileOptional(1, g + "\\Docs\\a.txt", kNormal, Replace(), true);
         },
         "Docs"},
        {"a file two levels below the link", "Docs", "elsewhere",
         [](auto& m, const std::string& g) {
             return m.AddFile(1, g + "\\Docs\\deeper\\b.txt", kNormal, Replace(), false);
         },
         "Docs"},
        {"a folder made in a linked folder", "Docs", "elsewhere",
         [](auto& m, const std::string& g) {
             return m.AddFolderOptional(1, g + "\\Docs\\new", kNormal, Replace(), true, false);
         },
         "Docs"},
        {"a file replaced where a link to a file stands", "Data\\config.ini", "elsewhere/a.txt",
         [](auto& m, const std::string& g) {
             return m.AddFile(1, g + "\\Data\\config.ini", kNormal, Replace(), false);
         },
         "Data\\config.ini"},
        {"a file deleted through a linked folder", "Docs", "elsewhere",
         [](auto& m, const std::string& g) { return m.DeleteFile(1, g + "\\Docs\\a.txt"); }, "Docs"},
        {"the linked folder deleted", "Docs", "elsewhere",
         [](auto& m, const std::string& g) { return m.DeleteFolder(1, g + "\\Docs"); }, "Docs"},
        {"a folder deleted whose contents hold a link", "Saves\\inner", "elsewhere",
         [](auto& m, const std::string& g) { return m.DeleteFolder(1, g + "\\Saves"); }, "Saves\\inner"},
        {"a folder replaced whose contents hold a link", "Saves\\inner", "elsewhere",
         [](auto& m, const std::string& g) { return m.AddFolder(1, g + "\\Saves", kNormal, Replace(), false, false); },
         "Saves\\inner"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        manager.Clear();
        fs::remove_all(temp.Join("game/Docs"));
        fs::remove_all(temp.Join("game/Saves/inner"));
        fs::remove(temp.Join("game/Data/config.ini"));
        Link(row.to, "game/" + ReplaceChar(row.link, '\\', '/'));
        const InstallerStatus status = row.change(manager, At("game"));
        EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR) << status.Text();
        EXPECT_NE(status.Text().find("\"" + At("game") + "\\" + row.named + "\""), std::string::npos) << status.Text();
        EXPECT_NE(status.Text().find("link"), std::string::npos) << status.Text();
    }
    EXPECT_EQ(fs::directory_iterator(temp.Join("elsewhere/deeper")), fs::directory_iterator());
}

TEST_F(ConflictManagerLinks, TheInstallFolderItselfOrAFolderAboveItMayBeALink) {
    // The user chose the install folder, wherever it points; the recording goes on as usual.
    Link("game", "chosen");
    SetInstallFolder(At("chosen") + "\\");
    InstallerState.uninstallFolder = GetInstallFolder();
    EXPECT_FALSE(manager.AddFile(1, At("chosen\\Data\\map.dat"), kNormal, Replace(), false).IsFailure());
    std::ofstream(temp.Join("game/Data/old.dat")) << "old";
    EXPECT_FALSE(manager.DeleteFile(1, At("chosen\\Data\\old.dat")).IsFailure());

    manager.Clear();
    Link(".", "above");
    SetInstallFolder(At("above\\game") + "\\");
    InstallerState.uninstallFolder = GetInstallFolder();
    EXPECT_FALSE(manager.AddFile(1, At("above\\game\\Data\\new.dat"), kNormal, Replace(), false).IsFailure());

    // Outside the install folder (the Start Menu, say) nothing is refused for a link.
    manager.Clear();
    SetInstallFolder(At("game") + "\\");
    Link("elsewhere", "menu");
    EXPECT_FALSE(manager.AddFile(1, At("menu\\Game.lnk"), kNormal, Replace(), false).IsFailure());
}

// The optional forms pass over a change that fails for any other reason, with a warning; a link is
// refused by them as by the plain forms.
TEST_F(ConflictManagerLinks, AnOptionalChangeThatFailsForAnotherReasonIsAWarning) {
    // A file stands where the change needs a folder.
    std::ofstream(temp.Join("game/Data/blocker")) << "a file";
    Link("elsewhere", "game/Docs");
    struct Row {
        const char* what;
        std::function<InstallerStatus(class ConflictManager&, const std::string& game)> change;
        InstallerStatus::Level level;
        const char* named;  // in the message
    };
    const Row rows[] = {
        {"an optional file below a file",
         [](auto& m, const std::string& g) {
             return m.AddFileOptional(1, g + "\\Data\\blocker\\a.txt", kNormal, Replace(), true);
         },
         InstallerStatus::WARNING, "blocker"},
        {"the same file not optional",
         [](auto& m, const std::string& g) {
             return m.AddFileOptional(1, g + "\\Data\\blocker\\a.txt", kNormal, Replace(), false);
         },
         InstallerStatus::ERROR, "blocker"},
        {"an optional folder below a file",
         [](auto& m, const std::string& g) {
             return m.AddFolderOptional(1, g + "\\Data\\blocker\\new", kNormal, Replace(), true, false);
         },
         InstallerStatus::WARNING, "blocker"},
        {"an optional file in the linked folder",
         [](auto& m, const std::string& g) {
             return m.AddFileOptional(1, g + "\\Docs\\a.txt", kNormal, Replace(), true);
         },
         InstallerStatus::ERROR, "link"},
        {"an optional file in the linked folder, in the first pass",
         [](auto& m, const std::string& g) {
             return m.AddFileOptional(0, g + "\\Docs\\a.txt", kNormal, Replace(), true);
         },
         InstallerStatus::ERROR, "link"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        manager.Clear();
        const InstallerStatus status = row.change(manager, At("game"));
        EXPECT_EQ(status.GetLevel(), row.level) << status.Text();
        EXPECT_NE(status.Text().find(row.named), std::string::npos) << status.Text();
    }
}

// Another user's link in a folder everyone may write (a sticky one, as /tmp is), as the install
// folder or as a folder on its way: the install is refused before anything is written, and what
// the link leads to stays as it was. The same links made by the installing user are followed.
class ForeignLinks : public ConflictManagerLinks {
protected:
    static constexpr uid_t kOtherUser = 65534;  // nobody

    void SetUp() override {
        ConflictManagerLinks::SetUp();
        fs::create_directories(temp.Join("shared"));
        fs::permissions(temp.Join("shared"), fs::perms::all | fs::perms::sticky_bit);
    }
    // False when this user may not give a link away (only the administrator may).
    bool Plant(const std::string& to, const std::string& name, bool foreign) const {
        Link(to, name);
        return !foreign || ::lchown(temp.Join(name).c_str(), kOtherUser, kOtherUser) == 0;
    }
    void SkipUnlessAdministrator() {
        if (geteuid() == 0)
            return;
        if (VersionFixtures::UnderCI())
            FAIL() << "the test must run as root to give a link to another user";
        GTEST_SKIP() << "not root: no link can be given to another user";
    }
};

TEST_F(ForeignLinks, ALinkOfAnotherUserAsTheInstallFolderOrOnItsWayIsRefused) {
    SkipUnlessAdministrator();
    struct Row {
        const char* what;
        const char* link;  // in shared, pointing into elsewhere (or to the test's folder)
        const char* to;
        const char* install;  // the install folder
        bool foreign;
    };
    const Row rows[] = {
        {"another user's link as the install folder", "shared/game", "elsewhere", "shared\\game", true},
        {"another user's link above the install folder", "shared/above", ".", "shared\\above\\game", true},
        {"the installing user's link as the install folder", "shared/game", "elsewhere", "shared\\game", false},
        {"the installing user's link above the install folder", "shared/above", ".", "shared\\above\\game", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        manager.Clear();
        fs::remove(temp.Join(row.link));
        ASSERT_TRUE(Plant(row.to, row.link, row.foreign));
        SetInstallFolder(At(row.install) + "\\");
        InstallerState.uninstallFolder = GetInstallFolder();
        const std::string linkPath = At(ReplaceChar(row.link, '/', '\\'));
        for (const InstallerStatus& status :
             {manager.AddFile(1, At(row.install) + "\\Data\\map.dat", kNormal, Replace(), false),
              manager.AddFolder(1, At(row.install) + "\\Saves", kNormal, Replace(), false, false),
              manager.AddFileOptional(1, At(row.install) + "\\readme.txt", kNormal, Replace(), true)}) {
            if (!row.foreign) {
                EXPECT_FALSE(status.IsFailure()) << status.Text();
                continue;
            }
            EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR) << status.Text();
            EXPECT_NE(status.Text().find("\"" + linkPath + "\""), std::string::npos) << status.Text();
            EXPECT_NE(status.Text().find("another user"), std::string::npos) << status.Text();
        }
        fs::remove(temp.Join(row.link));
    }
}

}  // namespace
