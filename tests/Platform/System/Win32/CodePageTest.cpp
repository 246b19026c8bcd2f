// Conversions between UTF-16 and the multi-byte code pages as Windows has them. Builds for the
// stand-in and for wine.
#include "wine/Win32Check.h"

#ifndef _WIN32
#include "Platform/System/CodePage.h"
#endif

using namespace Win32Check;

namespace {

// The units of a wide conversion into a buffer of the given capacity, or the error as -error.
std::vector<int> ToWide(const std::string& bytes, int capacity, DWORD flags = 0, UINT codePage = CP_UTF8) {
    std::vector<WCHAR> out(capacity + 1, 0xEEEE);
    SetLastError(0);
    const int units = MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()),
                                          capacity ? out.data() : nullptr, capacity);
    if (units == 0)
        return {-static_cast<int>(GetLastError())};
    std::vector<int> result;
    for (int i = 0; i < (capacity ? units : 0); ++i)
        result.push_back(out[i]);
    if (!capacity)
        result.push_back(units);
    return result;
}

std::vector<int> ToBytes(const WString& text, int capacity, DWORD flags = 0, UINT codePage = CP_UTF8,
                         BOOL* usedDefault = nullptr) {
    std::vector<char> out(capacity + 1, 'E');
    SetLastError(0);
    const int bytes = WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()),
                                          capacity ? out.data() : nullptr, capacity, nullptr, usedDefault);
    if (bytes == 0)
        return {-static_cast<int>(GetLastError())};
    std::vector<int> result;
    for (int i = 0; i < (capacity ? bytes : 0); ++i)
        result.push_back(static_cast<unsigned char>(out[i]));
    if (!capacity)
        result.push_back(bytes);
    return result;
}

const int kInsufficient = -static_cast<int>(ERROR_INSUFFICIENT_BUFFER);
const int kNoTranslation = -static_cast<int>(ERROR_NO_UNICODE_TRANSLATION);
const int kInvalidParameter = -static_cast<int>(ERROR_INVALID_PARAMETER);
const int kInvalidFlags = -static_cast<int>(ERROR_INVALID_FLAGS);

}  // namespace

