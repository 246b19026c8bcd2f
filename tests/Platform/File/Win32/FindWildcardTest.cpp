// Which names a search pattern finds, as Windows matches them: '?' around dots and at the end of
// a name, characters that are wildcards only on other systems, patterns that end in blanks.
// Builds for the stand-in and for wine.
#include <algorithm>

#include "wine/Win32Check.h"

using namespace Win32Check;

namespace {

typedef std::vector<WString> Set;

// The names a pattern finds, in byte order; none when the search fails.
Set Found(const WString& pattern) {
    Set names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        names.push_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

std::string Ascii(const WString& text) {
    return std::string(text.begin(), text.end());
}

void MakeFiles(const std::vector<const WCHAR*>& names) {
    for (const WCHAR* name : names)
        WIN32_CHECK(MakeFile(name, ""));
}

}  // namespace

// '?' is one character, or nothing at the end of the name or before a dot, and never a dot; a
// dot before a wildcard or at the end of the pattern also matches the end of the name. wine's
// '?' is exactly one character, any one, and its dots are plain.
WIN32_TEST(Win32Find, QuestionMarksAtTheEndAndAroundDots) {
    Scratch scratch;
    MakeFiles({WIDE("a"), WIDE("ab"), WIDE("abc"), WIDE("a.b"), WIDE("a.bc"), WIDE("ab.c.d"), WIDE("x.txt"),
               WIDE("xy.txt"), WIDE("noext"), WIDE("[a]b"), WIDE("ab]"), WIDE("a b"), WIDE(".hid"), WIDE("a..b"),
               WIDE("{a,b}"), WIDE("^a"), WIDE("a~1"), WIDE("a#b")});
    const Set every = Found(WIDE("*"));
    WIN32_REQUIRE(every.size() == 20u);
    const Set kSame = {WIDE("<as on Windows>")};
    struct Row {
        const WCHAR* pattern;
        Set windows;
        Set wine;
    };
    const Row rows[] = {
        {WIDE("a?"), {WIDE("a"), WIDE("ab")}, {WIDE("ab")}},
        {WIDE("a??"),
         {WIDE("a"), WIDE("a b"), WIDE("a#b"), WIDE("ab"), WIDE("ab]"), WIDE("abc"), WIDE("a~1")},
         {WIDE("a b"), WIDE("a#b"), WIDE("a.b"), WIDE("ab]"), WIDE("abc"), WIDE("a~1")}},
        {WIDE("a???"),
         {WIDE("a"), WIDE("a b"), WIDE("a#b"), WIDE("ab"), WIDE("ab]"), WIDE("abc"), WIDE("a~1")},
         {WIDE("a..b"), WIDE("a.bc")}},
        {WIDE("?a"), {WIDE("^a")}, kSame},
        {WIDE("*?"), every, {}},
        {WIDE("??*"),
         every,
         {WIDE(".."), WIDE(".hid"), WIDE("[a]b"), WIDE("^a"), WIDE("a b"), WIDE("a#b"), WIDE("a..b"), WIDE("a.b"),
          WIDE("a.bc"), WIDE("ab"), WIDE("ab.c.d"), WIDE("ab]"), WIDE("abc"), WIDE("a~1"), WIDE("noext"), WIDE("x.txt"),
          WIDE("xy.txt"), WIDE("{a,b}")}},
        {WIDE("a?.?"), {WIDE("a"), WIDE("a.b"), WIDE("ab")}, {WIDE("a..b")}},
        {WIDE("a.?"), {WIDE("a"), WIDE("a.b")}, {WIDE("a.b")}},
        {WIDE(".?"), {WIDE(".")}, {WIDE("..")}},
        {WIDE("?."), {WIDE("."), WIDE("a")}, kSame},
        {WIDE("*.?"),
         {WIDE("."), WIDE(".."), WIDE("[a]b"), WIDE("^a"), WIDE("a"), WIDE("a b"), WIDE("a#b"), WIDE("a..b"),
          WIDE("a.b"), WIDE("ab"), WIDE("ab.c.d"), WIDE("ab]"), WIDE("abc"), WIDE("a~1"), WIDE("noext"), WIDE("{a,b}")},
         {WIDE(".."), WIDE("a..b"), WIDE("a.b"), WIDE("ab.c.d")}},
        {WIDE("a.b?"), {WIDE("a.b"), WIDE("a.bc")}, {WIDE("a.bc")}},
        {WIDE("a?b"), {WIDE("a b"), WIDE("a#b")}, {WIDE("a b"), WIDE("a#b"), WIDE("a.b")}},
        {WIDE("a??b"), {}, {WIDE("a..b")}},
        {WIDE("?.b"), {WIDE("a.b")}, kSame},
        {WIDE("??.b"), {WIDE("a.b")}, {WIDE("a..b")}},
        {WIDE("*?.txt"), {WIDE("x.txt"), WIDE("xy.txt")}, {}},
        {WIDE("x?.txt"), {WIDE("x.txt"), WIDE("xy.txt")}, {WIDE("xy.txt")}},
        {WIDE("x??.txt"), {WIDE("x.txt"), WIDE("xy.txt")}, {}},
        {WIDE("?.*"),
         {WIDE("."), WIDE(".."), WIDE(".hid"), WIDE("a"), WIDE("a..b"), WIDE("a.b"), WIDE("a.bc"), WIDE("x.txt")},
         {WIDE("."), WIDE(".."), WIDE("a"), WIDE("a..b"), WIDE("a.b"), WIDE("a.bc"), WIDE("x.txt")}},
        {WIDE("ab.?"), {WIDE("ab")}, {}},
        {WIDE("?.?"), {WIDE("."), WIDE("a"), WIDE("a.b")}, {WIDE("a.b")}},
        {WIDE("??.??"), {WIDE("."), WIDE("^a"), WIDE("a"), WIDE("a.b"), WIDE("a.bc"), WIDE("ab")}, {}},
        {WIDE("???"),
         {WIDE("^a"), WIDE("a"), WIDE("a b"), WIDE("a#b"), WIDE("ab"), WIDE("ab]"), WIDE("abc"), WIDE("a~1")},
         {WIDE("a b"), WIDE("a#b"), WIDE("a.b"), WIDE("ab]"), WIDE("abc"), WIDE("a~1")}},
        {WIDE("????"),
         {WIDE("[a]b"), WIDE("^a"), WIDE("a"), WIDE("a b"), WIDE("a#b"), WIDE("ab"), WIDE("ab]"), WIDE("abc"),
          WIDE("a~1")},
         {WIDE(".hid"), WIDE("[a]b"), WIDE("a..b"), WIDE("a.bc")}},
        {WIDE("a.?b"), {}, {WIDE("a..b")}},
        {WIDE("a?.b?"), {WIDE("a.b"), WIDE("a.bc")}, {}},
        {WIDE("a?."), {WIDE("a"), WIDE("ab")}, {WIDE("ab")}},
        {WIDE("a?.*"),
         {WIDE("a"), WIDE("a..b"), WIDE("a.b"), WIDE("a.bc"), WIDE("ab"), WIDE("ab.c.d")},
         {WIDE("a..b"), WIDE("ab"), WIDE("ab.c.d")}},
        {WIDE("x.txt?"), {WIDE("x.txt")}, {}},
        {WIDE("x.txt??"), {WIDE("x.txt")}, {}},
        {WIDE("x?txt"), {}, {WIDE("x.txt")}},
        {WIDE("x.t?t"), {WIDE("x.txt")}, kSame},
        {WIDE("x.tx?"), {WIDE("x.txt")}, kSame},
        {WIDE("x.t??"), {WIDE("x.txt")}, kSame},
        {WIDE("?.t*"), {WIDE("x.txt")}, kSame},
        {WIDE("a..?"), {WIDE("a..b")}, kSame},
        {WIDE("?b*"), {WIDE("ab"), WIDE("ab.c.d"), WIDE("ab]"), WIDE("abc")}, kSame},
    };
    for (const Row& row : rows) {
        const Set& expected = row.wine == kSame ? row.windows : WindowsOrWine(row.windows, row.wine);
        const Set found = Found(row.pattern);
        WIN32_CHECK_EQ(found, expected);
        if (found != expected)
            std::printf("  pattern %s\n", Ascii(row.pattern).c_str());
    }
}

// Brackets, braces, '^', '~' and '#' match only themselves.
WIN32_TEST(Win32Find, CharactersThatAreWildcardsElsewhere) {
    Scratch scratch;
    MakeFiles({WIDE("a"), WIDE("ab"), WIDE("ab]"), WIDE("[a]b"), WIDE("{a,b}"), WIDE("^a"), WIDE("a~1"), WIDE("a#b"),
               WIDE("a b")});
    struct Row {
        const WCHAR* pattern;
        Set found;
    };
    const Row rows[] = {
        {WIDE("[a]b"), {WIDE("[a]b")}},
        {WIDE("[ab]*"), {}},
        {WIDE("a[b]"), {}},
        {WIDE("*]"), {WIDE("ab]")}},
        {WIDE("{a,b}"), {WIDE("{a,b}")}},
        {WIDE("^a"), {WIDE("^a")}},
        {WIDE("a~?"), {WIDE("a~1")}},
        {WIDE("a#?"), {WIDE("a#b")}},
        {WIDE("a ?"), {WIDE("a b")}},
        {WIDE("[a]*"), {WIDE("[a]b")}},
        {WIDE("a{*"), {}},
    };
    for (const Row& row : rows) {
        WIN32_CHECK_EQ(Found(row.pattern), row.found);
        if (Found(row.pattern) != row.found)
            std::printf("  pattern %s\n", Ascii(row.pattern).c_str());
    }
}

// Blanks at the end of the pattern go, and the dots before them, as from every last name of a
// path; a dot at the very end stays and matches names without one.
WIN32_TEST(Win32Find, PatternsEndingInBlanks) {
    Scratch scratch;
    MakeFiles({WIDE("x"), WIDE("xa"), WIDE("x.b")});
    WIN32_REQUIRE(CreateDirectoryW(WIDE("e"), nullptr));
    WIN32_REQUIRE(MakeFile(WIDE("e\\f"), ""));
    struct Row {
        const WCHAR* pattern;
        Set windows;
        Set wine;
    };
    const Set all = {WIDE("x"), WIDE("x.b"), WIDE("xa")};
    const Row rows[] = {
        {WIDE("x* "), all, all},
        {WIDE("x*   "), all, all},
        {WIDE("x*. "), all, all},
        {WIDE("x? "), {WIDE("x"), WIDE("xa")}, {WIDE("xa")}},
        {WIDE("x.b "), {WIDE("x.b")}, {WIDE("x.b")}},
        {WIDE("e\\* "), {WIDE("."), WIDE(".."), WIDE("f")}, {WIDE("."), WIDE(".."), WIDE("f")}},
        // wine takes "*." for "*".
        {WIDE("x*."), {WIDE("x"), WIDE("xa")}, all},
    };
    for (const Row& row : rows) {
        WIN32_CHECK_EQ(Found(row.pattern), WindowsOrWine(row.windows, row.wine));
        if (Found(row.pattern) != WindowsOrWine(row.windows, row.wine))
            std::printf("  pattern %s\n", Ascii(row.pattern).c_str());
    }
}
