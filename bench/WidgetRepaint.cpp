// One full repaint of a set of skinned widgets (buttons, progress bars, sliders, counters) over
// their parent's background, surface to surface, beside pixman compositing the same layers from
// the same skin pictures: each widget's piece of background copied, then its images laid OVER
// (colour keys turned into transparent pixels first, as a key comes to). The "ratio" counter is
// pixman's time / ours, timed one after the other in every iteration: above 1 when ours is faster.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Framework/Wnd.h"
#include "Platform/Picture.h"
#include "Platform/Surface.h"
#include "Shared/SkinHandling/SkinArchive.h"
#include "Shared/SkinHandling/SkinBitmaps.h"
#include "Support/BenchMain.h"
#include "Window/HXButton.h"
#include "Window/HXCounter.h"
#include "Window/HXProgress.h"
#include "Window/HXSlider.h"
#include "Window/WidgetGeometry.h"

namespace {

constexpr int kWidth = 625;
constexpr int kHeight = 454;
constexpr COLORREF kMagenta = 0xFF00FF;

// A skin picture as pixman takes it: premultiplied, with the key colour (when given) transparent.
struct Layer {
    std::vector<uint32_t> pixels;
    pixman_image_t* image = nullptr;
    int width = 0;
    int height = 0;

    Layer(const char* name, bool keyed, bool keyIsFirstPixel = false) {
        HBITMAP bitmap = LoadSkinBitmap(name, 0, true);
        Platform::Picture picture;
        if (!bitmap || !Platform::CaptureBitmap(bitmap, &picture, true))
            return;
        DeleteObject(bitmap);
        width = picture.width;
        height = picture.height;
        pixels = picture.pixels;
        const uint32_t key = keyIsFirstPixel ? pixels[0] & 0xFFFFFF : 0xFF00FF;
        if (keyed)
            for (uint32_t& p : pixels)
                p = (p & 0xFFFFFF) == key ? 0 : p | 0xFF000000u;
        image = pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height, pixels.data(), width * 4);
    }
    ~Layer() {
        if (image)
            pixman_image_unref(image);
    }
};

struct Widget {
    RECT rect;
    std::function<void(HDC)> paint;
    std::function<void(pixman_image_t*)> compose;
};

class WidgetSet {
public:
    WidgetSet() {
        const std::string path = HX_SAMPLE_SKIN;
        SkinArchive::Instance()->SetName("SkinLauncher.tnk");
        (void)SkinArchive::Instance()->Open(path.substr(0, path.rfind('/')).c_str(), true);
        SetSkinBitmapManager(&m_manager);
        m_background = LoadSkinBitmap("global/error_back.png", 0, true);
        Platform::Picture picture;
        (void)Platform::CaptureBitmap(m_background, &picture, true);
        m_backgroundPixels = picture.pixels;
        m_pixBackground =
            pixman_image_create_bits(PIXMAN_x8r8g8b8, kWidth, kHeight, m_backgroundPixels.data(), kWidth * 4);
        m_parent.CreateEx(0, nullptr, "", WS_POPUP, RECT{0, 0, kWidth, kHeight}, nullptr, 0);
        MakeTarget();
        AddButtons();
        AddBars();
        AddSliders();
        AddCounters();
    }
    ~WidgetSet() {
        m_widgets.clear();
        m_windows.clear();
        m_parent.DestroyWindow();
        pixman_image_unref(m_pixTarget);
        pixman_image_unref(m_pixBackground);
        SelectObject(m_dc, m_previous);
        DeleteDC(m_dc);
        DeleteObject(m_target);
        DeleteObject(m_background);
        SetSkinBitmapManager(nullptr);
        m_manager.Clear();
        SkinArchive::Release();
    }

