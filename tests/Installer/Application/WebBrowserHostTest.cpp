// The release notes' browser host: Embed, Navigate, Resize and Unembed with their results, the
// fixed answers of the host's objects, and the notes page as the browser draws it on a real X
// server (an Xvfb of the test's own), compared with a golden picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "Application/WebBrowserHost.h"
#include "Platform/Display/Display.h"
#include "Platform/Ole/OleStream.h"
#include "Platform/Picture/Picture.h"
#include "Support/Golden.h"
#include "Support/TempFolder.h"
#include "Support/Xvfb.h"

namespace {

using TestSupport::PumpUntil;

std::string NotesFolder() {
    // Without the variable the path is relative, so the tests then have to run from the folder
    // that holds tests/data.
    const char* data = std::getenv("HX_TEST_DATA");
    return std::string(data ? data : "tests/data") + "/Installer/notes";
}

// Widens byte by byte, one UTF-16 unit for each char, which is right for ASCII text. A UTF-8
// sequence of two bytes would become two units instead of one character.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

bool Logged(const std::string& line) {
    // Kept in a local so that both iterators come from the same container. The whole line has to
    // match, not a part of it.
    const auto log = Platform::GetSystemCallLog();
    return std::find(log.begin(), log.end(), line) != log.end();
}

int CountLogged(const std::string& line) {
    const auto log = Platform::GetSystemCallLog();
    return int(std::count(log.begin(), log.end(), line));
}

// The X server and its folder are shared by the suite, while the host window and the platform's
// modelled state are made anew for each test. Most checks read the platform's call log or the
// window itself, so they also run where there is no Xvfb.
class WebBrowserHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without the tool both pointers stay null, and the last test takes the null server as its
        // sign to skip or fail.
        if (TestSupport::HaveTool("Xvfb")) {
            s_folder = new TestSupport::TempFolder;
            s_server = new TestSupport::Xvfb;
            // DISPLAY is set before the first window is created in SetUp, and replaces a display
            // that the environment already names. A server that does not start still leaves
            // s_server set, so the last test goes on to its display checks instead of skipping.
            if (s_server->Start(*s_folder, "800x600x24"))
                (void)setenv("DISPLAY", s_server->Name().c_str(), 1);
        }
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = DefWindowProcW;
        // The result is ignored because a missing class shows up in SetUp, where the window
        // creation would fail its assertion.
        windowClass.lpszClassName = u"HxNotesArea";
        (void)RegisterClassExW(&windowClass);
    }
    static void TearDownTestSuite() {
        // The connection is closed while its server still exists; then the server goes before the
        // folder it was started with.
        Platform::CloseDisplay();
        delete s_server;
        delete s_folder;
        // Null again, so that a repeated run of the suite in the same process starts from the same
        // state.
        s_server = nullptr;
        s_folder = nullptr;
    }

    void SetUp() override {
        // Some tests count log lines exactly, and one forces the creation of the browser to fail,
        // so neither may carry over into the next test.
        Platform::ResetSystemModels();
        // The progress dialog's notes area, as a top-level window of its size.
        m_window = CreateWindowExW(0, u"HxNotesArea", u"Notes", WS_POPUP | WS_VISIBLE, 20, 20, 490, 308, nullptr,
                                   nullptr, nullptr, nullptr);
        ASSERT_NE(m_window, nullptr);
    }
    void TearDown() override {
        // Unembed comes before the window is destroyed, because the host keeps its state in the
        // window's user data. A test that has already unembedded is no trouble, since a second
        // call does nothing.
        WebBrowserHost::Unembed(m_window);
        DestroyWindow(m_window);
        Platform::ResetSystemModels();
    }

    HWND m_window = nullptr;
    // Static because SetUpTestSuite and TearDownTestSuite run without a fixture object.
    static TestSupport::TempFolder* s_folder;
    static TestSupport::Xvfb* s_server;
};

TestSupport::TempFolder* WebBrowserHostTest::s_folder = nullptr;
TestSupport::Xvfb* WebBrowserHostTest::s_server = nullptr;

