// MultiByteToWideChar and WideCharToMultiByte for UTF-8 and the active code page (Windows-1252).
#include <gtest/gtest.h>
#include <iconv.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Platform/System/CodePage.h"
#include "Platform/Core/LastError.h"

namespace {

// Asks for the size first and then converts into a buffer of exactly that size; both calls must
// agree on the count. Failure comes back as the text "<failed>", so callers can compare it like
// any result. An empty input counts as a failure too.
std::u16string ToWide(UINT codePage, DWORD flags, const std::string& bytes) {
    const int needed = MultiByteToWideChar(codePage, flags, bytes.data(), int(bytes.size()), nullptr, 0);
    if (needed <= 0)
        return u"<failed>";
    std::u16string out(size_t(needed), u'\0');
    EXPECT_EQ(MultiByteToWideChar(codePage, flags, bytes.data(), int(bytes.size()), &out[0], needed), needed);
    return out;
}

TEST(CodePage, ActiveCodePageIsWindows1252) {
    EXPECT_EQ(GetACP(), 1252u);
    struct Case {
        unsigned char byte;
        char16_t unit;
    };
    // Bytes 0x80 to 0x9F are where this code page leaves Latin-1: 0x80 is the euro sign U+20AC.
    // The unassigned 0x81 and 0x8D keep their own value, and from 0xA0 up byte and character are
    // equal again.
    const Case cases[] = {
        {0x41, u'A'},   {0x80, 0x20AC}, {0x81, 0x0081}, {0x8A, 0x0160}, {0x8D, 0x008D}, {0x92, 0x2019},
        {0x99, 0x2122}, {0x9F, 0x0178}, {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF},
    };
    for (const Case& c : cases) {
        const std::string byte(1, char(c.byte));
        EXPECT_EQ(ToWide(CP_ACP, 0, byte), std::u16string(1, c.unit)) << int(c.byte);
        EXPECT_EQ(ToWide(1252, 0, byte), std::u16string(1, c.unit)) << int(c.byte);
    }
}

TEST(CodePage, EveryWindows1252ByteSurvivesARoundTrip) {
    std::string all;
    for (int byte = 1; byte < 256; ++byte)
        all += char(byte);
    // The strict flag shows that the unassigned bytes count as valid input as well. Zero is left
    // out of the string.
    const std::u16string wide = ToWide(CP_ACP, MB_ERR_INVALID_CHARS, all);
    ASSERT_EQ(wide.size(), all.size());
    std::string back(all.size(), '\0');
    // Starts as TRUE so that the check for FALSE below proves the call wrote it.
    BOOL usedDefault = TRUE;
    EXPECT_EQ(
        WideCharToMultiByte(CP_ACP, 0, wide.data(), int(wide.size()), &back[0], int(back.size()), "_", &usedDefault),
        int(all.size()));
    EXPECT_EQ(back, all);
    EXPECT_FALSE(usedDefault);
}

TEST(CodePage, Windows1252AgreesWithIconv) {
    iconv_t convert = iconv_open("UTF-16LE", "CP1252");
    ASSERT_NE(convert, reinterpret_cast<iconv_t>(-1));
    for (int byte = 1; byte < 256; ++byte) {
        char in = char(byte);
        // iconv writes its two bytes straight into this unit, low byte first, which gives the
        // right value on a little-endian host.
        char16_t expected = 0;
        char* inAt = &in;
        size_t inLeft = 1;
        char* outAt = reinterpret_cast<char*>(&expected);
        size_t outLeft = 2;
        // Null arguments put the converter back into its initial state, so a failure on one byte
        // cannot affect the next.
        iconv(convert, nullptr, nullptr, nullptr, nullptr);
        if (iconv(convert, &inAt, &inLeft, &outAt, &outLeft) == size_t(-1))
            continue;  // one of the five bytes iconv leaves undefined
        EXPECT_EQ(ToWide(CP_ACP, 0, std::string(1, in)), std::u16string(1, expected)) << byte;
    }
    iconv_close(convert);
}

TEST(CodePage, CharactersTheCodePageLacksBecomeTheDefault) {
    struct Case {
        std::u16string text;
        const char* defaultChar;
        std::string expected;
        BOOL usedDefault;
    };
    // Replacement goes by UTF-16 unit, so a surrogate pair gives two default characters. With no
    // default given it is a question mark. A look-alike such as A for U+0100 is not a replacement
    // and leaves the flag FALSE.
    const Case cases[] = {
        {u"caf\u00E9 \u20AC", "_", "caf\xE9 \x80", FALSE},
        {u"\u65E5\u672C", "_", "__", TRUE},
        {u"\u65E5", nullptr, "?", TRUE},
        {u"x\xD83D\xDE00y", "_", "x__y", TRUE},  // one for each half of a pair
        {std::u16string({0xD800, u'a'}), "_", "_a", TRUE},
        {u"\u0100", "#", "A", FALSE},  // its look-alike
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(&c - &cases[0]));
        char out[16] = {};
        // Neither TRUE nor FALSE, so a call that leaves the flag alone fails the comparison.
        BOOL usedDefault = -1;
        const int written = WideCharToMultiByte(CP_ACP, 0, c.text.data(), int(c.text.size()), out, sizeof(out),
                                                c.defaultChar, &usedDefault);
        // The length passed in has no terminator, so none is written and the count gives the
        // text's end; a failure compares as empty text.
        EXPECT_EQ(std::string(out, size_t(written > 0 ? written : 0)), c.expected);
        EXPECT_EQ(usedDefault, c.usedDefault);
    }
}

