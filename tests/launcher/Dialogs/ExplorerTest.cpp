// The patch notes browser in a window of the class layer: made as a child of its parent, the
// notes page (a file address with the main window's query) as it draws and as a real X server
// (an Xvfb of the test's own) shows it, and the control closed with the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Application/WebBrowserHost.h"
#include "Dialogs/Explorer.h"
#include "Platform/Core/Com.h"
#include "Platform/Display/Display.h"
#include "Platform/Picture/Picture.h"
#include "Support/Golden.h"
#include "Support/Xvfb.h"
#include "launcher/Window/SampleSkin.h"

namespace {

// The child id under which the parent finds the explorer's window with GetDlgItem.
constexpr UINT kNotesId = 1002;

// HX_TEST_DATA names the test data folder; when it is not set, the path is relative to the folder
// the test runs in.
std::string NotesPage() {
    const char* data = std::getenv("HX_TEST_DATA");
    return std::string(data ? data : "tests/data") + "/Installer/notes/Notes.html";
}

// Compares whole lines of a copy of the log. It tells that a call was made, not when or how often,
// so the expected text must carry the full address.
bool Logged(const std::string& line) {
    const auto log = Platform::GetSystemCallLog();
    return std::find(log.begin(), log.end(), line) != log.end();
}

// Whether the X window of `top` shows `picture` with its corner at (x, y).
bool ShownAt(HWND top, int x, int y, const Platform::Picture& picture) {
    Platform::Picture shown;
    // The picture must fit at its offset inside the window. This also keeps the index into the
    // window's pixels below within its rows: a 490 wide picture at x = 20 needs at least 510
    // columns.
    if (!Platform::ReadDisplayWindow(top, &shown) || shown.width < x + picture.width ||
        shown.height < y + picture.height)
        return false;
    for (int row = 0; row < picture.height; ++row)
        for (int column = 0; column < picture.width; ++column) {
            const uint32_t drawn = picture.pixels[size_t(row) * size_t(picture.width) + size_t(column)];
            const uint32_t there = shown.pixels[size_t(row + y) * size_t(shown.width) + size_t(column + x)];
            // The mask leaves out the top byte, so two pixels that differ in nothing but that byte
            // count as equal.
            if ((drawn ^ there) & 0xFFFFFFu)
                return false;
        }
    return true;
}

class Explorer : public SampleSkin::DisplayTest {
protected:
    void SetUp() override {
        SampleSkin::DisplayTest::SetUp();
        // A skip or a fatal failure in the base's SetUp returns from that function alone, so it
        // has to be asked for here before any window is made.
        if (IsSkipped() || HasFatalFailure())
            return;
        Platform::ResetSystemModels();
        // The parent's client area starts at its corner, with 530 by 350 pixels (560 - 30, 380 -
        // 30), which leaves room for the explorer's rectangle up to 510 by 328.
        ASSERT_TRUE(
            m_parent.CreateEx(0, nullptr, "Launcher", WS_POPUP | WS_VISIBLE, RECT{30, 30, 560, 380}, nullptr, 0));
    }
    // The result is dropped because the parent may never have been created when SetUp returned
    // early.
    void TearDown() override {
        (void)m_parent.DestroyWindow();
        Platform::ResetSystemModels();
    }