WIN32_TEST(Win32CodePage, Utf8ToUtf16) {
    struct Row {
        std::string bytes;
        int capacity;  // 0: ask for the size
        DWORD flags;
        std::vector<int> windows;
        std::vector<int> wine;
    };
    const Row rows[] = {
        {"h\xc3\xa9", 8, 0, {'h', 0xE9}, {'h', 0xE9}},
        {"h\xc3\xa9", 0, 0, {2}, {2}},
        {"h\xc3\xa9", 1, 0, {kInsufficient}, {kInsufficient}},
        {"\xf0\x9f\x98\x80", 2, 0, {0xD83D, 0xDE00}, {0xD83D, 0xDE00}},
        {"\xf0\x9f\x98\x80", 0, 0, {2}, {2}},
        // Room for only the first half of a pair; wine writes that half.
        {"\xf0\x9f\x98\x80", 1, 0, {kInsufficient}, {0xD83D}},
        {"a\xf0\x9f\x98\x80", 2, 0, {kInsufficient}, {'a', 0xD83D}},
        // Malformed input: one U+FFFD for each byte of the broken sequence, or a failure when
        // asked. wine takes the bytes of a broken 3- or 4-byte sequence together, and a lead byte
        // with an unfitting second byte too, swallowing that byte.
        {"\x80", 4, 0, {0xFFFD}, {0xFFFD}},
        {"a\xc3", 4, 0, {'a', 0xFFFD}, {'a', 0xFFFD}},
        {"\xc2\x41", 4, 0, {0xFFFD, 'A'}, {0xFFFD, 'A'}},
        {"\xe2\x41", 4, 0, {0xFFFD, 'A'}, {0xFFFD}},
        {"\xe2\x82\x41", 4, 0, {0xFFFD, 0xFFFD, 'A'}, {0xFFFD, 'A'}},
        {"a\xe2\x82", 4, 0, {'a', 0xFFFD, 0xFFFD}, {'a', 0xFFFD}},
        {"\xe2\x82\xe2\x82\xac", 4, 0, {0xFFFD, 0xFFFD, 0x20AC}, {0xFFFD, 0x20AC}},
        {"\xf0\x9f\x98\x41", 8, 0, {0xFFFD, 0xFFFD, 0xFFFD, 'A'}, {0xFFFD, 'A'}},
        {"\xf0\x9f\x98", 8, 0, {0xFFFD, 0xFFFD, 0xFFFD}, {0xFFFD}},
        {"\xf0\x9f\x98\xf0\x9f\x98\x80", 8, 0, {0xFFFD, 0xFFFD, 0xFFFD, 0xD83D, 0xDE00}, {0xFFFD, 0xD83D, 0xDE00}},
        {"\xf0\x9f\x98\x41", 0, 0, {4}, {2}},
        {"\xc0\xaf", 4, 0, {0xFFFD, 0xFFFD}, {0xFFFD, 0xFFFD}},
        {"\xed\xa0\x80", 4, 0, {0xFFFD, 0xFFFD, 0xFFFD}, {0xFFFD, 0xFFFD}},
        {"\xe0\x80\x80", 4, 0, {0xFFFD, 0xFFFD, 0xFFFD}, {0xFFFD, 0xFFFD}},
        {"\xf4\x90\x80\x80", 8, 0, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, {0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xf5\x80\x80\x80", 8, 0, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", 8, 0, {0xFFFF, 0xDBFF, 0xDFFF}, {0xFFFF, 0xDBFF, 0xDFFF}},
        {"a\x80", 4, MB_ERR_INVALID_CHARS, {kNoTranslation}, {kNoTranslation}},
        {"a\xc3", 4, MB_ERR_INVALID_CHARS, {kNoTranslation}, {kNoTranslation}},
        {"ok", 4, MB_ERR_INVALID_CHARS, {'o', 'k'}, {'o', 'k'}},
        // UTF-8 takes no other flag; wine ignores it.
        {"ok", 4, MB_PRECOMPOSED, {kInvalidFlags}, {'o', 'k'}},
        {"", 4, 0, {kInvalidParameter}, {kInvalidParameter}},
    };
    for (const Row& row : rows)
        WIN32_CHECK_EQ(ToWide(row.bytes, row.capacity, row.flags), WindowsOrWine(row.windows, row.wine));
    // A length of -1 takes the terminator too.
    WCHAR out[8];
    WIN32_CHECK_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, out, 8), 3);
    WIN32_CHECK(out[2] == 0);
    WIN32_CHECK_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, nullptr, 0), 3);
    WIN32_CHECK_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, out, 2), 0);
    WIN32_CHECK_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    WIN32_CHECK_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, 2, out, 8), 0);
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    WIN32_CHECK_EQ(MultiByteToWideChar(12345, 0, "ab", 2, out, 8), 0);
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A buffer too small for the whole text holds what fitted, the first half of a surrogate pair
// too, and the call fails.
WIN32_TEST(Win32CodePage, Utf8ToUtf16SplitByTheCapacity) {
    struct Row {
        std::string bytes;
        int capacity;
        std::vector<int> units;  // the buffer
        int windows;             // the result
        int wine;
    };
    const std::string pairs = "\xf0\x9f\x98\x80\xf0\x9f\x98\x80";
    const std::string pair = std::string("a") + "\xf0\x9f\x98\x80" + "b";
    const Row rows[] = {
        {pair, 1, {'a'}, 0, 0},
        {pair, 2, {'a', 0xD83D}, 0, 0},
        {pair, 3, {'a', 0xD83D, 0xDE00}, 0, 0},
        {pair, 4, {'a', 0xD83D, 0xDE00, 'b'}, 4, 4},
        {pairs, 2, {0xD83D, 0xDE00}, 0, 0},
        // wine ends a text whose last pair it could only start with success.
        {pairs, 3, {0xD83D, 0xDE00, 0xD83D}, 0, 3},
        {"ab\xe2\x82\xac", 2, {'a', 'b'}, 0, 0},
        {"\xe2\x82\x41", 1, {0xFFFD}, 0, 0},
    };
    for (const Row& row : rows) {
        std::vector<WCHAR> out(row.capacity, 0xEEEE);
        SetLastError(0);
        const int units = MultiByteToWideChar(CP_UTF8, 0, row.bytes.data(), static_cast<int>(row.bytes.size()),
                                              out.data(), row.capacity);
        WIN32_CHECK_EQ(units, WindowsOrWine(row.windows, row.wine));
        if (units == 0)
            WIN32_CHECK_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        WIN32_CHECK_EQ(std::vector<int>(out.begin(), out.end()), row.units);
    }
}

