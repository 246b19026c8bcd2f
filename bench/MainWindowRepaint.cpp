// One full repaint of the launcher's main window, made as the window tests make it (the tests'
// skin, a download under way: the panel shown, the bar and the counter at 42 %, a status line),
// surface to surface: every window of it repaints its surface, and the window's picture is
// composed from them. Beside it, pixman composites the same layers from the same skin pictures
// onto one image: the background the dialog composes (frame, top, notes and panel pictures,
// caption), then for each shown control its piece of that background and its images, key
// colours made transparent. Only ours draws text, so the status line's pixels differ
// ("differing_pixels", counted inside the window's shape). "ratio" is pixman's time / ours,
// timed one after the other in every iteration: above 1 when ours is faster.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "App/Paths.h"
#include "Framework/MessageBox.h"
#include "Platform/Picture.h"
#include "Platform/Registry.h"
#include "Shared/SkinHandling/SkinArchive.h"
#include "Shared/SkinHandling/SkinBitmaps.h"
#include "Support/BenchMain.h"
#include "Support/TempFolder.h"
#include "Texts/LocalizedText.h"
#include "Window/HXCounter.h"
#include "Window/HXProgress.h"
#include "Window/MainWindow.h"
#include "Window/WidgetGeometry.h"
#include "launcher/Window/MainWindow/MainWindowSkin.h"

namespace {

using namespace MainWindow;

// A skin picture as pixman takes it: premultiplied; a picture without alpha opaque, and with a
// key (its top-left pixel, as the widgets take it) that colour transparent.
struct Layer {
    std::vector<uint32_t> pixels;
    pixman_image_t* image = nullptr;
    int width = 0;
    int height = 0;

    Layer(const char* name, bool keyed) {
        CHXBitmap bitmap;
        Platform::Picture picture;
        if (!bitmap.LoadBitmap(name, 0) || !Platform::CaptureBitmap(bitmap, &picture, true))
            return;
        width = picture.width;
        height = picture.height;
        pixels = picture.pixels;
        const uint32_t key = pixels.empty() ? 0 : pixels[0] & 0xFFFFFF;
        for (uint32_t& p : pixels)
            if (keyed)
                p = (p & 0xFFFFFF) == key ? 0 : p | 0xFF000000u;
            else if (!bitmap.HasAlpha())
                p |= 0xFF000000u;
        image = pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height, pixels.data(), width * 4);
    }
    ~Layer() {
        if (image)
            pixman_image_unref(image);
    }
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;
};

void Over(pixman_image_t* target, const Layer& layer, int srcX, int srcY, int x, int y, int w, int h) {
    if (layer.image && w > 0 && h > 0)
        pixman_image_composite32(PIXMAN_OP_OVER, layer.image, nullptr, target, srcX, srcY, 0, 0, x, y, w, h);
}

void Copy(pixman_image_t* target, pixman_image_t* source, const RECT& from, int x, int y) {
    pixman_image_composite32(PIXMAN_OP_SRC, source, nullptr, target, from.left, from.top, 0, 0, x, y,
                             from.right - from.left, from.bottom - from.top);
}

// What each button shows enabled and disabled.
struct Face {
    int id;
    const char* normal;
    const char* disabled;
};
const Face kFaces[] = {
    {kPlayButton, "btn_play_off.png", "btn_play_disable.png"},
    {kOptionsButton, "btn_options_off.png", "btn_options_off.png"},
    {kSupportButton, "btn_support_off.png", "btn_support_off.png"},
    {IDCANCEL, "global/btn_close_off.png", "global/btn_close_off.png"},
    {kMinimizeButton, "global/btn_min_off.png", "global/btn_min_off.png"},
    {kDownloaderButton, "btn_downloader_off.png", "btn_downloader_off.png"},
    {kUpdaterButton, "btn_updater_off.png", "btn_updater_off.png"},
    {kPatchNoteButton, "btn_notes_off.png", "btn_notes_off.png"},
};

class NoNotes : public PatchNotesView {
public:
    void Navigate(const std::string&) override {}
    void Stop() override {}
};

int QuietBox(HWND, const std::string&, const std::string&, uint32_t) {
    return IDOK;
}

