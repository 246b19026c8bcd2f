// The notes page from a real web server (nginx on loopback): the browser fetches the page, its
// style sheet and its images through the URL engine and shows what it shows for the file; a
// page whose body is cut off is a navigation error.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Application/WebBrowserHost.h"
#include "Platform/Core/Com.h"
#include "Platform/Picture/Picture.h"
#include "Support/Golden.h"
#include "System/URL/UrlServerFixture.h"

namespace {

std::string NotesFile(const std::string& name) {
    const char* data = std::getenv("HX_TEST_DATA");
    return std::string(data ? data : "tests/data") + "/Installer/notes/" + name;
}

class WebBrowserHttp : public TestSupport::UrlServerTest {};

HWND MakeWindow(const char16_t* name) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.lpszClassName = name;
    (void)RegisterClassExW(&windowClass);
    return CreateWindowExW(0, name, u"Notes", WS_POPUP | WS_VISIBLE, 0, 0, 490, 308, nullptr, nullptr, nullptr,
                           nullptr);
}

// The page arrives on the browser's loading thread and is taken on this one's message loop:
// handles this thread's messages until the load ends (bounded).
LONG WaitForLoad(IUnknown* browser) {
    IWebBrowser2* web = nullptr;
    if (browser->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&web)) != S_OK)
        return READYSTATE_UNINITIALIZED;
    LONG state = READYSTATE_LOADING;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (state != READYSTATE_COMPLETE && std::chrono::steady_clock::now() < deadline) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        if (web->get_ReadyState(&state) != S_OK)
            break;
        if (state != READYSTATE_COMPLETE)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    web->Release();
    return state;
}

TEST_F(WebBrowserHttp, ThePageItsStylesAndImagesComeThroughTheUrlEngine) {
    if (!StartNginx())
        return;
    for (const char* name : {"Notes.html", "banner.jpg", "bullet.png"}) {
        std::ifstream in(NotesFile(name), std::ios::binary);
        std::ofstream(nginx().Files() + "/" + name, std::ios::binary) << in.rdbuf();
    }
    HWND window = MakeWindow(u"HxNotesOverHttp");
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(WebBrowserHost::Embed(window), 0);
    const std::string url = nginx().Url("/Notes.html?enUS");
    ASSERT_EQ(WebBrowserHost::Navigate(window, std::u16string(url.begin(), url.end()).c_str()), 0);

    WebBrowserHost::HostObjects objects{};
    ASSERT_TRUE(WebBrowserHost::GetHostObjects(window, &objects));
    ASSERT_EQ(WaitForLoad(objects.browser), READYSTATE_COMPLETE);

    Platform::Picture picture;
    ASSERT_TRUE(Platform::CaptureWindow(window, &picture));
    Platform::Picture golden;
    ASSERT_TRUE(Platform::LoadPng(TestSupport::GoldenPath("Installer/notes", "notes-page"), &golden));
    EXPECT_EQ(Platform::ComparePictures(golden, picture).differing, 0);
    WebBrowserHost::Unembed(window);
    DestroyWindow(window);
}

// A body that ends before its length or its last chunk is no page, whatever the status line said.
TEST_F(WebBrowserHttp, ABodyCutOffIsANavigationError) {
    if (!StartScripted())
        return;
    HWND window = MakeWindow(u"HxCutOverHttp");
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(WebBrowserHost::Embed(window), 0);
    WebBrowserHost::HostObjects objects{};
    ASSERT_TRUE(WebBrowserHost::GetHostObjects(window, &objects));
    for (const char* path : {"/cut", "/cut-chunked"}) {
        Platform::ClearSystemCallLog();
        const std::string url = scripted().Url(path);
        ASSERT_EQ(WebBrowserHost::Navigate(window, std::u16string(url.begin(), url.end()).c_str()), 0);
        ASSERT_EQ(WaitForLoad(objects.browser), READYSTATE_COMPLETE) << path;
        const std::vector<std::string> log = Platform::GetSystemCallLog();
        EXPECT_NE(std::find(log.begin(), log.end(), "WebBrowser.NavigateError " + url), log.end()) << path;
        EXPECT_EQ(std::find(log.begin(), log.end(), "WebBrowser.NavigateComplete2 " + url), log.end()) << path;
    }
    WebBrowserHost::Unembed(window);
    DestroyWindow(window);
}

}  // namespace
