// The patch notes in the window's own browser, control 1002 over the notes area: the page comes
// from the built-in address through a web server on loopback (nginx, as the machine's proxy),
// and the browser's events end the load before any timer does.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "MainWindowFixture.h"
#include "NotesServer.h"
#include "Platform/Core/Com.h"
#include "Platform/Window/Window.h"

using namespace MainWindow;
using MainWindowTests::MainWindowTest;

namespace {

// Runs the message loop until the notes are no longer loading (at most a minute).
void PumpWhileLoading(const CLauncherDlg& window) {
    // Reaching the deadline is not reported; the caller's check of the state shows whether the
    // load ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (window.GetPatchNotesState() == kNotesLoading && std::chrono::steady_clock::now() < deadline) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

TEST_F(MainWindowTest, TheOwnBrowsersEventsEndTheNotesLoadFromTheBuiltInAddress) {
    MainWindowTests::NotesServer server;
    server.Start(m_root.Join("nginx"));
    // A skip or fatal failure inside Start leaves only Start, so the test has to return by itself.
    if (IsSkipped() || HasFatalFailure())
        return;
    const struct {
        const char* name;
        bool served;
    } rows[] = {{"the server has the page", true}, {"the server has no such page", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.Serve(row.served);
        // Emptied for each row, so the navigation found below was made by this row's window.
        Platform::ClearSystemCallLog();
        // Replaces the fixture's view that loads nothing; with null, Open leaves the window to its
        // own browser.
        m_notesView = nullptr;
        CLauncherDlg& window = Open();
        auto* browser = dynamic_cast<CExplorer*>(CWnd::FromHandle(Item(kNotesBrowser)));
        ASSERT_NE(browser, nullptr);
        EXPECT_NE(browser->GetBrowserWindow(), nullptr) << "the control is in it";
        EXPECT_TRUE(Shows(kNotesBrowser));
        // GetWindowRect gives screen coordinates. MapWindowPoints takes the rectangle as two
        // points and turns them into the window's client coordinates, which kNotesArea is compared
        // in.
        RECT place = browser->GetWindowRect();
        (void)MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&place), 2);
        EXPECT_TRUE(EqualRect(&place, &kNotesArea));
        const std::string address = window.GetPatchNotesAddress();
        // Finding the text at position 0 makes this a prefix check; whatever follows the product
        // in the address is left open.
        EXPECT_EQ(address.rfind(GetLocalizedText("KM2PatchNoteURL") + "?product=K2", 0), 0u) << address;
        const std::vector<std::string> calls = Platform::GetSystemCallLog();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "WebBrowser.Navigate2 " + address), calls.end());

        PumpWhileLoading(window);
        // The log has the code as a signed decimal: 0x800C0005 appears as -2146697211, hence the
        // cast to LONG.
        const std::string failure = "Cannot load the page '" + address + "' (" +
                                    std::to_string(static_cast<LONG>(INET_E_RESOURCE_NOT_FOUND)) + ")";
        if (row.served) {
            EXPECT_EQ(window.GetPatchNotesState(), kNotesLoaded);
            EXPECT_FALSE(Shows(kNotesMessage));
            EXPECT_EQ(LogText().find("Cannot load the page"), std::string::npos) << LogText();
        } else {
            // A failed load goes back to idle rather than staying in loading, and the message
            // control takes over with the connection error.
            EXPECT_EQ(window.GetPatchNotesState(), kNotesIdle);
            EXPECT_NE(LogText().find(failure), std::string::npos) << LogText();
            EXPECT_TRUE(Shows(kNotesMessage));
            EXPECT_EQ(TextOf(kNotesMessage), GetLocalizedText("ConnectionError"));
        }
        // Holds for both rows: the load was ended by the browser's event, not by the window's
        // time-out.
        EXPECT_EQ(LogText().find("Time-out while loading patch notes"), std::string::npos);
        // The window goes before the next row changes what the server serves, and the pump handles
        // what its destruction left queued.
        m_dialog.reset();
        Pump();
    }
    Platform::ClearSystemCallLog();
}