class MainWindowScene {
public:
    MainWindowScene() {
        Platform::ClearRegistry();
        (void)Framework::SetMessageBoxHandler(&QuietBox);
        const std::string game = m_root.Path() + "/Kelmspire II/";
        (void)Launcher::GetGameDirectory(game.c_str());
        LoadLocalizedText();
        std::string error;
        if (!MainWindowSkin::WriteSkin(m_root.Path(), error))
            std::fprintf(stderr, "%s\n", error.c_str());
        SkinArchive::Instance()->SetName("SkinLauncher.tnk");
        (void)SkinArchive::Instance()->Open(m_root.Path().c_str(), true);
        (void)m_bitmaps.SetLocale("enUS");
        SetSkinBitmapManager(&m_bitmaps);
        m_dialog.SetRunsPatch(false);
        m_dialog.SetClock([this] { return m_now; });
        m_dialog.SetPatchNotesView(&m_noNotes);
        (void)m_dialog.Create(kTemplateId);
        (void)m_dialog.ShowWindow(SW_SHOW);
        Downloading();
        MakeLayers();
    }
    ~MainWindowScene() {
        m_layers.clear();
        pixman_image_unref(m_pixTarget);
        pixman_image_unref(m_pixBackground);
        pixman_image_unref(m_pixPanel);
        (void)m_dialog.DestroyWindow();
        Pump();
        SetSkinBitmapManager(nullptr);
        m_bitmaps.Clear();
        SkinArchive::Release();
        UnloadLocalizedText();
        (void)Framework::SetMessageBoxHandler(nullptr);
    }

    void RepaintOurs() {
        (void)RedrawWindow(m_dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        (void)Platform::CaptureWindow(m_dialog, &m_ours);
    }
    void RepaintPixman() {
        Copy(m_pixTarget, m_pixBackground, RECT{0, 0, kWindowWidth, kWindowHeight}, 0, 0);
        for (const auto& control : m_controls)
            control();
    }
    // Pixels inside the window's shape whose colour differs between the two (both just made).
    int64_t Differing() const {
        int64_t differing = 0;
        for (size_t i = 0; i < m_ours.pixels.size() && i < m_target.size(); ++i)
            if (m_ours.pixels[i] >> 24)
                differing += ((m_ours.pixels[i] ^ m_target[i]) & 0xFFFFFF) != 0;
        return differing;
    }

private:
    static void Pump() {
        MSG message;
        for (int round = 0; round < 1000 && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE); ++round)
            DispatchMessageW(&message);
    }
    void Record(Patch::ProgressRecord::Kind kind, int64_t value, const char* text = "", const char* title = "") {
        m_dialog.OnRecord(Patch::ProgressRecord{kind, value, text, title});
        Pump();
    }
    void Downloading() {
        using Patch::ProgressRecord;
        Pump();
        Record(ProgressRecord::kShowPanel, 1);
        Record(ProgressRecord::kEnablePlay, 0);
        Record(ProgressRecord::kProgress, 0);
        Record(ProgressRecord::kToolRegistered, 1000);
        Record(ProgressRecord::kPhase, 2);
        Record(ProgressRecord::kStatus, 0, "Downloading fr.pch", "Downloader");
        m_now += 120;
        Record(ProgressRecord::kProgress, 420);
    }

    Layer& Picture(const char* name, bool keyed) {
        m_layers.push_back(std::make_unique<Layer>(name, keyed));
        return *m_layers.back();
    }
    HWND Shown(int id) const {
        HWND control = GetDlgItem(m_dialog, id);
        return control && IsWindowVisible(control) ? control : nullptr;
    }
    RECT Place(HWND control) const {
        RECT rect{};
        (void)GetWindowRect(control, &rect);
        (void)MapWindowPoints(nullptr, m_dialog, reinterpret_cast<POINT*>(&rect), 2);
        return rect;
    }

