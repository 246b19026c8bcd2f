// One full repaint of a set of skinned widgets (buttons, progress bars, sliders, counters) over
// their parent's background, surface to surface, beside pixman compositing the same layers from
// the same skin pictures: each widget's piece of background copied, then its images laid OVER
// (colour keys turned into transparent pixels first, as a key comes to). The "ratio" counter is
// pixman's time / ours, timed one after the other in every iteration: above 1 when ours is faster.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Framework/Wnd.h"
#include "Platform/Picture/Picture.h"
#include "Platform/Gdi/Surface.h"
#include "Shared/SkinHandling/SkinArchive.h"
#include "Shared/SkinHandling/SkinBitmaps.h"
#include "Support/BenchMain.h"
#include "Support/Beside.h"
#include "Support/PixmanLayers.h"
#include "Window/HXButton.h"
#include "Window/HXCounter.h"
#include "Window/HXProgress.h"
#include "Window/HXSlider.h"
#include "Window/WidgetGeometry.h"

namespace {

using BenchSupport::Over;
using BenchSupport::PixmanLayer;

// Builds one fixed scene of skinned windows when the set is constructed, then redraws it on demand
// with two engines. Every scene entry pairs a closure that makes the real widget paint with one
// that lays the equivalent pixman layers, and both read the same rectangle. The two results land
// in separate 32-bit buffers of equal size, which are compared by colour after the timing ends.
// Positions and layers are worked out during setup and captured by the pixman closures, so a
// change to a widget's setup must be mirrored in its closure.
constexpr int kWidth = 625;
constexpr int kHeight = 454;
constexpr COLORREF kMagenta = 0xFF00FF;

// A skin picture as pixman takes it, with the key colour (when keyed) transparent: magenta, or
// its top-left pixel's.
std::shared_ptr<PixmanLayer> SkinLayer(const char* name, bool keyed, bool keyIsFirstPixel = false) {
    HBITMAP bitmap = LoadSkinBitmap(name, 0, true);
    Platform::Picture picture;
    const bool captured = bitmap && Platform::CaptureBitmap(bitmap, &picture, true);
    // The layer is built from the captured picture, so the bitmap handle is released here whether
    // or not the capture worked.
    if (bitmap)
        DeleteObject(bitmap);
    // The mask drops the top byte, so a first pixel of 0xFF123456 gives the key 0x123456. Testing
    // captured first keeps pixels[0] from being read in an empty picture.
    if (captured && keyed)
        BenchSupport::KeyOut(picture.pixels, keyIsFirstPixel ? picture.pixels[0] & 0xFFFFFF : 0xFF00FF);
    // A failed load still returns a layer, made from an empty picture, so the closures can
    // dereference the pointer without a check.
    return std::make_shared<PixmanLayer>(captured ? std::move(picture) : Platform::Picture{});
}

// The two closures use different coordinates: paint draws from (0, 0) because the caller moves the
// viewport origin, while compose adds rect.left and rect.top itself. The paint closures hold
// references to windows, so an entry must not be used after its window is gone.
struct Widget {
    RECT rect;
    std::function<void(HDC)> paint;
    std::function<void(pixman_image_t*)> compose;
};

class WidgetSet {
public:
    WidgetSet() {
        // Open is given the folder, not the file: the text is cut before its last slash, so
        // "/a/b/x.tnk" becomes "/a/b".
        const std::string path = HX_SAMPLE_SKIN;
        SkinArchive::Instance()->SetName("SkinLauncher.tnk");
        (void)SkinArchive::Instance()->Open(path.substr(0, path.rfind('/')).c_str(), true);
        SetSkinBitmapManager(&m_manager);
        m_background = LoadSkinBitmap("global/error_back.png", 0, true);
        Platform::Picture picture;
        (void)Platform::CaptureBitmap(m_background, &picture, true);
        // The x8r8g8b8 format has no alpha, so pixman takes the background as opaque whatever the
        // top byte holds.
        m_pixBackground = std::make_unique<PixmanLayer>(std::move(picture), PIXMAN_x8r8g8b8);
        m_parent.CreateEx(0, nullptr, "", WS_POPUP, RECT{0, 0, kWidth, kHeight}, nullptr, 0);
        MakeTarget();
        // The order of these calls is the painting order. The widget rectangles do not overlap:
        // buttons end at y 50, bars span 60 to 140, sliders 190 to 210 and counters 222 to 240.
        AddButtons();
        AddBars();
        AddSliders();
        AddCounters();
    }
    // Teardown runs against the order of construction: closures go before the windows they refer
    // to, and child windows before their parent.
    ~WidgetSet() {
        m_widgets.clear();
        m_windows.clear();
        m_parent.DestroyWindow();
        // GDI does not delete a bitmap that is still selected into a DC, so the original one goes
        // back in first.
        SelectObject(m_dc, m_previous);
        DeleteDC(m_dc);
        DeleteObject(m_target);
        DeleteObject(m_background);
        // The global pointer is dropped before the manager is emptied and later destroyed with
        // this object, so it is never left dangling.
        SetSkinBitmapManager(nullptr);
        m_manager.Clear();
        SkinArchive::Release();
    }