WIN32_TEST(Win32CodePage, Utf16ToUtf8) {
    struct Row {
        WString text;
        int capacity;
        DWORD flags;
        std::vector<int> bytes;
    };
    const WCHAR pair[] = {0xD83D, 0xDE00, 0};
    const WCHAR high[] = {'a', 0xD83D, 0};
    const WCHAR low[] = {0xDE00, 'b', 0};
    const Row rows[] = {
        {WIDE("h\u00e9"), 8, 0, {'h', 0xC3, 0xA9}},
        {WIDE("h\u00e9"), 0, 0, {3}},
        {WIDE("h\u00e9"), 2, 0, {kInsufficient}},
        {pair, 4, 0, {0xF0, 0x9F, 0x98, 0x80}},
        {pair, 0, 0, {4}},
        // Room for only part of the pair's four bytes.
        {pair, 3, 0, {kInsufficient}},
        {pair, 1, 0, {kInsufficient}},
        {high, 8, 0, {'a', 0xEF, 0xBF, 0xBD}},
        {low, 8, 0, {0xEF, 0xBF, 0xBD, 'b'}},
        {high, 8, WC_ERR_INVALID_CHARS, {kNoTranslation}},
        {low, 8, WC_ERR_INVALID_CHARS, {kNoTranslation}},
        {pair, 8, WC_ERR_INVALID_CHARS, {0xF0, 0x9F, 0x98, 0x80}},
    };
    for (const Row& row : rows)
        WIN32_CHECK_EQ(ToBytes(row.text, row.capacity, row.flags), row.bytes);
    // UTF-8 takes no other flag and has no default character; wine takes both.
    WIN32_CHECK_EQ(ToBytes(WIDE("ok"), 8, WC_NO_BEST_FIT_CHARS),
                   WindowsOrWine(std::vector<int>{kInvalidFlags}, std::vector<int>{'o', 'k'}));
    char out[8];
    BOOL used = FALSE;
    const int refused = WindowsOrWine(0, 1);
    WIN32_CHECK_EQ(WideCharToMultiByte(CP_UTF8, 0, WIDE("a"), 1, out, 8, "?", nullptr), refused);
    WIN32_CHECK_EQ(GetLastError(), WindowsOrWine<DWORD>(ERROR_INVALID_PARAMETER, 0));
    WIN32_CHECK_EQ(WideCharToMultiByte(CP_UTF8, 0, WIDE("a"), 1, out, 8, nullptr, &used), refused);
    WIN32_CHECK_EQ(GetLastError(), WindowsOrWine<DWORD>(ERROR_INVALID_PARAMETER, 0));
    WIN32_CHECK_EQ(WideCharToMultiByte(CP_UTF8, 0, WIDE("ab"), -1, out, 8, nullptr, nullptr), 3);
    WIN32_CHECK_EQ(WideCharToMultiByte(CP_UTF8, 0, WIDE("ab"), 0, out, 8, nullptr, nullptr), 0);
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

WIN32_TEST(Win32CodePage, ActiveCodePageIsWindows1252) {
    WIN32_REQUIRE(GetACP() == 1252u);
    WIN32_CHECK_EQ(ToWide("a\xe9\x80\x9f", 8, 0, CP_ACP), (std::vector<int>{'a', 0xE9, 0x20AC, 0x178}));
    WIN32_CHECK_EQ(ToWide("a\xe9", 8, MB_PRECOMPOSED, CP_ACP), (std::vector<int>{'a', 0xE9}));
    BOOL used = TRUE;
    WIN32_CHECK_EQ(ToBytes(WIDE("a\u00e9\u20ac"), 8, 0, CP_ACP, &used), (std::vector<int>{'a', 0xE9, 0x80}));
    WIN32_CHECK(!used);
    // Characters the page lacks (and has no look-alike for) become '?' or the default given.
    WIN32_CHECK_EQ(ToBytes(WIDE("\u0100x"), 8, WC_NO_BEST_FIT_CHARS, CP_ACP, &used), (std::vector<int>{'?', 'x'}));
    WIN32_CHECK(used);
    char out[4];
    WIN32_CHECK_EQ(WideCharToMultiByte(CP_ACP, 0, WIDE("\u4e00"), 1, out, 4, "#", &used), 1);
    WIN32_CHECK_EQ(out[0], '#');
    WIN32_CHECK_EQ(WideCharToMultiByte(CP_ACP, 0, WIDE("abc"), 3, out, 2, nullptr, nullptr), 0);
    WIN32_CHECK_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// The page takes UTF-16 unit by unit, so each half of a pair is a character it lacks.
WIN32_TEST(Win32CodePage, SurrogatePairsInTheActiveCodePage) {
    const WCHAR pair[] = {0xD83D, 0xDE00, 0};
    const WCHAR two[] = {'a', 0xD83D, 0xDE00, 0xD83D, 0xDE00, 0};
    const WCHAR lone[] = {'a', 0xDE00, 'b', 0};
    BOOL used = FALSE;
    WIN32_CHECK_EQ(ToBytes(pair, 8, 0, CP_ACP, &used), (std::vector<int>{'?', '?'}));
    WIN32_CHECK(used);
    WIN32_CHECK_EQ(ToBytes(pair, 0, 0, CP_ACP), (std::vector<int>{2}));
    WIN32_CHECK_EQ(ToBytes(pair, 1, 0, CP_ACP), (std::vector<int>{kInsufficient}));
    WIN32_CHECK_EQ(ToBytes(two, 8, WC_NO_BEST_FIT_CHARS, CP_ACP), (std::vector<int>{'a', '?', '?', '?', '?'}));
    WIN32_CHECK_EQ(ToBytes(lone, 8, 0, CP_ACP), (std::vector<int>{'a', '?', 'b'}));
    char out[4];
    WIN32_CHECK_EQ(WideCharToMultiByte(CP_ACP, 0, pair, 2, out, 4, "#", nullptr), 2);
    WIN32_CHECK(out[0] == '#' && out[1] == '#');
}

// Without WC_NO_BEST_FIT_CHARS a character the page lacks takes its look-alike when the page has
// one, and that does not count as the default character.
WIN32_TEST(Win32CodePage, BestFitInTheActiveCodePage) {
    struct Row {
        WCHAR character;
        int byte;  // -1: none, the default character
    };
    const Row rows[] = {
        {0x0100, 'A'}, {0x0101, 'a'},  {0x0131, 'i'}, {0x0141, 'L'},  {0x0110, 0xD0}, {0x2032, '\''},
        {0x2010, '-'}, {0x2011, '-'},  {0x2212, '-'}, {0x3000, ' '},  {0xFF21, 'A'},  {0xFF41, 'a'},
        {0x03B1, 'a'}, {0x2024, 0xB7}, {0x0300, '`'}, {0x2070, 0xB0}, {0x2080, '0'},  {0x0391, -1},
        {0x0410, -1},  {0x2153, -1},   {0x1E9E, -1},  {0x4E00, -1},   {0xFFFD, -1},
    };
    for (const Row& row : rows) {
        const WCHAR text[] = {row.character, 'x', 0};
        BOOL used = TRUE;
        const std::vector<int> expected = {row.byte < 0 ? '?' : row.byte, 'x'};
        WIN32_CHECK_EQ(ToBytes(text, 4, 0, CP_ACP, &used), expected);
        WIN32_CHECK_EQ(used, row.byte < 0 ? TRUE : FALSE);
        WIN32_CHECK_EQ(ToBytes(text, 4, WC_NO_BEST_FIT_CHARS, CP_ACP, &used), (std::vector<int>{'?', 'x'}));
        WIN32_CHECK(used);
    }
}
