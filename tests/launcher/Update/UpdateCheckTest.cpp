// The update check against a real patch server on loopback: the version report it posts, and
// what each kind of answer makes of the needed updates.
#include <gtest/gtest.h>

#include "LauncherFixture.h"
#include "PatchServer.h"
#include "Shared/Version/VersionFixtures.h"
#include "System/URL/HttpServers.h"

using namespace LauncherTests;
using VersionFixtures::ComponentXml;
using VersionFixtures::WriteFile;

namespace {

class UpdateCheck : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        std::string error;
        // The server starts before realmlist.stf is written, since the text for that file is asked
        // from the running server. A failed start ends SetUp and the test body is not run.
        ASSERT_TRUE(m_server.Start(m_root.Path(), error)) << error;
        WriteFile(Game("Support/realmlist.stf"), m_server.RealmList());
        WriteFile(Game("Mods/Core.KM2Mod/deDE.KM2Data/HalvorixComponent.xml"), ComponentXml("K2", "deDE", "1.0.0.1"));
        WriteFile(Game("Mods/Core.KM2Mod/frFR.KM2Data/HalvorixComponent.xml"), ComponentXml("K2", "frFR", "1.0.0.2"));
    }

    // One line per update, so a single comparison covers the number of updates, their order and
    // their fields.
    static std::string Describe(const std::vector<UpdateRecord>& updates) {
        std::string text;
        for (const UpdateRecord& update : updates)
            text += update.product + "/" + update.component + " " + update.url + "|" + update.localPath + "|" +
                    update.md5 + "|" + update.targetVersion + "\n";
        return text;
    }

    PatchServer m_server;
};

// The record's text is four fields split by semicolons: the address, the local file, the MD5 and
// the version the update leads to.
const char kFrenchUpdate[] =
    "<record program=\"K2\" component=\"frFR\">http://h/fr.torrent;Updates/fr.tnk;"
    "0123456789abcdef0123456789abcdef;1.0.0.3</record>";

}  // namespace

