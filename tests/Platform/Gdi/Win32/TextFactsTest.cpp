// Exact text facts in one face both have (DejaVu Sans from the system's fonts): the lines and
// rectangles DrawTextW lays out, extents, and what GetTextMetricsW and GetObjectW report for
// fonts. The expected values are wine's; each case runs under wine and on the stand-in alike.
// Builds for the stand-in and for wine.
#include "Platform/Gdi/Win32/Canvas.h"
#include "wine/Win32Check.h"

#include <cstdint>
#include <string>
#include <vector>

using namespace Win32Check;

namespace {

HFONT MakeFont(const WCHAR* face, LONG height, LONG weight = FW_NORMAL, BYTE italic = 0,
               BYTE charSet = DEFAULT_CHARSET) {
    LOGFONTW logical{};
    logical.lfHeight = height;
    logical.lfWeight = weight;
    logical.lfItalic = italic;
    logical.lfCharSet = charSet;
    for (size_t i = 0; face[i] && i + 1 < LF_FACESIZE; ++i)
        logical.lfFaceName[i] = face[i];
    return CreateFontIndirectW(&logical);
}

// A white 400 x 200 canvas with DejaVu Sans at 12 pixels selected, black text.
class TextDC {
public:
    TextDC() : m_canvas(400, 200) {
        m_font = MakeFont(WIDE("DejaVu Sans"), -12);
        m_oldFont = SelectObject(m_canvas.dc, m_font);
        SetBkMode(m_canvas.dc, TRANSPARENT);
        SetTextColor(m_canvas.dc, RGB(0, 0, 0));
        Clear();
    }
    ~TextDC() {
        SelectObject(m_canvas.dc, m_oldFont);
        DeleteObject(m_font);
    }
    TextDC(const TextDC&) = delete;
    TextDC& operator=(const TextDC&) = delete;

    HDC dc() const { return m_canvas.dc; }
    bool Ready() const { return m_canvas.bits && m_font; }

    void Clear() { m_canvas.Fill(RGB(255, 255, 255)); }
    // The first row with ink, or -1.
    int FirstInkedRow() {
        for (int y = 0; y < m_canvas.height; ++y) {
            for (int x = 0; x < m_canvas.width; ++x) {
                if ((m_canvas.At(x, y) & 0xFFFFFFu) != 0xFFFFFFu)
                    return y;
            }
        }
        return -1;
    }

private:
    Canvas m_canvas;
    HFONT m_font = nullptr;
    HGDIOBJ m_oldFont = nullptr;
};

// DT_CALCRECT's answer for a text laid out from (10, 30): {width, height, result}.
std::vector<int> Calculated(HDC dc, const WCHAR* text, int width, int height, UINT format) {
    RECT rect{10, 30, 10 + width, 30 + height};
    const int result = DrawTextW(dc, text, -1, &rect, format | DT_CALCRECT);
    return {int(rect.right - rect.left), int(rect.bottom - rect.top), result};
}

struct Layout {
    const WCHAR* text;
    int width;
    int height;
    UINT format;
    std::vector<int> calculated;  // width, height, result
};

}  // namespace

