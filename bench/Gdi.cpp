// The GDI stand-in beside the libraries that do the same work directly: BitBlt and
// TransparentBlt of a 1024x768 surface beside pixman's composite (a plain copy, and OVER of a
// source whose key pixels are transparent, which is what a colour key comes to), and DrawTextW
// of a paragraph beside FreeType rendering and blending the same glyphs itself. The "ratio"
// counter is reference time / stand-in time, timed one after the other in every iteration:
// above 1 when the stand-in is faster.
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <fontconfig/fontconfig.h>
#include <pixman.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Gdi/Gdi.h"
#include "Support/BenchMain.h"
#include "Support/Beside.h"

namespace {

constexpr int kWidth = 1024;
constexpr int kHeight = 768;
constexpr COLORREF kKey = RGB(255, 0, 255);

struct Dib {
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;
    uint32_t* bits = nullptr;

    Dib() {
        BITMAPINFO info{};
        info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), kWidth, -kHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        void* memory = nullptr;
        bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &memory, nullptr, 0);
        bits = static_cast<uint32_t*>(memory);
        previous = SelectObject(dc, bitmap);
    }
    ~Dib() {
        SelectObject(dc, previous);
        DeleteDC(dc);
        DeleteObject(bitmap);
    }
};

// A source with every eighth pixel the key colour, in both forms: as the stand-in sees it and
// with those pixels made transparent for pixman.
struct Scene {
    Dib source;
    Dib dest;
    std::vector<uint32_t> keyed = std::vector<uint32_t>(size_t(kWidth) * kHeight);
    std::vector<uint32_t> target = std::vector<uint32_t>(size_t(kWidth) * kHeight);
    pixman_image_t* pixSource;
    pixman_image_t* pixKeyed;
    pixman_image_t* pixTarget;

    Scene() {
        for (int i = 0; i < kWidth * kHeight; ++i) {
            const uint32_t pixel = (i % 8 == 0) ? 0x00FF00FFu : uint32_t(i * 2654435761u) & 0x00FFFFFFu;
            source.bits[i] = pixel;
            keyed[size_t(i)] = pixel == 0x00FF00FFu ? 0 : pixel | 0xFF000000u;
        }
        pixSource = pixman_image_create_bits(PIXMAN_x8r8g8b8, kWidth, kHeight, source.bits, kWidth * 4);
        pixKeyed = pixman_image_create_bits(PIXMAN_a8r8g8b8, kWidth, kHeight, keyed.data(), kWidth * 4);
        pixTarget = pixman_image_create_bits(PIXMAN_x8r8g8b8, kWidth, kHeight, target.data(), kWidth * 4);
    }
    ~Scene() {
        pixman_image_unref(pixSource);
        pixman_image_unref(pixKeyed);
        pixman_image_unref(pixTarget);
    }
};

Scene& TheScene() {
    static Scene* scene = new Scene;  // for the process
    return *scene;
}

void BitBltBesidePixman(benchmark::State& state) {
    Scene& scene = TheScene();
    BenchSupport::TimeBeside(
        state, [&] { BitBlt(scene.dest.dc, 0, 0, kWidth, kHeight, scene.source.dc, 0, 0, SRCCOPY); },
        [&] {
            pixman_image_composite32(PIXMAN_OP_SRC, scene.pixSource, nullptr, scene.pixTarget, 0, 0, 0, 0, 0, 0, kWidth,
                                     kHeight);
        });
}
BENCHMARK(BitBltBesidePixman)->Unit(benchmark::kMillisecond);

void TransparentBltBesidePixman(benchmark::State& state) {
    Scene& scene = TheScene();
    BenchSupport::TimeBeside(
        state,
        [&] { TransparentBlt(scene.dest.dc, 0, 0, kWidth, kHeight, scene.source.dc, 0, 0, kWidth, kHeight, kKey); },
        [&] {
            pixman_image_composite32(PIXMAN_OP_OVER, scene.pixKeyed, nullptr, scene.pixTarget, 0, 0, 0, 0, 0, 0, kWidth,
                                     kHeight);
        });
}
BENCHMARK(TransparentBltBesidePixman)->Unit(benchmark::kMillisecond);

const char16_t kParagraph[] =
    u"The installer copies the game's files to the folder you chose, checks each of them against its "
    u"signature, and then registers the game so that the launcher can find it, keep it up to date and "
    u"start it. You can cancel at any time: what was copied so far is removed again, and nothing that "
    u"was on your computer before is changed.";

// FreeType alone: load and render every glyph, and blend it at the pen position, breaking the
// lines at the same width.
struct FreeTypeText {
    FT_Library library = nullptr;
    FT_Face face = nullptr;

    FreeTypeText() {
        FT_Init_FreeType(&library);
        FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("DejaVu Sans"));
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result;
        FcPattern* match = FcFontMatch(nullptr, pattern, &result);
        FcChar8* file = nullptr;
        if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
            FT_New_Face(library, reinterpret_cast<const char*>(file), 0, &face);
            FT_Set_Pixel_Sizes(face, 0, 12);
        }
        if (match) {
            FcPatternDestroy(match);
        }
        FcPatternDestroy(pattern);
    }

    void Draw(uint32_t* pixels, int width) {
        int pen = 0;
        int baseline = 11;
        for (const char16_t* c = kParagraph; *c; ++c) {
            if (FT_Load_Char(face, *c, FT_LOAD_RENDER) != 0) {
                continue;
            }
            const FT_GlyphSlot slot = face->glyph;
            const int advance = int((slot->advance.x + 32) >> 6);
            if (pen + advance > width) {
                pen = 0;
                baseline += 14;
            }
            for (unsigned y = 0; y < slot->bitmap.rows; ++y) {
                for (unsigned x = 0; x < slot->bitmap.width; ++x) {
                    const uint32_t a = slot->bitmap.buffer[y * unsigned(slot->bitmap.pitch) + x];
                    const int px = pen + slot->bitmap_left + int(x);
                    const int py = baseline - slot->bitmap_top + int(y);
                    if (a && px >= 0 && py >= 0 && px < kWidth && py < kHeight) {
                        uint32_t& d = pixels[size_t(py) * kWidth + size_t(px)];
                        d = (((d & 0xFF) * (255 - a) + 127) / 255) * 0x010101u;  // black text
                    }
                }
            }
            pen += advance;
        }
    }
};

void DrawTextBesideFreeType(benchmark::State& state) {
    Scene& scene = TheScene();
    static FreeTypeText* direct = new FreeTypeText;
    LOGFONTW logical{};
    logical.lfHeight = -12;
    std::char_traits<char16_t>::copy(logical.lfFaceName, u"DejaVu Sans", 11);
    HFONT font = CreateFontIndirectW(&logical);
    HGDIOBJ old = SelectObject(scene.dest.dc, font);
    SetBkMode(scene.dest.dc, TRANSPARENT);
    BenchSupport::TimeBeside(
        state,
        [&] {
            RECT rect{0, 0, 400, kHeight};
            DrawTextW(scene.dest.dc, kParagraph, -1, &rect, DT_WORDBREAK | DT_NOPREFIX);
        },
        [&] { direct->Draw(scene.target.data(), 400); });
    SelectObject(scene.dest.dc, old);
    DeleteObject(font);
}
BENCHMARK(DrawTextBesideFreeType)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
