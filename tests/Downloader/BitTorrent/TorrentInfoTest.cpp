/*
 * Checks the torrent reader and the helpers around it, first on bencoded text written out by hand,
 * then on files made by real torrent tools. Most tests build a torrent string, pass it through
 * ReadTorrent into a TorrentInfo and compare the fields or expect a refusal. Server URL expansion,
 * compact peers and storage paths are also tested by direct calls. The closing fixture makes
 * content on disk, runs the tools over it in a shell and compares info hashes, so it depends on
 * those tools being installed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BitTorrent/Bencode.h"
#include "BitTorrent/TorrentInfo.h"
#include "Shared/Oracle.h"
#include "Support/TempFolder.h"

namespace {

// Binary mode keeps the bytes exactly as they are on disk, which the info hash depends on. A file
// that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& data) {
    // The temporary stream closes at the end of the statement, so the data is written out before a
    // tool started afterwards reads the file.
    std::ofstream(path, std::ios::binary) << data;
}

// Splits on whitespace; a run of spaces gives no empty words, and an empty text gives an empty
// list.
std::vector<std::string> Split(const std::string& words) {
    std::istringstream in(words);
    std::vector<std::string> out;
    for (std::string word; in >> word;) {
        out.push_back(word);
    }
    return out;
}

// The reset comes first so that a record used for an earlier torrent carries nothing over into
// this one.
bool ReadTorrent(const std::string& data, TorrentInfo& info) {
    info.Reset();
    return TorrentInfo::Read(data.data(), data.size(), info);
}

// The "pieces" entry for that many pieces.
std::string Pieces(size_t count) {
    // The digests are filler, so these torrents test counts and structure, not content. A count of
    // 2 gives "6:pieces40:" and 40 letters; a count of 0 gives the valid empty entry "6:pieces0:".
    return "6:pieces" + std::to_string(count * kPieceDigestSize) + ":" + std::string(count * kPieceDigestSize, 'h');
}

// The info hash comes as raw bytes while transmission-show prints hex, so one side has to be
// converted before they compare.
std::string HexOf(const std::string& bytes) {
    return Oracle::Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(TorrentInfo, ReadsTheFieldsTheRecordHolds) {
    // The top-level keys and those of "info" are told apart by nesting alone: "chunk length"
    // occurs at both levels with different values, 0 outside and 99 inside.
    std::string torrent =
        "d8:announce14:http://tracker13:creation datei1700000000e"
        "12:chunk lengthi0e13:download typei2e11:disable p2pi5e"
        "4:infod5:filesld6:lengthi10e4:pathl3:sub5:a.binee"
        "d6:lengthi15e4:pathl5:b.bineee4:name4:game12:piece lengthi16e"
        "12:chunk lengthi99e" +
        Pieces(2) + "ee";
    TorrentInfo info;
    ASSERT_TRUE(ReadTorrent(torrent, info));
    EXPECT_EQ(info.announce, "http://tracker");
    EXPECT_EQ(info.creationDate, 1700000000);
    EXPECT_EQ(info.downloadType, 2);
    EXPECT_TRUE(info.disableP2P);
    EXPECT_EQ(info.pieceCount, 2u);   // 25 bytes in pieces of 16
    // The outer value of 0 gives way to the piece length, hence 16.
    EXPECT_EQ(info.chunkLength, 16);  // "chunk length" inside "info" does not count
    // The total stays 0 for a torrent with a file list, although its lengths add up to 25; the
    // single-file form in the next test does set it.
    EXPECT_EQ(info.totalLength, 0);
    ASSERT_EQ(info.files.size(), 2u);
    // The components of a path list are joined with a backslash, whatever the platform.
    EXPECT_EQ(info.files[0].path, "sub\\a.bin");
    EXPECT_EQ(info.files[0].length, 10);
    EXPECT_EQ(info.files[1].path, "b.bin");
    EXPECT_EQ(info.choosePath, -1);
}

TEST(TorrentInfo, WrongTypesGiveEmptyFields) {
    // An integer where "announce" should be a text leaves that field empty without refusing the
    // torrent. The keys of "info" are also out of sorted order here, and the reader accepts that.
    std::string torrent = "d8:announcei5e6:locale3:abc4:infod4:name1:n12:piece lengthi4e6:lengthi3e" + Pieces(1) + "ee";
    TorrentInfo info;
    ASSERT_TRUE(ReadTorrent(torrent, info));
    EXPECT_EQ(info.announce, "");
    ASSERT_EQ(info.files.size(), 1u);
    // A single-file torrent still gets one entry in files, named after "name".
    EXPECT_EQ(info.files[0].path, "n");
    EXPECT_EQ(info.totalLength, 3);
}

TEST(TorrentInfo, ServersFromDirectDownloadAndServerList) {
    // The bracket list 1-3,7 gives four servers, the plain URL one, and the reversed range 5-4
    // none. The first "server list" entry adds the sixth; the second, with a text for "begin" and
    // a URL of only "http:", adds nothing.
    std::string direct = "http://10.0.0.[1-3,7]/data|http://plain/x|http://10.0.0.[5-4]/none";
    std::string torrent = "d15:direct download" + std::to_string(direct.size()) + ":" + direct +
                          "11:server listld5:begini2e3:endi9e3:url12:http://s/p/qe"
                          "d5:begin1:x3:endi9e3:url5:http:ee"
                          "4:infod4:name1:n6:lengthi1e12:piece lengthi1e" +
                          Pieces(1) + "ee";
    TorrentInfo info;
    ASSERT_TRUE(ReadTorrent(torrent, info));
    ASSERT_EQ(info.servers.size(), 6u);
    // Order matters: servers from "direct download" come before those from "server list".
    const char* urls[] = {"http://10.0.0.1/data", "http://10.0.0.2/data", "http://10.0.0.3/data",
                          "http://10.0.0.7/data", "http://plain/x",       "http://s/p/q"};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(info.servers[i].url, urls[i]);
    }
    EXPECT_EQ(info.servers[0].host, "10.0.0.1");
    EXPECT_EQ(info.servers[0].path, "data");
    // A server without a piece range has -1 as its last piece; the one from "server list" below
    // takes its range from "begin" and "end".
    EXPECT_EQ(info.servers[0].lastPiece, -1);
    EXPECT_EQ(info.servers[5].firstPiece, 2);
    EXPECT_EQ(info.servers[5].lastPiece, 9);
}

TEST(TorrentInfo, ExpandsOnlyNumericHostsWithBrackets) {
    // An empty list means the text expands to no server at all, which differs from a text kept
    // unexpanded, as in the case with a letter in the host. Text between the bracket and the next
    // slash is dropped, empty parts between bars are kept, and numbers too large for 64 bits are
    // held at 9223372036854775807. A range ending there must stop without counting past it.
    struct Case {
        std::string text;
        std::vector<std::string> urls;
    } cases[] = {
        {"http://1.2.3.[5-4]/x", {}},
        {"http://1a2.3.[1-2]/x", {"http://1a2.3.[1-2]/x"}},  // a letter at index 8
        {"http://1..[1-2]/x", {"http://1..1/x", "http://1..2/x"}},
        {"http://1.2.[1-2]junk/x", {"http://1.2.1/x", "http://1.2.2/x"}},
        {"a||b", {"a", "", "b"}},
        {"http://1.2.[1-100000000]/x", {}},  // too many to be real
        {"http://1.2.[99999999999999999999]/x", {"http://1.2.9223372036854775807/x"}},
        {"http://1.2.[9223372036854775806-99999999999999999999]/x",
         {"http://1.2.9223372036854775806/x", "http://1.2.9223372036854775807/x"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExpandServerUrls(c.text), c.urls) << c.text;
    }
    // Many ranges, or many parts, a few bytes each, make no more servers together than one range
    // may: a tracker's reply of a megabyte made a hundred million.
    std::string ranges;
    // Each repeat asks for 1024 addresses, so 300 of them would make 307200 servers without a
    // limit on the total.
    for (int i = 0; i < 300; ++i)
        ranges += "0-1023,";
    std::string parts;
    for (int i = 0; i < 300; ++i)
        parts += "http://1.2.[0-1023]/x|";
    for (const std::string& text : {"http://1.2.[" + ranges + "]/x", parts}) {
        const std::vector<std::string> urls = ExpandServerUrls(text);
        // Empty URLs are left out of the count because the text in parts ends with a bar, and
        // empty parts may appear in the result.
        ASSERT_EQ(std::count_if(urls.begin(), urls.end(), [](const std::string& url) { return !url.empty(); }), 1024);
        EXPECT_EQ(urls.front(), "http://1.2.0/x");
        EXPECT_EQ(urls[1023], "http://1.2.1023/x");
    }
    // The first range makes 1001 servers. The second would add 101 and pass 1024, so it is left
    // out whole instead of being cut to fit, while the third still adds its one: 1002.
    EXPECT_EQ(ExpandServerUrls("http://1.2.[0-1000]/x|http://1.2.[0-100]/y|http://1.2.[7]/z").size(), 1002u);
}

TEST(TorrentInfo, DecodesCompactPeers) {
    // Each peer takes six bytes: four for the address, then the port with its high byte first, so
    // 0x1A 0xE1 is 0x1AE1, or 6881.
    const uint8_t bytes[] = {0x0A, 0, 0, 1, 0x1A, 0xE1, 192, 168, 1, 2, 0, 80};
    std::vector<PeerEntry> peers;
    ASSERT_TRUE(DecodeCompactPeers(bytes, sizeof bytes, peers));
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].address, "10.0.0.1");
    EXPECT_EQ(peers[0].port, 6881);
    EXPECT_EQ(peers[1].address, "192.168.1.2");
    // Seven bytes are not a whole number of peers. The call fails and leaves the two peers decoded
    // before in place.
    EXPECT_FALSE(DecodeCompactPeers(bytes, 7, peers));
    EXPECT_EQ(peers.size(), 2u);
}

TEST(TorrentInfo, RefusesMalformedStructure) {
    // The last text lacks both closing letters, the one for "info" and the one for the outer
    // dictionary.
    const std::string cases[] = {
        "",
        "d4:infoi1ee",                                         // info is no dictionary
        "d8:announce1:xe",                                     // no info at all
        "d4:infod5:files1:x4:name1:nee",                       // files no list
        "d4:infod5:filesli1ee4:name1:nee",                     // an entry no dictionary
        "d4:infod5:filesld6:lengthi1e4:path1:xee4:name1:nee",  // path no list
        "d4:infod4:name1:n6:lengthi1e",                        // cut
    };
    for (const std::string& torrent : cases) {
        TorrentInfo info;
        EXPECT_FALSE(ReadTorrent(torrent, info)) << torrent;
    }
}

// A torrent whose pieces, piece length and file lengths contradict one another never reaches the
// storage: it is refused, with the reason, before anything is made.
TEST(TorrentInfo, RefusesTorrentsThatContradictThemselves) {
    // The length and piece length are passed as complete bencoded values, such as "i40e" or
    // "2:16", so that a case can also supply the wrong type.
    auto single = [](const std::string& length, const std::string& pieceLength, const std::string& pieces) {
        return "d4:infod6:length" + length + "4:name1:n12:piece length" + pieceLength + pieces + "ee";
    };
    // Here the lengths are plain numbers separated by spaces, the piece length is fixed at 16, and
    // the files are named a, b, c in turn.
    auto multi = [](const std::string& lengths, const std::string& pieces) {
        std::string files;
        char name = 'a';
        for (const std::string& length : Split(lengths)) {
            files += "d6:lengthi" + length + "e4:pathl1:" + std::string(1, name++) + "ee";
        }
        return "d4:infod5:filesl" + files + "e4:name1:n12:piece lengthi16e" + pieces + "ee";
    };
    struct Case {
        const char* name;
        std::string torrent;
        const char* reason;  // empty: accepted
    };
    // The digest count must be the total length divided by the piece length, rounded up: 40 bytes
    // in pieces of 16 need 3, 32 need exactly 2, and 0 need none. In the last case the lengths add
    // up to 2 to the power 64, which wraps to 0 and would agree with zero digests, so overflow has
    // to be caught while adding and not judged from the sum.
    const Case cases[] = {
        {"consistent single file", single("i40e", "i16e", Pieces(3)), ""},
        {"exact multiple of the piece length", single("i32e", "i16e", Pieces(2)), ""},
        {"empty download", single("i0e", "i16e", Pieces(0)), ""},
        {"consistent files", multi("10 15", Pieces(2)), ""},
        {"piece length 0", single("i40e", "i0e", Pieces(3)), "piece length"},
        {"negative piece length", single("i40e", "i-16e", Pieces(3)), "piece length"},
        {"piece length as a text", single("i40e", "2:16", Pieces(3)), "piece length"},
        {"no piece length", "d4:infod6:lengthi40e4:name1:n" + Pieces(3) + "ee", "piece length"},
        {"piece length beyond 32 bits", single("i40e", "i4294967296e", Pieces(1)), "32-bit"},
        {"the largest piece length", single("i40e", "i4294967295e", Pieces(1)), ""},
        {"pieces of 41 bytes", single("i40e", "i16e", "6:pieces41:" + std::string(41, 'h')), "20-byte"},
        {"pieces of 19 bytes", single("i1e", "i16e", "6:pieces19:" + std::string(19, 'h')), "20-byte"},
        {"a digest too few", single("i40e", "i16e", Pieces(2)), "number of piece digests"},
        {"a digest too many", single("i32e", "i16e", Pieces(3)), "number of piece digests"},
        {"digests for an empty file", single("i0e", "i16e", Pieces(1)), "number of piece digests"},
        {"files a digest short", multi("10 15", Pieces(1)), "number of piece digests"},
        {"lengths that overflow", multi("9223372036854775807 1", Pieces(1)), "64-bit"},
        {"lengths that overflow to a small sum", multi("9223372036854775807 9223372036854775807 2", Pieces(0)),
         "64-bit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TorrentInfo info;
        info.Reset();
        std::string error;
        // This overload also reports why a torrent was refused, which shows that a case fails for
        // its own contradiction and not for another one.
        const bool read = TorrentInfo::Read(c.torrent.data(), c.torrent.size(), info, error);
        if (c.reason[0] == '\0') {
            EXPECT_TRUE(read) << error;
        } else {
            EXPECT_FALSE(read);
            // Only a fragment of the message is compared, so the wording around it can change
            // freely.
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }
}

// Paths from a torrent never leave the download folder: the torrent is refused as a whole.
TEST(TorrentInfo, RefusesPathsThatLeaveTheFolder) {
    // The argument is the bencoded content of the path list, so an empty argument makes a path
    // without components. The three letters after it close the path, the file entry and the file
    // list.
    auto multi = [](const std::string& pathList) {
        return "d4:infod5:filesld6:lengthi1e4:pathl" + pathList + "eee4:name1:n12:piece lengthi1e" + Pieces(1) + "ee";
    };
    auto single = [](const std::string& name) {
        return "d4:infod6:lengthi1e4:name" + std::to_string(name.size()) + ":" + name + "12:piece lengthi1e" +
               Pieces(1) + "ee";
    };
    // Besides climbing with "..", the list has absolute names, a drive prefix, empty and "."
    // components, a path with no components and a line break inside a name.
    const std::string hostile[] = {
        multi("2:..5:x.bin"),
        multi("1:a2:..2:..3:etc"),
        multi("5:/etc/6:passwd"),
        multi("9:C:\\x.bin"),
        multi("2:C:5:x.bin"),
        multi("5:a\\..4:evil"),
        multi("5:a/../4:evil"),
        multi("0:5:x.bin"),
        multi("1:."),
        multi(""),
        multi("3:a\nb"),
        single(".."),
        single("/tmp/x"),
        single("..\\x"),
        single("C:x"),
        single(""),
    };
    for (const std::string& torrent : hostile) {
        TorrentInfo info;
        EXPECT_FALSE(ReadTorrent(torrent, info)) << torrent;
    }
    // Ordinary names in the same two frames are accepted, so the frames themselves are no reason
    // for a refusal. One record serves both calls because ReadTorrent resets it.
    TorrentInfo fine;
    EXPECT_TRUE(ReadTorrent(multi("3:sub5:x.bin"), fine));
    EXPECT_TRUE(ReadTorrent(single("game.bin"), fine));
}

TEST(TorrentInfo, ResolvesPathsInsideTheFolder) {
    TorrentInfo single;
    ASSERT_TRUE(ReadTorrent("d4:infod6:lengthi4e4:name8:game.bin12:piece lengthi4e" + Pieces(1) + "ee", single));
    std::vector<TorrentFileEntry> paths;
    // The folder is given with a trailing slash here and without one below; both give exactly one
    // slash before the file name.
    ASSERT_TRUE(ResolveStoragePaths("/install/", single, paths));
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].path, "/install/game.bin");

    TorrentInfo multi;
    multi.files = {{"a\\b.bin", 1}, {"c.bin", 2}};
    // The vector still holds the path from the first call; the new first entry shows that the
    // results replace it. The backslashes of the record become forward slashes for the storage.
    ASSERT_TRUE(ResolveStoragePaths("/install", multi, paths));
    EXPECT_EQ(paths[0].path, "/install/a/b.bin");
    EXPECT_EQ(paths[1].path, "/install/c.bin");
    multi.files.push_back({"..\\x", 1});  // a record filled by hand is checked too
    // Cleared first, so that the check below shows the failing call left nothing behind, not even
    // the two good entries that precede the bad one.
    paths.clear();
    EXPECT_FALSE(ResolveStoragePaths("/install", multi, paths));
    EXPECT_TRUE(paths.empty());
}

TEST(TorrentInfo, CanonicalInfoLeavesOutKeysTheRecordDoesNotHold) {
    TorrentInfo info;
    ASSERT_TRUE(ReadTorrent("d4:infod6:lengthi4e4:name1:n12:piece lengthi4e" + Pieces(1) + "7:privatei0eee", info));
    // The canonical form is rebuilt from the fields of the record, so "private" is lost.
    EXPECT_EQ(TorrentInfo::EncodeCanonicalInfo(info), "d6:lengthi4e4:name1:n12:piece lengthi4e" + Pieces(1) + "e");
    // The info hash is over the file's own bytes, "private" included.
    EXPECT_EQ(TorrentInfo::EncodeInfo(info), "d6:lengthi4e4:name1:n12:piece lengthi4e" + Pieces(1) + "7:privatei0ee");
    // This record was never read from a file, so there are no original bytes to return and
    // EncodeInfo builds them from the fields. The path is split at its backslash into two
    // components again, and missing digests become an empty "pieces" entry.
    TorrentInfo built;
    built.name = "n";
    built.files = {{"a\\b", 3}};
    built.pieceLength = 4;
    EXPECT_EQ(TorrentInfo::EncodeInfo(built),
              "d5:filesld6:lengthi3e4:pathl1:a1:beee4:name1:n12:piece lengthi4e6:pieces0:e");
}

// Torrents made by mktorrent and transmission-create: the info hash is transmission-show's.
class MadeTorrents : public ::testing::Test {
protected:
    // A missing tool fails the test under CI, where a skip could go unnoticed, and only skips it
    // elsewhere. The check runs before files are made.
    void SetUp() override {
        for (const char* tool : {"mktorrent", "transmission-create", "transmission-show"}) {
            if (Oracle::RunCommand(std::string("command -v ") + tool + " >/dev/null && echo ok") != "ok\n") {
                ASSERT_FALSE(Oracle::UnderCI()) << tool << " is missing";
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        // The content is computed, so it is the same on each run. The first file of the tree has
        // 70001 bytes, no multiple of a piece length used here, so the second file starts in the
        // middle of a piece.
        std::string content(300000, '\0');
        for (size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<char>((i * 7919) >> 3);
        }
        WriteFile(m_folder.Join("single.bin"), content);
        ASSERT_EQ(system(("mkdir -p " + m_folder.Join("tree/sub")).c_str()), 0);
        WriteFile(m_folder.Join("tree/a.bin"), content.substr(0, 70001));
        WriteFile(m_folder.Join("tree/sub/b.bin"), content.substr(5, 40000));
    }

    // Takes the 40 hex digits that follow the six characters of "Hash: ". If the tool fails or
    // prints no such label, the result is empty and cannot equal a real hash.
    std::string ShowHash(const std::string& torrent) {
        std::string shown = Oracle::RunCommand("transmission-show '" + torrent + "' 2>/dev/null");
        size_t at = shown.find("Hash: ");
        return at == std::string::npos ? std::string() : shown.substr(at + 6, 40);
    }

    // mktorrent writes no info keys beyond the record's: the canonical form is the file's own.
    void Check(const std::string& torrent, size_t expectedFiles, bool canonical = false) {
        TorrentInfo info;
        ASSERT_TRUE(ReadTorrent(ReadFile(torrent), info)) << torrent;
        EXPECT_EQ(HexOf(TorrentInfo::InfoHash(info)), ShowHash(torrent)) << torrent;
        if (canonical) {
            EXPECT_EQ(TorrentInfo::EncodeCanonicalInfo(info), info.infoBytes) << torrent;
        }
        EXPECT_EQ(info.files.size(), expectedFiles) << torrent;
    }

    TestSupport::TempFolder m_folder;
};

TEST_F(MadeTorrents, InfoHashEqualsTransmissionShow) {
    for (int log2 : {14, 15, 18, 22}) {  // 16 KiB to 4 MiB; mktorrent starts at 32 KiB
        for (const char* input : {"single.bin", "tree"}) {
            // The leading letter names the tool and the number the piece size, so that files such
            // as mtree18.torrent and ttree18.torrent do not overwrite each other.
            std::string made = m_folder.Join(std::string("m") + input + std::to_string(log2) + ".torrent");
            if (log2 >= 15) {
                // The command changes into the folder first so that the input is given by its
                // relative name. This tool takes the exponent itself: 18 means pieces of 256 KiB.
                ASSERT_EQ(system(("cd '" + m_folder.Path() + "' && mktorrent -l " + std::to_string(log2) +
                                  " -a http://tracker/announce -o '" + made + "' " + input + " >/dev/null 2>&1")
                                     .c_str()),
                          0);
                Check(made, std::string(input) == "tree" ? 2 : 1, true);
            }
            made = m_folder.Join(std::string("t") + input + std::to_string(log2) + ".torrent");
            ASSERT_EQ(
                system(("cd '" + m_folder.Path() + "' && transmission-create -s " + std::to_string(1 << (log2 - 10)) +
                        " -t http://tracker/announce -o '" + made + "' " + input + " >/dev/null 2>&1")
                           .c_str()),
                0);
            Check(made, std::string(input) == "tree" ? 2 : 1);
        }
    }
}

}  // namespace
