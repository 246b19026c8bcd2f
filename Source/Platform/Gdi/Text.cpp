// Fonts and text on FreeType and fontconfig: the face table, glyph metrics and coverage
// bitmaps (cached), and DrawTextW's line breaking, prefixes and ellipses.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Core/LastError.h"
#include "Platform/Gdi/Surface.h"

namespace {

using Platform::DrawTarget;

// The faces Windows programs ask for, and the installed families that stand in for them.
struct FaceMapping {
    const char16_t* asked;
    const char* family;
};
const FaceMapping kFaces[] = {
    {u"ms shell dlg", "DejaVu Sans"},
    {u"ms shell dlg 2", "DejaVu Sans"},
    {u"tahoma", "DejaVu Sans"},
    {u"arial", "DejaVu Sans"},
    {u"microsoft sans serif", "DejaVu Sans"},
    {u"segoe ui", "DejaVu Sans"},
    {u"system", "DejaVu Sans"},
    {u"verdana", "DejaVu Sans"},
    {u"courier new", "DejaVu Sans Mono"},
    {u"times new roman", "DejaVu Serif"},
    {u"simsun", "WenQuanYi Micro Hei"},
    {u"gulim", "WenQuanYi Micro Hei"},
    {u"malgun gothic", "WenQuanYi Micro Hei"},
};

std::string FamilyFor(const WCHAR* face) {
    std::u16string folded;
    for (; *face; ++face) {
        folded.push_back(*face >= u'A' && *face <= u'Z' ? char16_t(*face - u'A' + u'a') : *face);
    }
    for (const FaceMapping& mapping : kFaces) {
        if (folded == mapping.asked) {
            return mapping.family;
        }
    }
    if (folded.empty()) {
        return "DejaVu Sans";
    }
    std::string ascii;
    for (char16_t c : folded) {
        ascii.push_back(c < 0x80 ? char(c) : '?');
    }
    return ascii;  // fontconfig finds the nearest installed family
}

struct Glyph {
    int advance = 0;
    int left = 0;
    int top = 0;
    int width = 0;
    int rows = 0;
    std::vector<uint8_t> coverage;
};

struct Face {
    FT_Face face = nullptr;
    std::map<std::pair<int, char32_t>, Glyph> glyphs;  // (pixel size, character)
};

struct Library {
    std::mutex lock;
    FT_Library library = nullptr;
    std::map<std::string, std::unique_ptr<Face>> faces;  // by file and index
    std::map<std::string, std::string> matches;          // pattern key -> file key
};

Library& Fonts() {
    static Library* library = [] {
        auto* made = new Library;  // glyph caches live for the process
        if (FT_Init_FreeType(&made->library) != 0) {
            made->library = nullptr;
        }
        FcInit();
        return made;
    }();
    return *library;
}

// Library lock held.
Face* OpenFace(const std::string& file, int index) {
    Library& fonts = Fonts();
    const std::string key = file + "#" + std::to_string(index);
    auto found = fonts.faces.find(key);
    if (found != fonts.faces.end()) {
        return found->second.get();
    }
    auto face = std::make_unique<Face>();
    if (!fonts.library || FT_New_Face(fonts.library, file.c_str(), index, &face->face) != 0) {
        return nullptr;
    }
    Face* opened = face.get();
    fonts.faces[key] = std::move(face);
    return opened;
}

// Library lock held. The face fontconfig picks for a family, weight and slant, with
// character c in it when c is not 0.
Face* Match(const std::string& family, bool bold, bool italic, char32_t c) {
    Library& fonts = Fonts();
    const std::string key = family + (bold ? "|b" : "|") + (italic ? "i|" : "|") + std::to_string(c);
    auto known = fonts.matches.find(key);
    if (known != fonts.matches.end()) {
        const size_t hash = known->second.rfind('#');
        return OpenFace(known->second.substr(0, hash), std::stoi(known->second.substr(hash + 1)));
    }
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcCharSet* charset = nullptr;
    if (c) {
        charset = FcCharSetCreate();
        FcCharSetAddChar(charset, c);
        FcPatternAddCharSet(pattern, FC_CHARSET, charset);
    }
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    Face* face = nullptr;
    FcChar8* file = nullptr;
    int index = 0;
    if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        const std::string path = reinterpret_cast<const char*>(file);
        fonts.matches[key] = path + "#" + std::to_string(index);
        face = OpenFace(path, index);
    }
    if (match) {
        FcPatternDestroy(match);
    }
    if (charset) {
        FcCharSetDestroy(charset);
    }
    FcPatternDestroy(pattern);
    return face;
}

