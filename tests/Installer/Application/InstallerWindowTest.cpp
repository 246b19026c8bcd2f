// The hidden main window: calls from workers onto the UI thread, the close request, and the
// progress state the dialog would show.
// The window system first: its GDI codes include ERROR, which the status levels also name.
#include "Platform/Window/Window.h"
#undef ERROR
#include "Platform/Window/Dialog.h"
#include "Platform/Picture/Picture.h"
#include "Platform/Picture/PictureLoader.h"
#include "Platform/System/Shutdown.h"
#include "Platform/Process/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Application/InstallEngine.h"
#include "Application/InstallerWindow.h"
#include "Application/MessageDialogs.h"
#include "Application/MediaFiles.h"
#include "Services/TextUtils.h"
#include "Platform/Resource/IconFiles.h"
#include "Services/SymbolTable.h"
#include "Support/TempFolder.h"

namespace {

// Written without a lock, because Record is meant to run on the UI thread alone. The worker only
// hands over values, and the test reads the list after the join.
std::vector<uintptr_t> g_order;
DWORD g_uiThread = 0;
bool g_allOnUIThread = true;

// Returns twice the value, so that a caller can tell the function's own result from the argument
// it passed.
uintptr_t Record(uintptr_t value) {
    g_order.push_back(value);
    // And-assignment keeps the flag false once a single call has run on a wrong thread.
    g_allOnUIThread &= GetCurrentThreadId() == g_uiThread;
    return value * 2;
}

struct MainWindow : testing::Test {
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(CreateMainWindow(error)) << error;
        // The thread that creates the window owns its message queue, so the test's own thread
        // plays the UI thread.
        g_uiThread = GetCurrentThreadId();
        g_order.clear();
        g_allOnUIThread = true;
    }
    void TearDown() override {
        DestroyMainWindow();
        ::InstallEngine.Reset();
    }
};

TEST_F(MainWindow, CallsFromAWorkerRunOnTheUIThreadInTheOrderTheyWereMade) {
    constexpr uintptr_t kPosts = 1000;
    uintptr_t sent = 0;
    std::thread worker([&] {
        for (uintptr_t i = 0; i < kPosts; ++i)
            (void)RunOnUIThread(Record, i, false);
        sent = RunOnUIThread(Record, kPosts, true);  // waits until the UI thread ran it
        // Posted after the waiting call has returned, so all earlier calls have run before the
        // loop sees the close and ends.
        PostCloseToMainWindow();
    });
    // The loop has to run before the join: the worker's last call waits for this thread, and
    // joining first would leave both waiting for each other.
    EXPECT_TRUE(RunMessageLoop());
    worker.join();
    // 1000 posted calls and one waiting call make 1001 entries, numbered 0 to 1000, so each entry
    // must equal its index.
    ASSERT_EQ(g_order.size(), kPosts + 1);
    for (uintptr_t i = 0; i <= kPosts; ++i)
        ASSERT_EQ(g_order[i], i);
    EXPECT_EQ(sent, kPosts * 2);
    EXPECT_TRUE(g_allOnUIThread);
}

TEST_F(MainWindow, OnTheUIThreadACallRunsAtOnce) {
    // Queuing a waiting call here would never end, as the thread would wait for its own message
    // loop.
    EXPECT_EQ(RunOnUIThread(Record, 7, true), 14u);
    // Even without waiting the result comes back, 16 for 8, because the call has already run when
    // RunOnUIThread returns.
    EXPECT_EQ(RunOnUIThread(Record, 8, false), 8u * 2);
    EXPECT_EQ(g_order, (std::vector<uintptr_t>{7, 8}));
}

// Blocks the install in its executing pass until the test lets it go.
struct Blocking : FileOperation {
    // The pointers refer to locals of the test, which must not leave its scope before the install
    // thread has finished.
    std::mutex* lock;
    std::condition_variable* changed;
    bool* running;
    bool* release;
    InstallerStatus Validate() override { return {}; }
    InstallerStatus Execute() override {
        std::unique_lock<std::mutex> hold(*lock);
        *running = true;
        changed->notify_all();
        // The wait gives up the lock, so the test can set the flag. The predicate covers early
        // wake-ups and a release that was set before the wait began.
        changed->wait(hold, [this] { return *release; });
        return {};
    }
};

