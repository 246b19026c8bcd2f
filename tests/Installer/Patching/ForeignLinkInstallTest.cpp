// A whole install into a folder that another user's link stands in for: the script is refused
// before anything is written, and what the link leads to stays as it was. Through the installing
// user's own link the same script is committed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Installer/Patching/PassRunner.h"
#include "ScriptEngine/ConflictManager.h"
#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "Shared/Version/VersionFixtures.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // nobody

TEST(ForeignLinkInstall, AnInstallThroughAnotherUsersLinkWritesNothing) {
    // Handing a link to another user's id takes root, so without it the foreign case can't be set
    // up.
    if (geteuid() != 0) {
        // Under CI a skip could pass unnoticed, so missing root counts as a failure there and as a
        // skip elsewhere.
        if (VersionFixtures::UnderCI())
            FAIL() << "the test must run as root to give a link to another user";
        GTEST_SKIP() << "not root: no link can be given to another user";
    }
    TestSupport::TempFolder temp;
    fs::create_directories(temp.Join("elsewhere/deeper"));
    std::ofstream(temp.Join("elsewhere/a.txt")) << "theirs";
    // A folder everyone may write, sticky as /tmp is.
    fs::create_directories(temp.Join("shared"));
    // The mode is set in a step of its own because create_directories leaves it subject to the
    // umask.
    fs::permissions(temp.Join("shared"), fs::perms::all | fs::perms::sticky_bit);
    const std::string script = temp.Join("InstallerFileList.xml");
    std::ofstream(script) << "<install><target location='user'>"
                             "<create_folder path='Data'/><create_folder path='Saves\\Slot1'/>"
                             "</target></install>";
    // The foreign case runs first, while "elsewhere" holds only what was put there above; the
    // second case then creates folders in it.
    for (const bool foreign : {true, false}) {
        SCOPED_TRACE(foreign ? "another user's link" : "the installing user's link");
        fs::remove_all(temp.Join("elsewhere/Data"));
        fs::remove_all(temp.Join("elsewhere/Saves"));
        ::ConflictManager.Clear();
        InstallerState.Reset();
        // Removes the link from the round before, not the folder it leads to.
        fs::remove(temp.Join("shared/game"));
        fs::create_symlink(temp.Join("elsewhere"), temp.Join("shared/game"));
        if (foreign) {
            // lchown changes the owner of the link itself; chown would follow it and hand over
            // "elsewhere" instead. In the other round the link keeps its maker, the user running
            // the test.
            ASSERT_EQ(::lchown(temp.Join("shared/game").c_str(), kOtherUser, kOtherUser), 0);
        }
        SetInstallFolder("Z:" + ToBackslashes(temp.Join("shared/game")) + "\\");
        InstallerState.uninstallFolder = GetInstallFolder();
        const PassRunner::Result result = PassRunner::RunScriptFile(script);
        EXPECT_EQ(result.committed, !foreign) << result.status.Text();
        EXPECT_EQ(fs::exists(temp.Join("elsewhere/Saves/Slot1")), !foreign);
        if (foreign) {
            EXPECT_EQ(result.status.GetLevel(), InstallerStatus::ERROR);
            EXPECT_NE(result.status.Text().find("another user"), std::string::npos) << result.status.Text();
            // Directory iteration has no fixed order, hence the sort. A "Data" or "Saves" left by
            // a partly run script would show up as an extra name.
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(temp.Join("elsewhere")))
                names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "deeper"}));
        }
    }
    ::ConflictManager.Clear();
    InstallerState.Reset();
}

}  // namespace