// Lines break at the last space, hyphen or path separator that fits; a word wider than the line
// overflows it rather than being cut, and DT_CALCRECT takes the widest line, wider or narrower
// than the rectangle, a left-aligned line with the space it broke at.
WIN32_TEST(TextFacts, WordBreakLines) {
    TextDC text;
    WIN32_REQUIRE(text.Ready());
    const WCHAR* path =
        WIDE("Choose the folder C:\\Program Files\\Publisher\\Some Very Long Title\\Data where it goes.");
    const Layout layouts[] = {
        {path, 100, 0, DT_WORDBREAK, {95, 98, 98}},
        {WIDE("Supercalifragilisticexpialidocious word"), 60, 0, DT_WORDBREAK, {194, 28, 28}},
        {WIDE("aa bbbbbbbbbbbbbbbbbbbbbbbb"), 40, 0, DT_WORDBREAK, {192, 28, 28}},
        {WIDE("http://www.example.com/a/very/long/url/path/file.html"), 80, 0, DT_WORDBREAK, {291, 28, 28}},
        {WIDE("one two three four five six"), 60, 0, DT_WORDBREAK, {53, 56, 56}},
        {WIDE("one two three"), 52, 0, DT_WORDBREAK, {52, 28, 28}},
        {WIDE("one two three"), 51, 0, DT_WORDBREAK, {32, 42, 42}},
        {WIDE("one two three"), 48, 0, DT_WORDBREAK, {32, 42, 42}},
        {WIDE("one  two three"), 52, 0, DT_WORDBREAK, {32, 42, 42}},
        {WIDE("one two three"), 60, 0, DT_WORDBREAK | DT_CENTER, {48, 28, 28}},
        {WIDE("one two"), 48, 0, DT_WORDBREAK, {48, 14, 14}},
        {WIDE("one two"), 47, 0, DT_WORDBREAK, {26, 28, 28}},
        {WIDE("one two"), 0, 0, DT_WORDBREAK, {22, 28, 28}},
        {WIDE("word   "), 20, 0, DT_WORDBREAK, {30, 28, 28}},
        {WIDE("   lead two"), 30, 0, DT_WORDBREAK, {29, 42, 42}},
        {WIDE("a-b-c-d-e-f-g-h-i-j-k"), 30, 0, DT_WORDBREAK, {24, 70, 70}},
        {WIDE("abc-def ghi"), 30, 0, DT_WORDBREAK, {26, 42, 42}},
        {WIDE("abcdef-ghijkl"), 40, 0, DT_WORDBREAK, {77, 14, 14}},
        {WIDE("aaa/bbb/ccc/ddd"), 30, 0, DT_WORDBREAK, {28, 56, 56}},
        {WIDE("aaa\\bbb\\ccc\\ddd"), 30, 0, DT_WORDBREAK, {28, 56, 56}},
        {WIDE("aaa.bbb.ccc.ddd"), 30, 0, DT_WORDBREAK, {102, 14, 14}},
        {WIDE("one two\r\nthree four five"), 50, 0, DT_WORDBREAK, {49, 42, 42}},
        {WIDE("one two three four"), 40, 0, DT_WORDBREAK | DT_END_ELLIPSIS, {36, 56, 56}},
        {WIDE("short words here"), 400, 0, DT_WORDBREAK, {102, 14, 14}},
        // A run of spaces breaks when it fits whole, its other spaces staying on the line;
        // else the line overflows to the next space.
        {WIDE("One  two"), 30, 0, DT_WORDBREAK, {28, 28, 28}},
        {WIDE("One  two"), 40, 0, DT_WORDBREAK, {32, 28, 28}},
        {WIDE("One  two"), 40, 0, DT_WORDBREAK | DT_CENTER, {28, 28, 28}},
        {WIDE("One   two"), 30, 0, DT_WORDBREAK | DT_RIGHT, {28, 28, 28}},
        {WIDE("one two  three"), 52, 0, DT_WORDBREAK, {32, 42, 42}},
        {WIDE("ab  cd  ef"), 20, 0, DT_WORDBREAK | DT_CENTER, {19, 42, 42}},
    };
    for (const Layout& layout : layouts)
        WIN32_CHECK_EQ(Calculated(text.dc(), layout.text, layout.width, layout.height, layout.format),
                       layout.calculated);
}

// Line ends are "\r\n", "\n\r", "\r" or "\n"; one at the very end opens no line. No text is no
// line, yet the result is a line's height.
WIN32_TEST(TextFacts, LineEnds) {
    TextDC text;
    WIN32_REQUIRE(text.Ready());
    const Layout layouts[] = {
        {WIDE("a\r\n"), 200, 0, 0, {7, 14, 14}},  // the end opens no line
        {WIDE("a\n\n"), 200, 0, 0, {7, 28, 28}},
        {WIDE("a\n\rb"), 200, 0, 0, {8, 28, 28}},  // one line end
        {WIDE("a\r\rb\n\nc"), 200, 0, 0, {8, 70, 70}},
        {WIDE("\n"), 200, 0, 0, {0, 14, 14}},
        {WIDE(""), 200, 0, 0, {0, 0, 14}},  // no line
        {WIDE(""), 200, 0, DT_WORDBREAK, {0, 0, 14}},
        {WIDE(""), 200, 0, DT_SINGLELINE, {0, 14, 14}},  // the one line
    };
    for (const Layout& layout : layouts)
        WIN32_CHECK_EQ(Calculated(text.dc(), layout.text, layout.width, layout.height, layout.format),
                       layout.calculated);
}

