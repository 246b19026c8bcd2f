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

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "App/Paths.h"
#include "Framework/MessageBox.h"
#include "Platform/Picture/Picture.h"
#include "Platform/Registry/Registry.h"
#include "Shared/SkinHandling/SkinBitmaps.h"
#include "Support/BenchMain.h"
#include "Support/Beside.h"
#include "Support/PixmanLayers.h"
#include "Support/TempFolder.h"
#include "Texts/LocalizedText.h"
#include "Window/HXCounter.h"
#include "Window/HXProgress.h"
#include "Window/MainWindow.h"
#include "Window/WidgetGeometry.h"
#include "launcher/Window/MainWindow/MainWindowDriver.h"

namespace {

using namespace MainWindow;

using BenchSupport::Copy;
using BenchSupport::Over;
using BenchSupport::PixmanLayer;

// A skin picture as pixman takes it: a picture without alpha opaque, and with a key (its top-left
// pixel, as the widgets take it) that colour transparent; empty when it does not load.
Platform::Picture SkinPicture(const char* name, bool keyed) {
    CHXBitmap bitmap;
    Platform::Picture picture;
    if (!bitmap.LoadBitmap(name, 0) || !Platform::CaptureBitmap(bitmap, &picture, true))
        return {};
    if (keyed)
        BenchSupport::KeyOut(picture.pixels, picture.pixels.empty() ? 0 : picture.pixels[0] & 0xFFFFFF);
    else if (!bitmap.HasAlpha())
        BenchSupport::MakeOpaque(picture.pixels);
    return picture;
}

// A window-sized picture of one colour.
Platform::Picture WindowSized(uint32_t colour) {
    return Platform::Picture{kWindowWidth, kWindowHeight,
                             std::vector<uint32_t>(size_t(kWindowWidth) * kWindowHeight, colour)};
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
        if (!MainWindowDriver::OpenSkin(m_root.Path(), m_bitmaps, error))
            std::fprintf(stderr, "%s\n", error.c_str());
        (void)MainWindowDriver::Open(
            m_dialog, [this] { return m_now; }, &m_noNotes);
        MainWindowDriver::StartDownloading(m_dialog, m_now);
        MakeLayers();
    }
    ~MainWindowScene() {
        (void)m_dialog.DestroyWindow();
        MainWindowDriver::Pump();
        MainWindowDriver::CloseSkin(m_bitmaps);
        UnloadLocalizedText();
        (void)Framework::SetMessageBoxHandler(nullptr);
    }

