// Text drawn with real fonts: metrics, DrawTextW's layout flags, prefixes, ellipses and the
// fallback for Chinese and Korean characters.
#include <gtest/gtest.h>

#include <string>

#include "Platform/Gdi/Gdi.h"

namespace {

// Measures and draws text on a 300x120 white memory bitmap and checks the sizes and the pixels
// that result. The fixture owns the DC, bitmap and font; tests lay text out with DrawTextW and
// compare the returned height or rectangle with Width, or the painted pixels through Inked.
// Expected sizes mostly come from the same DC's metrics, so they follow the font that was chosen.
// Pixels and background mode stay in the DC between calls, so a test that draws again and then
// reads pixels has to call Clear first.
struct TextCanvas {
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap;
    HGDIOBJ previous;
    HFONT font;

    // A negative height asks for the character height, a positive one for the whole cell. The face
    // is copied without its terminator and relies on the zeroed LOGFONTW to end it, so it must
    // stay shorter than the 32-character field.
    explicit TextCanvas(LONG height = -12, const char16_t* face = u"MS Shell Dlg") {
        bitmap = CreateCompatibleBitmap(dc, 300, 120);
        previous = SelectObject(dc, bitmap);
        LOGFONTW logical{};
        logical.lfHeight = height;
        logical.lfWeight = FW_NORMAL;
        std::char_traits<char16_t>::copy(logical.lfFaceName, face, std::char_traits<char16_t>::length(face));
        font = CreateFontIndirectW(&logical);
        SelectObject(dc, font);
        Clear();
    }
    ~TextCanvas() {
        // The bitmap has to leave the DC before it can be deleted; the font is deleted once the DC
        // that held it is gone.
        SelectObject(dc, previous);
        DeleteDC(dc);
        DeleteObject(bitmap);
        DeleteObject(font);
    }
    void Clear() {
        const RECT all{0, 0, 300, 120};
        FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    }
    // The box of pixels that are not white, or an empty rectangle.
    RECT Inked() {
        // Starts inside out, so the first inked pixel sets all four sides: a lone pixel at (5, 7)
        // gives {5, 7, 6, 8}. Right and bottom are exclusive, and a blank canvas keeps right at 0.
        RECT box{300, 120, 0, 0};
        for (int y = 0; y < 120; ++y) {
            for (int x = 0; x < 300; ++x) {
                if (GetPixel(dc, x, y) != RGB(255, 255, 255)) {
                    box = RECT{std::min(box.left, LONG(x)), std::min(box.top, LONG(y)),
                               std::max(box.right, LONG(x + 1)), std::max(box.bottom, LONG(y + 1))};
                }
            }
        }
        return box;
    }
    // Measures the string literally, ampersands included, which lets the prefix test compare it
    // with what DrawTextW makes of them.
    int Width(const char16_t* text) {
        SIZE size{};
        EXPECT_TRUE(GetTextExtentPoint32W(dc, text, int(std::char_traits<char16_t>::length(text)), &size));
        return size.cx;
    }
};

TEST(Text, HeightsInLogicalUnitsGiveTheCellOrTheCharacterHeight) {
    TextCanvas character(-16);
    TEXTMETRICW metrics;
    ASSERT_TRUE(GetTextMetricsW(character.dc, &metrics));
    // The cell is the character height plus the internal leading, so -16 is met after taking the
    // leading off; the positive 20 below is met by tmHeight itself.
    EXPECT_EQ(metrics.tmHeight - metrics.tmInternalLeading, 16);
    TextCanvas cell(20);
    ASSERT_TRUE(GetTextMetricsW(cell.dc, &metrics));
    EXPECT_EQ(metrics.tmHeight, 20);
    EXPECT_GT(metrics.tmAveCharWidth, 4);
    EXPECT_EQ(metrics.tmAscent + metrics.tmDescent, metrics.tmHeight);
}

TEST(Text, MappedFacesAreTheSameFont) {
    TextCanvas shell(-12, u"MS Shell Dlg");
    TextCanvas tahoma(-12, u"Tahoma");
    TextCanvas arial(-12, u"arial");
    const char16_t* sample = u"The quick brown fox";
    // Equal widths over a varied sentence stand in for "same font"; the faces are not compared by
    // name.
    EXPECT_EQ(shell.Width(sample), tahoma.Width(sample));
    EXPECT_EQ(shell.Width(sample), arial.Width(sample));
    TextCanvas mono(-12, u"Courier New");
    // A fixed-pitch font gives narrow and wide letters the same advance. The next check shows that
    // the shell font does not, so this equality tells the two apart.
    EXPECT_EQ(mono.Width(u"iiii"), mono.Width(u"WWWW"));
    EXPECT_NE(shell.Width(u"iiii"), shell.Width(u"WWWW"));
}

TEST(Text, CalcRectMeasuresWithoutDrawing) {
    TextCanvas canvas;
    TEXTMETRICW metrics;
    GetTextMetricsW(canvas.dc, &metrics);
    // Starts away from the origin and smaller than the text, so the differences below show that
    // the size is computed from the rectangle's own corner.
    RECT single{10, 10, 20, 20};
    EXPECT_EQ(DrawTextW(canvas.dc, u"Install now", -1, &single, DT_SINGLELINE | DT_CALCRECT), metrics.tmHeight);
    EXPECT_EQ(single.right - single.left, canvas.Width(u"Install now"));
    EXPECT_EQ(single.bottom - single.top, metrics.tmHeight);
    EXPECT_EQ(canvas.Inked().right, 0);  // nothing drawn
    RECT lines{0, 0, 1000, 0};
    // Both "\r\n" and a lone "\n" end a line, which makes three lines. The width shrinks from 1000
    // to that of the longest one.
    DrawTextW(canvas.dc, u"one\r\ntwo words\nthree", -1, &lines, DT_CALCRECT);
    EXPECT_EQ(lines.bottom, 3 * metrics.tmHeight);
    EXPECT_EQ(lines.right, canvas.Width(u"two words"));
}

TEST(Text, WordBreakPutsWholeWordsOnLines) {
    TextCanvas canvas;
    TEXTMETRICW metrics;
    GetTextMetricsW(canvas.dc, &metrics);
    // "alpha beta gamma" needs two lines: the first breaks at the space after "beta", which has
    // to fit too.
    const int width = canvas.Width(u"alpha beta ") + 2;
    RECT rect{0, 0, width, 0};
    EXPECT_EQ(DrawTextW(canvas.dc, u"alpha beta gamma", -1, &rect, DT_WORDBREAK | DT_CALCRECT), 2 * metrics.tmHeight);
    // A word wider than the line overflows it whole.
    RECT narrow{0, 0, canvas.Width(u"alp"), 0};
    EXPECT_EQ(DrawTextW(canvas.dc, u"alphabet", -1, &narrow, DT_WORDBREAK | DT_CALCRECT), metrics.tmHeight);
    // The rectangle was as wide as "alp"; measuring widens it to the unbroken word.
    EXPECT_EQ(narrow.right, canvas.Width(u"alphabet"));
    RECT drawn{0, 0, width, 100};
    DrawTextW(canvas.dc, u"alpha beta gamma", -1, &drawn, DT_WORDBREAK);
    const RECT ink = canvas.Inked();
    // Ink below the first line's height proves that a second line was painted, and the next check
    // rules out a third.
    EXPECT_GT(ink.bottom, metrics.tmHeight);
    EXPECT_LE(ink.bottom, 2 * metrics.tmHeight);
    EXPECT_LE(ink.right, width);
}

TEST(Text, AlignmentPlacesTheLine) {
    TextCanvas canvas;
    const int width = canvas.Width(u"OK");
    struct Case {
        UINT format;
        int left;
    };
    // The expected left edge within 200 pixels: for a text 16 wide, 0, (200 - 16) / 2 = 92 and 200
    // - 16 = 184.
    const Case cases[] = {{DT_LEFT, 0}, {DT_CENTER, (200 - width) / 2}, {DT_RIGHT, 200 - width}};
    for (const Case& c : cases) {
        canvas.Clear();
        RECT rect{0, 0, 200, 40};
        DrawTextW(canvas.dc, u"OK", -1, &rect, c.format | DT_SINGLELINE | DT_VCENTER);
        const RECT ink = canvas.Inked();
        // Ink starts at the glyph's strokes rather than at the edge of its cell, hence the
        // tolerance. The vertical check allows 3 around the middle of 40, as capitals leave the
        // descent empty.
        EXPECT_NEAR(ink.left, c.left, 2) << c.format;
        EXPECT_NEAR((ink.top + ink.bottom) / 2, 20, 3) << c.format;
    }
}

TEST(Text, PrefixesUnderlineAndDoubleAmpersandsStay) {
    TextCanvas canvas;
    RECT rect{0, 0, 300, 40};
    DrawTextW(canvas.dc, u"&Next", -1, &rect, DT_SINGLELINE | DT_CALCRECT);
    EXPECT_EQ(rect.right, canvas.Width(u"Next"));
    // DT_CALCRECT has overwritten the rectangle, so it is set afresh before each measurement.
    rect = RECT{0, 0, 300, 40};
    DrawTextW(canvas.dc, u"A&&B", -1, &rect, DT_SINGLELINE | DT_CALCRECT);
    EXPECT_EQ(rect.right, canvas.Width(u"A&B"));
    rect = RECT{0, 0, 300, 40};
    DrawTextW(canvas.dc, u"&Next", -1, &rect, DT_SINGLELINE | DT_NOPREFIX | DT_CALCRECT);
    EXPECT_EQ(rect.right, canvas.Width(u"&Next"));
    // The underline of "N" reaches below the baseline; without the prefix nothing does.
    TEXTMETRICW metrics;
    GetTextMetricsW(canvas.dc, &metrics);
    rect = RECT{0, 0, 300, 40};
    DrawTextW(canvas.dc, u"&NNN", -1, &rect, DT_SINGLELINE);
    const LONG underlined = canvas.Inked().bottom;
    // Without this the old underline would still be there and both bottoms would be equal.
    canvas.Clear();
    DrawTextW(canvas.dc, u"NNN", -1, &rect, DT_SINGLELINE);
    EXPECT_GT(underlined, canvas.Inked().bottom);
}

TEST(Text, EllipsesKeepTheTextInsideTheRectangle) {
    TextCanvas canvas;
    // Room for the path with its middle folders replaced by dots, plus one spare pixel.
    const int width = canvas.Width(u"C:\\Games\\...\\setup.exe") + 1;
    struct Case {
        UINT format;
        const char16_t* text;
    };
    const Case cases[] = {
        {DT_END_ELLIPSIS, u"C:\\Games\\Publisher\\Title\\setup.exe"},
        {DT_PATH_ELLIPSIS, u"C:\\Games\\Publisher\\Title\\setup.exe"},
        {DT_WORD_ELLIPSIS, u"Installing the selected components"},
    };
    for (const Case& c : cases) {
        canvas.Clear();
        RECT rect{0, 0, width, 30};
        DrawTextW(canvas.dc, c.text, -1, &rect, DT_SINGLELINE | c.format);
        EXPECT_LE(canvas.Inked().right, width) << c.format;
        // The lower bound catches text that vanished or was cut down to little more than the dots.
        EXPECT_GT(canvas.Inked().right, width / 2) << c.format;
        RECT calc{0, 0, width, 30};
        DrawTextW(canvas.dc, c.text, -1, &calc, DT_SINGLELINE | DT_CALCRECT | c.format);
        EXPECT_LE(calc.right, width) << c.format;
    }
    // The path form keeps the file name.
    RECT path{0, 0, width, 30};
    RECT end{0, 0, width, 30};
    DrawTextW(canvas.dc, cases[0].text, -1, &path, DT_SINGLELINE | DT_CALCRECT | DT_PATH_ELLIPSIS);
    // The spare pixel is left over, so the shortened text has exactly the width of
    // "C:\Games\...\setup.exe".
    EXPECT_EQ(path.right, width - 1);
    DrawTextW(canvas.dc, cases[0].text, -1, &end, DT_SINGLELINE | DT_CALCRECT | DT_END_ELLIPSIS);
    EXPECT_LE(end.right, width);
}

TEST(Text, ChineseAndKoreanComeFromAFallbackFont) {
    TextCanvas canvas(-16);
    for (const char16_t* text : {u"\u5b89\u88c5", u"\uc124\uce58"}) {  // "install" in Chinese and Korean
        canvas.Clear();
        RECT rect{0, 0, 300, 40};
        DrawTextW(canvas.dc, text, -1, &rect, DT_SINGLELINE);
        const RECT ink = canvas.Inked();
        // Two full-width characters at a height of 16 come to about 32 pixels, so more than 20
        // needs ink from both.
        EXPECT_GT(ink.right - ink.left, 20);
        EXPECT_GT(ink.bottom - ink.top, 10);
        EXPECT_GT(canvas.Width(text), 24);
    }
}

TEST(Text, OpaqueBackgroundFillsTheTextCell) {
    TextCanvas canvas;
    SetBkMode(canvas.dc, OPAQUE);
    SetBkColor(canvas.dc, RGB(0, 0, 255));
    RECT rect{0, 0, 300, 40};
    DrawTextW(canvas.dc, u"Hi", -1, &rect, DT_SINGLELINE);
    // The corner lies in the text cell but outside the strokes of "H", so it shows the background
    // colour alone.
    EXPECT_EQ(GetPixel(canvas.dc, 0, 0), RGB(0, 0, 255));
    // Clear resets pixels but not the background mode, so the mode is switched back by hand.
    SetBkMode(canvas.dc, TRANSPARENT);
    canvas.Clear();
    DrawTextW(canvas.dc, u"Hi", -1, &rect, DT_SINGLELINE);
    EXPECT_EQ(GetPixel(canvas.dc, 0, 0), RGB(255, 255, 255));
}

}  // namespace
