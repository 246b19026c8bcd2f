/*
 * Draws the pictures of a launcher skin in memory and packs them into one archive. WriteSkin runs
 * the drawing steps in turn. Each step paints a Picture with the shared helpers, encodes it
 * through a scratch file in the target folder, and appends the bytes under their archive name to
 * one Members list. The list goes to the archive writer only once all the pictures are made. The
 * first step that fails stops the rest and leaves a reason in the error text.
 */
#include "MainWindowSkin.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "Platform/Picture.h"
#include "Shared/SkinHandling/SkinFixture.h"

namespace MainWindowSkin {

namespace {

using Platform::Picture;
using Members = std::vector<std::pair<std::string, std::string>>;

// Pixels are 32-bit values with alpha in the top byte, then red, green and blue; this is the alpha
// byte at full.
constexpr uint32_t kOpaque = 0xFF000000u;

// The default colour 0 is fully transparent, which Text and CutCorners count on. Width is widened
// to size_t before the product, so the pixel count is not computed in int.
Picture Blank(int width, int height, uint32_t argb = 0) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.pixels.assign(size_t(width) * height, argb);
    return picture;
}

// Right and bottom are exclusive. The loops are clamped to the picture, so a rectangle that hangs
// over an edge is cut, and an empty one paints nothing. Pixels are replaced, alpha included, not
// blended.
void Fill(Picture& picture, RECT rect, uint32_t argb) {
    for (int y = std::max(0L, long(rect.top)); y < std::min(long(picture.height), long(rect.bottom)); ++y)
        for (int x = std::max(0L, long(rect.left)); x < std::min(long(picture.width), long(rect.right)); ++x)
            picture.pixels[size_t(y) * picture.width + x] = argb;
}

// Goes step/steps of the way from one colour to the other, channel by channel in integers. The
// result is opaque whatever alpha the inputs had. Example: Mix(0xFF2E7D32, 0xFFFFFFFF, 1, 4) turns
// red 46 into 46 + 209 / 4 = 98, and gives 0xFF629D65.
uint32_t Mix(uint32_t from, uint32_t to, int step, int steps) {
    uint32_t out = kOpaque;
    for (int shift = 0; shift < 24; shift += 8) {
        const int a = (from >> shift) & 0xFF;
        const int b = (to >> shift) & 0xFF;
        // A steps value of 0 is raised to 1, so a gradient of a single row does not divide by zero
        // and takes the first colour.
        out |= uint32_t(a + (b - a) * step / std::max(1, steps)) << shift;
    }
    return out;
}

// Rows from the top colour to the bottom one.
void Gradient(Picture& picture, RECT rect, uint32_t top, uint32_t bottom) {
    // Mix gets rows - 1 as its step count, so the last row lands exactly on the bottom colour:
    // with 64 rows the steps run from 0/63 to 63/63.
    const int rows = rect.bottom - rect.top;
    for (int row = 0; row < rows; ++row)
        Fill(picture, RECT{rect.left, rect.top + row, rect.right, rect.top + row + 1}, Mix(top, bottom, row, rows - 1));
}

// The four strips lie inside the rectangle. They overlap at the corners, which is harmless because
// the colour is the same.
void Border(Picture& picture, RECT rect, int width, uint32_t argb) {
    Fill(picture, RECT{rect.left, rect.top, rect.right, rect.top + width}, argb);
    Fill(picture, RECT{rect.left, rect.bottom - width, rect.right, rect.bottom}, argb);
    Fill(picture, RECT{rect.left, rect.top, rect.left + width, rect.bottom}, argb);
    Fill(picture, RECT{rect.right - width, rect.top, rect.right, rect.bottom}, argb);
}

// Corners cut on the diagonal: outside them nothing shows.
void CutCorners(Picture& picture, int cut) {
    // A pixel goes when its horizontal and vertical distances to a corner add up to less than the
    // cut. A cut of 4 clears 4, 3, 2 and 1 pixels in the first four rows of a corner. This has to
    // run after all painting, since a later Fill would make the corners opaque again.
    const int w = picture.width, h = picture.height;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (x + y < cut || (w - 1 - x) + y < cut || x + (h - 1 - y) < cut || (w - 1 - x) + (h - 1 - y) < cut)
                picture.pixels[size_t(y) * w + x] = 0;
}

// Centred text in the colour, blended by the glyphs' coverage (kept as alpha on a clear
// picture).
void Text(Picture& picture, RECT rect, const std::u16string& text, uint32_t rgb, int height, int weight) {
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    // The negative height makes the bitmap top-down, so its row y is the row y of the rectangle.
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    // At 32 bits a pixel the rows have no padding, which is why the bitmap can be indexed as y * w
    // + x.
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    // The pixel memory belongs to the bitmap, so it must be read before the bitmap is deleted
    // below.
    HBITMAP surface = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ previous = SelectObject(dc, surface);
    // A negative height asks for the character height, not the height of the whole cell.
    HFONT font = CreateFontW(-height, 0, 0, 0, weight, 0, 0, 0, 0, 0, 0, 0, 0, u"Arial");
    HGDIOBJ previousFont = SelectObject(dc, font);
    (void)SetBkMode(dc, TRANSPARENT);
    (void)SetTextColor(dc, 0xFFFFFF);
    RECT box{0, 0, w, h};
    (void)DrawTextW(dc, reinterpret_cast<LPCWSTR>(text.c_str()), int(text.size()), &box,
                    DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    (void)GdiFlush();
    // Drawing calls may be batched, so the flush above has to come before the memory is read
    // directly.
    const uint32_t* coverage = static_cast<const uint32_t*>(bits);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The text is white on a zeroed bitmap, so one colour channel is enough to tell how
            // far a glyph covers the pixel.
            const int alpha = (coverage[size_t(y) * w + x] >> 8) & 0xFF;
            if (!alpha)
                continue;
            // Unlike Fill, nothing is clipped here: the rectangle must lie inside the picture.
            uint32_t& pixel = picture.pixels[size_t(y + rect.top) * picture.width + x + rect.left];
            // A clear pixel has no colour to blend with, so it takes the plain text colour and the
            // coverage becomes its alpha.
            if (!(pixel >> 24)) {
                pixel = (uint32_t(alpha) << 24) | rgb;
                continue;
            }
            // A painted pixel keeps its alpha and moves towards the text colour. Coverage 128 over
            // black takes a channel of 0xF0 to 240 * 128 / 255 = 120.
            pixel = (pixel & kOpaque) | (Mix(pixel, rgb | kOpaque, alpha, 255) & 0xFFFFFF);
        }
    }
    // The old objects are selected back first, because a font or bitmap should not be deleted
    // while a device context still holds it.
    SelectObject(dc, previousFont);
    DeleteObject(font);
    SelectObject(dc, previous);
    DeleteDC(dc);
    DeleteObject(surface);
}

