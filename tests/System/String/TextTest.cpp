// Bounded copies, comparisons and searches.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "System/Memory/StackedAllocator.h"
#include "System/String/String.h"

namespace {

using String::kUnbounded;

// Capacity counts the terminator and the result does not: "abcdef" with capacity 4 gives "abc" and
// 3. A null source copies as empty text.
TEST(StringCopy, BoundsAndTerminates) {
    struct Case {
        const char* source;
        size_t capacity;
        const char* expected;
        size_t result;
    };
    const Case cases[] = {
        {"abcdef", 4, "abc", 3},      {"abcdef", 1, "", 0}, {"abcdef", 7, "abcdef", 6},
        {"abcdef", 100, "abcdef", 6}, {nullptr, 8, "", 0},  {"", 8, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        char buffer[16];
        // The fill makes EXPECT_STREQ depend on the terminator that Copy writes, and leaves a
        // known byte just past the capacity for the check below.
        std::memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(String::Copy(buffer, c.source, c.capacity), c.result) << c.capacity;
        EXPECT_STREQ(buffer, c.expected);
        // Capacity 100 is larger than the buffer, so that row has no byte to check; it fits only
        // because the copy ends at the source's terminator.
        if (c.capacity < sizeof(buffer)) {
            EXPECT_EQ(buffer[c.capacity], 'x') << "wrote past the capacity";
        }
    }
}

TEST(StringCopy, NullDestinationOrNoCapacityWritesNothing) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(String::Copy(nullptr, "abc", 4), 0u);
    EXPECT_EQ(String::Copy(buffer, "abc", 0), 0u);
    EXPECT_EQ(buffer[0], 'x');
}

TEST(StringCopy, ReadsNoFurtherThanTheCapacity) {
    // An unterminated source is fine as long as the capacity stops the copy.
    const char source[3] = {'a', 'b', 'c'};
    char buffer[3];
    EXPECT_EQ(String::Copy(buffer, source, 3), 2u);
    EXPECT_STREQ(buffer, "ab");
}

// Capacity is that of the whole buffer, not the room left after the start text, and the result is
// the total length. "ab" plus "cdef" with capacity 5 gives "abcd" and 4; with capacity 3 the
// buffer is already full and "ab" stays.
TEST(StringAppend, Table) {
    struct Case {
        const char* start;
        const char* source;
        size_t capacity;
        const char* expected;
        size_t result;
    };
    const Case cases[] = {
        {"ab", "cd", 10, "abcd", 4},  {"ab", "cdef", 5, "abcd", 4}, {"ab", "cd", 3, "ab", 2},
        {"ab", nullptr, 10, "ab", 2}, {"", "xyz", 3, "xy", 2},      {"abc", "d", 4, "abc", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(&c - &cases[0]));
        char buffer[16];
        std::strcpy(buffer, c.start);
        EXPECT_EQ(String::Append(buffer, c.source, c.capacity), c.result) << c.start << c.source;
        EXPECT_STREQ(buffer, c.expected);
    }
}

// With no terminator in the first 4 bytes there is no end to append at, so Append returns the
// capacity as the length and changes nothing. A null destination or zero capacity returns 0.
TEST(StringAppend, UnterminatedDestinationIsLeftAlone) {
    char buffer[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(String::Append(buffer, "xy", 4), 4u);
    EXPECT_EQ(std::memcmp(buffer, "abcd", 4), 0);
    EXPECT_EQ(String::Append(nullptr, "xy", 4), 0u);
    EXPECT_EQ(String::Append(buffer, "xy", 0), 0u);
}

// Sees every allocation made for String::Duplicate.
struct DuplicateRequest {
    uint64_t size;
    uint32_t flags;
    const char* sourceFile;
    int line;
};
// Filled by SpyAllocate and read by the test below. It is global because the layer calls a plain
// function, which carries no state of its own.
std::vector<DuplicateRequest> g_duplicates;

// Records only requests named "String::Duplicate", so that other allocations passing through do
// not disturb the count. The name is checked for null before strcmp reads it. The request is
// forwarded either way, so the spy leaves the allocation itself alone.
bool SpyAllocate(Memory::AllocatorLayer* layer, Memory::AllocatorRequest* request) {
    if (request->name && std::strcmp(request->name, "String::Duplicate") == 0)
        g_duplicates.push_back({request->size, request->flags, request->sourceFile, request->line});
    return Memory::ForwardRequest(layer, request);
}

// The first member holds the layer's own address, which is valid in its initializer because the
// object has static storage. SpyAllocate takes the first function slot.
const Memory::AllocatorLayer kSpyLayer = {&kSpyLayer, nullptr, {SpyAllocate}};

TEST(StringDuplicate, AllocatesThroughTheCoreAllocatorWithItsTag) {
    Memory::PushLayer(&kSpyLayer, &Memory::TopLayer());
    // Room reserved here keeps push_back in SpyAllocate from growing the vector, and so from
    // allocating, in the middle of a request. It covers eight records.
    g_duplicates.reserve(8);

    char* copy = String::Duplicate("h\xC3\xA9llo");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "h\xC3\xA9llo");
    // Five characters, of which é takes two bytes, plus the terminator make 7.
    EXPECT_EQ(Memory::GetSize(copy), 7u);
    char* tagged = String::Duplicate("", "Caller.cpp", 42);
    EXPECT_STREQ(tagged, "");
    EXPECT_EQ(String::Duplicate(nullptr), nullptr);

    // Two, not three: duplicating null returns null without a request, while empty text still asks
    // for one byte. The test stops here on a mismatch because the lines below index the vector.
    ASSERT_EQ(g_duplicates.size(), 2u);
    EXPECT_EQ(g_duplicates[0].size, 7u);
    EXPECT_EQ(g_duplicates[0].flags, 0u);
    EXPECT_NE(std::string(g_duplicates[0].sourceFile).find("String"), std::string::npos);
    EXPECT_EQ(g_duplicates[1].size, 1u);
    EXPECT_STREQ(g_duplicates[1].sourceFile, "Caller.cpp");
    EXPECT_EQ(g_duplicates[1].line, 42);
    Memory::Free(copy, 0, __FILE__, __LINE__, "test");
    Memory::Free(tagged, 0, __FILE__, __LINE__, "test");
}

// Lengths are in bytes, so "héllo" counts 6. The case functions change the text in place, which is
// why it is a writable array.
TEST(StringLength, CaseAndNull) {
    EXPECT_EQ(String::Length(nullptr), 0u);
    EXPECT_EQ(String::Length("h\xC3\xA9llo"), 6u);
    char text[] = "MiXeD 123 \xC3\x89t\xC3\xA9";
    String::ToLower(text);
    EXPECT_STREQ(text, "mixed 123 \xC3\x89t\xC3\xA9") << "only ASCII letters change";
    String::ToUpper(text);
    EXPECT_STREQ(text, "MIXED 123 \xC3\x89T\xC3\xA9");
    String::ToLower(nullptr);
    String::ToUpper(nullptr);
}

// Comparisons return exactly -1, 0 or 1, so the table can hold the values themselves. "abc"
// against "abd" is -1 in full but 0 with n 2. Null sorts before text and compares as 0 with null,
// yet the Equals family gives false as soon as one side is null, hence bothThere below.
TEST(StringCompare, Table) {
    const char* same = "same";
    struct Case {
        const char* a;
        const char* b;
        size_t n;
        int exact, exactN, noCase, noCaseN;
    };
    const Case cases[] = {
        {"abc", "abc", 3, 0, 0, 0, 0},       {"abc", "abd", 2, -1, 0, -1, 0},   {"abd", "abc", 3, 1, 1, 1, 1},
        {"ABC", "abc", 3, -1, -1, 0, 0},     {"abc", "ab", 5, 1, 1, 1, 1},      {"", "a", 1, -1, -1, -1, -1},
        {"\xC3\xA9", "z", 1, 1, 1, 1, 1},  // bytes compare unsigned
        {"Zebra", "apple", 1, -1, -1, 1, 1}, {nullptr, "a", 1, -1, -1, -1, -1}, {"a", nullptr, 1, 1, 1, 1, 1},
        {nullptr, nullptr, 1, 0, 0, 0, 0},   {same, same, 4, 0, 0, 0, 0},       {"abc", "xyz", 0, -1, 0, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
        EXPECT_EQ(String::Compare(c.a, c.b), c.exact);
        EXPECT_EQ(String::CompareN(c.a, c.b, c.n), c.exactN);
        EXPECT_EQ(String::CompareNoCase(c.a, c.b), c.noCase);
        EXPECT_EQ(String::CompareNoCaseN(c.a, c.b, c.n), c.noCaseN);
        const bool bothThere = c.a && c.b;
        EXPECT_EQ(String::Equals(c.a, c.b), bothThere && c.exact == 0);
        EXPECT_EQ(String::EqualsN(c.a, c.b, c.n), bothThere && c.exactN == 0);
        EXPECT_EQ(String::EqualsNoCase(c.a, c.b), bothThere && c.noCase == 0);
        EXPECT_EQ(String::EqualsNoCaseN(c.a, c.b, c.n), bothThere && c.noCaseN == 0);
    }
}

TEST(StringCompare, OrderingFunctorsSortNullFirst) {
    // The map orders by the text behind the pointers, not by their addresses, and null is a legal
    // key that comes first.
    std::map<const char*, int, String::Less> byText;
    byText["b"] = 2;
    byText[nullptr] = 0;
    byText["a"] = 1;
    std::string order;
    for (const auto& entry : byText)
        order += entry.first ? entry.first : "-";
    EXPECT_EQ(order, "-ab");

    std::map<std::string, int, String::LessNoCaseStd> noCase;
    noCase["Key"] = 1;
    // Under LessNoCaseStd this finds the entry for "Key" and overwrites its value, hence the size
    // of 1.
    noCase["KEY"] = 2;
    EXPECT_EQ(noCase.size(), 1u);
    std::map<std::string, int, String::LessStd> exact;
    exact["Key"] = 1;
    exact["KEY"] = 2;
    EXPECT_EQ(exact.size(), 2u);
    EXPECT_EQ(exact.begin()->first, "KEY");
}

// Texts with known lengths order as their terminated forms do, wherever they first differ: in
// case or in byte, before, at or after a word's edge, past the end of the shorter one, or after
// a terminator inside them.
TEST(StringCompare, KnownLengthsOrderAsTerminatedTexts) {
    const std::string prefix = "C:/Games/Kelmspire II/Data/Levels/";
    std::vector<std::string> texts;
    // Lengths 0 to 19 move the first difference across the 4, 8 and 16 byte marks. Seven variants
    // per length give 140 texts, and the loops below compare 19,600 ordered pairs.
    for (size_t length = 0; length <= 19; ++length) {
        const std::string base = prefix.substr(0, length);
        texts.push_back(base);
        texts.push_back(base + "a");
        texts.push_back(base + "B");
        texts.push_back(base + "b0");
        std::string upper = base;
        for (char& c : upper)
            c = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
        texts.push_back(upper);
        texts.push_back(upper + "\xC3\xA9");
        // The zero comes from a counted string because a literal "\0z" would end at its zero and
        // append nothing. Read through c_str(), this text is the bare base.
        texts.push_back(base + std::string(1, '\0') + "z");
    }
    for (const std::string& a : texts) {
        for (const std::string& b : texts) {
            ASSERT_EQ(String::CompareNoCase(a, b), String::CompareNoCase(a.c_str(), b.c_str()))
                << "\"" << a << "\" vs \"" << b << "\"";
        }
    }
}

// Offset of a search result, -1 for null.
ptrdiff_t At(const char* text, const char* found) {
    return found ? found - text : -1;
}

TEST(StringFind, CharactersAndSeparators) {
    const char* text = "a/b\\c/d";
    const char* mixed = "ab\\c/d";
    const char* plain = "abc";
    struct Case {
        const char* name;
        const char* text;
        const char* found;
        ptrdiff_t expected;
    };
    // The bound is exclusive: 'd' sits at offset 6, so bound 6 misses it and 7 finds it. Searching
    // for zero gives null, unlike strchr, which returns the terminator.
    const Case cases[] = {
        {"first char", text, String::FindChar(text, '/', kUnbounded), 1},
        {"char past the bound", text, String::FindChar(text, 'd', 6), -1},
        {"char within the bound", text, String::FindChar(text, 'd', 7), 6},
        {"zero char", text, String::FindChar(text, 0, kUnbounded), -1},
        {"null text", text, String::FindChar(nullptr, 'a', kUnbounded), -1},
        {"last char", text, String::FindLastChar(text, '/', kUnbounded), 5},
        {"last char bounded", text, String::FindLastChar(text, '/', 5), 1},
        {"last zero char", text, String::FindLastChar(text, 0, kUnbounded), -1},
        {"last backslash", text, String::FindLastBackslash(text), 3},
        {"no backslash", plain, String::FindLastBackslash(plain), -1},
        {"first separator", mixed, String::FindFirstSeparator(mixed, kUnbounded), 2},
        {"first separator bounded", text, String::FindFirstSeparator(text, 1), -1},
        {"last separator", text, String::FindLastSeparator(text, kUnbounded), 5},
        {"last separator bounded", text, String::FindLastSeparator(text, 5), 3},
        {"no separator", plain, String::FindLastSeparator(plain, kUnbounded), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(At(c.text, c.found), c.expected) << c.name;
}

TEST(StringFind, SubstringsStayInsideTheBound) {
    const char* text = "Hello World";
    struct Case {
        const char* pattern;
        size_t n;
        ptrdiff_t exact, noCase;
    };
    // "World" covers offsets 6 to 10, so bound 11 finds it and 10 does not. An empty pattern
    // matches at the start, and a bound beyond the text, such as 100, still ends at the
    // terminator.
    const Case cases[] = {
        {"World", kUnbounded, 6, 6},
        {"world", kUnbounded, -1, 6},
        {"World", 11, 6, 6},
        {"World", 10, -1, -1},  // the match must lie wholly inside the bound
        {"o", 5, 4, 4},
        {"", kUnbounded, 0, 0},
        {"Hello World!", 100, -1, -1},
        {"LLO", kUnbounded, -1, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(At(text, String::FindSubstring(text, c.pattern, c.n)), c.exact) << c.pattern;
        EXPECT_EQ(At(text, String::FindSubstringNoCase(text, c.pattern, c.n)), c.noCase) << c.pattern;
    }
    EXPECT_EQ(String::FindSubstring(nullptr, "a", kUnbounded), nullptr);
    EXPECT_EQ(String::FindSubstring(text, nullptr, kUnbounded), nullptr);
    EXPECT_EQ(String::FindSubstringNoCase(nullptr, "a", kUnbounded), nullptr);
}

// Tab and space both count as blanks. Offsets are measured from text even when the search starts
// at text + 4, which is why the second is 9. Bound 3 stops just before the tab at offset 3.
TEST(StringFind, Blanks) {
    const char* text = "key\tvalue here";
    EXPECT_EQ(At(text, String::FindBlank(text, kUnbounded)), 3);
    EXPECT_EQ(At(text, String::FindBlank(text + 4, kUnbounded)), 9);
    EXPECT_EQ(String::FindBlank(text, 3), nullptr);
    EXPECT_EQ(String::FindBlank(text, 0), nullptr);
    EXPECT_EQ(String::FindBlank("", kUnbounded), nullptr);
    EXPECT_EQ(String::FindBlank(nullptr, kUnbounded), nullptr);
    EXPECT_EQ(String::FindBlank("none", kUnbounded), nullptr);
}

}  // namespace
