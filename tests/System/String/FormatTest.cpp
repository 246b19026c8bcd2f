// The printf-style formatter with positional arguments.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "System/String/String.h"

namespace {

// Formats into a buffer filled with '#', so a missing terminator or a wrong length shows up as a
// mismatch between the returned length and strlen. Results must stay below 256 characters, or the
// comparison would see a cut text.
template <typename... Arguments>
std::string Formatted(const char* format, Arguments... arguments) {
    char buffer[256];
    std::memset(buffer, '#', sizeof(buffer));
    const size_t length = String::Format(buffer, sizeof(buffer), format, arguments...);
    EXPECT_EQ(length, std::strlen(buffer)) << format;
    return buffer;
}

TEST(Format, Conversions) {
    EXPECT_EQ(Formatted("%d%%", 5), "5%");
    EXPECT_EQ(Formatted("%2$s-%1$s", "a", "b"), "b-a");
    // A conversion without a position takes the one after the previous conversion's.
    EXPECT_EQ(Formatted("%3$s %s %1$s %s", "a", "b", "c", "d"), "c d a b");
    // Naming a position twice reads the same argument again, so one argument is enough here.
    EXPECT_EQ(Formatted("%1$s %1$s", "echo"), "echo echo");
    EXPECT_EQ(Formatted("[%5d|%-5d|%05d]", 42, 42, 42), "[   42|42   |00042]");
    // 4000000000 does not fit a signed 32-bit integer, so %u has to read it as unsigned.
    EXPECT_EQ(Formatted("%x %X %o %u %i", 255, 255, 8, 4000000000u, -7), "ff FF 10 4000000000 -7");
    // The capitals D, O and U act like d, o and u: 8 prints as octal 10.
    EXPECT_EQ(Formatted("%D %O %U", -3, 8, 7u), "-3 10 7");
    EXPECT_EQ(Formatted("%c%c", 'o', 'k'), "ok");
    EXPECT_EQ(Formatted("%.2f %e %g %G", 3.14159, 1000.0, 0.5, 1e-10), "3.14 1.000000e+03 0.5 1E-10");
    // The blank flag puts a space where a plus sign would go, hence two spaces before the second
    // 5.
    EXPECT_EQ(Formatted("%+d % d %#x", 5, 5, 255), "+5  5 0xff");
    // The precision cuts "abcdef" to three characters; the width pads on the left, or on the right
    // with a minus.
    EXPECT_EQ(Formatted("%.3s|%8s|%-4s|", "abcdef", "right", "l"), "abc|   right|l   |");
    EXPECT_EQ(Formatted("%s", static_cast<const char*>(nullptr)), "(null)");
    EXPECT_EQ(Formatted("no conversions"), "no conversions");
    EXPECT_EQ(Formatted(""), "");
}

TEST(Format, SixtyFourBitValuesAndPointersAtTheirRealWidth) {
    // Needs more than 32 bits, so losing the upper half would change the printed digits.
    const long long big = 0x123456789ABCDEFLL;
    EXPECT_EQ(Formatted("%lld", big), "81985529216486895");
    EXPECT_EQ(Formatted("%I64d", big), "81985529216486895");
    EXPECT_EQ(Formatted("%llx|%I64X", big, big), "123456789abcdef|123456789ABCDEF");
    EXPECT_EQ(Formatted("%lld", -1LL), "-1");
    EXPECT_EQ(Formatted("%llu", 18446744073709551615ULL), "18446744073709551615");
    // The argument after a 64-bit value or a pointer is read from the right place.
    EXPECT_EQ(Formatted("%lld %d %s", big, 7, "tail"), "81985529216486895 7 tail");
    // The output order differs from the argument order. To reach the int at position 2, the
    // formatter has to know that position 1 is 64 bits wide.
    EXPECT_EQ(Formatted("%2$d %1$lld", big, 9), "9 81985529216486895");
    int local = 0;
    char expected[64];
    // The text of a pointer varies from run to run, so the expected value comes from snprintf. The
    // 3 after it shows that the next argument is still found.
    std::snprintf(expected, sizeof(expected), "%p %d", static_cast<void*>(&local), 3);
    EXPECT_EQ(Formatted("%p %d", static_cast<void*>(&local), 3), expected);
    EXPECT_EQ(Formatted("%P %d", static_cast<void*>(&local), 3), expected);
    // Range headers of the URL engine.
    EXPECT_EQ(Formatted("Range: bytes=%lld-%lld\n", 5000000000LL, 9000000000LL),
              "Range: bytes=5000000000-9000000000\n");
}

TEST(Format, WideTextsAndUnitsPrintAsUtf8) {
    EXPECT_EQ(Formatted("%S!", u"caf\u00E9"), "caf\xC3\xA9!");
    // A single UTF-16 unit can become several bytes: U+20AC turns into three.
    EXPECT_EQ(Formatted("%C%C", char16_t(0x20AC), char16_t('x')),
              "\xE2\x82\xAC"
              "x");
    EXPECT_EQ(Formatted("[%6S]", u"ab"), "[    ab]");
    // The precision counts UTF-16 units and never splits a pair.
    EXPECT_EQ(Formatted("%.2S", u"\u00E9\u00E9\u00E9"), "\xC3\xA9\xC3\xA9");
    // One unit would be just the first half of the surrogate pair, so nothing is printed for it.
    EXPECT_EQ(Formatted("%.1S|", u"\xD83D\xDE00"), "|");
    EXPECT_EQ(Formatted("%S", static_cast<const char16_t*>(nullptr)), "(null)");
}

// A format that cannot be handled is refused as a whole: "abc %" does not even keep its "abc".
TEST(Format, FormatsItCannotHandleGiveAnEmptyText) {
    struct Case {
        const char* name;
        const char* format;
    };
    // Positions must be used without gaps. "%2$s %s" takes 2 and then 3, which leaves position 1
    // without a kind, just as "%2$d" does. A position may be repeated, but "%1$d %1$s" asks for
    // two kinds at once.
    const Case cases[] = {
        {"single l", "%ld"},
        {"l with s", "%ls"},
        {"h", "%hd"},
        {"n", "%n"},
        {"star width", "%*d"},
        {"unknown conversion", "%k"},
        {"long double", "%Lf"},
        {"size_t", "%zu"},
        {"percent at the end", "abc %"},
        {"position 0", "%0$d"},
        {"position above 64", "%65$d"},
        {"unused position", "%2$d"},  // position 1 has no kind, so its width is unknown
        {"gap before a following conversion", "%2$s %s"},
        {"two kinds at one position", "%1$d %1$s"},
        {"64-bit marker on a text", "%lls"},
        {"64-bit marker on a double", "%I64f"},
        {"flags after the marker", "%ll5d"},
        {"dollar without a position", "%-$d"},
    };
    for (const Case& c : cases) {
        char buffer[64];
        std::memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(String::Format(buffer, sizeof(buffer), c.format, 1, 2, 3), 0u) << c.name;
        // The '#' filling makes this prove that a terminator was written, not just that 0 was
        // returned.
        EXPECT_STREQ(buffer, "") << c.name;
    }
}

TEST(Format, SixtyFourConversionsAtMost) {
    // A "%%" counts towards the limit although it takes no argument. 64 of them print 64 percent
    // signs; one more empties the whole result.
    std::string format64, format65;
    for (int i = 0; i < 64; ++i)
        format64 += "%%";
    format65 = format64 + "%%";
    char buffer[256];
    EXPECT_EQ(String::Format(buffer, sizeof(buffer), format64.c_str()), 64u);
    EXPECT_EQ(std::string(buffer), std::string(64, '%'));
    EXPECT_EQ(String::Format(buffer, sizeof(buffer), format65.c_str()), 0u);
    EXPECT_STREQ(buffer, "");
    // A conversion may be 63 characters long, not 64.
    const std::string accepted = "%" + std::string(60, '0') + "5d";
    const std::string tooLong = "%" + std::string(61, '0') + "5d";
    EXPECT_EQ(String::Format(buffer, sizeof(buffer), accepted.c_str(), 7), 5u);
    EXPECT_STREQ(buffer, "00007");
    EXPECT_EQ(String::Format(buffer, sizeof(buffer), tooLong.c_str(), 7), 0u);
    EXPECT_STREQ(buffer, "");
}

TEST(Format, TruncatesAtTheCapacity) {
    struct Case {
        size_t capacity;
        const char* expected;
    };
    // "value=" literal, then 12345, then "!" literal.
    const Case cases[] = {{1, ""}, {4, "val"}, {7, "value="}, {9, "value=12"}, {13, "value=12345!"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(&c - &cases[0]));
        char buffer[32];
        std::memset(buffer, '#', sizeof(buffer));
        // The result is the length actually written, unlike snprintf: capacity 4 returns 3, not
        // the 12 the full text would need.
        EXPECT_EQ(String::Format(buffer, c.capacity, "value=%d!", 12345), std::strlen(c.expected));
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(buffer[c.capacity], '#') << "wrote past the capacity";
    }
}

TEST(Format, NullArguments) {
    char buffer[8] = "keep";
    EXPECT_EQ(String::Format(nullptr, 8, "%d", 1), 0u);
    // With capacity 0 there is no room even for a terminator, so the buffer stays as it was. A
    // null format with a usable buffer does write an empty text.
    EXPECT_EQ(String::Format(buffer, 0, "%d", 1), 0u);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(String::Format(buffer, sizeof(buffer), nullptr), 0u);
    EXPECT_STREQ(buffer, "");
}

// Turns variable arguments into the va_list that VFormat takes. va_start and va_end stay paired
// here, and the length is saved so that va_end runs before the return.
size_t ThroughVFormat(char* buffer, size_t capacity, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const size_t length = String::VFormat(buffer, capacity, format, arguments);
    va_end(arguments);
    return length;
}

TEST(Format, VFormatAndFormatBuffer) {
    char buffer[16];
    // 1 shifted by 40 is 1099511627776, 13 digits. With "n=" that makes 15 characters, which fill
    // the 16 bytes together with the terminator.
    EXPECT_EQ(ThroughVFormat(buffer, sizeof(buffer), "%s=%lld", "n", 1LL << 40), 15u);
    EXPECT_STREQ(buffer, "n=1099511627776");

    const String::FormatBuffer text("%s/%04d", "dir", 7);
    // The object converts to a C string by itself; Get returns the same text explicitly.
    EXPECT_STREQ(text, "dir/0007");
    const String::FormatBuffer empty(nullptr);
    EXPECT_STREQ(empty.Get(), "");
    const std::string long1500(1500, 'z');
    const String::FormatBuffer cut("%s", long1500.c_str());
    // The 1500 characters are cut to 1023, which with the terminator makes 1024 bytes.
    EXPECT_EQ(std::strlen(cut.Get()), 1023u);
}

TEST(Format, FormatToCallback) {
    std::string seen;
    // The callback's return value becomes the result of the call. It copies the text into a
    // string, so the later check does not depend on how long the formatted text lives.
    const int result = String::FormatToCallback(
        [&seen](const char* text) {
            seen = text;
            return 17;
        },
        "%2$s+%1$d", 4, "x");
    EXPECT_EQ(result, 17);
    EXPECT_EQ(seen, "x+4");
    // A callback that returns nothing is accepted too. Since seen still held "x+4", the empty text
    // proves that a null format calls back all the same.
    String::FormatToCallback([&seen](const char* text) { seen = text; }, nullptr);
    EXPECT_EQ(seen, "");
}

}  // namespace
