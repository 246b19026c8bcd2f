// UTF-8 <-> UTF-16 conversions, checked against tables and against glibc's iconv.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "System/String/String.h"

namespace {

using Units = std::u16string;
using Bytes = std::string;

constexpr char16_t kReplacement = 0xFFFD;

struct Decoded {
    int result;
    Units units;
    size_t consumed;
};

// The buffer has one unit more than the capacity passed on, set to 0x7777, so a write past the end
// shows; it also keeps the buffer non-empty for capacity 0. The counts start at 99 so that a call
// which leaves them unset cannot pass for one that wrote 0. Length -1 reads up to the terminator
// that std::string keeps after its data.
Decoded Decode(const Bytes& bytes, size_t capacity, ptrdiff_t length) {
    std::vector<WCHAR> out(capacity + 1, 0x7777);
    size_t written = 99, consumed = 99;
    const int result = String::Utf8ToWide(out.data(), capacity, bytes.data(), length, &written, &consumed);
    EXPECT_EQ(out[capacity], 0x7777) << "wrote past the capacity";
    return {result, Units(out.data(), written), consumed};
}

Decoded Decode(const Bytes& bytes) {
    return Decode(bytes, 64, ptrdiff_t(bytes.size()));
}

struct Encoded {
    int result;
    Bytes bytes;
    size_t consumed;
};

Encoded Encode(const Units& units, size_t capacity, ptrdiff_t length) {
    std::vector<char> out(capacity + 1, '#');
    size_t written = 99, consumed = 99;
    const int result = String::WideToUtf8(out.data(), capacity, units.data(), length, &written, &consumed);
    EXPECT_EQ(out[capacity], '#') << "wrote past the capacity";
    return {result, Bytes(out.data(), written), consumed};
}

// Turns units into text such as "00E9 " so that failures print readably and zeros and lone
// surrogates stay visible. Four digits, a space and the terminator take 6 of the 8 bytes.
std::string Hex(const Units& units) {
    std::string text;
    char piece[8];
    for (char16_t unit : units) {
        std::snprintf(piece, sizeof(piece), "%04X ", unsigned(unit));
        text += piece;
    }
    return text;
}

TEST(Utf8ToWide, ValidSequences) {
    struct Case {
        Bytes bytes;
        Units expected;
    };
    // Rows sit at the edges of the encoded lengths and of the surrogate gap. F0 9F 98 80 is
    // U+1F600: less 0x10000 it is 0xF600, whose upper ten bits, 0x3D, give D83D and whose lower
    // ten, 0x200, give DE00.
    const Case cases[] = {
        {"abc", u"abc"},
        {"\x7F", u"\x7F"},
        {"\xC2\x80", u"\x0080"},
        {"\xC3\xA9", u"\x00E9"},
        {"\xDF\xBF", u"\x07FF"},
        {"\xE0\xA0\x80", u"\x0800"},
        {"\xE2\x82\xAC", u"\x20AC"},
        {"\xED\x9F\xBF", u"\xD7FF"},  // just below the surrogates
        {"\xEE\x80\x80", u"\xE000"},  // just above them
        {"\xEF\xBF\xBF", u"\xFFFF"},
        {"\xF0\x90\x80\x80", u"\xD800\xDC00"},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {"\xEF\xBF\xBD", u"\xFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(&c - &cases[0]));
        const Decoded decoded = Decode(c.bytes);
        EXPECT_EQ(decoded.result, -1);
        EXPECT_EQ(Hex(decoded.units), Hex(c.expected));
        EXPECT_EQ(decoded.consumed, c.bytes.size());
    }
}

// Every malformed sequence becomes U+FFFD: one for each lead byte that cannot start a sequence,
// stray continuation byte, or well-formed start of a sequence that breaks off.
TEST(Utf8ToWide, MalformedSequencesBecomeReplacementCharacters) {
    const char16_t R = kReplacement;
    struct Case {
        const char* name;
        Bytes bytes;
        Units expected;
    };
    // A sequence counts as started only while its second byte is in range for the lead. E0 needs
    // A0 to BF, so E0 80 AF gives three marks, one for E0 and one for each stray byte. E2 82 is a
    // well-formed start, so E2 82 'A' gives one mark and keeps the 'A'. Literals are split where a
    // following letter such as 'b' or 'A' would be read as part of the hex escape.
    const Case cases[] = {
        {"stray continuation byte", "\x80", {R}},
        {"stray continuation bytes",
         "a\x80\xBF"
         "b",
         {u'a', R, R, u'b'}},
        {"overlong slash", "\xC0\xAF", {R, R}},
        {"overlong slash, three bytes", "\xE0\x80\xAF", {R, R, R}},
        {"overlong slash, four bytes", "\xF0\x80\x80\xAF", {R, R, R, R}},
        {"overlong two-byte form", "\xC1\xBF", {R, R}},
        {"overlong three-byte form", "\xE0\x9F\xBF", {R, R, R}},
        {"overlong four-byte form", "\xF0\x8F\xBF\xBF", {R, R, R, R}},
        {"high surrogate", "\xED\xA0\x80", {R, R, R}},
        {"low surrogate", "\xED\xBF\xBF", {R, R, R}},
        {"surrogate pair in CESU form", "\xED\xA0\xBD\xED\xB8\x80", {R, R, R, R, R, R}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
        {"lead byte F5", "\xF5\x80\x80\x80", {R, R, R, R}},
        {"five-byte form", "\xF8\x88\x80\x80\x80", {R, R, R, R, R}},
        {"six-byte form", "\xFC\x84\x80\x80\x80\x80", {R, R, R, R, R, R}},
        {"bytes FE and FF", "\xFE\xFF", {R, R}},
        {"sequence broken by ASCII",
         "\xE2\x82"
         "A",
         {R, u'A'}},
        {"sequence broken by a lead byte", "\xE2\xC3\xA9", {R, 0x00E9}},
        {"four-byte start broken off",
         "\xF0\x9F\x98"
         "x",
         {R, u'x'}},
    };
    for (const Case& c : cases) {
        const Decoded decoded = Decode(c.bytes);
        EXPECT_EQ(decoded.result, -1) << c.name;
        EXPECT_EQ(Hex(decoded.units), Hex(c.expected)) << c.name;
        EXPECT_EQ(decoded.consumed, c.bytes.size()) << c.name;
    }
}

TEST(Utf8ToWide, OverlongZeroNeverEndsTheText) {
    const Bytes bytes(
        "\xC0\x80"
        "after",
        7);
    // Length -1 makes the decoder look for the terminator itself. Decoded as an overlong form, C0
    // 80 would be zero and end the text before "after". Instead it gives two U+FFFD, and the real
    // terminator ends the text with result 0 and is written as the last unit.
    const Decoded decoded = Decode(bytes, 64, -1);
    EXPECT_EQ(decoded.result, 0);
    EXPECT_EQ(Hex(decoded.units), Hex(Units({kReplacement, kReplacement, u'a', u'f', u't', u'e', u'r', 0})));
}

// Result -1 means the range ran out, 0 that a terminator was converted and counted, 1 that the
// destination is full. -2, -3 and -4 mean the range ends inside a sequence of that many bytes;
// consumed then stops at its lead byte so that the caller can resume there.
TEST(Utf8ToWide, ResultCodes) {
    struct Case {
        const char* name;
        Bytes bytes;
        size_t capacity;
        ptrdiff_t length;  // -2: the whole byte string
        int result;
        Units units;
        size_t consumed;
    };
    // A pair is written whole or not at all, so one free unit leaves the emoji unread. A cut is
    // reported ahead of a full destination, as E2 82 with capacity 0 shows. E0 80 is no cut
    // because 80 cannot follow E0, whatever comes next.
    const Case cases[] = {
        {"range used up", "abc", 8, -2, -1, u"abc", 3},
        {"empty range", "abc", 8, 0, -1, u"", 0},
        {"terminator", "ab", 8, -1, 0, Units(u"ab\0", 3), 3},
        {"terminator inside the range", Bytes("ab\0cd", 5), 8, -2, 0, Units(u"ab\0", 3), 3},
        {"destination full", "abc", 2, -2, 1, u"ab", 2},
        {"no room at all", "abc", 0, -2, 1, u"", 0},
        {"no room for the terminator", "ab", 2, -1, 1, u"ab", 2},
        {"one unit left for a pair", "a\xF0\x9F\x98\x80", 2, -2, 1, u"a", 1},
        {"two-byte sequence cut", "x\xC3", 8, -2, -2, u"x", 1},
        {"three-byte sequence cut", "\xE2\x82", 8, -2, -3, u"", 0},
        {"four-byte sequence cut", "ab\xF0\x9F\x98", 8, -2, -4, u"ab", 2},
        {"cut sequence before a full destination", "\xE2\x82", 0, -2, -3, u"", 0},
        {"malformed start at the end is not a cut", "\xE0\x80", 8, -2, -1, Units({kReplacement, kReplacement}), 2},
    };
    for (const Case& c : cases) {
        const Decoded decoded = Decode(c.bytes, c.capacity, c.length == -2 ? ptrdiff_t(c.bytes.size()) : c.length);
        EXPECT_EQ(decoded.result, c.result) << c.name;
        EXPECT_EQ(Hex(decoded.units), Hex(c.units)) << c.name;
        EXPECT_EQ(decoded.consumed, c.consumed) << c.name;
    }
}

TEST(Utf8ToWide, ResumesAfterACutSequence) {
    // A caller that feeds a text in pieces of 4 bytes resumes at each cut sequence.
    const Bytes text = "caf\xC3\xA9 \xE2\x82\xAC";
    // The pieces are "caf" plus C3, then C3 A9, a space and E2, then E2 82 AC. They consume 3
    // bytes each, so a cut lead byte is read again at the start of the next piece, and 3 + 3 + 3
    // covers the 9 bytes.
    const int expectedResults[] = {-2, -3, -1};
    Units all;
    size_t at = 0;
    for (int expected : expectedResults) {
        SCOPED_TRACE(testing::Message() << "expected " << expected);
        const size_t piece = std::min<size_t>(4, text.size() - at);
        const Decoded decoded = Decode(text.substr(at), 8, ptrdiff_t(piece));
        EXPECT_EQ(decoded.result, expected);
        all += decoded.units;
        at += decoded.consumed;
    }
    EXPECT_EQ(at, text.size());
    EXPECT_EQ(Hex(all), Hex(u"caf\u00E9 \u20AC"));
}

TEST(Utf8ToWide, NullSourceAndOutParameters) {
    WCHAR out[4];
    size_t written = 7, consumed = 7;
    // A null source acts as an empty range, even with length -1, and both counts are set to 0. The
    // second call shows that the counts are optional.
    EXPECT_EQ(String::Utf8ToWide(out, 4, nullptr, -1, &written, &consumed), -1);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(String::Utf8ToWide(out, 4, "ab", -1, nullptr, nullptr), 0);
    EXPECT_EQ(out[1], u'b');
}

// Here a positive result is the number of bytes the next character needs: a euro sign with
// capacity 2 gives 3 and writes nothing. An unpaired surrogate becomes EF BF BD, except a high one
// that ends the range. That one is left unread, since its other half may follow, and only consumed
// tells, 1 of 2 units, while the result stays -1.
TEST(WideToUtf8, Table) {
    struct Case {
        const char* name;
        Units units;
        size_t capacity;
        ptrdiff_t length;  // -2: the whole unit string
        int result;
        Bytes bytes;
        size_t consumed;
    };
    const Case cases[] = {
        {"ASCII", u"abc", 8, -2, -1, "abc", 3},
        {"two bytes", u"\u00E9", 8, -2, -1, "\xC3\xA9", 1},
        {"three bytes", u"\u20AC", 8, -2, -1, "\xE2\x82\xAC", 1},
        {"pair", u"\xD83D\xDE00", 8, -2, -1, "\xF0\x9F\x98\x80", 2},
        {"highest pair", u"\xDBFF\xDFFF", 8, -2, -1, "\xF4\x8F\xBF\xBF", 2},
        {"lone high surrogate", Units({0xD800, u'a'}), 8, -2, -1,
         "\xEF\xBF\xBD"
         "a",
         2},
        {"lone low surrogate", Units({0xDC00}), 8, -2, -1, "\xEF\xBF\xBD", 1},
        {"reversed pair", Units({0xDE00, 0xD83D, u'x'}), 8, -2, -1,
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "x",
         3},
        {"high surrogate last in the range", Units({u'a', 0xD83D, 0xDE00}), 8, 2, -1, "a", 1},
        {"terminator", u"ab", 8, -1, 0, Bytes("ab\0", 3), 3},
        {"terminator inside the range", Units(u"a\0b", 3), 8, -2, 0, Bytes("a\0", 2), 2},
        {"no room for the terminator", u"ab", 2, -1, 1, "ab", 2},
        {"no room for ASCII", u"abc", 2, -2, 1, "ab", 2},
        {"no room for two bytes", u"a\u00E9", 2, -2, 2, "a", 1},
        {"no room for three bytes", u"\u20AC", 2, -2, 3, "", 0},
        {"no room for a pair", u"\xD83D\xDE00", 3, -2, 4, "", 0},
        {"empty range", u"abc", 8, 0, -1, "", 0},
    };
    for (const Case& c : cases) {
        const Encoded encoded = Encode(c.units, c.capacity, c.length == -2 ? ptrdiff_t(c.units.size()) : c.length);
        EXPECT_EQ(encoded.result, c.result) << c.name;
        EXPECT_EQ(encoded.bytes, c.bytes) << c.name;
        EXPECT_EQ(encoded.consumed, c.consumed) << c.name;
    }
    char out[4];
    EXPECT_EQ(String::WideToUtf8(out, 4, nullptr, -1, nullptr, nullptr), -1);
}

// Capacity includes the terminator and the result excludes it. The emoji needs 4 bytes and the
// terminator a fifth, so capacity 4 yields empty text rather than part of a sequence.
TEST(WideToUtf8Z, AlwaysTerminatesAtACharacterBoundary) {
    struct Case {
        Units units;
        size_t capacity;
        const char* expected;
    };
    const Case cases[] = {
        {u"abc", 8, "abc"},
        {u"abc", 3, "ab"},
        {u"a\u20AC", 4, "a"},  // the euro sign needs 3 bytes and the terminator one more
        {u"a\u20AC", 5, "a\xE2\x82\xAC"},
        {u"\xD83D\xDE00", 4, ""},
        {u"", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(&c - &cases[0]));
        char out[16];
        std::memset(out, '#', sizeof(out));
        const size_t length = String::WideToUtf8Z(out, c.capacity, c.units.c_str());
        EXPECT_STREQ(out, c.expected);
        EXPECT_EQ(length, std::strlen(c.expected));
    }
    char out[2] = {'#', '#'};
    EXPECT_EQ(String::WideToUtf8Z(out, 0, u"a"), 0u);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(String::WideToUtf8Z(out, 2, nullptr), 0u);
    EXPECT_STREQ(out, "");
}

// ---- Agreement with glibc's iconv ------------------------------------------------------------

class Iconv {
public:
    // iconv_open takes the target encoding first and reports failure as -1 cast to iconv_t, not as
    // null. EXPECT is used because gtest's ASSERT macros return from the function, which does not
    // compile in a constructor.
    Iconv(const char* to, const char* from) : handle_(iconv_open(to, from)) {
        EXPECT_NE(handle_, reinterpret_cast<iconv_t>(-1));
    }
    ~Iconv() { iconv_close(handle_); }

    // False when iconv finds the input malformed or cut.
    bool Convert(const std::string& input, std::string& output) {
        // Null buffers reset the descriptor, so state left by an earlier, possibly failed,
        // conversion does not reach this one.
        iconv(handle_, nullptr, nullptr, nullptr, nullptr);
        // Four output bytes per input byte exceed what the conversions here need, so a failure
        // comes from the input and not from lack of room.
        output.assign(input.size() * 4 + 16, '\0');
        char* in = const_cast<char*>(input.data());
        size_t inLeft = input.size();
        char* out = &output[0];
        size_t outLeft = output.size();
        const size_t done = iconv(handle_, &in, &inLeft, &out, &outLeft);
        output.resize(output.size() - outLeft);
        return done != size_t(-1);
    }

private:
    iconv_t handle_;
};

std::string AsBytes(const Units& units) {
    return std::string(reinterpret_cast<const char*>(units.data()), units.size() * 2);
}

Units AsUnits(const std::string& bytes) {
    return Units(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
}

// A random scalar value, spread over every encoded length.
char32_t RandomScalar(std::mt19937& random) {
    // A quarter of the values fall in each encoded length, where a plain draw from the full range
    // would rarely give short ones. The one-byte range starts at 1 because a zero would end the
    // text early.
    switch (random() % 4) {
    case 0:
        return char32_t(1 + random() % 0x7F);
    case 1:
        return char32_t(0x80 + random() % (0x800 - 0x80));
    case 2: {
        char32_t value;
        // Surrogates are drawn again, since they are not scalar values and iconv would refuse
        // them.
        do
            value = char32_t(0x800 + random() % (0x10000 - 0x800));
        while (value >= 0xD800 && value <= 0xDFFF);
        return value;
    }
    default:
        return char32_t(0x10000 + random() % (0x110000 - 0x10000));
    }
}

TEST(UnicodeAgainstIconv, RandomValidTextsAgreeBothWays) {
    Iconv toUtf8("UTF-8", "UTF-32LE");
    Iconv toUtf16("UTF-16LE", "UTF-32LE");
    std::mt19937 random(20240611);
    for (int round = 0; round < 20000; ++round) {
        std::u32string scalars(random() % 40, U'\0');
        for (char32_t& scalar : scalars)
            scalar = RandomScalar(random);
        const std::string utf32(reinterpret_cast<const char*>(scalars.data()), scalars.size() * 4);
        std::string utf8, utf16bytes;
        ASSERT_TRUE(toUtf8.Convert(utf32, utf8));
        ASSERT_TRUE(toUtf16.Convert(utf32, utf16bytes));
        const Units utf16 = AsUnits(utf16bytes);

        // The capacity is exactly the expected size, so this also shows that no spare room is
        // needed, and the guard unit in Decode catches one unit too many. For empty text, capacity
        // 0 still gives -1.
        const Decoded decoded = Decode(utf8, utf16.size(), ptrdiff_t(utf8.size()));
        ASSERT_EQ(decoded.result, -1);
        ASSERT_EQ(Hex(decoded.units), Hex(utf16)) << "round " << round;
        ASSERT_EQ(decoded.consumed, utf8.size());

        const Encoded encoded = Encode(utf16, utf8.size(), ptrdiff_t(utf16.size()));
        ASSERT_EQ(encoded.result, -1);
        ASSERT_EQ(encoded.bytes, utf8) << "round " << round;
        ASSERT_EQ(encoded.consumed, utf16.size());
    }
}

// Random bytes drawn mostly from the bytes that make UTF-8 sequences. Where iconv accepts the
// text we must give the same units; where it rejects the text we must put U+FFFD somewhere,
// since the input holds no real U+FFFD.
TEST(UnicodeAgainstIconv, RandomBytesAreValidExactlyWhenIconvSaysSo) {
    Iconv toUtf16("UTF-16LE", "UTF-8");
    std::mt19937 random(77);
    // Holds the edges of what may follow the special leads: E0 takes A0 upward, ED up to 9F, F0
    // from 90 and F4 up to 8F. Bytes that cannot start a sequence, such as C0 and F5, are there
    // too.
    const unsigned char alphabet[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                      0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xF8, 0xFC, 0xFE, 0xFF};
    int valid = 0, invalid = 0;
    for (int round = 0; round < 50000; ++round) {
        std::string bytes(1 + random() % 6, '\0');
        for (char& byte : bytes)
            byte = char(alphabet[random() % sizeof(alphabet)]);
        if (bytes.find("\xEF\xBF\xBD") != std::string::npos)
            continue;
        std::string expected;
        const bool accepted = toUtf16.Convert(bytes, expected);
        const Decoded decoded = Decode(bytes, 64, ptrdiff_t(bytes.size()));
        const bool replaced = decoded.units.find(kReplacement) != Units::npos;
        if (accepted) {
            ++valid;
            ASSERT_EQ(Hex(decoded.units), Hex(AsUnits(expected)));
            ASSERT_FALSE(replaced);
        } else {
            ++invalid;
            // Text that ends inside a sequence, such as E1 80, is refused by iconv but gives a
            // result below -1 and no U+FFFD here, so that result counts as a rejection too.
            const bool cut = decoded.result < -1;
            ASSERT_TRUE(replaced || cut) << Hex(AsUnits(std::string(bytes)));
        }
    }
    // These floors make sure that both branches got real use; a change of alphabet or length could
    // otherwise leave one of them nearly idle.
    EXPECT_GT(valid, 500);
    EXPECT_GT(invalid, 500);
}

TEST(UnicodeAgainstIconv, RandomUnitsWithLoneSurrogates) {
    Iconv toUtf8("UTF-8", "UTF-16LE");
    std::mt19937 random(99);
    const char16_t alphabet[] = {u'a', 0x00E9, 0x20AC, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFFFF};
    for (int round = 0; round < 20000; ++round) {
        Units units(1 + random() % 6, u'\0');
        for (char16_t& unit : units)
            unit = alphabet[random() % (sizeof(alphabet) / sizeof(alphabet[0]))];
        std::string expected;
        const bool accepted = toUtf8.Convert(AsBytes(units), expected);
        const Encoded encoded = Encode(units, 64, ptrdiff_t(units.size()));
        // A high surrogate at the very end is left unread instead of replaced: 'a', D800 gives "a"
        // and consumes 1 of 2 units, while iconv refuses the text.
        const bool leftHigh = encoded.consumed < units.size();
        if (accepted) {
            ASSERT_EQ(encoded.bytes, expected) << Hex(units);
        } else {
            ASSERT_TRUE(encoded.bytes.find("\xEF\xBF\xBD") != std::string::npos || leftHigh) << Hex(units);
        }
    }
}

// ---- Holders and the active code page --------------------------------------------------------

bool Inside(const void* pointer, const void* object, size_t size) {
    // Compares addresses as bytes over the half-open range of the object. The tests use it to tell
    // whether a holder keeps its text within itself or in a separate heap block.
    const char* at = static_cast<const char*>(pointer);
    const char* start = static_cast<const char*>(object);
    return at >= start && at < start + size;
}

TEST(WideBuffer, InlineUpTo300UnitsElseHeap) {
    struct Case {
        std::string text;
        bool inlineStorage;
    };
    // The limit of 300 counts the terminator: 299 letters make 300 units and stay inline, 300
    // letters make 301 and do not.
    const Case cases[] = {
        {"short", true},
        {std::string(299, 'x'), true},
        {std::string(300, 'x'), false},
        {std::string(5000, 'y') + "\xF0\x9F\x98\x80", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const String::WideBuffer wide(c.text.c_str());
        EXPECT_EQ(Inside(wide.Get(), &wide, sizeof(wide)), c.inlineStorage) << c.text.size();
        std::string back(c.text.size() + 1, '\0');
        back.resize(String::WideToUtf8Z(&back[0], back.size(), wide.Get()));
        EXPECT_EQ(back, c.text);
        EXPECT_EQ(wide.Get()[wide.Length() - 1], 0);
    }
    // A null source gives a holder with just the terminator, which Length counts. The emoji
    // therefore has length 3: two surrogates and the terminator.
    const String::WideBuffer empty(nullptr);
    EXPECT_EQ(empty.Length(), 1u);
    EXPECT_EQ(empty.Get()[0], 0);
    const String::WideBuffer emoji("\xF0\x9F\x98\x80");
    EXPECT_EQ(emoji.Length(), 3u);
}

TEST(CodePage, UnknownCharactersBecomeUnderscores) {
    struct Case {
        const char* utf8;
        const char* expected;
    };
    // WideToMultiByte takes UTF-8, in spite of its name. The expected bytes are Windows-1252. One
    // underscore stands for one UTF-16 unit that the code page lacks, so malformed C0 AF, decoded
    // as two U+FFFD, gives two.
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC\xC5\x93", "caf\xE9 \x80\x9C"},  // é, euro, oe ligature
        {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "__.txt"},                // two CJK characters
        {"\xF0\x9F\x98\x80!", "__!"},                              // one "_" for each half of the pair
        {"\xC0\xAF", "__"},                                        // malformed UTF-8
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        String::CodePageBuffer buffer;
        String::WideToMultiByte(c.utf8, buffer);
        EXPECT_STREQ(buffer.Get(), c.expected) << c.utf8;
        EXPECT_EQ(buffer.Length(), std::strlen(c.expected) + 1);
    }
    String::CodePageBuffer fromNull;
    String::WideToMultiByte(nullptr, fromNull);
    EXPECT_STREQ(fromNull.Get(), "");
}

TEST(CodePage, LongTextsGoToTheHeapAndBack) {
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "\xC3\xA9\xE6\x97\xA5";  // é and a character the code page lacks
    String::CodePageBuffer buffer;
    String::WideToMultiByte(text.c_str(), buffer);
    EXPECT_FALSE(Inside(buffer.Get(), &buffer, sizeof(buffer)));
    std::string expected;
    for (int i = 0; i < 200; ++i)
        expected += "\xE9_";
    EXPECT_EQ(std::string(buffer.Get()), expected);

    // Reusing a holder for a short text drops its heap block.
    String::WideToMultiByte("x", buffer);
    EXPECT_TRUE(Inside(buffer.Get(), &buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer.Get(), "x");

    std::string back(3000, '\0');
    const std::string ansi(400, '\xE9');
    back.resize(String::MultiByteToUtf8(&back[0], back.size(), ansi.c_str()));
    std::string expectedBack;
    for (int i = 0; i < 400; ++i)
        expectedBack += "\xC3\xA9";
    EXPECT_EQ(back, expectedBack);
}

TEST(CodePage, MultiByteToUtf8) {
    struct Case {
        const char* ansi;
        size_t capacity;
        const char* expected;
    };
    // Capacity includes the terminator: "caf" and é need 6 bytes with it, so 5 drops the é whole.
    // 81 and 8D have no character in Windows-1252 and pass through as U+0081 and U+008D.
    const Case cases[] = {
        {"caf\xE9 \x80", 32, "caf\xC3\xA9 \xE2\x82\xAC"},
        {"caf\xE9", 5, "caf"},  // é needs two bytes; the text is cut before it
        {"\x81\x8D", 32, "\xC2\x81\xC2\x8D"},
        {"", 4, ""},
        {nullptr, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ansi);
        char out[32];
        std::memset(out, '#', sizeof(out));
        EXPECT_EQ(String::MultiByteToUtf8(out, c.capacity, c.ansi), std::strlen(c.expected));
        EXPECT_STREQ(out, c.expected);
    }
    EXPECT_EQ(String::MultiByteToUtf8(nullptr, 4, "a"), 0u);
}

}  // namespace