TEST_F(WebBrowserHostTest, EmbedNavigateAndUnembedGiveTheirResults) {
    // Embed gives 0 for success and negative numbers of its own for failures: the tests below meet
    // -2 when the browser cannot be created and -3 when it cannot be shown in place.
    ASSERT_EQ(WebBrowserHost::Embed(m_window), 0);
    WebBrowserHost::HostObjects objects{};
    ASSERT_TRUE(WebBrowserHost::GetHostObjects(m_window, &objects));
    EXPECT_EQ(objects.window, m_window);
    EXPECT_TRUE(Logged("WebBrowser.SetHostNames My Host Name"));

    // The browser's window fills the host's client area.
    HWND view = Platform::BrowserWindow(objects.browser);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(GetParent(view), m_window);
    RECT rect;
    GetClientRect(view, &rect);
    // A plain WS_POPUP window has no border or caption, so its client area is the full 490 by 308
    // it was created with.
    EXPECT_EQ(rect.right, 490);
    EXPECT_EQ(rect.bottom, 308);

    // The progress dialog's address: the notes path, '?', the product locale.
    const std::string url = NotesFolder() + "/Notes.html?enUS";
    EXPECT_EQ(WebBrowserHost::Navigate(m_window, Wide(url).c_str()), 0);
    EXPECT_TRUE(Logged("WebBrowser.Navigate2 " + url));
    IWebBrowser2* web = nullptr;
    // QueryInterface adds a reference to the browser, which the Release below gives back before
    // Unembed.
    ASSERT_EQ(objects.browser->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&web)), S_OK);
    LONG state = 0;
    EXPECT_EQ(web->get_ReadyState(&state), S_OK);
    // No message is pumped between Navigate and this check, so the page has to be complete when
    // Navigate returns.
    EXPECT_EQ(state, READYSTATE_COMPLETE);
    BSTR location = nullptr;
    ASSERT_EQ(web->get_LocationURL(&location), S_OK);
    EXPECT_EQ(std::u16string(location), Wide(url));
    // The string returned by get_LocationURL belongs to the caller.
    SysFreeString(location);
    web->Release();

    // The size goes through the site's OnPosRectChange to the browser's window.
    EXPECT_EQ(WebBrowserHost::Resize(m_window, 300, 200), S_OK);
    GetClientRect(view, &rect);
    EXPECT_EQ(rect.right, 300);
    EXPECT_EQ(rect.bottom, 200);

    WebBrowserHost::Unembed(m_window);
    // The zero marks the window as having no browser; a later Unembed or Embed starts from it.
    EXPECT_EQ(GetWindowLongPtrW(m_window, GWLP_USERDATA), 0);
    EXPECT_FALSE(IsWindow(view));
    // The two calls report the missing browser differently: Navigate with its own -5, Resize with
    // a COM error.
    EXPECT_EQ(WebBrowserHost::Navigate(m_window, u"x"), -5);
    EXPECT_EQ(WebBrowserHost::Resize(m_window, 1, 1), E_NOINTERFACE);
}

TEST_F(WebBrowserHostTest, UnembeddingTwiceClosesTheBrowserOnce) {
    WebBrowserHost::Unembed(m_window);  // nothing embedded: nothing happens
    EXPECT_EQ(CountLogged("WebBrowser.Close"), 0);
    ASSERT_EQ(WebBrowserHost::Embed(m_window), 0);
    WebBrowserHost::Unembed(m_window);
    // The first call has put the user data back to zero, so this one finds nothing to close and
    // the count stays at 1.
    WebBrowserHost::Unembed(m_window);
    EXPECT_EQ(CountLogged("WebBrowser.Close"), 1);
    EXPECT_EQ(GetWindowLongPtrW(m_window, GWLP_USERDATA), 0);
    // The window can hold a browser again.
    EXPECT_EQ(WebBrowserHost::Embed(m_window), 0);
}