TEST_F(MainWindow, ACloseDuringAnInstallOnlyCancelsItAndACloseWhenIdleEndsTheLoop) {
    std::mutex lock;
    std::condition_variable changed;
    // Plain flags, so both threads touch them with the lock held; "ended" below is atomic because
    // it is set without the lock.
    bool running = false, release = false;
    auto blocking = std::make_unique<Blocking>();
    blocking->lock = &lock;
    blocking->changed = &changed;
    blocking->running = &running;
    blocking->release = &release;
    ::InstallEngine.GetOperations().Add(std::move(blocking));
    std::atomic<bool> ended{false};
    std::thread install([&ended] {
        ::InstallEngine.RunInstallThread();
        ended = true;
    });
    // The install thread waits for the UI thread to make and remove its progress window: the
    // test pumps messages while it waits.
    const auto pumpUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            MSG pending;
            while (PeekMessageW(&pending, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&pending);
            std::unique_lock<std::mutex> hold(lock);
            if (changed.wait_for(hold, std::chrono::milliseconds(2), done) ||
                std::chrono::steady_clock::now() > deadline)
                return done();
        }
    };
    EXPECT_TRUE(pumpUntil([&] { return running; }));
    EXPECT_TRUE(::InstallEngine.InstallRunning());
    // Sent from the window's own thread, the close is handled before SendMessageW returns, so its
    // effects can be checked at once.
    EXPECT_EQ(SendMessageW(GetMainWindow(), WM_CLOSE, 0, 0), 0);
    EXPECT_TRUE(::InstallEngine.IsUserCancel());
    EXPECT_TRUE(IsWindow(GetMainWindow()));
    MSG message;
    // Looks for a quit message without removing it: the cancelled install must not have ended the
    // loop as well.
    EXPECT_FALSE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
    {
        // Setting the flag under the lock keeps it from falling between the worker's check and its
        // wait, where the notification would be lost.
        std::lock_guard<std::mutex> hold(lock);
        release = true;
    }
    changed.notify_all();
    // A direct join would block here, since the install thread still needs this thread to remove
    // its progress window.
    EXPECT_TRUE(pumpUntil([&] { return ended.load(); }));
    install.join();
    EXPECT_EQ(::InstallEngine.GetOutcome(), InstallEngine::Outcome::kStopped);
    PostCloseToMainWindow();
    EXPECT_TRUE(RunMessageLoop());  // FinishInstall, then the idle close ends the loop
    // The idle close ends the loop but leaves the window, which TearDown destroys.
    EXPECT_TRUE(IsWindow(GetMainWindow()));
}

// Windows restarts only for a process that enabled its shutdown privilege, which RestartWindows
// does first; the stand-in records the request instead of restarting the host.
TEST(InstallerWindow, RestartWindowsEnablesTheShutdownPrivilegeBeforeItAsks) {
    Platform::ClearRequestedShutdown();
    EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 0));
    // Read directly after the failed call, before another call can replace the thread's last
    // error.
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_EQ(Platform::GetRequestedShutdown(), -1);
    EXPECT_TRUE(RestartWindows());
    EXPECT_EQ(Platform::GetRequestedShutdown(), int(EWX_REBOOT));
    Platform::ClearRequestedShutdown();
}

// "Installer.ico" where the installer keeps its data files is its icon, large and small.
TEST(InstallerWindow, TheIconIsTheInstallersIconFile) {
    TestSupport::TempFolder folder;
    Platform::Picture picture;
    picture.width = picture.height = 16;
    // Each row of 16 pixels has one colour in its left eight and another in its right eight, so a
    // mirrored or blank icon would not compare equal.
    for (int i = 0; i < 256; ++i)
        picture.pixels.push_back(i % 16 < 8 ? 0xFF2060A0u : 0xFFA06020u);
    ASSERT_TRUE(Platform::SavePng(picture, folder.Join("icon.png")));
    std::ifstream png(folder.Join("icon.png"), std::ios::binary);
    IconFiles::WriteIconFile(folder.Join("Installer.ico"),
                             {{16, 32, IconFiles::Bytes(std::istreambuf_iterator<char>(png), {})}});
    SetProgramFolder("Z:" + ToBackslashes(folder.Path()) + "\\");
    const InstallerIcons& icons = GetInstallerIcon();
    EXPECT_NE(icons.large, LoadIconW(nullptr, IDI_APPLICATION));
    for (HICON icon : {icons.large, icons.small})
        EXPECT_EQ(Platform::ComparePictures(picture, IconFiles::Drawn(icon, 16, 0xFFFFFFFFu)).differing, 0);
    // A second call returns the same object, so a reference kept by a caller still refers to the
    // current icons.
    EXPECT_EQ(&GetInstallerIcon(), &icons);
    SetProgramFolder("");
}

// A program without icons and no icon file: the system's application icon.
TEST(InstallerWindow, WithoutAnIconTheIconIsTheApplicationIcon) {
    TestSupport::TempFolder folder;
    // The folder is new and empty, so icons found for another program folder earlier in the
    // process must not be returned here.
    SetProgramFolder("Z:" + ToBackslashes(folder.Path()) + "\\");
    SetBootstrapEXE("/proc/self/exe");
    EXPECT_EQ(GetInstallerIcon().large, LoadIconW(nullptr, IDI_APPLICATION));
    EXPECT_EQ(GetInstallerIcon().small, LoadIconW(nullptr, IDI_APPLICATION));
    SetBootstrapEXE("");
    SetProgramFolder("");
}

TEST(ProgressState, CaptionAndBarFollowTheFraction) {
    ::InstallerProductData.Define("DisplayProductName", "Kelmspire II");
    struct Row {
        float fraction;
        const char* text;
        int percent;
        int position;
        const char* caption;
    };
    // Percent is rounded while the bar counts in ten-thousandths: 0.994 gives 99 and 9940, 0.996
    // gives 100 and 9960. A fraction of 1.5 is held at 100 and 10000. An empty text leaves out the
    // caption's last part together with its dash.
    const Row rows[] = {
        {0.5f, "", 50, 5000, "50% - Kelmspire II"},     {0.994f, "Copying", 99, 9940, "99% - Kelmspire II - Copying"},
        {0.996f, "", 100, 9960, "100% - Kelmspire II"}, {0.0f, "", 0, 0, "0% - Kelmspire II"},
        {1.5f, "", 100, 10000, "100% - Kelmspire II"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fraction);
        ProgressState::SetProgress(row.fraction, row.text);
        EXPECT_EQ(ProgressState::GetPercent(), row.percent);
        EXPECT_EQ(ProgressState::GetBarPosition(), row.position);
        EXPECT_EQ(ProgressState::GetCaption(), row.caption);
    }
    ::InstallerProductData.Clear();
}

}  // namespace
