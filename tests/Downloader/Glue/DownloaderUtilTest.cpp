/*
 * Checks the downloader's text helpers against fixed results: URL splitting, escaping, joining,
 * base64 and number formatting. Random identifiers have no fixed result, so their length,
 * characters and repeatability are tested instead.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Glue/DownloaderUtil.h"

namespace {

using namespace Downloader;

TEST(DownloaderUtil, SplitsUrls) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        const char* path;
    } cases[] = {
        {"http://cdn.example/a/b.bin", "http://", "cdn.example", "a/b.bin"},
        {"http://cdn.example", "http://", "kept", "cdn.example"},
        {"dir/file", "", "dir", "file"},
    };
    for (const Case& c : cases) {
        std::string scheme;
        // Shows when SplitUrl leaves host alone: with no slash after the scheme, cdn.example goes
        // to path and host stays "kept".
        std::string host = "kept";
        std::string path;
        SplitUrl(c.url, scheme, host, path);
        EXPECT_EQ(scheme, c.scheme) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
}

TEST(DownloaderUtil, TextOperations) {
    EXPECT_EQ(EscapeUrl("a b/\xC4", 5), "a%20b/%C4");
    EXPECT_EQ(PrintableEscape("x:y", false), "x:y");
    EXPECT_EQ(PrintableEscape("x:y", true), "x3Ay");
    EXPECT_EQ(PrintableEscape("a\x01\x7F", false), "a017F");
    // No separator is dropped: the one ending the first text and the one starting \sub both stay.
    // The empty text adds nothing.
    EXPECT_EQ(JoinTexts({"C:\\dir\\", "", "\\sub", "file"}, '\\'), "C:\\dir\\\\sub\\file");
    // There is one piece more than there are separators, so a trailing separator gives an empty
    // last piece and an empty text one empty piece.
    EXPECT_EQ(SplitText("a|b|", '|'), (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(SplitText("", '|'), (std::vector<std::string>{""}));
    EXPECT_EQ(HexEncode("\x01\xAB", 2), "01AB");
    EXPECT_EQ(MakeIndexList(3), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_TRUE(MakeIndexList(0).empty());
    EXPECT_EQ(FormatUInt64(18446744073709551615ull), "18446744073709551615");
}

TEST(DownloaderUtil, Base64) {
    char encoded[16];
    EXPECT_EQ(Base64EncodeText("abc", encoded, sizeof encoded), 4u);
    EXPECT_STREQ(encoded, "YWJj");
    EXPECT_EQ(Base64EncodeText("abc", encoded, 4), 0u);  // no room for a group and the NUL
    EXPECT_STREQ(encoded, "");
    EXPECT_EQ(Base64EncodeText("a", encoded, sizeof encoded), 4u);
    EXPECT_STREQ(encoded, "YQ==");
    // YWJjZA lacks padding: its six characters carry 36 bits, which make four whole bytes with 4
    // bits left over.
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"YQ==", "a"},  // padding is dropped: one byte in, one byte out
        {"YWI=", "ab"}, {"YWJj", "abc"}, {"YWJjZA", "abcd"}, {"", ""},
    };
    for (const Case& c : cases) {
        uint8_t out[16];
        size_t count = Base64DecodeText(c.text, out, sizeof out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), count), c.bytes) << c.text;
        // The closing zero is not part of the count, so the buffer needs one byte more than the
        // data.
        EXPECT_EQ(out[count], 0) << c.text;
    }
    uint8_t small[3];
    EXPECT_EQ(Base64DecodeText("YWJj", small, sizeof small), 0u);  // never past the capacity
}

TEST(DownloaderUtil, StatsIdentifiers) {
    const std::string key = GetStatsKey();
    ASSERT_EQ(key.size(), 8u);
    EXPECT_EQ(key.find_first_not_of("012345678"), std::string::npos);
    EXPECT_EQ(GetStatsKey(), key);  // once per process
    const std::string peerId = GetStatsPeerId();
    ASSERT_EQ(peerId.size(), 20u);
    // The cast keeps bytes from 0x80 up from comparing as negative where char is signed; 33 is the
    // first code after the space.
    for (char c : peerId) {
        EXPECT_GE(static_cast<uint8_t>(c), 33);
    }
    // Two draws of the secure source differ (a 2^-128 chance that they do not).
    uint8_t a[16];
    uint8_t b[16];
    // ASSERT, because after a failed fill the comparison would read uninitialised arrays.
    ASSERT_TRUE(FillSecureRandom(a, sizeof a));
    ASSERT_TRUE(FillSecureRandom(b, sizeof b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