    // The dialog's background as it composes it, once; each control's layers, per repaint.
    void MakeLayers() {
        m_target.assign(size_t(kWindowWidth) * kWindowHeight, 0);
        m_pixTarget =
            pixman_image_create_bits(PIXMAN_x8r8g8b8, kWindowWidth, kWindowHeight, m_target.data(), kWindowWidth * 4);
        m_backgroundPixels.assign(size_t(kWindowWidth) * kWindowHeight, 0xFF000000u);
        m_pixBackground = pixman_image_create_bits(PIXMAN_a8r8g8b8, kWindowWidth, kWindowHeight,
                                                   m_backgroundPixels.data(), kWindowWidth * 4);
        Layer& frame = Picture("background_frame.png", false);
        Layer& top = Picture("window_bg_top.jpg", false);
        Layer& web = Picture("web_bg.jpg", false);
        Layer& panel = Picture("downloading_bg.jpg", false);
        Layer& caption = Picture("text_updating.png", false);
        Over(m_pixBackground, frame, 0, 0, 0, 0, frame.width, frame.height);
        Over(m_pixBackground, top, 0, 0, 0, 0, top.width, top.height);
        Over(m_pixBackground, web, 0, 0, kNotesArea.left, kNotesArea.top, web.width, web.height);
        Over(m_pixBackground, panel, 0, 0, 20, 420, panel.width, panel.height);
        Over(m_pixBackground, caption, 0, 0, 24, 18, caption.width, caption.height);
        m_pixPanel = pixman_image_ref(panel.image);
        for (const Face& face : kFaces)
            AddButton(face);
        AddProgress();
        AddCounter();
        AddStatus();
    }
    void AddButton(const Face& face) {
        HWND control = Shown(face.id);
        if (!control)
            return;
        const RECT rect = Place(control);
        Layer& image = Picture(IsWindowEnabled(control) ? face.normal : face.disabled, true);
        m_controls.push_back([this, rect, &image] {
            Copy(m_pixTarget, m_pixBackground, rect, rect.left, rect.top);
            Over(m_pixTarget, image, 0, 0, rect.left, rect.top, image.width, image.height);
        });
    }
    void AddProgress() {
        HWND control = Shown(kProgressBar);
        auto* bar = dynamic_cast<CHXProgress*>(CWnd::FromHandle(control));
        if (!bar)
            return;
        const RECT rect = Place(control);
        Layer& empty = Picture("element_progressbarempty.png", true);
        Layer& full = Picture("element_progressbarfull.png", true);
        const int fill = WidgetGeometry::ProgressFillWidth(rect.right - rect.left, bar->GetPos(), bar->GetRangeMin(),
                                                           bar->GetRangeMax(), {});
        m_controls.push_back([this, rect, &empty, &full, fill] {
            Copy(m_pixTarget, m_pixBackground, rect, rect.left, rect.top);
            Over(m_pixTarget, empty, 0, 0, rect.left, rect.top, empty.width, empty.height);
            Over(m_pixTarget, full, 0, 0, rect.left, rect.top, fill, rect.bottom - rect.top);
        });
    }
    void AddCounter() {
        HWND control = Shown(kPercentCounter);
        auto* counter = dynamic_cast<CHXCounter*>(CWnd::FromHandle(control));
        if (!counter)
            return;
        const RECT rect = Place(control);
        const std::string text = counter->GetText();
        const std::vector<int> xs = counter->Layout(rect.right - rect.left);
        std::vector<Layer*> glyphs;
        for (char c : text)
            glyphs.push_back(
                &Picture(c == '%' ? "global/percentage.png" : ("global/" + std::string(1, c) + ".png").c_str(), false));
        m_controls.push_back([this, rect, xs, glyphs] {
            Copy(m_pixTarget, m_pixBackground, rect, rect.left, rect.top);
            for (size_t g = 0; g < glyphs.size() && g < xs.size(); ++g)
                Over(m_pixTarget, *glyphs[g], 0, 0, rect.left + xs[g], rect.top, glyphs[g]->width, glyphs[g]->height);
        });
    }
    // The status line's own background, the panel picture's piece; its text is ours alone.
    void AddStatus() {
        HWND control = Shown(kStatusControl);
        if (!control)
            return;
        const RECT rect = Place(control);
        const RECT piece{rect.left - 20, rect.top - 420, rect.right - 20, rect.bottom - 420};
        m_controls.push_back([this, rect, piece] { Copy(m_pixTarget, m_pixPanel, piece, rect.left, rect.top); });
    }

    TestSupport::TempFolder m_root;
    CSkinResMng m_bitmaps;
    NoNotes m_noNotes;
    CLauncherDlg m_dialog;
    double m_now = 100.0;
    Platform::Picture m_ours;
    std::vector<std::unique_ptr<Layer>> m_layers;
    std::vector<std::function<void()>> m_controls;
    std::vector<uint32_t> m_backgroundPixels;
    std::vector<uint32_t> m_target;
    pixman_image_t* m_pixBackground = nullptr;
    pixman_image_t* m_pixPanel = nullptr;
    pixman_image_t* m_pixTarget = nullptr;
};

double Seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void MainWindowFullRepaintBesidePixman(benchmark::State& state) {
    MainWindowScene window;
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        ours += Seconds([&] { window.RepaintOurs(); });
        reference += Seconds([&] { window.RepaintPixman(); });
    }
    state.counters["differing_pixels"] = double(window.Differing());
    state.counters["ratio"] = reference / ours;
    state.counters["ours_ms"] = 1000 * ours / double(state.iterations());
    state.counters["reference_ms"] = 1000 * reference / double(state.iterations());
}
BENCHMARK(MainWindowFullRepaintBesidePixman)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