// A single line with DT_VCENTER sits at the rectangle's centre rounded down, above its top when
// the line is taller; DT_BOTTOM at its bottom. DT_CALCRECT's rectangle and the result reach the
// line's bottom, and drawing puts the line where DT_CALCRECT said.
WIN32_TEST(TextFacts, SingleLinePlacement) {
    TextDC text;
    WIN32_REQUIRE(text.Ready());
    struct Row {
        int height;
        UINT format;
        int bottom;  // of the line, from the rectangle's top: DT_CALCRECT's height and the result
    };
    const Row rows[] = {
        {50, DT_VCENTER, 32}, {51, DT_VCENTER, 32}, {21, DT_VCENTER, 17}, {20, DT_VCENTER, 17},
        {15, DT_VCENTER, 14}, {11, DT_VCENTER, 12}, {10, DT_VCENTER, 12}, {0, DT_VCENTER, 7},
        {50, DT_BOTTOM, 50},  {5, DT_BOTTOM, 5},    {50, 0, 14},
    };
    const int capTop = 2;  // the top of the 'T' below the line's top
    for (const Row& row : rows) {
        const UINT format = DT_SINGLELINE | row.format;
        WIN32_CHECK_EQ(Calculated(text.dc(), WIDE("Text"), 200, row.height, format),
                       (std::vector<int>{26, row.bottom, row.bottom}));
        text.Clear();
        RECT rect{10, 30, 210, 30 + row.height};
        WIN32_CHECK_EQ(DrawTextW(text.dc(), WIDE("Text"), -1, &rect, format | DT_NOCLIP), row.bottom);
        WIN32_CHECK_EQ(text.FirstInkedRow(), 30 + row.bottom - 14 + capTop);
    }
    // A line exactly at the top: 0 would mean failure.
    WIN32_CHECK_EQ(Calculated(text.dc(), WIDE("Text"), 200, 0, DT_SINGLELINE | DT_BOTTOM),
                   (std::vector<int>{26, 0, 1}));
}

// '&' marks the next character; "&&" is one '&', and a lone '&' at the very end stays.
WIN32_TEST(TextFacts, Prefixes) {
    TextDC text;
    WIN32_REQUIRE(text.Ready());
    const Layout layouts[] = {
        {WIDE("Save &"), 200, 0, DT_SINGLELINE, {42, 14, 14}},
        {WIDE("Save &&"), 200, 0, DT_SINGLELINE, {42, 14, 14}},
        {WIDE("&Save &"), 200, 0, DT_SINGLELINE, {42, 14, 14}},
        {WIDE("Save &"), 200, 0, DT_SINGLELINE | DT_NOPREFIX, {42, 14, 14}},
        {WIDE("Save &"), 200, 0, DT_SINGLELINE | DT_END_ELLIPSIS, {42, 14, 14}},
        {WIDE("&"), 200, 0, DT_SINGLELINE, {9, 14, 14}},
        {WIDE("a&&&"), 200, 0, DT_SINGLELINE, {25, 14, 14}},
        {WIDE("a & b"), 200, 0, DT_SINGLELINE, {23, 14, 14}},
        {WIDE("&Save &"), 200, 0, DT_WORDBREAK, {42, 14, 14}},
        // The space a prefix marks is the space a wrapped line breaks at.
        {WIDE("One & two &"), 30, 0, DT_WORDBREAK, {28, 42, 42}},
        {WIDE("One & two &"), 30, 0, DT_WORDBREAK | DT_CENTER, {28, 42, 42}},
        {WIDE("One & two &"), 400, 0, DT_WORDBREAK, {67, 14, 14}},
        {WIDE("One &  two"), 30, 0, DT_WORDBREAK, {28, 28, 28}},
        {WIDE("ab & cd & ef & gh"), 30, 0, DT_WORDBREAK, {23, 56, 56}},
        {WIDE("One & two"), 30, 0, DT_WORDBREAK | DT_NOPREFIX, {28, 42, 42}},
    };
    for (const Layout& layout : layouts)
        WIN32_CHECK_EQ(Calculated(text.dc(), layout.text, layout.width, layout.height, layout.format),
                       layout.calculated);
}

