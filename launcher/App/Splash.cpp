/*
 * Shows the splash from a thread of its own, which creates the window, pumps its messages and
 * takes it down again. g_splashShown is the signal between the two sides: ShowSplash sets it
 * before the thread starts, CloseSplash clears it and waits. g_splashThread has no lock, so the
 * two calls must not overlap.
 */
#include "App/Splash.h"

#include <atomic>

#include "App/Locales.h"
#include "Framework/GdiObjects.h"
#include "Framework/Wnd.h"
#include "Product/Product.h"
#include "Shared/SkinHandling/SkinArchive.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"

namespace Launcher {

namespace {

constexpr uint32_t kSplashDelayMs = 1000;
constexpr uint32_t kRepaintMs = 15;

std::atomic<bool> g_splashShown{false};
Thread::Record* g_splashThread = nullptr;

// A skin image by "<locale>/<name>", else by its bare name.
bool LoadSkinImage(const std::string& name, CBitmap& bitmap) {
    SkinArchive* skin = SkinArchive::Instance();
    // The locale's own image is tried first; a file that is missing or does not load as a PNG
    // falls through to the bare name.
    const std::string names[2] = {std::string(LocaleIndexToCode(GetProduct()->GetLocaleIndex())) + "/" + name, name};
    for (const std::string& candidate : names) {
        void* data = nullptr;
        uint64_t size = 0;
        if (!skin->ReadFile(candidate.c_str(), &data, &size))
            continue;
        const bool loaded = bitmap.LoadPng(data, static_cast<size_t>(size));
        SkinArchive::FreeFileData(data);
        if (loaded)
            return true;
    }
    return false;
}

class SplashWindow : public CWnd {
public:
    bool Make() {
        if (!LoadSkinImage(GetProduct()->GetLogoImageName(), m_logo))
            return false;
        SIZE size{};
        (void)m_logo.GetSize(size);
        // A placeholder: the logo's size and the centred position are set below, and only that
        // call shows the window.
        const RECT rect{300, 300, 600, 600};
        if (!CreateEx(WS_EX_TOOLWINDOW, nullptr, std::string(), WS_POPUP, rect, nullptr, 0))
            return false;
        // Half the screen less half the logo: on a screen 1920 wide, a logo 400 wide starts at 960
        // - 200 = 760.
        const int width = GetSystemMetrics(SM_CXSCREEN);
        const int height = GetSystemMetrics(SM_CYSCREEN);
        (void)SetWindowPos(HWND_NOTOPMOST, width / 2 - size.cx / 2, height / 2 - size.cy / 2, size.cx, size.cy,
                           SWP_SHOWWINDOW | SWP_NOZORDER);
        return true;
    }

protected:
    void OnPaint() override {
        CPaintDC paint(m_hWnd);
        CDC source;
        SIZE size{};
        if (!source.CreateCompatibleDC(paint) || !m_logo.GetSize(size))
            return;
        source.SelectObject(m_logo.GetSafeHandle());
        (void)paint.BitBlt(0, 0, size.cx, size.cy, source, 0, 0, SRCCOPY);
    }
    // Claims the background as erased, so it is not cleared before each paint, which would
    // flicker.
    bool OnEraseBkgnd(HDC) override { return true; }

private:
    CBitmap m_logo;
};

uint32_t SplashThread(void*) {
    // Sleeps in short slices, 67 of 15 ms, so that a CloseSplash during the delay ends the thread
    // early and no window appears.
    for (uint32_t waited = 0; waited < kSplashDelayMs && g_splashShown; waited += kRepaintMs)
        (void)Thread::Sleep(kRepaintMs);
    if (!g_splashShown)
        return 0;
    SplashWindow splash;
    if (!splash.Make())
        return 0;
    while (g_splashShown) {
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        (void)splash.UpdateWindow();
        (void)Thread::Sleep(kRepaintMs);
    }
    return 0;
}

}  // namespace

void ShowSplash() {
    if (g_splashThread)
        return;
    // Set before the thread exists: a thread that found it false would leave at once.
    g_splashShown = true;
    if (!Thread::Create(&SplashThread, nullptr, &g_splashThread, "Launcher Splash", 0, 0)) {
        g_splashShown = false;
        g_splashThread = nullptr;
    }
}

void CloseSplash() {
    g_splashShown = false;
    if (!g_splashThread)
        return;
    (void)Thread::WaitForExit(g_splashThread);
    (void)Thread::Release(g_splashThread);
    g_splashThread = nullptr;
}

}  // namespace Launcher
