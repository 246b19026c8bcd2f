// Paths with either separator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "System/String/String.h"

namespace {

TEST(StringPath, SeparatorStyle) {
    struct Case {
        const char* path;
        char expected;
    };
    // The first separator in the path decides, whatever follows it. Without one, and for a null
    // path, the answer is a backslash.
    const Case cases[] = {
        {"a/b\\c", '/'}, {"a\\b/c", '\\'}, {"plain", '\\'}, {"", '\\'}, {nullptr, '\\'},
    };
    for (const Case& c : cases)
        EXPECT_EQ(String::GetSeparator(c.path), c.expected) << (c.path ? c.path : "(null)");
}

TEST(StringPath, SlashCopies) {
    struct Case {
        const char* source;
        size_t n;
        const char* forward;
        const char* backward;
    };
    // n is the size of the destination with its terminator. "a\b/c" has 5 characters, so 6 holds
    // it whole, 5 loses the "c" and 1 leaves just the terminator.
    const Case cases[] = {
        {"a\\b/c", 10, "a/b/c", "a\\b\\c"},
        {"a\\b/c", 6, "a/b/c", "a\\b\\c"},  // the terminator fits exactly
        {"a\\b/c", 5, "a/b/", "a\\b\\"},    // cut: the last copied byte becomes the terminator
        {"a\\b/c", 1, "", ""},
        {nullptr, 10, "", ""},
    };
    for (const Case& c : cases) {
        char forward[16], backward[16];
        std::memset(forward, 'x', sizeof(forward));
        std::memset(backward, 'x', sizeof(backward));
        String::CopyForwardSlashPathN(forward, c.source, c.n);
        String::CopyBackslashPathN(backward, c.source, c.n);
        EXPECT_STREQ(forward, c.forward) << c.n;
        EXPECT_STREQ(backward, c.backward) << c.n;
        // Index n is the first byte beyond the allowed size, and the 'x' filling shows whether it
        // was touched.
        EXPECT_EQ(forward[c.n], 'x') << "wrote past n";
    }
    char buffer[8];
    // These variants take the source first and return the buffer, so the call can be used directly
    // as an expression.
    EXPECT_EQ(String::MakeForwardSlashPath("x\\y", buffer, sizeof(buffer)), buffer);
    EXPECT_STREQ(buffer, "x/y");
    EXPECT_EQ(String::MakeBackslashPath("x/y", buffer, sizeof(buffer)), buffer);
    EXPECT_STREQ(buffer, "x\\y");
    // A null destination is ignored; the call just has to return.
    String::CopyForwardSlashPathN(nullptr, "x", 4);
}

TEST(StringPath, NormalizeSeparators) {
    struct Case {
        const char* source;
        size_t n;
        const char* expected;
    };
    // The first separator sets the style for the rest: "C:\data/sub\file" becomes all backslashes,
    // "a/b\c\d" all slashes. With n 4 there is room for three characters, so the fourth, a
    // separator, is lost.
    const Case cases[] = {
        {"C:\\data/sub\\file", 64, "C:\\data\\sub\\file"},
        {"a/b\\c\\d", 64, "a/b/c/d"},
        {"no separator", 64, "no separator"},
        {"a/b\\c", 4, "a/b"},
        {"abc", 1, ""},
        {nullptr, 8, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        char buffer[64];
        EXPECT_EQ(String::NormalizeSeparators(buffer, c.source, c.n), buffer);
        EXPECT_STREQ(buffer, c.expected);
    }
    char inPlace[] = "x\\y/z";
    // Source and destination may be the same buffer, because one character replaces another and
    // the length does not change.
    String::NormalizeSeparators(inPlace, inPlace, sizeof(inPlace));
    EXPECT_STREQ(inPlace, "x\\y\\z");
    char untouched[] = "keep";
    // A null result means that nothing was written, either for want of a destination or because n
    // is 0. Otherwise the destination comes back.
    EXPECT_EQ(String::NormalizeSeparators(nullptr, "a", 4), nullptr);
    EXPECT_EQ(String::NormalizeSeparators(untouched, "a", 0), nullptr);
    EXPECT_STREQ(untouched, "keep");
}

TEST(StringPath, AddTrailingSeparator) {
    struct Case {
        const char* start;
        size_t capacity;
        char separator;
        const char* expected;
    };
    // A separator of 0 means the path's own style, with a backslash if it has none. "abcd" and its
    // terminator fill 5 bytes, so the new separator replaces the "d"; "abc" still has one byte
    // free and loses nothing. An empty path becomes a lone separator.
    const Case cases[] = {
        {"dir", 16, '\\', "dir\\"},   {"dir/", 16, '\\', "dir\\"},  // the other separator is replaced
        {"dir\\", 16, '\\', "dir\\"}, {"a/b", 16, 0, "a/b/"},       // the path's own style
        {"a\\b", 16, 0, "a\\b\\"},    {"dir", 16, 0, "dir\\"},
        {"abcd", 5, '/', "abc/"},  // full: the separator overwrites the last byte
        {"abc", 5, '/', "abc/"},      {"", 16, '/', "/"},
        {"ab", 1, '/', "ab"},  // capacity below 2 does nothing
    };
    for (const Case& c : cases) {
        char buffer[16];
        std::strcpy(buffer, c.start);
        String::AddTrailingSeparator(buffer, c.capacity, c.separator);
        EXPECT_STREQ(buffer, c.expected) << c.start << " " << c.capacity;
    }
    String::AddTrailingSeparator(nullptr, 10, '/');
}

TEST(StringPath, FilenameAndExtension) {
    struct Case {
        const char* path;
        const char* filename;
        const char* extension;
    };
    // The extension starts after the last dot, so "x.tar.gz" gives "gz" and ".hidden" counts as
    // all extension. A path that ends in a separator has an empty filename.
    const Case cases[] = {
        {"dir/sub\\file.txt", "file.txt", "txt"},
        {"x.tar.gz", "x.tar.gz", "gz"},
        {"a.b\\c", "c", ""},  // a separator after the '.' cancels it
        {"dir/", "", ""},
        {"noext", "noext", ""},
        {".hidden", ".hidden", "hidden"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const char* name = String::FindFilename(c.path);
        const char* extension = String::FindExtension(c.path);
        EXPECT_STREQ(name, c.filename) << c.path;
        EXPECT_STREQ(extension, c.extension) << c.path;
        // Both point into the path, so callers can cut it there.
        EXPECT_GE(name, c.path);
        // Equality is allowed because a missing extension may point at the path's terminator.
        EXPECT_LE(extension, c.path + std::strlen(c.path));
        // In "a.b\c" this keeps the dot of the folder from being taken for an extension.
        EXPECT_GE(extension, name);
    }
    // Null gives an empty text instead of a null pointer, so the result can be read without a
    // check.
    EXPECT_STREQ(String::FindFilename(nullptr), "");
    EXPECT_STREQ(String::FindExtension(nullptr), "");
}

TEST(StringPath, SplitPath) {
    struct Case {
        const char* path;
        size_t directoryCapacity, nameCapacity;
        const char* directory;
        const char* name;
    };
    // The directory keeps its last separator, so with enough room the two parts put together give
    // the path again. Both capacities include the terminator: 5 cuts "long/dir/" to "long", and 3
    // cuts "name" to "na".
    const Case cases[] = {
        {"C:\\data/sub\\file.txt", 32, 32, "C:\\data/sub\\", "file.txt"},
        {"file.txt", 32, 32, "", "file.txt"},
        {"dir/", 32, 32, "dir/", ""},
        {"long/dir/name", 5, 3, "long", "na"},
        {nullptr, 32, 32, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The filling shows that an empty part is really written and not just left alone.
        char directory[32] = "junk", name[32] = "junk";
        String::SplitPath(c.path, directory, c.directoryCapacity, name, c.nameCapacity);
        EXPECT_STREQ(directory, c.directory);
        EXPECT_STREQ(name, c.name);
    }
    char name[8];
    // A caller that wants just the name can pass null and 0 for the directory.
    String::SplitPath("a/b", nullptr, 0, name, sizeof(name));
    EXPECT_STREQ(name, "b");
}

TEST(StringPath, JoinPath) {
    struct Case {
        const char* first;
        const char* second;
        size_t capacity;
        const char* expected;
    };
    // The style found in the first part is applied to the second as well, so "/sub/file.txt" after
    // "C:\data" gets backslashes. An empty or null first part adds no separator, while a null
    // second part still leaves one at the end. "dir" and "file" with capacity 6 give "dir\f", five
    // characters and the terminator.
    const Case cases[] = {
        {"C:\\data", "/sub/file.txt", 64, "C:\\data\\sub\\file.txt"},
        {"a/b", "c\\d", 64, "a/b/c/d"},
        {"a/b/", "\\\\c", 64, "a/b/c"},  // every leading separator of the second is skipped
        {"", "/x/y", 64, "x/y"},
        {nullptr, "x", 64, "x"},
        {"dir", nullptr, 64, "dir\\"},
        {"dir", "file", 6, "dir\\f"},
        {"abc", "d", 4, "ab\\"},  // the separator takes the last byte of a full buffer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(&c - &cases[0]));
        char buffer[64];
        EXPECT_EQ(String::JoinPath(buffer, c.capacity, c.first, c.second), buffer);
        EXPECT_STREQ(buffer, c.expected) << (c.first ? c.first : "(null)");
    }
    // Without a destination the result is null; otherwise it is the buffer itself.
    EXPECT_EQ(String::JoinPath(nullptr, 10, "a", "b"), nullptr);
    EXPECT_EQ(String::JoinPathToString("C:\\data", "/sub/file.txt"), "C:\\data\\sub\\file.txt");
}

TEST(StringPath, JoinPathToStringStopsAtMaxPath) {
    const std::string first(300, 'a');
    const std::string joined = String::JoinPathToString(first, "b");
    // The result stops at 260 characters. The 300 letters fill that room, the separator takes the
    // last place, and "b" no longer fits. It is the same rule that turns "abc" into "ab\" at
    // capacity 4.
    EXPECT_EQ(joined, std::string(259, 'a') + "\\");
}

}  // namespace