    void RepaintOurs() {
        HDC source = CreateCompatibleDC(m_dc);
        HGDIOBJ previous = SelectObject(source, m_background);
        BitBlt(m_dc, 0, 0, kWidth, kHeight, source, 0, 0, SRCCOPY);
        SelectObject(source, previous);
        DeleteDC(source);
        for (Widget& widget : m_widgets) {
            SetViewportOrgEx(m_dc, widget.rect.left, widget.rect.top, nullptr);
            widget.paint(m_dc);
        }
        SetViewportOrgEx(m_dc, 0, 0, nullptr);
    }
    // Pixels whose colour differs between the two repaints (both just made).
    int64_t Differing() const {
        const Platform::Surface* ours = Platform::BitmapSurface(m_target);
        int64_t differing = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                differing += ((ours->At(x, y) ^ m_targetPixels[size_t(y) * kWidth + size_t(x)]) & 0xFFFFFF) != 0;
        return differing;
    }
    void RepaintPixman() {
        pixman_image_composite32(PIXMAN_OP_SRC, m_pixBackground, nullptr, m_pixTarget, 0, 0, 0, 0, 0, 0, kWidth,
                                 kHeight);
        for (Widget& widget : m_widgets) {
            const RECT& r = widget.rect;
            pixman_image_composite32(PIXMAN_OP_SRC, m_pixBackground, nullptr, m_pixTarget, r.left, r.top, 0, 0, r.left,
                                     r.top, r.right - r.left, r.bottom - r.top);
            widget.compose(m_pixTarget);
        }
    }

private:
    void MakeTarget() {
        m_dc = CreateCompatibleDC(nullptr);
        BITMAPINFO info{};
        info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), kWidth, -kHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        m_target = CreateDIBSection(m_dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        m_previous = SelectObject(m_dc, m_target);
        m_targetPixels.resize(size_t(kWidth) * kHeight);
        m_pixTarget = pixman_image_create_bits(PIXMAN_x8r8g8b8, kWidth, kHeight, m_targetPixels.data(), kWidth * 4);
    }
    template <typename T>
    T& Make(const RECT& rect) {
        auto window = std::make_unique<T>();
        T& made = *window;
        if constexpr (std::is_same_v<T, CHXButton>)
            made.Create("", CHXButton::kVisibleStyle, rect, &m_parent, UINT(m_windows.size() + 1));
        else
            made.Create(WS_CHILD | WS_VISIBLE, rect, &m_parent, UINT(m_windows.size() + 1));
        SendBackground(made, m_background, rect.left, rect.top);
        m_windows.push_back(std::move(window));
        return made;
    }
    static void Over(pixman_image_t* target, const Layer& layer, int srcX, int srcY, int x, int y, int w, int h) {
        if (layer.image && w > 0 && h > 0)
            pixman_image_composite32(PIXMAN_OP_OVER, layer.image, nullptr, target, srcX, srcY, 0, 0, x, y, w, h);
    }