    CWnd m_parent;
};

TEST_F(Explorer, ShowsTheNotesPageInItsPlaceAndClosesWithItsWindow) {
    // The unique_ptr owns the object through its base class; the cast pointer below is a borrowed
    // view of the same object and proves what CreateObject made.
    std::unique_ptr<CWnd> made(CExplorer::CreateObject());
    auto* explorer = dynamic_cast<CExplorer*>(made.get());
    ASSERT_NE(explorer, nullptr);
    ASSERT_TRUE(explorer->Create("", WS_VISIBLE, RECT{20, 20, 510, 328}, &m_parent, kNotesId));
    EXPECT_EQ(m_parent.GetDlgItem(kNotesId), explorer->GetSafeHwnd());

    // The control fills the explorer's window.
    HWND view = explorer->GetBrowserWindow();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(GetParent(view), explorer->GetSafeHwnd());
    RECT rect{};
    GetClientRect(view, &rect);
    // The rectangle given to Create holds edges, not sizes: 510 - 20 = 490 wide and 328 - 20 = 308
    // high, with no border taken off.
    EXPECT_EQ(rect.right, 490);
    EXPECT_EQ(rect.bottom, 308);

    // The main window's address: the notes page with the product and locale query.
    const std::string address = NotesPage() + "?product=K2&locale=en-US";
    explorer->Navigate(address);
    EXPECT_TRUE(Logged("WebBrowser.Navigate2 " + address));
    explorer->Stop();
    Platform::Picture picture;
    // The capture takes what the view drew. It serves twice: against the golden picture, and below
    // as the pattern to look for on the X server.
    ASSERT_TRUE(Platform::CaptureWindow(view, &picture));
    TestSupport::ExpectGolden("launcher/pages", "explorer", picture);

    // What is drawn reaches the server some time later, so messages are pumped until it shows. The
    // offset 20, 20 is the explorer's corner in the parent, and the view starts at that same
    // corner.
    EXPECT_TRUE(TestSupport::PumpUntil([&] { return ShownAt(m_parent, 20, 20, picture); }));

    ASSERT_TRUE(explorer->DestroyWindow());
    EXPECT_TRUE(Logged("WebBrowser.Close"));
    // The handle was kept from before the close, since the explorer itself answers null from now
    // on.
    EXPECT_FALSE(IsWindow(view));
    EXPECT_EQ(explorer->GetBrowserWindow(), nullptr);
}

// As a member of a window object whose destructor ends both windows: the control must close
// (and its page loading end) before the process can go on without it.
TEST_F(Explorer, DestroyedWhileItsWindowIsUpItClosesTheControl) {
    auto explorer = std::make_unique<CExplorer>();
    ASSERT_TRUE(explorer->Create("", WS_VISIBLE, RECT{20, 20, 510, 328}, &m_parent, kNotesId));
    // Taken before the reset, as there is no explorer left to ask for it afterwards.
    HWND view = explorer->GetBrowserWindow();
    ASSERT_NE(view, nullptr);
    explorer->Navigate(NotesPage());
    explorer.reset();
    EXPECT_TRUE(Logged("WebBrowser.Close"));
    EXPECT_FALSE(IsWindow(view));
    // The parent is still up, so a null here means that the explorer's own window went too, not
    // just the control inside it.
    EXPECT_EQ(m_parent.GetDlgItem(kNotesId), nullptr);
}

TEST_F(Explorer, WithoutAParentItMakesNoControl) {
    CExplorer explorer;
    EXPECT_FALSE(explorer.Create("", WS_VISIBLE, RECT{0, 0, 100, 100}, nullptr, kNotesId));
    EXPECT_EQ(explorer.GetBrowserWindow(), nullptr);
    // With no control made, Navigate has to be a call without effect: it must neither crash nor
    // leave a navigation in the log.
    explorer.Navigate(NotesPage());
    EXPECT_FALSE(Logged("WebBrowser.Navigate2 " + NotesPage()));
}

// The control's events as the explorer's parent gets them, off-screen.
class ExplorerEvents : public testing::Test {
protected:
    // One event copied out of the handler, with the thread the handler ran on, so that a test can
    // compare it after the pumping is over.
    struct Seen {
        DISPID id;
        std::string url;
        LONG status;
        std::thread::id thread;
    };
    void SetUp() override {
        ASSERT_TRUE(m_parent.CreateEx(0, nullptr, "Launcher", WS_POPUP, RECT{0, 0, 400, 300}, nullptr, 0));
        ASSERT_TRUE(m_explorer.Create("", WS_VISIBLE, RECT{10, 10, 390, 290}, &m_parent, kNotesId));
        // The handler writes into m_seen, which is the first of the members to be destroyed.
        // TearDown ends the parent window before that happens.
        m_explorer.SetEventHandler([this](const CExplorer::Event& event) {
            m_seen.push_back({event.id, event.url, event.status, std::this_thread::get_id()});
        });
    }
    void TearDown() override { (void)m_parent.DestroyWindow(); }
    static void Pump() {
        MSG message;
        // Handles what is queued now and does not wait for more. The bound of 1000 rounds keeps a
        // message that posts itself again from holding the test for ever.
        for (int round = 0; round < 1000 && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE); ++round)
            DispatchMessageW(&message);
    }

    CWnd m_parent;
    // Declared after the parent, so it is destroyed before it.
    CExplorer m_explorer;
    std::vector<Seen> m_seen;
};

