// Broadcasts reach every registered window that still exists, and only those.
#include <gtest/gtest.h>

#include <vector>

#include "Framework/Wnd.h"
#include "Platform/Queue/Message.h"
#include "Window/Listeners.h"

namespace {

constexpr UINT kLanguageChanged = 0x8064;

// Takes the window's waiting broadcasts off the queue, so a later call counts only newer ones. A
// message with the wParam sent, 7, adds 1 and any other adds 100; a result of 1 therefore means
// exactly one message, with the right parameter.
int Received(HWND window) {
    int count = 0;
    MSG message{};
    while (PeekMessageW(&message, window, kLanguageChanged, kLanguageChanged, PM_REMOVE))
        count += message.wParam == 7 ? 1 : 100;
    return count;
}

TEST(Listeners, ABroadcastReachesTheRegisteredWindowsThatExist) {
    CWnd page, main, bystander, gone;
    for (CWnd* window : {&page, &main, &bystander, &gone})
        ASSERT_TRUE(window->CreateEx(0, nullptr, "w", WS_POPUP, RECT{0, 0, 10, 10}, nullptr, 0));
    Listeners::RegisterListener(page);
    Listeners::RegisterListener(main);
    Listeners::RegisterListener(main);
    Listeners::RegisterListener(gone);
    // Copied while the window exists, so that its registration can still be removed by handle
    // after DestroyWindow.
    HWND goneHandle = gone;
    ASSERT_TRUE(gone.DestroyWindow());
    EXPECT_TRUE(Listeners::BroadcastToListeners(kLanguageChanged, 7, 0));
    EXPECT_EQ(Received(page), 1);
    EXPECT_EQ(Received(main), 1);  // once, however often it registered
    EXPECT_EQ(Received(bystander), 0);

    Listeners::UnregisterListener(page);
    EXPECT_TRUE(Listeners::BroadcastToListeners(kLanguageChanged, 7, 0));
    EXPECT_EQ(Received(page), 0);
    EXPECT_EQ(Received(main), 1);
    // One call for a window registered twice; no registration is left for tests that run later in
    // the process.
    Listeners::UnregisterListener(main);
    Listeners::UnregisterListener(goneHandle);
}

}  // namespace