    void AddButtons() {
        static const char* faces[] = {"btn_play_off.png", "btn_play_over.png", "btn_play_down.png",
                                      "btn_play_disabled.png"};
        for (int i = 0; i < 4; ++i) {
            const RECT rect{10 + 130 * i, 10, 130 + 130 * i, 50};
            CHXButton& button = Make<CHXButton>(rect);
            button.SetImages(faces[i], faces[i], faces[i], faces[i], kMagenta, 0, 0);
            auto layer = std::make_shared<Layer>(faces[i], false);
            m_widgets.push_back({rect,
                                 [&button, rect](HDC dc) {
                                     DRAWITEMSTRUCT item{};
                                     item.CtlType = ODT_BUTTON;
                                     item.hDC = dc;
                                     item.rcItem = {0, 0, rect.right - rect.left, rect.bottom - rect.top};
                                     button.DrawItem(item);
                                 },
                                 [layer, rect](pixman_image_t* target) {
                                     Over(target, *layer, 0, 0, rect.left, rect.top, layer->width, layer->height);
                                 }});
        }
    }
    void AddBars() {
        auto empty = std::make_shared<Layer>("element_progressbarempty.png", true, true);
        auto full = std::make_shared<Layer>("element_progressbarfull.png", true);
        const RECT bar{9, 9, 509, 29};
        for (int i = 0; i < 2; ++i) {
            const RECT rect{10, 60 + 42 * i, 528, 98 + 42 * i};
            CHXProgress& progress = Make<CHXProgress>(rect);
            progress.SetImages("element_progressbarempty.png", "element_progressbarfull.png", bar);
            progress.SetRange(0, 999, false);
            progress.SetPos(i ? 999 : 500, false);
            const int fill = WidgetGeometry::ProgressFillWidth(bar.right - bar.left, i ? 999 : 500, 0, 999, {});
            m_widgets.push_back({rect, [&progress](HDC dc) { progress.Paint(dc); },
                                 [empty, full, rect, bar, fill](pixman_image_t* target) {
                                     Over(target, *empty, 0, 0, rect.left, rect.top, empty->width, empty->height);
                                     Over(target, *full, bar.left, bar.top, rect.left + bar.left, rect.top + bar.top,
                                          fill, bar.bottom - bar.top);
                                 }});
        }
    }
    void AddSliders() {
        auto thumb = std::make_shared<Layer>("slider_thumb.png", true);
        auto track = std::make_shared<Layer>("slider_track.png", true);
        auto fill = std::make_shared<Layer>("slider_fill.png", true);
        for (int i = 0; i < 2; ++i) {
            const RECT rect{10 + 205 * i, 190, 210 + 205 * i, 210};
            CHXSlider& slider = Make<CHXSlider>(rect);
            slider.SetImages("slider_thumb.png", "slider_track.png", "slider_fill.png");
            slider.SetRange(0, 100, false);
            slider.SetPos(30 + 40 * i);
            const WidgetGeometry::SliderLayout at = WidgetGeometry::LayOutSlider(
                200, 20, 0, 0, {thumb->width, thumb->height, fill->width, fill->height}, 30 + 40 * i, 0, 100);
            m_widgets.push_back({rect, [&slider](HDC dc) { slider.Paint(dc); },
                                 [thumb, track, fill, rect, at](pixman_image_t* target) {
                                     Over(target, *track, 0, 0, rect.left + at.trackX, rect.top + at.trackY,
                                          track->width, track->height);
                                     Over(target, *fill, 0, 0, rect.left + at.trackX, rect.top + at.trackY,
                                          std::min(at.fillWidth, fill->width), fill->height);
                                     Over(target, *thumb, 0, 0, rect.left + at.thumbX, rect.top + at.thumbY,
                                          thumb->width, thumb->height);
                                 }});
        }
    }
    void AddCounters() {
        auto glyphs = std::make_shared<std::vector<std::shared_ptr<Layer>>>();
        for (const char* name : {"global/4.png", "global/2.png", "global/percentage.png"})
            glyphs->push_back(std::make_shared<Layer>(name, false));
        for (int i = 0; i < 2; ++i) {
            const RECT rect{10 + 100 * i, 222, 100 + 100 * i, 240};
            CHXCounter& counter = Make<CHXCounter>(rect);
            counter.AddGlyph("global/4.png", '4');
            counter.AddGlyph("global/2.png", '2');
            counter.AddGlyph("global/percentage.png", '%');
            counter.SetAlign(i);
            counter.SetSpacing(1);
            counter.SetText("42%");
            const std::vector<int> xs = counter.Layout(rect.right - rect.left);
            m_widgets.push_back({rect, [&counter](HDC dc) { counter.Paint(dc); },
                                 [glyphs, rect, xs](pixman_image_t* target) {
                                     for (size_t g = 0; g < glyphs->size(); ++g) {
                                         const Layer& glyph = *(*glyphs)[g];
                                         Over(target, glyph, 0, 0, rect.left + xs[g], rect.top, glyph.width,
                                              glyph.height);
                                     }
                                 }});
        }
    }

    CSkinResMng m_manager;
    HBITMAP m_background = nullptr;
    std::vector<uint32_t> m_backgroundPixels;
    pixman_image_t* m_pixBackground = nullptr;
    CWnd m_parent;
    std::vector<std::unique_ptr<CWnd>> m_windows;
    std::vector<Widget> m_widgets;
    HDC m_dc = nullptr;
    HBITMAP m_target = nullptr;
    HGDIOBJ m_previous = nullptr;
    std::vector<uint32_t> m_targetPixels;
    pixman_image_t* m_pixTarget = nullptr;
};

double Seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void FullRepaintBesidePixman(benchmark::State& state) {
    WidgetSet set;
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        ours += Seconds([&] { set.RepaintOurs(); });
        reference += Seconds([&] { set.RepaintPixman(); });
    }
    state.counters["differing_pixels"] = double(set.Differing());
    state.counters["ratio"] = reference / ours;
    state.counters["ours_ms"] = 1000 * ours / double(state.iterations());
    state.counters["reference_ms"] = 1000 * reference / double(state.iterations());
}
BENCHMARK(FullRepaintBesidePixman)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