TEST_F(UpdateCheck, TheReportNamesEveryInstalledComponentAndEachAnswerKindGivesItsResult) {
    struct Row {
        const char* label;
        std::string rules;
        bool obtained;
        std::string updates;
        const char* logged;
    };
    const std::string fr = "K2/frFR http://h/fr.torrent|Updates/fr.tnk|0123456789abcdef0123456789abcdef|1.0.0.3\n";
    // Each rule is a heading that starts with "===" and the answer below it. In the first row frFR
    // is named first but deDE is expected first, so the result does not follow the answer's order,
    // and "  0" loses its blanks. The dripping row is obtained and still logs a failure: the first
    // answer runs into the 8000 ms limit and a further request gets the whole one.
    const Row rows[] = {
        {"two records, blanks after the separators",
         "=== *\n<version>" + std::string(kFrenchUpdate) +
             "<record program=\"K2\" component=\"deDE\">u2; "
             "Updates\\de.tnk;  0; 1.1.0.0</record></version>\n",
         true, "K2/deDE u2|Updates\\de.tnk|0|1.1.0.0\n" + fr, ""},
        {"no record", "=== *\n<version/>\n", true, "", ""},
        {"an empty body", "=== * 200\n", true, "", ""},
        {"a record naming no reported component",
         "=== *\n<v><record program=\"K2\" component=\"esES\">a;b;c;d</record></v>\n", true, "", ""},
        {"the first text of a component stays",
         "=== *\n<v><record program=\"K2\" component=\"frFR\">x;y;z;w</record><record program=\"K2\" "
         "component=\"frFR\">u;p;m;9.9.9.9;rest</record></v>\n",
         true, "K2/frFR x|y|z|w\n", ""},
        {"a fourth separator ends the text",
         "=== *\n<v><record program=\"K2\" component=\"frFR\">u;p;m;9.9.9.9;rest</record></v>\n", true,
         "K2/frFR u|p|m|9.9.9.9\n", ""},
        {"not XML", "=== *\n<version><record program=\n", false, "",
         "Failed to retrieve version information from Kettlemoor."},
        {"a server error", "=== * 500\noops\n", false, "", "Failed to retrieve version information from Kettlemoor."},
        {"three fields", "=== *\n<v><record program=\"K2\" component=\"frFR\">a;b;c</record></v>\n", false, "",
         "Unable to process version information from Kettlemoor."},
        {"a file outside the game folder",
         "=== *\n<v><record program=\"K2\" component=\"frFR\">a;..\\..\\x.exe;c;d</record></v>\n", false, "",
         "Unable to process version information from Kettlemoor."},
        {"an absolute file", "=== *\n<v><record program=\"K2\" component=\"frFR\">a;C:\\x.exe;c;d</record></v>\n",
         false, "", "Unable to process version information from Kettlemoor."},
        // Neither would end by itself: one holds the launcher's memory, the other its start-up.
        {"an answer without end", "=== * endless\n<v>" + std::string(kFrenchUpdate) + "\n", false, "",
         "The patch server's answer is longer than 1048576 bytes."},
        {"an answer dripping a byte at a time, then a whole one",
         "=== * drip\n<v>" + std::string(kFrenchUpdate) + "</v>\n", true, fr,
         "The patch server's answer did not come whole within 8000 ms."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Without this reset a row would get the kept result of the row before it and its own
        // rules would not be asked for.
        Launcher::ResetUpdateCheck();
        Launcher::ResetUpdateRounds();
        m_server.SetRules(row.rules);
        // One blank record would be described as "/ |||", so the rows that expect no text also
        // show that the list is emptied, on failure too.
        std::vector<UpdateRecord> updates(1);  // whatever the caller held goes
        EXPECT_EQ(Launcher::CheckForUpdates(updates), row.obtained);
        EXPECT_EQ(Describe(updates), row.updates);
        if (*row.logged) {
            EXPECT_NE(LogText().find(row.logged), std::string::npos);
        }
    }
    const std::vector<std::string> reports = m_server.Reports();
    ASSERT_FALSE(reports.empty());
    // Both installed components travel in one report, frFR before deDE.
    EXPECT_EQ(reports.front(),
              "<version program=\"K2\"><record program=\"K2\" component=\"frFR\" version=\"1.0.0.2\" />"
              "<record program=\"K2\" component=\"deDE\" version=\"1.0.0.1\" /></version>");
}

TEST_F(UpdateCheck, AnswerOnceObtainedIsKeptUntilTheCheckIsReset) {
    m_server.SetRules("=== *\n<v>" + std::string(kFrenchUpdate) + "</v>\n");
    std::vector<UpdateRecord> updates;
    ASSERT_TRUE(Launcher::CheckForUpdates(updates));
    ASSERT_EQ(updates.size(), 1u);
    // The server would now name no update, so the one record still returned below can only be the
    // kept answer.
    m_server.SetRules("=== *\n<v/>\n");
    ASSERT_TRUE(Launcher::CheckForUpdates(updates));
    EXPECT_EQ(updates.size(), 1u);
    // Counted before the reset, so that exactly one new request can be shown after it.
    const size_t asked = m_server.Reports().size();
    Launcher::ResetUpdateCheck();
    ASSERT_TRUE(Launcher::CheckForUpdates(updates));
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(m_server.Reports().size(), asked + 1);
}

TEST_F(UpdateCheck, AServerThatAnswersNothingIsAskedThreeTimesAndTheFailureStaysUntilAReset) {
    // The server closes the connection without a reply. Such a request is repeated, three in all,
    // before the check gives up.
    m_server.SetRules("=== * close\n");
    std::vector<UpdateRecord> updates;
    EXPECT_FALSE(Launcher::CheckForUpdates(updates));
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(m_server.Reports().size(), 3u);
    // The server would answer from here on. The check still fails and the count stays at three
    // until the reset, which shows that a failure is kept like an answer.
    m_server.SetRules("=== *\n<v>" + std::string(kFrenchUpdate) + "</v>\n");
    EXPECT_FALSE(Launcher::CheckForUpdates(updates)) << "the window after a failed start-up check asks nobody";
    EXPECT_EQ(m_server.Reports().size(), 3u);
    Launcher::ResetUpdateCheck();
    EXPECT_TRUE(Launcher::CheckForUpdates(updates));
    EXPECT_EQ(updates.size(), 1u);
}

TEST_F(UpdateCheck, RoundsAreEstimatedFromTheVersionsEachRoundGivesAndBounded) {
    // 1.0.0.2 -> 1.0.0.3 -> 1.0.0.4, then nothing.
    m_server.SetRules("=== version=\"1.0.0.2\"\n<v>" + std::string(kFrenchUpdate) +
                      "</v>\n=== version=\"1.0.0.3\"\n<v><record program=\"K2\" component=\"frFR\">u;f;0;1.0.0.4"
                      "</record></v>\n=== *\n<v/>\n");
    std::vector<UpdateRecord> updates;
    ASSERT_TRUE(Launcher::CheckForUpdates(updates));
    EXPECT_EQ(updates.size(), 1u);
    EXPECT_EQ(Launcher::GetUpdateRoundCount(), 2);
    const std::vector<std::string> reports = m_server.Reports();
    ASSERT_EQ(reports.size(), 3u);
    // The second report gives frFR the version its update would leave, although nothing was
    // installed, while deDE, which has no update, keeps its installed version.
    EXPECT_NE(reports[1].find("component=\"frFR\" version=\"1.0.0.3\""), std::string::npos);
    EXPECT_NE(reports[1].find("component=\"deDE\" version=\"1.0.0.1\""), std::string::npos);

    // A server that always names an update ends the estimate at its bound.
    Launcher::ResetUpdateCheck();
    Launcher::ResetUpdateRounds();
    m_server.SetRules("=== *\n<v><record program=\"K2\" component=\"frFR\">u;f;0;1.0.0.2</record></v>\n");
    ASSERT_TRUE(Launcher::CheckForUpdates(updates));
    EXPECT_EQ(Launcher::GetUpdateRoundCount(), Launcher::kMaxUpdateRounds);
}

TEST(VersionReport, ValuesAreEscapedSoTheyStayInsideTheirAttributes) {
    // Unescaped, the quote after the 1 would close the version attribute and add another one.
    // Escaped, it becomes &quot; and the whole value stays a version.
    const Version::ComponentRecord record(Version::StringToCode("K2"), Version::StringToCode("a\"<&"), "path",
                                          "1\" injected=\"x");
    EXPECT_EQ(Launcher::BuildVersionReport("K2", {record}),
              "<version program=\"K2\"><record program=\"K2\" component=\"a&quot;&lt;&amp;\" "
              "version=\"1&quot; injected=&quot;x\" /></version>");
    EXPECT_EQ(Launcher::BuildVersionReport("K2", {}), "<version program=\"K2\"></version>");
    const Version::ComponentRecord huge(Version::StringToCode("K2"), Version::StringToCode("enUS"), "p",
                                        std::string(2000, '9'));
    // The whole report is empty, not just the one record left out.
    EXPECT_EQ(Launcher::BuildVersionReport("K2", {huge}), "") << "an element cut short is never sent";
}

TEST(UpdateText, FieldsAndPathsThatStayInTheGameFolder) {
    struct Row {
        const char* path;
        bool inside;
    };
    // Both slashes separate parts. Dots inside a name are harmless, as in "a..b.tnk", and so is a
    // single "." part, but "..", "..." and ". ." are refused as parts, even in "Updates\.." which
    // would not leave the folder. A leading slash, a drive letter with or without a slash, and an
    // empty path are refused too.
    const Row rows[] = {{"Updates/a.tnk", true},
                        {"Updates\\b\\c.tnk", true},
                        {"a..b.tnk", true},
                        {"./a.tnk", true},
                        {"../a.tnk", false},
                        {"Updates/../../a", false},
                        {"Updates\\..", false},
                        {"...\\a", false},
                        {". .\\a", false},
                        {"/etc/passwd", false},
                        {"\\\\server\\share", false},
                        {"C:\\a", false},
                        {"C:a", false},
                        {"", false}};
    for (const Row& row : rows)
        EXPECT_EQ(Launcher::IsPathInsideFolder(row.path), row.inside) << row.path;
    UpdateRecord record;
    EXPECT_TRUE(Launcher::ParseUpdateText("u; p;  m;v", record));
    EXPECT_EQ(record.localPath, "p");
    EXPECT_EQ(record.md5, "m");
    // An empty field is refused, here the local file and below the version, although the
    // semicolons are all there.
    EXPECT_FALSE(Launcher::ParseUpdateText("u;;m;v", record));
    EXPECT_FALSE(Launcher::ParseUpdateText("u;p;m;", record));
}