// DT_EXPANDTABS puts tab stops every 8 average characters (48 pixels here) from the line's
// start, the next after where the tab stands; without it a tab is a character like any other.
WIN32_TEST(TextFacts, ExpandedTabs) {
    TextDC text;
    WIN32_REQUIRE(text.Ready());
    const Layout layouts[] = {
        {WIDE("a\tb"), 400, 0, DT_EXPANDTABS, {56, 14, 14}},
        {WIDE("a\tb"), 400, 0, 0, {22, 14, 14}},
        {WIDE("\tb"), 400, 0, DT_EXPANDTABS, {56, 14, 14}},
        {WIDE("\t\t"), 400, 0, DT_EXPANDTABS, {96, 14, 14}},
        {WIDE("a\t"), 400, 0, DT_EXPANDTABS, {48, 14, 14}},
        {WIDE("abcdefg\tb"), 400, 0, DT_EXPANDTABS, {104, 14, 14}},  // at a stop: the next one
        {WIDE("abcdefghijk\tb"), 400, 0, DT_EXPANDTABS, {104, 14, 14}},
        {WIDE("a\tb"), 400, 0, DT_EXPANDTABS | DT_SINGLELINE, {56, 14, 14}},
        {WIDE("a\tb"), 400, 0, DT_EXPANDTABS | DT_RIGHT, {56, 14, 14}},
        {WIDE("x\ty\nab\tc"), 400, 0, DT_EXPANDTABS, {55, 28, 28}},
        {WIDE("&a\tb"), 400, 0, DT_EXPANDTABS, {56, 14, 14}},
        {WIDE("one\ttwo three\tfour"), 400, 0, DT_EXPANDTABS | DT_WORDBREAK, {168, 14, 14}},
        {WIDE("one\ttwo three\tfour"), 60, 0, DT_EXPANDTABS | DT_WORDBREAK, {72, 28, 28}},
        {WIDE("one\ttwo three\tfour"), 80, 0, DT_EXPANDTABS | DT_WORDBREAK, {74, 28, 28}},
    };
    for (const Layout& layout : layouts)
        WIN32_CHECK_EQ(Calculated(text.dc(), layout.text, layout.width, layout.height, layout.format),
                       layout.calculated);
}

// With DT_SINGLELINE, CR and LF are characters of the line, drawn and measured as such.
WIN32_TEST(TextFacts, SingleLineKeepsLineEnds) {
    TextDC text;
    WIN32_REQUIRE(text.Ready());
    const Layout layouts[] = {
        {WIDE("a\r\nb"), 400, 0, DT_SINGLELINE, {29, 14, 14}},
        {WIDE("a\rb"), 400, 0, DT_SINGLELINE, {22, 14, 14}},
        {WIDE("a\nb"), 400, 0, DT_SINGLELINE, {22, 14, 14}},
        {WIDE("a\r\nb"), 400, 0, DT_SINGLELINE | DT_WORDBREAK, {29, 14, 14}},
        {WIDE("aaa bbb\nccc ddd"), 30, 0, DT_SINGLELINE | DT_WORDBREAK, {105, 14, 14}},
    };
    for (const Layout& layout : layouts)
        WIN32_CHECK_EQ(Calculated(text.dc(), layout.text, layout.width, layout.height, layout.format),
                       layout.calculated);
}

WIN32_TEST(TextFacts, Extents) {
    TextDC text;
    WIN32_REQUIRE(text.Ready());
    struct Row {
        const WCHAR* text;
        std::vector<int> size;
    };
    const Row rows[] = {
        {WIDE(""), {0, 0}},                    // no text has no height either
        {WIDE("a"), {7, 14}},                  // a line's height
        {WIDE("Install the game"), {98, 14}},  // the sum of its advances
        {WIDE("one two "), {52, 14}},          // a trailing space has its width
        {WIDE("AV"), {16, 14}},                // no kerning
        {WIDE("\t\r\n"), {21, 14}},            // characters the face lacks: its missing glyph
    };
    for (const Row& row : rows) {
        int length = 0;
        while (row.text[length])
            ++length;
        SIZE size{-1, -1};
        WIN32_CHECK(GetTextExtentPoint32W(text.dc(), row.text, length, &size));
        WIN32_CHECK_EQ((std::vector<int>{int(size.cx), int(size.cy)}), row.size);
    }
}

