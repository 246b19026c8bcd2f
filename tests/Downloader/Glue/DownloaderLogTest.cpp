/*
 * Writes through the downloader's log into a temporary folder and reads the files back, then
 * checks date-stamped paths and the message table for several user languages. The log tests share
 * the DownloaderLog instance and the base folder of log channel 0, so a fixture sets both before a
 * test and puts them back after it. Inside a test the order is to configure the instance, open a
 * DownloaderLogFile, log, and compare what is found on disk. The last two tests use no fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Glue/DownloaderLog.h"
#include "Glue/DownloaderMessages.h"
#include "Platform/System/UserInfo.h"
#include "Support/TempFolder.h"
#include "System/File/File.h"
#include "System/Log/Log.h"

namespace {

// A file that cannot be opened gives an empty text rather than an error, so a check that some line
// is absent proves something only next to one that finds a line.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The downloader log writes below a private base folder and is switched back afterwards.
class DownloaderLogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_base = m_folder.Path() + "/";
        Log::SetChannelOption(0, Log::kOptionBaseFolder, m_base.c_str());
        // Relative to the base folder, so the files land in the temporary folder's Logs subfolder,
        // where the tests look for them.
        DownloaderLog::Instance().SetDirectory("Logs/");
        DownloaderLog::Instance().SetLevel(1);
        DownloaderLog::Instance().SetEnabled(true);
    }
    void TearDown() override {
        // Flushed while channel 0 still has the temporary base folder. The instance outlives the
        // test, so its directory and level are reset as well.
        Log::Flush(0);
        Log::SetChannelOption(0, Log::kOptionBaseFolder, static_cast<const char*>(nullptr));
        DownloaderLog::Instance().SetDirectory("Logs/");
        DownloaderLog::Instance().SetLevel(0);
    }

    // Destroyed with the fixture object, which happens after TearDown, so the folder object still
    // exists during the flush.
    TestSupport::TempFolder m_folder;
    std::string m_base;
};

TEST_F(DownloaderLogFiles, WritesLinesUpToTheLevel) {
    DownloaderLogFile file;
    // A null first argument puts the file straight into the log directory; a name there becomes a
    // subfolder.
    file.Open(nullptr, "Downloader.log");
    EXPECT_EQ(file.Path(), "Logs/Downloader.log");
    file.Log(1, "first");
    file.Log(2, "too detailed");
    file.Log("plain");
    const std::string text = ReadText(m_folder.Join("Logs/Downloader.log"));
    EXPECT_NE(text.find("first (L:1)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("too detailed"), std::string::npos) << text;
    EXPECT_NE(text.find("plain\n"), std::string::npos) << text;
}

TEST_F(DownloaderLogFiles, LoggingOffWritesNothing) {
    // Must come before Open: the file then gets no path, and not even the Logs folder is made.
    DownloaderLog::Instance().SetEnabled(false);
    DownloaderLogFile file;
    file.Open("peer", "peer.log");
    EXPECT_EQ(file.Path(), "");
    file.Log("nothing");
    DownloaderLog::Instance().SetEnabled(true);
    EXPECT_FALSE(File::IsDirectory(m_folder.Join("Logs").c_str()));
}

TEST_F(DownloaderLogFiles, UniqueFoldersSkipThoseThatExist) {
    ASSERT_TRUE(File::CreateDirectoryPath(m_folder.Join("Logs/session").c_str(), true));
    ASSERT_TRUE(File::CreateDirectoryPath(m_folder.Join("Logs/session-1").c_str(), true));
    const std::string request = "Logs/session/";
    // session and session-1 are taken, so 2 is the first free number; the slash that ends the
    // request ends the result too.
    EXPECT_EQ(DownloaderLog::Instance().UniqueFolder(request), "Logs/session-2/");
    ASSERT_TRUE(File::CreateDirectoryPath(m_folder.Join("Logs/session-2").c_str(), true));
    // A new search would now have to pass over session-2 as well, so the same answer shows the
    // first one being reused.
    EXPECT_EQ(DownloaderLog::Instance().UniqueFolder(request), "Logs/session-2/");  // remembered
    DownloaderLogFile file;
    file.Open("fresh", "peer.log");
    EXPECT_EQ(file.Path(), "Logs/fresh/peer.log");
}

// A log folder given as a full path, in either form, is where the files go, and nothing lands
// below the base folder (the program's folder by default).
TEST_F(DownloaderLogFiles, AFolderGivenAsAFullPathIsThatFolder) {
    TestSupport::TempFolder elsewhere;
    std::string windows = "Z:" + elsewhere.Path() + "/windows/";
    for (char& character : windows) {
        if (character == '/')
            character = '\\';
    }
    for (const std::string& folder : {elsewhere.Path() + "/host/", windows}) {
        SCOPED_TRACE(folder);
        DownloaderLog::Instance().SetDirectory(folder);
        DownloaderLogFile general;
        general.Open(nullptr, "Downloader.log");
        general.Log("general line");
        DownloaderLogFile peer;
        peer.Open("peer", "peer.log");
        peer.Log("peer line");
        // The files are read only after the loop, through their host paths, so each pass flushes
        // its own lines.
        Log::Flush(0);
    }
    for (const char* sub : {"host", "windows"}) {
        SCOPED_TRACE(sub);
        const std::string logs = elsewhere.Join(sub);
        EXPECT_NE(ReadText(logs + "/Downloader.log").find("general line\n"), std::string::npos);
        EXPECT_NE(ReadText(logs + "/peer/peer.log").find("peer line\n"), std::string::npos);
    }
    EXPECT_TRUE(std::filesystem::is_empty(m_folder.Path()));
}

TEST(DownloaderLogPaths, DatedPathStampsTheFileName) {
    char path[512];
    ASSERT_TRUE(Log::MakeDatedPath(0, "/tmp/x/dummy.txt", path, sizeof path, false));
    const std::string text = path;
    const size_t name = text.find_last_of("\\/");
    ASSERT_NE(name, std::string::npos);
    const std::string file = text.substr(name + 1);
    // The stamp with its two dashes takes 14 characters and dummy.txt 9, so 23 in all. Index 6 is
    // the dash between date and time, index 13 the one before the old name. The digits follow the
    // clock and are not compared.
    ASSERT_EQ(file.size(), std::string("yymmdd-hhmmss-dummy.txt").size()) << text;
    EXPECT_EQ(file[6], '-');
    EXPECT_EQ(file.substr(13), "-dummy.txt");
}

TEST(DownloaderMessageTable, SelectsTheUsersLanguage) {
    struct Row {
        uint16_t language;
        const char* locale;
    } table[] = {{1029, "csCZ"}, {1031, "deDE"}, {2057, "enGB"}, {1028, "zhTW"}, {1033, "enUS"}, {9999, "enUS"}};
    for (const Row& row : table) {
        // Set before the table is built, because the build picks the locale from it.
        Platform::SetUserDefaultLangID(row.language);
        DownloaderMessages messages;
        messages.Build();
        EXPECT_EQ(messages.SelectedLocale(), row.locale) << row.language;
        // The language changes the selected locale but not these texts, which are the same English
        // in each row.
        EXPECT_EQ(messages.Lookup("HTTPDirectDownload"), "HTTP Direct Download") << row.language;
        EXPECT_EQ(messages.Lookup("AboutXHours"), "About %d hours") << row.language;
        EXPECT_EQ(messages.Lookup("DmlTitle"), "Halvorix Download Manager") << row.language;  // the last key
    }
    Platform::SetUserDefaultLangID(0);
    // An unknown key comes back in braces instead of as an empty text.
    EXPECT_EQ(GetDownloaderMessage("NoSuchKey"), "{NoSuchKey}");
}

}  // namespace
