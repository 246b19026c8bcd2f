// The notes page from a real web server (nginx on loopback): the browser fetches the page, its
// style sheet and its images through the URL engine and shows what it shows for the file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Application/WebBrowserHost.h"
#include "Platform/Picture.h"
#include "Support/Golden.h"
#include "System/URL/UrlServerFixture.h"

namespace {

std::string NotesFile(const std::string& name) {
    const char* data = std::getenv("HX_TEST_DATA");
    return std::string(data ? data : "tests/data") + "/Installer/notes/" + name;
}

class WebBrowserHttp : public TestSupport::UrlServerTest {};

TEST_F(WebBrowserHttp, ThePageItsStylesAndImagesComeThroughTheUrlEngine) {
    if (!StartNginx())
        return;
    for (const char* name : {"Notes.html", "banner.jpg", "bullet.png"}) {
        std::ifstream in(NotesFile(name), std::ios::binary);
        std::ofstream(nginx().Files() + "/" + name, std::ios::binary) << in.rdbuf();
    }
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.lpszClassName = u"HxNotesOverHttp";
    (void)RegisterClassExW(&windowClass);
    HWND window = CreateWindowExW(0, u"HxNotesOverHttp", u"Notes", WS_POPUP | WS_VISIBLE, 0, 0, 490, 308, nullptr,
                                  nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(WebBrowserHost::Embed(window), 0);
    const std::string url = nginx().Url("/Notes.html?enUS");
    ASSERT_EQ(WebBrowserHost::Navigate(window, std::u16string(url.begin(), url.end()).c_str()), 0);

    WebBrowserHost::HostObjects objects{};
    ASSERT_TRUE(WebBrowserHost::GetHostObjects(window, &objects));
    IWebBrowser2* web = nullptr;
    ASSERT_EQ(objects.browser->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&web)), S_OK);
    // The page arrives on the browser's loading thread and is taken on this one's message loop.
    LONG state = READYSTATE_LOADING;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (state != READYSTATE_COMPLETE && std::chrono::steady_clock::now() < deadline) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        ASSERT_EQ(web->get_ReadyState(&state), S_OK);
        if (state != READYSTATE_COMPLETE)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    web->Release();
    ASSERT_EQ(state, READYSTATE_COMPLETE);

    Platform::Picture picture;
    ASSERT_TRUE(Platform::CaptureWindow(window, &picture));
    Platform::Picture golden;
    ASSERT_TRUE(Platform::LoadPng(TestSupport::GoldenPath("Installer/notes", "notes-page"), &golden));
    EXPECT_EQ(Platform::ComparePictures(golden, picture).differing, 0);
    WebBrowserHost::Unembed(window);
    DestroyWindow(window);
}

}  // namespace