// What the realised font is: its height, the widest glyph of the face, the face's own average
// width, the weight of the face drawn (normal or bold), italic as 255, and the page of this
// machine for DEFAULT_CHARSET.
WIN32_TEST(FontFacts, TextMetrics) {
    struct Row {
        const WCHAR* face;
        LONG height;
        LONG weight;
        BYTE italic;
        BYTE charSet;
        std::vector<int> metrics;  // height, ascent, descent, max width, average width, weight, italic, charset
    };
    const Row rows[] = {
        {WIDE("DejaVu Sans"), -12, FW_NORMAL, 0, DEFAULT_CHARSET, {14, 11, 3, 34, 6, 400, 0, ANSI_CHARSET}},
        {WIDE("DejaVu Sans"), -12, FW_BOLD, 0, DEFAULT_CHARSET, {14, 11, 3, 37, 7, 700, 0, ANSI_CHARSET}},
        {WIDE("DejaVu Sans"), -12, 0, 1, ANSI_CHARSET, {14, 11, 3, 32, 6, 400, 255, ANSI_CHARSET}},
        {WIDE("DejaVu Sans"), -11, 600, 1, DEFAULT_CHARSET, {13, 10, 3, 34, 6, 700, 255, ANSI_CHARSET}},
        {WIDE("DejaVu Sans"), -12, 550, 0, DEFAULT_CHARSET, {14, 11, 3, 34, 6, 400, 0, ANSI_CHARSET}},
        {WIDE("DejaVu Sans"), -12, 300, 0, DEFAULT_CHARSET, {14, 11, 3, 34, 6, 400, 0, ANSI_CHARSET}},
        {WIDE("DejaVu Sans"), -12, 900, 0, DEFAULT_CHARSET, {14, 11, 3, 37, 7, 700, 0, ANSI_CHARSET}},
        {WIDE("DejaVu Sans"), -13, FW_NORMAL, 0, DEFAULT_CHARSET, {15, 12, 3, 37, 7, 400, 0, ANSI_CHARSET}},
        {WIDE("DejaVu Sans"), 16, FW_NORMAL, 0, DEFAULT_CHARSET, {16, 13, 3, 39, 7, 400, 0, ANSI_CHARSET}},
        {WIDE("DejaVu Sans"), 0, 0, 0, DEFAULT_CHARSET, {16, 13, 3, 39, 7, 400, 0, ANSI_CHARSET}},
        {WIDE("DejaVu Sans Mono"), -12, FW_NORMAL, 0, DEFAULT_CHARSET, {14, 11, 3, 15, 7, 400, 0, ANSI_CHARSET}},
        {WIDE("DejaVu Serif"), -14, FW_NORMAL, 0, ANSI_CHARSET, {16, 13, 3, 40, 7, 400, 0, ANSI_CHARSET}},
    };
    HDC dc = CreateCompatibleDC(nullptr);
    for (const Row& row : rows) {
        HFONT font = MakeFont(row.face, row.height, row.weight, row.italic, row.charSet);
        HGDIOBJ old = SelectObject(dc, font);
        TEXTMETRICW metrics{};
        WIN32_CHECK(GetTextMetricsW(dc, &metrics));
        WIN32_CHECK_EQ((std::vector<int>{int(metrics.tmHeight), int(metrics.tmAscent), int(metrics.tmDescent),
                                         int(metrics.tmMaxCharWidth), int(metrics.tmAveCharWidth),
                                         int(metrics.tmWeight), int(metrics.tmItalic), int(metrics.tmCharSet)}),
                       row.metrics);
        SelectObject(dc, old);
        DeleteObject(font);
    }
    DeleteDC(dc);
}