// A file that cannot be opened reads as an empty string, which AddJpeg uses to notice that no JPEG
// came out.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The same scratch name serves each PNG, so the pictures must be made one after another. A scratch
// file that cannot be removed counts as a failure too.
bool AddPng(Members& members, const std::string& folder, const std::string& name, const Picture& picture) {
    const std::string path = folder + "/picture.png";
    if (!Platform::SavePng(picture, path))
        return false;
    members.emplace_back(name, ReadAll(path));
    return std::remove(path.c_str()) == 0;
}

// JPEG has no alpha, so the pixels go to cjpeg as plain red, green and blue bytes in a binary PPM.
bool AddJpeg(Members& members, const std::string& folder, const std::string& name, const Picture& picture) {
    const std::string ppm = folder + "/picture.ppm", jpeg = folder + "/picture.jpg";
    {
        // The inner scope closes the stream, so the whole PPM is on disk before cjpeg reads it.
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << picture.width << " " << picture.height << "\n255\n";
        for (uint32_t pixel : picture.pixels) {
            const char rgb[3] = {char(pixel >> 16), char(pixel >> 8), char(pixel)};
            out.write(rgb, 3);
        }
    }
    const std::string command = "cjpeg -quality 95 -outfile '" + jpeg + "' '" + ppm + "'";
    const bool made = std::system(command.c_str()) == 0;
    // The member is appended even if cjpeg failed; the false returned below then makes WriteSkin
    // drop the whole list.
    members.emplace_back(name, ReadAll(jpeg));
    (void)std::remove(ppm.c_str());
    (void)std::remove(jpeg.c_str());
    return made && !members.back().second.empty();
}