    void RepaintOurs() {
        (void)RedrawWindow(m_dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        (void)Platform::CaptureWindow(m_dialog, &m_ours);
    }
    void RepaintPixman() {
        Copy(m_pixTarget.image, m_pixBackground.image, RECT{0, 0, kWindowWidth, kWindowHeight}, 0, 0);
        for (const auto& control : m_controls)
            control();
    }
    // Pixels inside the window's shape whose colour differs between the two (both just made).
    int64_t Differing() const {
        int64_t differing = 0;
        for (size_t i = 0; i < m_ours.pixels.size() && i < m_pixTarget.pixels.size(); ++i)
            if (m_ours.pixels[i] >> 24)
                differing += ((m_ours.pixels[i] ^ m_pixTarget.pixels[i]) & 0xFFFFFF) != 0;
        return differing;
    }

private:
    PixmanLayer& Picture(const char* name, bool keyed) {
        m_layers.push_back(std::make_unique<PixmanLayer>(SkinPicture(name, keyed)));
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
        PixmanLayer& frame = Picture("background_frame.png", false);
        PixmanLayer& top = Picture("window_bg_top.jpg", false);
        PixmanLayer& web = Picture("web_bg.jpg", false);
        PixmanLayer& panel = Picture("downloading_bg.jpg", false);
        PixmanLayer& caption = Picture("text_updating.png", false);
        Over(m_pixBackground.image, frame, 0, 0, 0, 0, frame.width, frame.height);
        Over(m_pixBackground.image, top, 0, 0, 0, 0, top.width, top.height);
        Over(m_pixBackground.image, web, 0, 0, kNotesArea.left, kNotesArea.top, web.width, web.height);
        Over(m_pixBackground.image, panel, 0, 0, 20, 420, panel.width, panel.height);
        Over(m_pixBackground.image, caption, 0, 0, 24, 18, caption.width, caption.height);
        m_panel = &panel;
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
        PixmanLayer& image = Picture(IsWindowEnabled(control) ? face.normal : face.disabled, true);
        m_controls.push_back([this, rect, &image] {
            Copy(m_pixTarget.image, m_pixBackground.image, rect, rect.left, rect.top);
            Over(m_pixTarget.image, image, 0, 0, rect.left, rect.top, image.width, image.height);
        });
    }
    void AddProgress() {
        HWND control = Shown(kProgressBar);
        auto* bar = dynamic_cast<CHXProgress*>(CWnd::FromHandle(control));
        if (!bar)
            return;
        const RECT rect = Place(control);
        PixmanLayer& empty = Picture("element_progressbarempty.png", true);
        PixmanLayer& full = Picture("element_progressbarfull.png", true);
        const int fill = WidgetGeometry::ProgressFillWidth(rect.right - rect.left, bar->GetPos(), bar->GetRangeMin(),
                                                           bar->GetRangeMax(), {});
        m_controls.push_back([this, rect, &empty, &full, fill] {
            Copy(m_pixTarget.image, m_pixBackground.image, rect, rect.left, rect.top);
            Over(m_pixTarget.image, empty, 0, 0, rect.left, rect.top, empty.width, empty.height);
            Over(m_pixTarget.image, full, 0, 0, rect.left, rect.top, fill, rect.bottom - rect.top);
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
        std::vector<PixmanLayer*> glyphs;
        for (char c : text)
            glyphs.push_back(
                &Picture(c == '%' ? "global/percentage.png" : ("global/" + std::string(1, c) + ".png").c_str(), false));
        m_controls.push_back([this, rect, xs, glyphs] {
            Copy(m_pixTarget.image, m_pixBackground.image, rect, rect.left, rect.top);
            for (size_t g = 0; g < glyphs.size() && g < xs.size(); ++g)
                Over(m_pixTarget.image, *glyphs[g], 0, 0, rect.left + xs[g], rect.top, glyphs[g]->width,
                     glyphs[g]->height);
        });
    }
    // The status line's own background, the panel picture's piece; its text is ours alone.
    void AddStatus() {
        HWND control = Shown(kStatusControl);
        if (!control)
            return;
        const RECT rect = Place(control);
        const RECT piece{rect.left - 20, rect.top - 420, rect.right - 20, rect.bottom - 420};
        m_controls.push_back(
            [this, rect, piece] { Copy(m_pixTarget.image, m_panel->image, piece, rect.left, rect.top); });
    }

    TestSupport::TempFolder m_root;
    CSkinResMng m_bitmaps;
    MainWindowDriver::NoNotes m_noNotes;
    CLauncherDlg m_dialog;
    double m_now = 100.0;
    Platform::Picture m_ours;
    std::vector<std::unique_ptr<PixmanLayer>> m_layers;
    std::vector<std::function<void()>> m_controls;
    PixmanLayer m_pixBackground{WindowSized(0xFF000000u)};
    PixmanLayer m_pixTarget{WindowSized(0), PIXMAN_x8r8g8b8};
    const PixmanLayer* m_panel = nullptr;
};

void MainWindowFullRepaintBesidePixman(benchmark::State& state) {
    MainWindowScene window;
    BenchSupport::TimeBeside(
        state, [&] { window.RepaintOurs(); }, [&] { window.RepaintPixman(); });
    state.counters["differing_pixels"] = double(window.Differing());
}
BENCHMARK(MainWindowFullRepaintBesidePixman)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