// A font as a DC uses it: its faces at one pixel size.
struct SizedFont {
    Face* primary = nullptr;
    std::string family;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    int pixels = 12;  // the em size
    int ascent = 0;
    int descent = 0;
    int internalLeading = 0;
    int averageWidth = 0;  // the face's own average, or the letters' when it has none
    int maxWidth = 0;      // the widest glyph the face can draw, from its bounding box
    BYTE charSet = ANSI_CHARSET;
    BYTE pitchAndFamily = 0;  // as TEXTMETRICW has it
    WCHAR firstChar = 0x20;   // the range of characters the face says it covers
    WCHAR lastChar = 0xFFFC;
};

// TEXTMETRICW's pitch and family: the family from the face's PANOSE classification (a monospaced
// face is FF_MODERN), and the low bits for an outline TrueType face, the lowest meaning a
// variable pitch.
BYTE PitchAndFamily(FT_Face face, const TT_OS2* os2) {
    const bool fixed = FT_IS_FIXED_WIDTH(face);
    BYTE family = FF_DONTCARE;
    if (fixed) {
        family = FF_MODERN;
    } else if (os2 && os2->panose[0] == 2) {  // Latin text: by its serifs
        const BYTE serifs = os2->panose[1];
        family = serifs >= 11 ? FF_SWISS : serifs >= 2 ? FF_ROMAN : FF_DONTCARE;
    } else if (os2 && os2->panose[0] == 3) {
        family = FF_SCRIPT;
    } else if (os2 && os2->panose[0] == 4) {
        family = FF_DECORATIVE;
    }
    BYTE pitch = 0;
    if (FT_IS_SCALABLE(face)) {
        pitch |= TMPF_VECTOR;
    }
    if (FT_IS_SFNT(face) && FT_IS_SCALABLE(face)) {
        pitch |= TMPF_TRUETYPE;
    }
    if (!fixed) {
        pitch |= TMPF_FIXED_PITCH;
    }
    return BYTE(family | pitch);
}

// Library lock held.
bool Size(const LOGFONTW& logical, SizedFont* font) {
    font->family = FamilyFor(logical.lfFaceName);
    font->bold = logical.lfWeight >= 600 || (logical.lfWeight == 0 && font->family == "System");
    // The faces answer for the page of this machine.
    font->charSet = logical.lfCharSet == DEFAULT_CHARSET ? BYTE(ANSI_CHARSET) : logical.lfCharSet;
    font->italic = logical.lfItalic != 0;
    font->underline = logical.lfUnderline != 0;
    font->primary = Match(font->family, font->bold, font->italic, 0);
    if (!font->primary) {
        return false;
    }
    FT_Face face = font->primary->face;
    double ascender = face->ascender;
    double descender = -face->descender;
    double average = 0;
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    font->pitchAndFamily = PitchAndFamily(face, os2);
    if (os2) {
        font->firstChar = os2->usFirstCharIndex;
        font->lastChar = os2->usLastCharIndex;
        average = os2->xAvgCharWidth;
        if (os2->usWinAscent + os2->usWinDescent > 0) {
            ascender = os2->usWinAscent;
            descender = os2->usWinDescent;
        }
    }
    const double units = face->units_per_EM ? face->units_per_EM : 2048;
    if (logical.lfHeight < 0) {
        font->pixels = -logical.lfHeight;
    } else {
        const LONG cell = logical.lfHeight == 0 ? 16 : logical.lfHeight;
        font->pixels = std::max(1, int(std::lround(cell * units / (ascender + descender))));
    }
    font->ascent = int(std::lround(ascender * font->pixels / units));
    font->descent = int(std::lround(descender * font->pixels / units));
    if (logical.lfHeight > 0) {
        font->descent = std::max(0, int(logical.lfHeight) - font->ascent);
    }
    font->internalLeading = std::max(0, font->ascent + font->descent - font->pixels);
    font->averageWidth = int(std::lround(average * font->pixels / units));
    font->maxWidth = int(std::lround(double(face->bbox.xMax - face->bbox.xMin) * font->pixels / units));
    return true;
}