TEST_F(ExplorerEvents, EachNavigationEndsWithItsEventsFromTheMessageLoop) {
    const std::string page = NotesPage() + "?product=K2";
    const std::string missing = NotesPage() + ".gone";
    // The navigations of a row are started back to back, with no pumping between them; url and
    // status are expected of every event in the row. In the last row the missing page is
    // overtaken, so its error must not appear.
    const struct {
        const char* name;
        std::vector<std::string> navigations;
        std::vector<DISPID> events;
        std::string url;
        LONG status;
    } rows[] = {
        {"a page that is there", {page}, {DISPID_NAVIGATECOMPLETE2, DISPID_DOCUMENTCOMPLETE}, page, 0},
        {"a page that is not", {missing}, {DISPID_NAVIGATEERROR}, missing, INET_E_RESOURCE_NOT_FOUND},
        {"a navigation overtaken by the next",
         {missing, page},
         {DISPID_NAVIGATECOMPLETE2, DISPID_DOCUMENTCOMPLETE},
         page,
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        m_seen.clear();
        for (const std::string& address : row.navigations)
            m_explorer.Navigate(address);
        // Events wait for the message loop. A caller can therefore start a navigation without its
        // handler being entered in the middle of the call.
        EXPECT_TRUE(m_seen.empty()) << "no event inside Navigate";
        Pump();
        // Fatal on a mismatch, because the loop below uses the index of m_seen on the row's events
        // as well.
        ASSERT_EQ(m_seen.size(), row.events.size());
        for (size_t i = 0; i < m_seen.size(); ++i) {
            EXPECT_EQ(m_seen[i].id, row.events[i]);
            EXPECT_EQ(m_seen[i].url, row.url);
            EXPECT_EQ(m_seen[i].status, row.status);
            EXPECT_EQ(m_seen[i].thread, std::this_thread::get_id());
        }
    }
}

// A load that the main window gives up on: what comes later is not shown and not reported.
TEST_F(ExplorerEvents, AStoppedLoadIsNeitherShownNorReported) {
    // The meeting point of the test and the fetcher: entered tells the test that the fetch has
    // begun, open lets the fetch answer. Both are read and written under the lock.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    // Shared with the fetcher's copy of the pointer, so the gate lives on for a fetch still
    // waiting when a failed assertion leaves the test early.
    auto gate = std::make_shared<Gate>();
    // A server that answers only when the test lets it (at most 30 s later).
    Platform::SetBrowserFetcher([gate](const std::string&, std::string* body, const std::function<bool()>&) {
        // Waiting on the condition gives the lock back, which is what lets the test take it and
        // open the gate.
        std::unique_lock<std::mutex> hold(gate->lock);
        gate->entered = true;
        gate->changed.notify_all();
        (void)gate->changed.wait_for(hold, std::chrono::seconds(30), [&] { return gate->open; });
        *body = "<html><body><p>A late page.</p></body></html>";
        return true;
    });
    const std::string late = "http://notes.example/late";
    m_explorer.Navigate(late);
    {
        std::unique_lock<std::mutex> hold(gate->lock);
        // Stop must meet a load under way. Without this wait it could come before the fetch had
        // started, and the test would prove nothing about a late answer.
        ASSERT_TRUE(gate->changed.wait_for(hold, std::chrono::seconds(30), [&] { return gate->entered; }));
    }
    m_explorer.Stop();
    EXPECT_TRUE(Logged("WebBrowser.Stop " + late));
    WebBrowserHost::HostObjects objects{};
    ASSERT_TRUE(WebBrowserHost::GetHostObjects(m_explorer, &objects));
    IWebBrowser2* web = nullptr;
    ASSERT_EQ(objects.browser->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&web)), S_OK);
    LONG state = 0;
    // Read while the gate is still shut: the fetch has not answered, so the complete state can
    // come from Stop alone.
    EXPECT_EQ(web->get_ReadyState(&state), S_OK);
    EXPECT_EQ(state, READYSTATE_COMPLETE) << "stopped, the load is over";
    {
        std::lock_guard<std::mutex> hold(gate->lock);
        gate->open = true;
    }
    gate->changed.notify_all();
    const std::string page = NotesPage();
    m_explorer.Navigate(page);  // waits for the stopped fetch's end
    Pump();
    // Two events are the page's own pair, navigation complete and document complete; a third would
    // come from the stopped load.
    ASSERT_EQ(m_seen.size(), 2u);
    for (const Seen& seen : m_seen)
        EXPECT_EQ(seen.url, page) << "the stopped load reports nothing";
    // Gives back the reference that QueryInterface added.
    web->Release();
    Platform::SetBrowserFetcher(nullptr);
}

TEST_F(ExplorerEvents, AClosedExplorerHearsNoMore) {
    m_explorer.Navigate(NotesPage());
    // The navigation's events have not been pumped yet when the window goes, so they must be
    // dropped with it instead of reaching the handler.
    ASSERT_TRUE(m_explorer.DestroyWindow());
    Pump();
    EXPECT_TRUE(m_seen.empty());
}

}  // namespace