TEST(CodePage, Utf8Conversions) {
    const char16_t R = 0xFFFD;
    struct Case {
        std::string bytes;
        std::u16string expected;
    };
    // Each byte that belongs to no valid sequence gives one U+FFFD: two for the overlong C0 AF,
    // three for the encoded surrogate ED A0 80, and two for the euro sign cut after E2 82.
    const Case cases[] = {
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"a\u00E9\u20AC\xD83D\xDE00"},
        {"\xC0\xAF", {R, R}},
        {"\xED\xA0\x80", {R, R, R}},
        {"\x80", {R}},
        {"ok\xE2\x82", {u'o', u'k', R, R}},  // cut at the end of the input
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(&c - &cases[0]));
        EXPECT_EQ(ToWide(CP_UTF8, 0, c.bytes), c.expected);
        // No valid row contains U+FFFD itself, so finding it in the expected text marks the bytes
        // as invalid, and the strict call must then refuse them.
        const bool valid = c.expected.find(R) == std::u16string::npos;
        SetLastError(0);
        const int strict =
            MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(), int(c.bytes.size()), nullptr, 0);
        EXPECT_EQ(strict > 0, valid);
        if (!valid) {
            EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
        }
    }

    // A low surrogate on its own: 'a' takes 1 byte and U+FFFD takes 3, which makes 4. The strict
    // flag refuses the same text instead.
    const std::u16string lone({u'a', 0xDC00});
    char out[8];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone.data(), 2, out, sizeof(out), nullptr, nullptr), 4);
    EXPECT_EQ(std::string(out, 4), "a\xEF\xBF\xBD");
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone.data(), 2, out, sizeof(out), nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(CodePage, TerminatorSizesAndErrors) {
    // -1 includes the terminator in both the size and the output.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
    // 1 byte for h, 2 for the accented letter and 1 for the terminator.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"h\u00E9", -1, nullptr, 0, nullptr, nullptr), 4);
    // Filled with ones so that the zero checked below must have been written by the call.
    WCHAR wide[3] = {1, 1, 1};
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, wide, 3), 3);
    EXPECT_EQ(wide[2], 0);

    // Too small on purpose: "abc" needs 4 units and the euro sign 4 bytes, terminators included.
    WCHAR small[2];
    char bytes[2];
    struct Case {
        const char* name;
        std::function<int()> call;
        DWORD error;
    };
    // Most rows would also fail for lack of room, since "abc" does not fit in two units. That they
    // expect another error shows that flags and arguments are checked before the size.
    const Case cases[] = {
        {"too small", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", -1, small, 2); }, ERROR_INSUFFICIENT_BUFFER},
        {"too small, wide", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", -1, bytes, 2, nullptr, nullptr); },
         ERROR_INSUFFICIENT_BUFFER},
        {"null source", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, small, 2); },
         ERROR_INVALID_PARAMETER},
        {"empty source", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 0, small, 2); }, ERROR_INVALID_PARAMETER},
        {"length below -1", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", -2, small, 2); },
         ERROR_INVALID_PARAMETER},
        {"negative capacity", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", -1, small, -1); },
         ERROR_INVALID_PARAMETER},
        {"null destination with a capacity", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 4); },
         ERROR_INVALID_PARAMETER},
        {"unknown code page", [&] { return MultiByteToWideChar(437, 0, "abc", -1, small, 2); },
         ERROR_INVALID_PARAMETER},
        {"unknown flag", [&] { return MultiByteToWideChar(CP_UTF8, 0x100, "abc", -1, small, 2); }, ERROR_INVALID_FLAGS},
        {"default char with UTF-8", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", -1, bytes, 2, "_", nullptr); },
         ERROR_INVALID_PARAMETER},
        {"unknown wide flag", [&] { return WideCharToMultiByte(CP_ACP, 0x1, u"a", -1, bytes, 2, nullptr, nullptr); },
         ERROR_INVALID_FLAGS},
    };
    for (const Case& c : cases) {
        // Cleared right before the call, so the error read afterwards belongs to this row and not
        // to an earlier one.
        SetLastError(0);
        EXPECT_EQ(c.call(), 0) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
}

