#pragma once
// An update that stays pending: its archive is present and signed for updates, its script
// extracts a torrent and downloads it, and the echo child stands in for the downloader, which
// therefore starts but never registers. The patch server's rules offer the archive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Shared/Version/VersionFixtures.h"
#include "TestFiles.h"
#include "packages/tarnok/ArchiveSigner.h"
#include "packages/tarnok/TnkTestArchive.h"

namespace LauncherTests {

struct PendingUpdate {
    std::string archive;        // "Updates/fr.tnk" of the game folder
    std::string signedArchive;  // its bytes
    std::string rules;          // the patch server's answer that offers it
};

// The downloader writes its arguments to argumentsFile (HX_ECHO_ARGS is set; the caller unsets it).
inline void WritePendingUpdate(const std::string& game, const std::string& argumentsFile, PendingUpdate& update) {
    update.archive = game + "Updates/fr.tnk";
    ASSERT_TRUE(VersionFixtures::MakeArchive(
        update.archive, {{"prepatch.lst", "extract Updates/fr.torrent\r\ndownload Updates/fr.torrent\r\n"},
                         {"Updates/fr.torrent", "d4:infod6:lengthi99e4:name6:fr.pchee"}}));
    const std::string bytes = VersionFixtures::ReadFile(update.archive);
    TnkTest::Bytes block;
    ASSERT_TRUE(TnkTest::StrongSignatureBlock(TnkTest::Bytes(bytes.begin(), bytes.end()), "ARCHIVE", &block));
    update.signedArchive = bytes + std::string(block.begin(), block.end());
    VersionFixtures::WriteFile(update.archive, update.signedArchive);
    const std::string downloader = game + "Support/HalvorixDownloader.exe";
    VersionFixtures::WriteFile(downloader, VersionFixtures::ReadFile(HX_ECHO_ARGS_PROGRAM));
    ASSERT_EQ(std::system(("chmod +x '" + downloader + "'").c_str()), 0);
    ASSERT_EQ(setenv("HX_ECHO_ARGS", argumentsFile.c_str(), 1), 0);
    update.rules = "=== *\n<v><record program=\"K2\" component=\"frFR\">http://127.0.0.1:1/fr.tnk;Updates/fr.tnk;" +
                   Md5Hex(update.signedArchive) + ";1.0.0.3</record></v>\n";
}

}  // namespace LauncherTests
