/*
 * Pins the results of the installer's status merging, text and path helpers, UTF-8 and UTF-16
 * conversions, formatting and pseudo-random generator. The text tests compare single calls or
 * small tables with fixed answers and carry nothing from one to the next. The generator keeps a
 * state that all threads draw from, so both of its tests seed it before asking for numbers.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "Services/InstallerStatus.h"
#include "Services/TextUtils.h"

namespace {

TEST(InstallerStatus, MergeKeepsTheMostSevereAndTheNewerOnATie) {
    struct Row {
        InstallerStatus kept, incoming;
        InstallerStatus::Level level;
        const char* text;
    } rows[] = {
        {InstallerStatus::Warning("old"), InstallerStatus::Warning("new"), InstallerStatus::WARNING, "new"},
        {InstallerStatus::Error("error"), InstallerStatus::Message("note"), InstallerStatus::ERROR, "error"},
        {InstallerStatus(), InstallerStatus::Message("note"), InstallerStatus::MESSAGE, "note"},
        {InstallerStatus::Error("error"), InstallerStatus::Cancel(""), InstallerStatus::CANCEL, ""},
        {InstallerStatus::Message("m"), InstallerStatus(), InstallerStatus::MESSAGE, "m"},
    };
    for (Row& row : rows) {
        // Merge changes kept in place, and level and text move together: a cancel with an empty
        // text still replaces the text of an error.
        row.kept.Merge(row.incoming);
        EXPECT_EQ(row.kept.GetLevel(), row.level);
        EXPECT_EQ(row.kept.GetMessage(), row.text);
    }
    EXPECT_TRUE(ContainsFailure({InstallerStatus::Warning("w"), InstallerStatus::Cancel("c")}));
    EXPECT_FALSE(ContainsFailure({InstallerStatus::Warning("w"), InstallerStatus::Message("m")}));
}

TEST(TextUtils, EditsAsTheCallersExpectThem) {
    EXPECT_EQ(StripTrailingSlashes("C:\\Games\\/"), "C:\\Games");
    EXPECT_EQ(StripTrailingSlashes("\\/\\"), "");
    EXPECT_EQ(StripTrailingChar("a..", '.'), "a");
    EXPECT_EQ(EnsureTrailingChar("", '\\'), "\\");
    EXPECT_EQ(EnsureTrailingChar("a\\", '\\'), "a\\");
    EXPECT_EQ(XmlEscape("<a & \"b\" 'c'>"), "&lt;a &amp; &quot;b&quot; 'c'&gt;");
    // Matches are taken from the left without overlap: the first two letters become b and the
    // third is left alone.
    EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
    EXPECT_EQ(ReplaceAll("x\\\\y\\\\", "\\\\", "\\"), "x\\y\\");
    // An empty search text matches nowhere, so the text comes back whole.
    EXPECT_EQ(ReplaceAll("abc", "", "z"), "abc");
    EXPECT_EQ(RemoveChar("a-b-c", '-'), "abc");
    EXPECT_EQ(RemoveChar("abc", '\0'), "abc");
    // Only ASCII letters change. The bytes C3 A9 pass through, so the UTF-8 stays valid.
    EXPECT_EQ(ToUpper("abC\xC3\xA9"), "ABC\xC3\xA9");
    EXPECT_EQ(ToBackslashes("a/b\\c/"), "a\\b\\c\\");
    EXPECT_EQ(ReplaceChar("a.b.c", '.', '_'), "a_b_c");
}

TEST(TextUtils, FieldsAndPieces) {
    struct Row {
        const char* text;
        int n;
        const char* field;
    } rows[] = {{"a,b", 2, ""}, {"a,b", 1, "b"}, {"a,b", 0, "a"}, {"a,,b", 1, ""}, {"a,,b", 2, "b"}, {"", 0, ""}};
    // Fields count from 0 and empty ones count too: "a,,b" holds "a", "" and "b". Asking "a,b" for
    // field 2 runs past the end and gives an empty text.
    for (const Row& row : rows) {
        EXPECT_EQ(GetDelimitedField(row.text, ',', row.n), row.field) << row.text << " " << row.n;
    }
    EXPECT_EQ(GetDelimitedField(nullptr, ',', 0), "");

    std::vector<std::string> list{"kept"};
    // Unlike GetDelimitedField, this drops empty pieces. It appends to the list, and the 3 it
    // returns is the list's new size, "kept" included, not the two pieces added.
    EXPECT_EQ(SplitString(",a,,b,", ',', list), 3u);
    EXPECT_EQ(list, (std::vector<std::string>{"kept", "a", "b"}));
}

TEST(TextUtils, PathParts) {
    EXPECT_EQ(GetFolderPart("a/b/c.txt"), "a\\b\\");
    EXPECT_EQ(GetFolderPart("c.txt"), "");
    EXPECT_EQ(GetFolderPart("a/b/"), "a\\b\\");
    // No root gives the literal text "<unknown>", not an empty one, so a test for emptiness would
    // miss it.
    EXPECT_EQ(GetPathRoot("relative\\x"), "<unknown>");
    EXPECT_EQ(GetPathRoot("C:"), "C:");
    EXPECT_EQ(GetPathRoot("C:/Games/x"), "C:\\");
    EXPECT_EQ(GetPathRoot("\\\\server\\share\\x\\y"), "\\\\server\\share\\");
    EXPECT_EQ(GetParentPath("a/b/c"), "a\\b");
    EXPECT_EQ(GetParentPath("c"), "<unknown>");

    struct Row {
        const char* path;
        const char* from;
        const char* to;
        const char* result;
    } rows[] = {{"x\\music.WAV", "wav", "ogg", "x\\music.ogg"},
                {"x\\music", "wav", "ogg", "x\\music"},
                {"x.d\\music", "d", "e", "x.d\\music"},
                {"x\\a.txt", "wav", "ogg", "x\\a.txt"}};
    // Extensions are given without the dot and compared without regard to case. In "x.d\music" the
    // dot belongs to the folder, so nothing is replaced.
    for (const Row& row : rows) {
        std::string path = row.path;
        ReplaceExtension(path, row.from, row.to);
        EXPECT_EQ(path, row.result);
    }
}

TEST(TextUtils, WideConversionsRoundTripAcrossTheStackLimits) {
    std::string sample = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1, 2, 3 and 4 bytes
    // One sample is 10 bytes and 5 UTF-16 units, the last character taking two, so the repeats
    // give 10, 600 and 2000 bytes.
    for (size_t repeat : {1, 60, 200}) {
        std::string text;
        for (size_t i = 0; i < repeat; ++i) {
            text += sample;
        }
        std::u16string wide = Utf8ToWide(text);
        EXPECT_EQ(wide.size(), repeat * 5);
        EXPECT_EQ(WideToUtf8(wide), text);
    }
    EXPECT_EQ(Utf8ToWide(static_cast<const char*>(nullptr)), u"");
    EXPECT_EQ(WideToUtf8(static_cast<const char16_t*>(nullptr)), "");
}

TEST(TextUtils, FormatStringCutsAt4095Bytes) {
    std::string big(5000, 'x');
    EXPECT_EQ(FormatString("%s", big.c_str()).size(), 4095u);
    EXPECT_EQ(FormatString("%2$s-%1$d", 7, "a"), "a-7");
}

TEST(PseudoRandom, FollowsTheGeneratorFromAKnownState) {
    SeedPseudoRandom(0);
    EXPECT_EQ(NextPseudoRandom(), 0x0000D3DCu);
    EXPECT_EQ(NextPseudoRandom(), 0xA704D665u);
}

TEST(PseudoRandom, ThreadsNeverShareAStep) {
    SeedPseudoRandom(12345);
    constexpr int kThreads = 4, kCalls = 2000;
    std::vector<std::vector<uint32_t>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread appends to its own inner vector, and the outer one has its full size
        // beforehand, so the generator is all they share. The index is captured by value because
        // the loop goes on changing it.
        threads.emplace_back([&results, t] {
            for (int i = 0; i < kCalls; ++i) {
                results[t].push_back(NextPseudoRandom());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<uint32_t> all;
    for (const auto& list : results) {
        all.insert(list.begin(), list.end());
    }
    // The generator's period is 2^32, so a repeat within 8000 steps means two threads took one step.
    EXPECT_EQ(all.size(), size_t(kThreads * kCalls));
}

}  // namespace