// The family and pitch of the face drawn (from its PANOSE class; monospaced is modern), and the
// range of characters it covers: the default character just before the first, the break
// character a space when the range has one.
WIN32_TEST(FontFacts, PitchFamilyAndCharacterRange) {
    struct Row {
        const WCHAR* face;
        LONG weight;
        std::vector<int> metrics;  // pitch and family, first, last, default, break
    };
    const int truetype = TMPF_TRUETYPE | TMPF_VECTOR;
    const int variable = TMPF_FIXED_PITCH;  // the bit's name says the opposite of what it means
    const Row rows[] = {
        {WIDE("DejaVu Sans"), FW_NORMAL, {FF_SWISS | truetype | variable, 0x20, 0xFFFF, 0x1F, 0x20}},
        {WIDE("DejaVu Sans"), FW_BOLD, {FF_SWISS | truetype | variable, 0x20, 0xFFFF, 0x1F, 0x20}},
        {WIDE("DejaVu Sans Mono"), FW_NORMAL, {FF_MODERN | truetype, 0x20, 0xFFFF, 0x1F, 0x20}},
        {WIDE("DejaVu Serif"), FW_NORMAL, {FF_ROMAN | truetype | variable, 0x20, 0xFFFF, 0x1F, 0x20}},
        {WIDE("WenQuanYi Micro Hei"), FW_NORMAL, {FF_SWISS | truetype | variable, 0x20, 0xFFFF, 0x1F, 0x20}},
        {WIDE("Liberation Sans"), FW_NORMAL, {FF_SWISS | truetype | variable, 0x21, 0xFB02, 0x20, 0x21}},
        {WIDE("Liberation Mono"), FW_BOLD, {FF_MODERN | truetype, 0x21, 0xFB02, 0x20, 0x21}},
    };
    HDC dc = CreateCompatibleDC(nullptr);
    for (const Row& row : rows) {
        HFONT font = MakeFont(row.face, -12, row.weight);
        HGDIOBJ old = SelectObject(dc, font);
        TEXTMETRICW metrics{};
        WIN32_CHECK(GetTextMetricsW(dc, &metrics));
        WIN32_CHECK_EQ((std::vector<int>{int(metrics.tmPitchAndFamily), int(metrics.tmFirstChar),
                                         int(metrics.tmLastChar), int(metrics.tmDefaultChar),
                                         int(metrics.tmBreakChar)}),
                       row.metrics);
        SelectObject(dc, old);
        DeleteObject(font);
    }
    DeleteDC(dc);
}

// GetObjectW gives a font's LOGFONTW back as it was made, DEFAULT_CHARSET and weight 0 too; the
// stock fonts are ANSI, variable pitch and Swiss.
WIN32_TEST(FontFacts, LogicalFonts) {
    HFONT font = MakeFont(WIDE("DejaVu Sans"), -11, 0, 1);
    LOGFONTW logical{};
    WIN32_CHECK_EQ(GetObjectW(font, int(sizeof logical), &logical), int(sizeof logical));
    WIN32_CHECK_EQ((std::vector<int>{int(logical.lfHeight), int(logical.lfWidth), int(logical.lfWeight),
                                     logical.lfItalic, logical.lfCharSet, logical.lfPitchAndFamily}),
                   (std::vector<int>{-11, 0, 0, 1, DEFAULT_CHARSET, 0}));
    WIN32_CHECK_EQ(GetObjectW(font, 0, nullptr), int(sizeof logical));
    WIN32_CHECK_EQ(GetObjectW(font, 10, &logical), 10);
    DeleteObject(font);

    struct Stock {
        int object;
        const WCHAR* face;
        std::vector<int> fields;  // height, width, weight, italic, charset, pitch and family
    };
    const Stock stock[] = {
        {SYSTEM_FONT, WIDE("System"), {16, 7, FW_BOLD, 0, ANSI_CHARSET, VARIABLE_PITCH | FF_SWISS}},
        {DEFAULT_GUI_FONT, WIDE("MS Shell Dlg"), {-11, 0, FW_NORMAL, 0, ANSI_CHARSET, VARIABLE_PITCH | FF_SWISS}},
    };
    for (const Stock& entry : stock) {
        WIN32_REQUIRE(GetObjectW(GetStockObject(entry.object), int(sizeof logical), &logical) == int(sizeof logical));
        WIN32_CHECK_EQ((std::vector<int>{int(logical.lfHeight), int(logical.lfWidth), int(logical.lfWeight),
                                         logical.lfItalic, logical.lfCharSet, logical.lfPitchAndFamily}),
                       entry.fields);
        WIN32_CHECK_EQ(WString(logical.lfFaceName), WString(entry.face));
    }
}