// Library lock held. The glyph of c, from the primary face or a face that has it.
const Glyph* GlyphOf(const SizedFont& font, char32_t c) {
    Face* face = font.primary;
    if (FT_Get_Char_Index(face->face, c) == 0 && c >= 0x80) {
        if (Face* other = Match(font.family, font.bold, font.italic, c)) {
            if (FT_Get_Char_Index(other->face, c) != 0) {
                face = other;
            }
        }
    }
    const auto key = std::make_pair(font.pixels, c);
    auto found = face->glyphs.find(key);
    if (found != face->glyphs.end()) {
        return &found->second;
    }
    Glyph& glyph = face->glyphs[key];
    if (FT_Set_Pixel_Sizes(face->face, 0, FT_UInt(font.pixels)) != 0 ||
        FT_Load_Char(face->face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) {
        return &glyph;
    }
    const FT_GlyphSlot slot = face->face->glyph;
    glyph.advance = int((slot->advance.x + 32) >> 6);
    glyph.left = slot->bitmap_left;
    glyph.top = slot->bitmap_top;
    glyph.width = int(slot->bitmap.width);
    glyph.rows = int(slot->bitmap.rows);
    glyph.coverage.resize(size_t(glyph.width) * size_t(glyph.rows));
    for (int y = 0; y < glyph.rows; ++y) {
        std::copy_n(slot->bitmap.buffer + y * slot->bitmap.pitch, glyph.width,
                    glyph.coverage.begin() + y * glyph.width);
    }
    return &glyph;
}

char32_t NextChar(const std::u16string& text, size_t* at) {
    const char16_t c = text[(*at)++];
    if (c >= 0xD800 && c < 0xDC00 && *at < text.size() && text[*at] >= 0xDC00 && text[*at] < 0xE000) {
        return 0x10000 + ((char32_t(c) - 0xD800) << 10) + (text[(*at)++] - 0xDC00);
    }
    return c;
}

// How far a tab at pen moves it with tab stops every tabStop pixels: to the next stop after it.
int TabAdvance(int pen, int tabStop) {
    return (pen / tabStop + 1) * tabStop - pen;
}

// Library lock held. The width of a line; with tabStop > 0 its tabs go to the next tab stop.
int Width(const SizedFont& font, const std::u16string& text, int tabStop = 0) {
    int width = 0;
    for (size_t at = 0; at < text.size();) {
        const char32_t c = NextChar(text, &at);
        width += c == U'\t' && tabStop > 0 ? TabAdvance(width, tabStop) : GlyphOf(font, c)->advance;
    }
    return width;
}

struct TextDC {
    Platform::TextState state;
    SizedFont font;
};

// Takes the library lock for the caller.
bool Prepare(HDC dc, TextDC* text, std::unique_lock<std::mutex>* hold) {
    if (!Platform::GetTextState(dc, &text->state)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    LOGFONTW logical{};
    if (GetObjectW(text->state.font, int(sizeof logical), &logical) != int(sizeof logical)) {
        return false;
    }
    *hold = std::unique_lock<std::mutex>(Fonts().lock);
    return Size(logical, &text->font);
}

// Library lock held. Draws one line with its top at top (device coordinates), clipped; with
// tabStop > 0 a tab moves the pen to the next tab stop and draws nothing.
void DrawLine(const DrawTarget& target, const TextDC& text, int x, int top, const std::u16string& line,
              int underlineIndex, bool opaque, int tabStop = 0) {
    const uint32_t colour = Platform::PixelOf(text.state.textColour);
    const int baseline = top + text.font.ascent;
    if (opaque) {
        const int width = Width(text.font, line, tabStop);
        const uint32_t back = Platform::PixelOf(text.state.backColour);
        for (const auto& [xs, ys] : target.clip.Rects()) {
            for (int y = std::max(ys.left, top); y < std::min(ys.right, top + text.font.ascent + text.font.descent);
                 ++y) {
                for (int px = std::max(xs.left, x); px < std::min(xs.right, x + width); ++px) {
                    target.surface->At(px, y) = back;
                }
            }
        }
    }
    int pen = x;
    int index = 0;
    for (size_t at = 0; at < line.size(); ++index) {
        const char32_t c = NextChar(line, &at);
        if (c == U'\t' && tabStop > 0) {
            pen += TabAdvance(pen - x, tabStop);
            continue;
        }
        const Glyph* glyph = GlyphOf(text.font, c);
        for (int gy = 0; gy < glyph->rows; ++gy) {
            const int py = baseline - glyph->top + gy;
            for (int gx = 0; gx < glyph->width; ++gx) {
                const uint32_t a = glyph->coverage[size_t(gy * glyph->width + gx)];
                const int px = pen + glyph->left + gx;
                if (a == 0 || !target.clip.Contains(px, py)) {
                    continue;
                }
                uint32_t& d = target.surface->At(px, py);
                uint32_t out = 0;
                for (int shift = 0; shift < 24; shift += 8) {
                    const uint32_t sc = (colour >> shift) & 0xFF;
                    const uint32_t dc = (d >> shift) & 0xFF;
                    out |= ((sc * a + dc * (255 - a) + 127) / 255) << shift;
                }
                d = out | (d & 0xFF000000u);
            }
        }
        if (index == underlineIndex || text.font.underline) {
            for (int px = pen; px < pen + glyph->advance; ++px) {
                if (target.clip.Contains(px, baseline + 1)) {
                    target.surface->At(px, baseline + 1) = colour;
                }
            }
        }
        pen += glyph->advance;
    }
}

std::u16string Ellipsis(const SizedFont& font, const std::u16string& line, int width, UINT format) {
    static const std::u16string dots = u"...";
    if (Width(font, line) <= width) {
        return line;
    }
    if (format & DT_PATH_ELLIPSIS) {
        const size_t slash = line.find_last_of(u"\\/");
        if (slash != std::u16string::npos) {
            const std::u16string tail = line.substr(slash);
            std::u16string head = line.substr(0, slash);
            while (!head.empty() && Width(font, head + dots + tail) > width) {
                head.pop_back();
            }
            if (!head.empty() || Width(font, dots + tail) <= width) {
                return head + dots + tail;
            }
            std::u16string cut = dots + tail;
            while (cut.size() > dots.size() && Width(font, cut) > width) {
                cut.pop_back();
            }
            return cut;
        }
    }
    // The end and word forms alike cut the word that does not fit, by characters.
    std::u16string head = line;
    while (!head.empty() && Width(font, head + dots) > width) {
        head.pop_back();
    }
    return head + dots;
}

struct Line {
    std::u16string text;
    int underline = -1;  // index of the character a prefix underlines
    int width = 0;       // what DT_CALCRECT counts: a left-aligned line keeps the space it broke at
};

// A line may break at a space, which it drops, after a hyphen or a slash, or before a backslash.
bool BreaksAfter(char16_t c) {
    return c == u'-' || c == u'/';
}

// One line of a paragraph: [start, end) drawn, next where the following line starts.
struct Span {
    size_t start = 0;
    size_t end = 0;
    size_t next = 0;
    bool spaceCounts = false;  // broke where it fitted, at the space at end, which it measures
};

// The advance of unit i at pen: the glyph's, or a tab's to the next tab stop.
int AdvanceAt(const std::vector<int>& advances, const std::u16string& text, size_t i, int pen, int tabStop) {
    return text[i] == u'\t' && tabStop > 0 ? TabAdvance(pen, tabStop) : advances[i];
}

// Breaks a paragraph at the last break that fits the width. A run of spaces is a break when it
// fits whole: its last space is dropped, the others stay on the line. A word wider than the line
// is not cut, nor a run of spaces that does not fit: the line overflows up to the next space,
// which it drops and does not measure.
std::vector<Span> Wrap(const std::vector<int>& advances, const std::u16string& paragraph, int width, int tabStop) {
    std::vector<Span> spans;
    const size_t length = paragraph.size();
    for (size_t start = 0; start < length;) {
        size_t fit = start;
        for (int used = 0; fit < length;) {
            const int advance = AdvanceAt(advances, paragraph, fit, used, tabStop);
            if (used + advance > width) {
                break;
            }
            used += advance;
            ++fit;
        }
        if (fit == length) {
            spans.push_back({start, length, length, false});
            break;
        }
        Span span;
        bool broke = false;
        for (size_t end = fit; end > start && !broke; --end) {
            if (paragraph[end] == u'\\' || BreaksAfter(paragraph[end - 1])) {
                span = {start, end, end, false};
                broke = true;
            } else if (paragraph[end - 1] == u' ' && paragraph[end] != u' ') {
                span = {start, end - 1, end, true};
                broke = true;
            }
        }
        if (!broke) {
            const size_t space = paragraph.find(u' ', fit);
            span = space == std::u16string::npos ? Span{start, length, length, false}
                                                 : Span{start, space, space + 1, false};
        }
        spans.push_back(span);
        start = span.next;
    }
    return spans;
}

// Library lock held. The advance of each unit; the second half of a surrogate pair has none.
std::vector<int> Advances(const SizedFont& font, const std::u16string& text) {
    std::vector<int> advances(text.size(), 0);
    for (size_t at = 0; at < text.size();) {
        const size_t first = at;
        advances[first] = GlyphOf(font, NextChar(text, &at))->advance;
    }
    return advances;
}

// Splits the text into lines by its line ends ("\r\n", "\n\r", "\r" or "\n"; one at the very
// end opens no line) and, with DT_WORDBREAK, by the width. A single line keeps its line ends as
// characters.
std::vector<Line> Layout(const SizedFont& font, const std::u16string& text, int width, UINT format,
                         size_t underlineAt, int tabStop) {
    std::vector<std::pair<std::u16string, size_t>> paragraphs;  // text, offset of its start
    if (format & DT_SINGLELINE) {
        paragraphs.emplace_back(text, 0);
    } else {
        for (size_t start = 0, i = 0; i < text.size() || start < text.size(); ++i) {
            if (i == text.size() || text[i] == u'\n' || text[i] == u'\r') {
                paragraphs.emplace_back(text.substr(start, i - start), start);
                if (i + 1 < text.size() && (text[i + 1] == u'\n' || text[i + 1] == u'\r') && text[i + 1] != text[i]) {
                    ++i;
                }
                start = i + 1;
            }
        }
    }
    const bool keepsSpace = !(format & (DT_CENTER | DT_RIGHT));
    std::vector<Line> lines;
    for (const auto& [paragraph, offset] : paragraphs) {
        const std::vector<int> advances = Advances(font, paragraph);
        std::vector<Span> spans;
        if ((format & DT_WORDBREAK) && !(format & DT_SINGLELINE)) {
            spans = Wrap(advances, paragraph, width, tabStop);
        }
        if (spans.empty()) {
            spans.push_back({0, paragraph.size(), paragraph.size(), false});
        }
        for (const Span& span : spans) {
            Line line{paragraph.substr(span.start, span.end - span.start), -1, 0};
            const size_t counted = span.spaceCounts && keepsSpace ? span.end + 1 : span.end;
            for (size_t i = span.start; i < counted; ++i) {
                line.width += AdvanceAt(advances, paragraph, i, line.width, tabStop);
            }
            const size_t at = offset + span.start;
            if (underlineAt != std::u16string::npos && underlineAt >= at && underlineAt < at + line.text.size()) {
                line.underline = int(underlineAt - at);
            }
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

// Removes '&' prefixes: "&&" stands for '&'; the character after a single '&' is underlined. A
// lone '&' at the very end has nothing to mark and stays.
std::u16string StripPrefixes(const std::u16string& text, size_t* underlineAt) {
    std::u16string out;
    *underlineAt = std::u16string::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size()) {
            ++i;
            if (text[i] != u'&') {
                *underlineAt = out.size();
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Library lock held. The face's own average character width, or the letters' when it has none.
int AverageWidth(const SizedFont& font) {
    if (font.averageWidth > 0) {
        return font.averageWidth;
    }
    std::u16string letters;
    for (char16_t c = u'a'; c <= u'z'; ++c) {
        letters.push_back(c);
    }
    for (char16_t c = u'A'; c <= u'Z'; ++c) {
        letters.push_back(c);
    }
    return (Width(font, letters) / 26 + 1) / 2;
}

// The first line's offset from the rectangle's top: DT_VCENTER and DT_BOTTOM place a single line
// in the rectangle's height, rounding the centre down, above the top too when the line is taller.
int LineOffset(const RECT& rect, int lineHeight, UINT format) {
    if (!(format & DT_SINGLELINE)) {
        return 0;
    }
    const int free = int(rect.bottom - rect.top) - lineHeight;
    if (format & DT_VCENTER) {
        return free >= 0 ? free / 2 : -((1 - free) / 2);
    }
    return (format & DT_BOTTOM) ? free : 0;
}

}  // namespace

BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* metrics) {
    TextDC text;
    std::unique_lock<std::mutex> hold;
    if (!metrics || !Prepare(dc, &text, &hold)) {
        return FALSE;
    }
    *metrics = TEXTMETRICW{};
    metrics->tmAscent = text.font.ascent;
    metrics->tmDescent = text.font.descent;
    metrics->tmHeight = text.font.ascent + text.font.descent;
    metrics->tmInternalLeading = text.font.internalLeading;
    metrics->tmAveCharWidth = AverageWidth(text.font);
    metrics->tmMaxCharWidth = text.font.maxWidth;
    metrics->tmWeight = text.font.bold ? FW_BOLD : FW_NORMAL;
    metrics->tmItalic = text.font.italic ? 0xFF : 0;
    metrics->tmUnderlined = text.font.underline;
    metrics->tmDigitizedAspectX = metrics->tmDigitizedAspectY = 96;
    // The face's range; the default character just before it, the break character a space when
    // the range has one.
    metrics->tmFirstChar = text.font.firstChar;
    metrics->tmLastChar = text.font.lastChar;
    metrics->tmDefaultChar = WCHAR(text.font.firstChar - 1);
    metrics->tmBreakChar = std::max<WCHAR>(text.font.firstChar, 0x20);
    metrics->tmCharSet = text.font.charSet;
    metrics->tmPitchAndFamily = text.font.pitchAndFamily;
    return TRUE;
}

BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR chars, int length, SIZE* size) {
    TextDC text;
    std::unique_lock<std::mutex> hold;
    if (!chars || !size || length < 0 || !Prepare(dc, &text, &hold)) {
        return FALSE;
    }
    // No text has no height either.
    *size = length == 0
                ? SIZE{0, 0}
                : SIZE{Width(text.font, std::u16string(chars, size_t(length))), text.font.ascent + text.font.descent};
    return TRUE;
}

BOOL TextOutW(HDC dc, int x, int y, LPCWSTR chars, int length) {
    TextDC text;
    DrawTarget target;
    std::unique_lock<std::mutex> hold;
    if (!chars || length < 0 || !Platform::ResolveDC(dc, &target) || !Prepare(dc, &text, &hold)) {
        return FALSE;
    }
    DrawLine(target, text, x + target.originX, y + target.originY, std::u16string(chars, size_t(length)), -1,
             text.state.backMode == OPAQUE);
    return TRUE;
}

int DrawTextW(HDC dc, LPCWSTR chars, int length, RECT* rect, UINT format) {
    TextDC text;
    DrawTarget target;
    std::unique_lock<std::mutex> hold;
    if (!chars || !rect || !Platform::ResolveDC(dc, &target) || !Prepare(dc, &text, &hold)) {
        return 0;
    }
    std::u16string all = length < 0 ? std::u16string(chars) : std::u16string(chars, size_t(length));
    size_t underlineAt = std::u16string::npos;
    if (!(format & DT_NOPREFIX)) {
        all = StripPrefixes(all, &underlineAt);
        if (format & DT_HIDEPREFIX) {
            underlineAt = std::u16string::npos;
        }
    }
    const int width = rect->right - rect->left;
    // Tab stops every 8 average characters.
    const int tabStop = (format & DT_EXPANDTABS) ? 8 * AverageWidth(text.font) : 0;
    std::vector<Line> lines = Layout(text.font, all, width, format, underlineAt, tabStop);
    if (format & (DT_END_ELLIPSIS | DT_PATH_ELLIPSIS | DT_WORD_ELLIPSIS)) {
        for (Line& line : lines) {
            const std::u16string shown = Ellipsis(text.font, line.text, width, format);
            if (shown != line.text) {
                line.text = shown;
                line.width = Width(text.font, shown);
                line.underline = -1;
            }
        }
    }
    const int lineHeight = text.font.ascent + text.font.descent;
    const int offset = LineOffset(*rect, lineHeight, format);
    const int height = lineHeight * int(lines.size());
    // The text's bottom from the top; no text still reports a line, and 0 would mean failure.
    int result = lines.empty() ? lineHeight : offset + height;
    if (result == 0) {
        result = 1;
    }
    if (format & DT_CALCRECT) {
        int widest = 0;
        for (const Line& line : lines) {
            widest = std::max(widest, line.width);
        }
        rect->right = rect->left + widest;
        rect->bottom = rect->top + offset + height;
        return result;
    }
    if (!(format & DT_NOCLIP)) {
        Platform::Region box = Platform::Region::FromRect(rect->left, rect->top, rect->right, rect->bottom);
        box.Offset(target.originX, target.originY);
        target.clip = Platform::Region::Combine(target.clip, box, Platform::RegionOp::And);
    }
    int y = rect->top + offset;
    for (const Line& line : lines) {
        const int lineWidth = Width(text.font, line.text, tabStop);
        int x = rect->left;
        if (format & DT_CENTER) {
            x = rect->left + (width - lineWidth) / 2;
        } else if (format & DT_RIGHT) {
            x = rect->right - lineWidth;
        }
        DrawLine(target, text, x + target.originX, y + target.originY, line.text, line.underline,
                 text.state.backMode == OPAQUE, tabStop);
        y += lineHeight;
    }
    return result;
}