TEST_F(WebBrowserHostTest, ABrowserThatCannotBeCreatedLeavesTheWindowAsItWas) {
    // Stays in force until the platform's models are reset, which TearDown does.
    Platform::SetClassCreationResult(CLSID_WebBrowser, E_OUTOFMEMORY);
    EXPECT_EQ(WebBrowserHost::Embed(m_window), -2);
    EXPECT_EQ(GetWindowLongPtrW(m_window, GWLP_USERDATA), 0);
    // The failure comes before a browser window exists, so the host has no child.
    EXPECT_EQ(GetWindow(m_window, GW_CHILD), nullptr);
}

TEST_F(WebBrowserHostTest, ABrowserThatCannotBeShownInPlaceIsClosedAndFreed) {
    // A window that is gone can neither keep the block nor parent the browser's window; the
    // browser and the block still go (the leak checks of the sanitizer build would see them).
    HWND gone = CreateWindowExW(0, u"HxNotesArea", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    // The handle keeps its value but no longer names a window, which is what makes the embedding
    // fail after the browser has been created.
    ASSERT_TRUE(DestroyWindow(gone));
    EXPECT_EQ(WebBrowserHost::Embed(gone), -3);
    // One Close shows that the browser did exist and was shut down on the way out, unlike the -2
    // case.
    EXPECT_EQ(CountLogged("WebBrowser.Close"), 1);
    EXPECT_FALSE(Logged("WebBrowser.DoVerb in place"));
}

TEST_F(WebBrowserHostTest, QueryInterfaceAnswers) {
    ASSERT_EQ(WebBrowserHost::Embed(m_window), 0);
    WebBrowserHost::HostObjects o{};
    ASSERT_TRUE(WebBrowserHost::GetHostObjects(m_window, &o));
    // IOleInPlaceSite derives from IOleWindow, yet the client site does not answer for that base
    // interface, which makes it a fair unknown one.
    const IID kOther = IID_IOleWindow;
    struct Row {
        const char* name;
        IUnknown* object;
        const IID* iid;
        HRESULT result;
        // The pointer expected afterwards: one of the host's objects, null for a refusal, or the
        // initial 1 where the method leaves the result untouched.
        void* answer;
    };
    // The client site, the in-place site and the UI handler act as one COM object, each handing
    // out the others. Asking the in-place site for IUnknown therefore gives the client site, as
    // COM wants one IUnknown pointer for an object's identity.
    const Row rows[] = {
        {"client site: IUnknown", o.clientSite, &IID_IUnknown, S_OK, o.clientSite},
        {"client site: IOleClientSite", o.clientSite, &IID_IOleClientSite, S_OK, o.clientSite},
        {"client site: IOleInPlaceSite", o.clientSite, &IID_IOleInPlaceSite, S_OK, o.inPlaceSite},
        {"client site: IDocHostUIHandler", o.clientSite, &IID_IDocHostUIHandler, S_OK, o.uiHandler},
        {"client site: other", o.clientSite, &kOther, E_NOINTERFACE, nullptr},
        {"in-place site: IUnknown", o.inPlaceSite, &IID_IUnknown, S_OK, o.clientSite},
        {"in-place site: IOleInPlaceSite", o.inPlaceSite, &IID_IOleInPlaceSite, S_OK, o.inPlaceSite},
        {"in-place site: IDocHostUIHandler", o.inPlaceSite, &IID_IDocHostUIHandler, S_OK, o.uiHandler},
        {"in-place site: other", o.inPlaceSite, &IID_IOleInPlaceFrame, E_NOINTERFACE, nullptr},
        {"UI handler: IOleClientSite", o.uiHandler, &IID_IOleClientSite, S_OK, o.clientSite},
        {"UI handler: IOleInPlaceSite", o.uiHandler, &IID_IOleInPlaceSite, S_OK, o.inPlaceSite},
        {"UI handler: IDocHostUIHandler", o.uiHandler, &IID_IDocHostUIHandler, S_OK, o.uiHandler},
        {"UI handler: other", o.uiHandler, &IID_IStorage, E_NOINTERFACE, nullptr},
        {"frame: anything", o.frame, &IID_IUnknown, E_NOTIMPL, reinterpret_cast<void*>(1)},
        {"storage: anything", WebBrowserHost::GetHostStorage(), &IID_IStorage, E_NOTIMPL, reinterpret_cast<void*>(1)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A frame and a storage leave the result alone; the others set it.
        void* answer = reinterpret_cast<void*>(1);
        EXPECT_EQ(row.object->QueryInterface(*row.iid, &answer), row.result);
        EXPECT_EQ(answer, row.answer);
    }
    // No host object counts references.
    for (IUnknown* object :
         {static_cast<IUnknown*>(o.clientSite), static_cast<IUnknown*>(o.inPlaceSite), static_cast<IUnknown*>(o.frame),
          static_cast<IUnknown*>(o.uiHandler), static_cast<IUnknown*>(WebBrowserHost::GetHostStorage())}) {
        // Both calls answer 1 however often they are made, so a Release cannot free a host object.
        // Their storage goes with the host's own cleanup, and a pointer to them must not be used
        // after Unembed.
        EXPECT_EQ(object->AddRef(), 1u);
        EXPECT_EQ(object->Release(), 1u);
    }
}

TEST_F(WebBrowserHostTest, TheHostObjectsFixedAnswers) {
    ASSERT_EQ(WebBrowserHost::Embed(m_window), 0);
    WebBrowserHost::HostObjects o{};
    ASSERT_TRUE(WebBrowserHost::GetHostObjects(m_window, &o));
    IStorage* storage = WebBrowserHost::GetHostStorage();
    // Not null at first, so the null check after the table proves that GetContainer cleared it.
    IUnknown* unknown = reinterpret_cast<IUnknown*>(1);
    HWND window = nullptr;
    RECT rect{};
    SIZE size{};
    struct Row {
        const char* name;
        HRESULT result;
        HRESULT expected;
    };
    // The calls are made while this array is initialised, in the order of its rows. The loop below
    // just compares the stored results, and unknown and window are already filled when it starts.
    const Row rows[] = {
        {"IStorage::SetClass", storage->SetClass(CLSID_WebBrowser), S_OK},
        {"IStorage::Commit", storage->Commit(0), E_NOTIMPL},
        {"IStorage::CreateStream", storage->CreateStream(u"x", 0, 0, 0, nullptr), E_NOTIMPL},
        {"IOleClientSite::SaveObject", o.clientSite->SaveObject(), E_NOTIMPL},
        {"IOleClientSite::GetMoniker", o.clientSite->GetMoniker(0, 0, nullptr), E_NOTIMPL},
        {"IOleClientSite::GetContainer", o.clientSite->GetContainer(&unknown), E_NOINTERFACE},
        {"IOleClientSite::ShowObject", o.clientSite->ShowObject(), S_OK},
        {"IOleClientSite::OnShowWindow", o.clientSite->OnShowWindow(TRUE), E_NOTIMPL},
        {"IOleClientSite::RequestNewObjectLayout", o.clientSite->RequestNewObjectLayout(), E_NOTIMPL},
        {"IOleInPlaceSite::GetWindow", o.inPlaceSite->GetWindow(&window), S_OK},
        {"IOleInPlaceSite::ContextSensitiveHelp", o.inPlaceSite->ContextSensitiveHelp(TRUE), E_NOTIMPL},
        {"IOleInPlaceSite::CanInPlaceActivate", o.inPlaceSite->CanInPlaceActivate(), S_OK},
        {"IOleInPlaceSite::OnInPlaceActivate", o.inPlaceSite->OnInPlaceActivate(), S_OK},
        {"IOleInPlaceSite::OnUIActivate", o.inPlaceSite->OnUIActivate(), S_OK},
        {"IOleInPlaceSite::Scroll", o.inPlaceSite->Scroll(size), E_NOTIMPL},
        {"IOleInPlaceSite::OnUIDeactivate", o.inPlaceSite->OnUIDeactivate(FALSE), S_OK},
        {"IOleInPlaceSite::DiscardUndoState", o.inPlaceSite->DiscardUndoState(), E_NOTIMPL},
        {"IOleInPlaceSite::DeactivateAndUndo", o.inPlaceSite->DeactivateAndUndo(), E_NOTIMPL},
        {"IOleInPlaceFrame::GetBorder", o.frame->GetBorder(&rect), E_NOTIMPL},
        {"IOleInPlaceFrame::RequestBorderSpace", o.frame->RequestBorderSpace(&rect), E_NOTIMPL},
        {"IOleInPlaceFrame::SetBorderSpace", o.frame->SetBorderSpace(&rect), E_NOTIMPL},
        {"IOleInPlaceFrame::InsertMenus", o.frame->InsertMenus(nullptr, nullptr), E_NOTIMPL},
        {"IOleInPlaceFrame::RemoveMenus", o.frame->RemoveMenus(nullptr), E_NOTIMPL},
        {"IOleInPlaceFrame::TranslateAccelerator", o.frame->TranslateAccelerator(nullptr, 0), E_NOTIMPL},
        {"IOleInPlaceFrame::SetActiveObject", o.frame->SetActiveObject(nullptr, nullptr), S_OK},
        {"IOleInPlaceFrame::SetMenu", o.frame->SetMenu(nullptr, nullptr, nullptr), S_OK},
        {"IOleInPlaceFrame::SetStatusText", o.frame->SetStatusText(u"x"), S_OK},
        {"IOleInPlaceFrame::EnableModeless", o.frame->EnableModeless(TRUE), S_OK},
        {"IDocHostUIHandler::ShowContextMenu", o.uiHandler->ShowContextMenu(0, nullptr, nullptr, nullptr), S_OK},
        {"IDocHostUIHandler::ShowUI", o.uiHandler->ShowUI(0, nullptr, nullptr, nullptr, nullptr), S_OK},
        {"IDocHostUIHandler::HideUI", o.uiHandler->HideUI(), S_OK},
        {"IDocHostUIHandler::UpdateUI", o.uiHandler->UpdateUI(), S_OK},
        {"IDocHostUIHandler::EnableModeless", o.uiHandler->EnableModeless(TRUE), S_OK},
        {"IDocHostUIHandler::OnDocWindowActivate", o.uiHandler->OnDocWindowActivate(TRUE), S_OK},
        {"IDocHostUIHandler::OnFrameWindowActivate", o.uiHandler->OnFrameWindowActivate(TRUE), S_OK},
        {"IDocHostUIHandler::ResizeBorder", o.uiHandler->ResizeBorder(&rect, nullptr, TRUE), S_OK},
        {"IDocHostUIHandler::TranslateAccelerator", o.uiHandler->TranslateAccelerator(nullptr, nullptr, 0), S_FALSE},
        {"IDocHostUIHandler::GetOptionKeyPath", o.uiHandler->GetOptionKeyPath(nullptr, 0), S_FALSE},
        {"IDocHostUIHandler::GetDropTarget", o.uiHandler->GetDropTarget(nullptr, nullptr), S_FALSE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.result, row.expected);
    }
    EXPECT_EQ(unknown, nullptr);
    // GetWindow hands back the window given to Embed, not the browser's own.
    EXPECT_EQ(window, m_window);

    IOleInPlaceFrame* frame = nullptr;
    // The out pointer and the fields of info start with values other than the expected ones, so
    // the checks below can tell a written null or zero from one left alone.
    IOleInPlaceUIWindow* document = reinterpret_cast<IOleInPlaceUIWindow*>(1);
    RECT position{1, 2, 3, 4};
    RECT clip{5, 6, 7, 8};
    OLEINPLACEFRAMEINFO info{};
    info.fMDIApp = TRUE;
    info.haccel = reinterpret_cast<HANDLE>(9);
    info.cAccelEntries = 3;
    EXPECT_EQ(o.inPlaceSite->GetWindowContext(&frame, &document, &position, &clip, &info), S_OK);
    // The same frame object that GetHostObjects reports, so the browser and the test talk to one
    // frame.
    EXPECT_EQ(frame, o.frame);
    // A null document window tells the browser that it is the same as the frame window.
    EXPECT_EQ(document, nullptr);
    EXPECT_FALSE(info.fMDIApp);
    EXPECT_EQ(info.hwndFrame, m_window);
    EXPECT_EQ(info.haccel, nullptr);
    EXPECT_EQ(info.cAccelEntries, 0u);
    EXPECT_EQ(position.left, 1);  // the rectangles are left as passed
    EXPECT_EQ(clip.bottom, 8);
    HWND frameWindow = nullptr;
    EXPECT_EQ(o.frame->GetWindow(&frameWindow), S_OK);
    EXPECT_EQ(frameWindow, m_window);

    DOCHOSTUIINFO host{};
    // GetHostInfo writes cbSize and dwDoubleClick: 0 becomes the size of the structure and 7
    // becomes 0. The flags come back as 0x1234, so the caller's own value stays in effect.
    host.dwFlags = 0x1234;
    host.dwDoubleClick = 7;
    EXPECT_EQ(o.uiHandler->GetHostInfo(&host), S_OK);
    EXPECT_EQ(host.cbSize, sizeof(DOCHOSTUIINFO));
    EXPECT_EQ(host.dwDoubleClick, 0u);
    EXPECT_EQ(host.dwFlags, 0x1234u);
    // The three methods with an out pointer share one contract: S_FALSE, which means nothing was
    // replaced, and a null pointer.
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        // Set to 1 again in each round, so a null left by the method before cannot pass for this
        // one's.
        void* result = reinterpret_cast<void*>(1);
        HRESULT answer = which == 0 ? o.uiHandler->GetExternal(reinterpret_cast<IUnknown**>(&result))
                         : which == 1
                             ? o.uiHandler->TranslateUrl(0, nullptr, reinterpret_cast<LPWSTR*>(&result))
                             : o.uiHandler->FilterDataObject(nullptr, reinterpret_cast<IDataObject**>(&result));
        EXPECT_EQ(answer, S_FALSE);
        EXPECT_EQ(result, nullptr);
    }
}

// ShowContextMenu answers S_OK, which tells the browser that the host has dealt with the menu, so
// it shows none of its own.
TEST_F(WebBrowserHostTest, ARightClickShowsNoContextMenu) {
    ASSERT_EQ(WebBrowserHost::Embed(m_window), 0);
    WebBrowserHost::HostObjects o{};
    ASSERT_TRUE(WebBrowserHost::GetHostObjects(m_window, &o));
    HWND view = Platform::BrowserWindow(o.browser);
    // The point (40, 40) lies inside the 490 by 308 view. Both messages are sent, not posted, so
    // their effect is in the log before the check.
    SendMessageW(view, WM_RBUTTONDOWN, 0, MAKELPARAM(40, 40));
    SendMessageW(view, WM_RBUTTONUP, 0, MAKELPARAM(40, 40));
    EXPECT_FALSE(Logged("WebBrowser.ContextMenu shown"));
}

TEST_F(WebBrowserHostTest, TheNotesPageAsTheServerShowsIt) {
    ASSERT_EQ(WebBrowserHost::Embed(m_window), 0);
    const std::string url = NotesFolder() + "/Notes.html?enUS";
    ASSERT_EQ(WebBrowserHost::Navigate(m_window, Wide(url).c_str()), 0);
    Platform::Picture picture;
    ASSERT_TRUE(Platform::CaptureWindow(m_window, &picture));
    // Compared before the test looks for a server, so the drawing is held to the golden picture on
    // machines without Xvfb too.
    TestSupport::ExpectGolden("Installer/notes", "notes-page", picture);

    // Under CI a missing Xvfb fails the test, so the comparison with a real server cannot drop out
    // unnoticed; elsewhere the rest is skipped.
    if (!s_server) {
        if (TestSupport::UnderCI())
            FAIL() << "Xvfb is needed (scripts/install-deps.sh)";
        GTEST_SKIP() << "Xvfb is not installed";
    }
    ASSERT_TRUE(Platform::DisplayActive());
    // The server draws in its own process and may lag behind, so its window is read again until it
    // matches.
    EXPECT_TRUE(PumpUntil([&] {
        Platform::Picture shown;
        // A read that fails counts as not yet shown. Otherwise no pixel may differ from the
        // picture captured above.
        return Platform::ReadDisplayWindow(m_window, &shown) &&
               Platform::ComparePictures(picture, shown).differing == 0;
    }));
}

}  // namespace