    void RepaintOurs() {
        HDC source = CreateCompatibleDC(m_dc);
        HGDIOBJ previous = SelectObject(source, m_background);
        BitBlt(m_dc, 0, 0, kWidth, kHeight, source, 0, 0, SRCCOPY);
        // A bitmap can be selected into only one DC at a time. Releasing it here frees it before
        // the widgets paint, as they were handed this same background.
        SelectObject(source, previous);
        DeleteDC(source);
        for (Widget& widget : m_widgets) {
            // Makes the widget's (0, 0) land on its corner in the target; for the second button
            // that is (140, 10).
            SetViewportOrgEx(m_dc, widget.rect.left, widget.rect.top, nullptr);
            widget.paint(m_dc);
        }
        // Without this reset the next repaint would copy its background shifted to the last
        // counter's corner, (110, 222).
        SetViewportOrgEx(m_dc, 0, 0, nullptr);
    }
    // Pixels whose colour differs between the two repaints (both just made).
    int64_t Differing() const {
        // XOR leaves set bits where two pixels differ, and the mask ignores the unused top byte:
        // 0xFF102030 and 0x00102030 count as equal.
        const Platform::Surface* ours = Platform::BitmapSurface(m_target);
        int64_t differing = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                differing += ((ours->At(x, y) ^ m_pixTarget.pixels[size_t(y) * kWidth + size_t(x)]) & 0xFFFFFF) != 0;
        return differing;
    }
    void RepaintPixman() {
        BenchSupport::Copy(m_pixTarget.image, m_pixBackground->image, RECT{0, 0, kWidth, kHeight}, 0, 0);
        for (Widget& widget : m_widgets) {
            // Source and destination corners are the same, so this lays down the very pixels the
            // full copy put there; it adds to the work measured rather than to the picture.
            BenchSupport::Copy(m_pixTarget.image, m_pixBackground->image, widget.rect, widget.rect.left,
                               widget.rect.top);
            widget.compose(m_pixTarget.image);
        }
    }

private:
    void MakeTarget() {
        m_dc = CreateCompatibleDC(nullptr);
        BITMAPINFO info{};
        // The negative height makes the rows run top down, so row y here matches row y of the
        // pixman buffer in Differing.
        info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), kWidth, -kHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        m_target = CreateDIBSection(m_dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        m_previous = SelectObject(m_dc, m_target);
    }
    // The returned reference stays valid while m_windows grows, because only the owning pointers
    // move, not the windows. Ids start at 1 and follow the order of creation.
    template <typename T>
    T& Make(const RECT& rect) {
        auto window = std::make_unique<T>();
        T& made = *window;
        // Buttons take a caption in Create and the other widgets do not; if constexpr keeps the
        // call that does not fit from being compiled.
        if constexpr (std::is_same_v<T, CHXButton>)
            made.Create("", CHXButton::kVisibleStyle, rect, &m_parent, UINT(m_windows.size() + 1));
        else
            made.Create(WS_CHILD | WS_VISIBLE, rect, &m_parent, UINT(m_windows.size() + 1));
        SendBackground(made, m_background, rect.left, rect.top);
        m_windows.push_back(std::move(window));
        return made;
    }
    void AddButtons() {
        static const char* faces[] = {"btn_play_off.png", "btn_play_over.png", "btn_play_down.png",
                                      "btn_play_disabled.png"};
        for (int i = 0; i < 4; ++i) {
            const RECT rect{10 + 130 * i, 10, 130 + 130 * i, 50};
            CHXButton& button = Make<CHXButton>(rect);
            // All four images are the same picture, so whichever one the button picks matches the
            // single layer composed for it.
            button.SetImages(faces[i], faces[i], faces[i], faces[i], kMagenta, 0, 0);
            auto layer = SkinLayer(faces[i], false);
            m_widgets.push_back({rect,
                                 [&button, rect](HDC dc) {
                                     DRAWITEMSTRUCT item{};
                                     item.CtlType = ODT_BUTTON;
                                     item.hDC = dc;
                                     // The rectangle is local, 120 by 40 with its origin at zero,
                                     // since the viewport already carries the position.
                                     item.rcItem = {0, 0, rect.right - rect.left, rect.bottom - rect.top};
                                     button.DrawItem(item);
                                 },
                                 [layer, rect](pixman_image_t* target) {
                                     Over(target, *layer, 0, 0, rect.left, rect.top, layer->width, layer->height);
                                 }});
        }
    }
    void AddBars() {
        // The empty bar is keyed by its own top-left pixel, while the full bar is keyed by
        // magenta.
        auto empty = SkinLayer("element_progressbarempty.png", true, true);
        auto full = SkinLayer("element_progressbarfull.png", true);
        // Relative to the widget, not the window: a 500 by 20 strip starting at (9, 9).
        const RECT bar{9, 9, 509, 29};
        for (int i = 0; i < 2; ++i) {
            const RECT rect{10, 60 + 42 * i, 528, 98 + 42 * i};
            CHXProgress& progress = Make<CHXProgress>(rect);
            progress.SetImages("element_progressbarempty.png", "element_progressbarfull.png", bar);
            progress.SetRange(0, 999, false);
            progress.SetPos(i ? 999 : 500, false);
            // Uses the same range and positions as the calls above; the width is fixed here, so
            // later SetPos calls would not reach the pixman side.
            const int fill = WidgetGeometry::ProgressFillWidth(bar.right - bar.left, i ? 999 : 500, 0, 999, {});
            m_widgets.push_back({rect, [&progress](HDC dc) { progress.Paint(dc); },
                                 [empty, full, rect, bar, fill](pixman_image_t* target) {
                                     Over(target, *empty, 0, 0, rect.left, rect.top, empty->width, empty->height);
                                     // The strip's offset applies to source and target alike. For
                                     // the second bar, at (10, 102), pixels from (9, 9) of the
                                     // full picture go to (19, 111), cut to the fill width.
                                     Over(target, *full, bar.left, bar.top, rect.left + bar.left, rect.top + bar.top,
                                          fill, bar.bottom - bar.top);
                                 }});
        }
    }
    void AddSliders() {
        auto thumb = SkinLayer("slider_thumb.png", true);
        auto track = SkinLayer("slider_track.png", true);
        auto fill = SkinLayer("slider_fill.png", true);
        for (int i = 0; i < 2; ++i) {
            const RECT rect{10 + 205 * i, 190, 210 + 205 * i, 210};
            CHXSlider& slider = Make<CHXSlider>(rect);
            slider.SetImages("slider_thumb.png", "slider_track.png", "slider_fill.png");
            slider.SetRange(0, 100, false);
            slider.SetPos(30 + 40 * i);
            // 200 and 20 are the width and height of rect, and 30 + 40 * i repeats the position
            // set above, giving 30 and 70; these must change together.
            const WidgetGeometry::SliderLayout at = WidgetGeometry::LayOutSlider(
                200, 20, 0, 0, {thumb->width, thumb->height, fill->width, fill->height}, 30 + 40 * i, 0, 100);
            m_widgets.push_back({rect, [&slider](HDC dc) { slider.Paint(dc); },
                                 [thumb, track, fill, rect, at](pixman_image_t* target) {
                                     Over(target, *track, 0, 0, rect.left + at.trackX, rect.top + at.trackY,
                                          track->width, track->height);
                                     // The fill covers the track from the same corner, and the
                                     // minimum stops it reading beyond its picture's width. The
                                     // thumb comes last to stay on top.
                                     Over(target, *fill, 0, 0, rect.left + at.trackX, rect.top + at.trackY,
                                          std::min(at.fillWidth, fill->width), fill->height);
                                     Over(target, *thumb, 0, 0, rect.left + at.thumbX, rect.top + at.thumbY,
                                          thumb->width, thumb->height);
                                 }});
        }
    }
    void AddCounters() {
        auto glyphs = std::make_shared<std::vector<std::shared_ptr<PixmanLayer>>>();
        // The pictures are listed in the order of the text "42%", so glyph g belongs to position
        // xs[g].
        for (const char* name : {"global/4.png", "global/2.png", "global/percentage.png"})
            glyphs->push_back(SkinLayer(name, false));
        for (int i = 0; i < 2; ++i) {
            const RECT rect{10 + 100 * i, 222, 100 + 100 * i, 240};
            CHXCounter& counter = Make<CHXCounter>(rect);
            counter.AddGlyph("global/4.png", '4');
            counter.AddGlyph("global/2.png", '2');
            counter.AddGlyph("global/percentage.png", '%');
            counter.SetAlign(i);
            counter.SetSpacing(1);
            counter.SetText("42%");
            // Taken after alignment, spacing and text are set, since the positions are captured
            // once; the two counters differ in alignment, 0 and 1.
            const std::vector<int> xs = counter.Layout(rect.right - rect.left);
            m_widgets.push_back({rect, [&counter](HDC dc) { counter.Paint(dc); },
                                 [glyphs, rect, xs](pixman_image_t* target) {
                                     for (size_t g = 0; g < glyphs->size(); ++g) {
                                         const PixmanLayer& glyph = *(*glyphs)[g];
                                         Over(target, glyph, 0, 0, rect.left + xs[g], rect.top, glyph.width,
                                              glyph.height);
                                     }
                                 }});
        }
    }