// A button in its four looks: a bevelled plate with its label.
struct Look {
    const char* suffix;
    // The plate colours carry alpha, while the text colour must not, since Text puts the coverage
    // into that byte.
    uint32_t top, bottom, text;
};

bool AddButton(Members& members, const std::string& folder, const std::string& stem, int w, int h,
               const std::u16string& label, int textHeight, uint32_t base, bool withDisabled) {
    // The looks are derived from the base colour: lighter under the mouse, darker when pressed.
    // The disabled look is a fixed grey that ignores the base.
    const Look looks[] = {
        {"off", Mix(base, 0xFFFFFFFF, 1, 4), base, 0xF0F0F0},
        {"over", Mix(base, 0xFFFFFFFF, 2, 4), Mix(base, 0xFFFFFFFF, 1, 4), 0xFFFFFF},
        {"down", Mix(base, 0xFF000000, 1, 3), Mix(base, 0xFF000000, 1, 2), 0xD0D0D0},
        {"disabled", 0xFF5A5A5A, 0xFF3C3C3C, 0x8C8C8C},
    };
    for (const Look& look : looks) {
        if (!withDisabled && std::string(look.suffix) == "disabled")
            continue;
        Picture picture = Blank(w, h);
        Gradient(picture, RECT{0, 0, w, h}, look.top, look.bottom);
        Border(picture, RECT{0, 0, w, h}, 1, Mix(look.bottom, 0xFF000000, 1, 2));
        Text(picture, RECT{0, 0, w, h}, label, look.text, textHeight, 700);
        // The cut comes last so that it also takes the gradient and border away. The lowest button
        // here is 17 high, and 17 / 4 = 4, so all of them get a cut of 4.
        CutCorners(picture, std::min(4, h / 4));
        if (!AddPng(members, folder, stem + look.suffix + ".png", picture))
            return false;
    }
    return true;
}

// The picture stays transparent around the glyph, so its edges are kept as alpha and it can lie on
// any background.
bool AddGlyph(Members& members, const std::string& folder, const std::string& name, const std::u16string& glyph,
              int width = 14) {
    Picture picture = Blank(width, 22);
    Text(picture, RECT{0, 0, width, 22}, glyph, 0xF2C14E, 20, 700);
    return AddPng(members, folder, name, picture);
}

bool AddCaption(Members& members, const std::string& folder, const std::string& name, const std::u16string& text,
                uint32_t rgb) {
    Picture picture = Blank(260, 28);
    Text(picture, RECT{0, 0, 260, 28}, text, rgb, 22, 800);
    return AddPng(members, folder, name, picture);
}

bool Frame(Members& members, const std::string& folder) {
    Picture frame = Blank(800, 600, 0xFF1B1F24);
    Border(frame, RECT{0, 0, 800, 600}, 3, 0xFF8C6E3C);
    // This thin line starts at 3, right where the outer border ends.
    Border(frame, RECT{3, 3, 797, 597}, 1, 0xFF3A3022);
    CutCorners(frame, 12);
    return AddPng(members, folder, "background_frame.png", frame);
}