// MB_ERR_INVALID_CHARS agrees with iconv on which byte strings are UTF-8.
TEST(CodePage, StrictUtf8AgreesWithIconv) {
    iconv_t convert = iconv_open("UTF-16LE", "UTF-8");
    ASSERT_NE(convert, reinterpret_cast<iconv_t>(-1));
    // The fixed seed gives the same byte strings on every run, so a failure can be repeated.
    std::mt19937 random(5);
    // Bytes at the edges of the UTF-8 ranges, so that short random strings often hit overlong
    // forms, surrogates and values past U+10FFFF as well as valid sequences.
    const unsigned char alphabet[] = {0x61, 0x80, 0x9F, 0xA0, 0xBF, 0xC1, 0xC2,
                                      0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    for (int round = 0; round < 20000; ++round) {
        std::string bytes(1 + random() % 5, '\0');
        for (char& byte : bytes)
            byte = char(alphabet[random() % sizeof(alphabet)]);
        // Four bytes of output for each of input is more than UTF-16 can need, so iconv can fail
        // only because of the input.
        std::vector<char> expected(bytes.size() * 4);
        char* inAt = &bytes[0];
        size_t inLeft = bytes.size();
        char* outAt = expected.data();
        size_t outLeft = expected.size();
        // The previous round may have stopped in the middle of a bad sequence, so the converter is
        // reset first.
        iconv(convert, nullptr, nullptr, nullptr, nullptr);
        // A sequence cut off at the end of the input also gives -1, so it counts as refused, just
        // as the strict conversion must refuse it.
        const bool accepted = iconv(convert, &inAt, &inLeft, &outAt, &outLeft) != size_t(-1);
        const std::u16string strict = ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, bytes);
        ASSERT_EQ(strict != u"<failed>", accepted);
        if (accepted) {
            // outLeft is the room not used, so the difference is the bytes written, halved to
            // count UTF-16 units.
            ASSERT_EQ(strict, std::u16string(reinterpret_cast<const char16_t*>(expected.data()),
                                             (expected.size() - outLeft) / 2));
        }
    }
    iconv_close(convert);
}

}  // namespace