    CSkinResMng m_manager;
    HBITMAP m_background = nullptr;
    std::unique_ptr<PixmanLayer> m_pixBackground;
    CWnd m_parent;
    std::vector<std::unique_ptr<CWnd>> m_windows;
    std::vector<Widget> m_widgets;
    HDC m_dc = nullptr;
    HBITMAP m_target = nullptr;
    HGDIOBJ m_previous = nullptr;
    // Rows are packed without padding, 625 pixels each, which the y * kWidth + x indexing in
    // Differing relies on.
    PixmanLayer m_pixTarget{Platform::Picture{kWidth, kHeight, std::vector<uint32_t>(size_t(kWidth) * kHeight)},
                            PIXMAN_x8r8g8b8};
};

void FullRepaintBesidePixman(benchmark::State& state) {
    // Loading the skin and creating the windows happen before TimeBeside is called, so they stay
    // outside the timed repaints.
    WidgetSet set;
    BenchSupport::TimeBeside(
        state, [&] { set.RepaintOurs(); }, [&] { set.RepaintPixman(); });
    // Read after the timing, when both buffers hold their last repaint, so the comparison costs
    // neither side any time.
    state.counters["differing_pixels"] = double(set.Differing());
}
BENCHMARK(FullRepaintBesidePixman)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