bool Backgrounds(Members& members, const std::string& folder) {
    Picture top = Blank(800, 64);
    Gradient(top, RECT{0, 0, 800, 64}, 0xFF2B3A55, 0xFF12161C);
    Fill(top, RECT{0, 62, 800, 64}, 0xFF8C6E3C);
    Picture web = Blank(760, 340);
    Gradient(web, RECT{0, 0, 760, 340}, 0xFF262B33, 0xFF1E2228);
    Border(web, RECT{0, 0, 760, 340}, 1, 0xFF4A4F58);
    Picture panel = Blank(760, 160);
    Gradient(panel, RECT{0, 0, 760, 160}, 0xFF323C48, 0xFF1A1F26);
    Border(panel, RECT{0, 0, 760, 160}, 1, 0xFF5A4A30);
    return AddJpeg(members, folder, "window_bg_top.jpg", top) && AddJpeg(members, folder, "web_bg.jpg", web) &&
           AddJpeg(members, folder, "downloading_bg.jpg", panel);
}

// Both pictures have the same size and border, so they match pixel for pixel outside the gradient.
bool ProgressBar(Members& members, const std::string& folder) {
    Picture empty = Blank(518, 38);
    Gradient(empty, RECT{0, 0, 518, 38}, 0xFF14171B, 0xFF23282E);
    Border(empty, RECT{0, 0, 518, 38}, 2, 0xFF6E5A36);
    Picture full = Blank(518, 38);
    Gradient(full, RECT{0, 0, 518, 38}, 0xFF6FB6FF, 0xFF1F5FAF);
    Border(full, RECT{0, 0, 518, 38}, 2, 0xFF6E5A36);
    return AddPng(members, folder, "element_progressbarempty.png", empty) &&
           AddPng(members, folder, "element_progressbarfull.png", full);
}

}  // namespace

bool WriteSkin(const std::string& folder, std::string& error) {
    Members members;
    // The chain stops at the first step that fails. A slash in a name becomes part of the member's
    // name in the archive and makes no folder on disk.
    bool ok = Frame(members, folder) && Backgrounds(members, folder) && ProgressBar(members, folder) &&
              AddCaption(members, folder, "text_updating.png", u"UPDATING", 0xF2C14E) &&
              AddCaption(members, folder, "text_done.png", u"READY TO PLAY", 0x8BD17C) &&
              AddButton(members, folder, "btn_play_", 144, 56, u"PLAY", 24, 0xFF2E7D32, true) &&
              AddButton(members, folder, "btn_options_", 96, 28, u"OPTIONS", 12, 0xFF3B4A63, false) &&
              AddButton(members, folder, "btn_support_", 96, 28, u"SUPPORT", 12, 0xFF3B4A63, false) &&
              AddButton(members, folder, "btn_downloader_", 125, 35, u"Downloader", 13, 0xFF4A4F58, false) &&
              AddButton(members, folder, "btn_updater_", 125, 35, u"Updater", 13, 0xFF4A4F58, false) &&
              AddButton(members, folder, "btn_notes_", 42, 35, u"i", 16, 0xFF4A4F58, false) &&
              AddButton(members, folder, "global/btn_close_", 18, 17, u"x", 11, 0xFF7A2E2E, false) &&
              AddButton(members, folder, "global/btn_min_", 18, 17, u"_", 11, 0xFF3B4A63, false);
    // The check of ok in the condition keeps a failure from being overwritten by the next digit.
    for (char digit = '0'; ok && digit <= '9'; ++digit)
        ok = AddGlyph(members, folder, std::string("global/") + digit + ".png", std::u16string(1, char16_t(digit)));
    ok = ok && AddGlyph(members, folder, "global/percentage.png", u"%", 20);
    if (!ok) {
        // One text covers any picture that failed, PNG or JPEG; cjpeg is named as the outside
        // program the drawing depends on.
        error = "a picture of the skin could not be made (is cjpeg installed?)";
        return false;
    }
    if (!SkinFixture::MakeArchive(folder + "/SkinLauncher.tnk", members)) {
        error = "the skin archive could not be written";
        return false;
    }
    return true;
}

}  // namespace MainWindowSkin
