// DrawTextW's layout beside wine's, in one face both have (DejaVu Sans from the system's
// fonts): line breaks, ellipses and DT_CALCRECT rectangles agree to the pixel. The reference
// (text.txt) is what wine measured; HX_WRITE_SCENE writes it anew, under wine.
// Builds for the stand-in and for wine.
#include "Platform/Gdi/Win32/SceneSheet.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

using namespace SceneSheet;

namespace {

// Lays out a fixed table of strings with DrawTextW and holds the resulting sizes against a stored
// reference. Measure turns the table into text, one row of name, right, bottom and height per
// entry, and the test either stores that text or parses it side by side with the reference. Rows
// are paired by position and split at whitespace, so an entry's name must contain no space, and
// adding, moving or renaming an entry calls for a new reference.
struct Layout {
    const char* name;
    const WCHAR* text;
    int width;
    UINT format;
};

const Layout kLayouts[] = {
    {"single", WIDE("Install the game"), 400, DT_SINGLELINE},
    {"prefix", WIDE("&Next >"), 400, DT_SINGLELINE},
    {"noprefix", WIDE("&Next >"), 400, DT_SINGLELINE | DT_NOPREFIX},
    {"lines", WIDE("One\r\nTwo lines\nThree"), 400, 0},
    {"wordbreak", WIDE("Choose the folder where the game is to be installed, then press Next."), 150, DT_WORDBREAK},
    {"end", WIDE("Downloading the selected components"), 120, DT_SINGLELINE | DT_END_ELLIPSIS},
    {"path", WIDE("C:\\Games\\Publisher\\Title\\setup.exe"), 130, DT_SINGLELINE | DT_PATH_ELLIPSIS},
    {"word", WIDE("Installing selected components now"), 120, DT_SINGLELINE | DT_WORD_ELLIPSIS},
};

std::string Measure() {
    HDC dc = CreateCompatibleDC(nullptr);
    LOGFONTW logical{};
    // A negative height asks for a character height of 12 rather than a cell height of 12, which
    // would give smaller glyphs.
    logical.lfHeight = -12;
    logical.lfWeight = FW_NORMAL;
    const WCHAR face[] = WIDE("DejaVu Sans");
    // The count includes the terminating null: 11 letters make 12 elements, so the name arrives
    // terminated.
    for (size_t i = 0; i < sizeof face / sizeof face[0]; ++i)
        logical.lfFaceName[i] = face[i];
    HFONT font = CreateFontIndirectW(&logical);
    HGDIOBJ old = SelectObject(dc, font);
    std::ostringstream out;
    for (const Layout& layout : kLayouts) {
        // Built anew for each entry, because DT_CALCRECT writes the measured size into it. The
        // width goes in as the limit for wrapping and ellipses.
        RECT rect{0, 0, layout.width, 0};
        const int height = DrawTextW(dc, layout.text, -1, &rect, layout.format | DT_CALCRECT);
        out << layout.name << ' ' << rect.right << ' ' << rect.bottom << ' ' << height << '\n';
    }
    // A font must not be deleted while it is selected, so the old one goes back first.
    SelectObject(dc, old);
    DeleteObject(font);
    DeleteDC(dc);
    return out.str();
}

WIN32_TEST(TextLayout, AgreesWithWine) {
    const std::string measured = Measure();
    if (std::getenv("HX_WRITE_SCENE")) {
        WIN32_REQUIRE(WriteText(DataPath("text.txt"), measured));
        return;
    }
    std::string reference;
    WIN32_REQUIRE(ReadText(DataPath("text.txt"), &reference));
    std::istringstream ours(measured);
    std::istringstream wine(reference);
    std::string name;
    std::string wineName;
    int right = 0, bottom = 0, height = 0, wineRight = 0, wineBottom = 0, wineHeight = 0;
    int rows = 0;
    // Stops at the first row that either side lacks or that does not parse. A reference cut short
    // would end the loop without a mismatch, which is why the rows are counted.
    while (ours >> name >> right >> bottom >> height && wine >> wineName >> wineRight >> wineBottom >> wineHeight) {
        ++rows;
        WIN32_CHECK_EQ(name, wineName);
        // The comma expression prints both numbers and then yields false, so a mismatch names its
        // entry and still fails the check.
        WIN32_CHECK(right == wineRight ||
                    (std::printf("%s: right %d, wine %d\n", name.c_str(), right, wineRight), false));
        WIN32_CHECK(bottom == wineBottom ||
                    (std::printf("%s: bottom %d, wine %d\n", name.c_str(), bottom, wineBottom), false));
        WIN32_CHECK_EQ(height, wineHeight);
    }
    WIN32_CHECK_EQ(rows, int(sizeof kLayouts / sizeof kLayouts[0]));
}

}  // namespace
