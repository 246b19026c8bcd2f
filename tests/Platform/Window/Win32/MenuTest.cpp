// Popup menu items as Windows keeps them: removed by command or position, enabled, grayed or
// disabled, one default item. Builds for the stand-in and for wine.
#include "wine/Win32Check.h"

#ifndef _WIN32
#include "Platform/Window/Window.h"
#endif

using namespace Win32Check;

namespace {

// The window menu's items, as the system menu has them.
HMENU WindowMenu() {
    // Appending fixes the positions that the tests below count on: Restore is 0, Move 1, Size 2,
    // Minimize 3, Maximize 4, the separator 5 and Close 6. The caller owns the menu and destroys
    // it.
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, SC_RESTORE, WIDE("&Restore"));
    AppendMenuW(menu, MF_STRING, SC_MOVE, WIDE("&Move"));
    AppendMenuW(menu, MF_STRING, SC_SIZE, WIDE("&Size"));
    AppendMenuW(menu, MF_STRING, SC_MINIMIZE, WIDE("Mi&nimize"));
    AppendMenuW(menu, MF_STRING, SC_MAXIMIZE, WIDE("Ma&ximize"));
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, SC_CLOSE, WIDE("&Close"));
    return menu;
}

// The menu calls answer with this value when there is no such item or no default. Passed to
// SetMenuDefaultItem, it clears the default.
const UINT kNone = UINT(-1);

}  // namespace

WIN32_TEST(Win32Menu, ItemsAreRemovedByCommandOrPosition) {
    HMENU menu = WindowMenu();
    WIN32_REQUIRE(menu != nullptr);
    WIN32_CHECK_EQ(GetMenuItemCount(menu), 7);
    WIN32_CHECK_EQ(GetMenuItemID(menu, 2), UINT(SC_SIZE));
    WIN32_CHECK_EQ(GetMenuItemID(menu, 5), 0u);  // the separator's id
    WIN32_CHECK_EQ(GetMenuItemID(menu, 7), kNone);
    WIN32_CHECK(RemoveMenu(menu, SC_SIZE, MF_BYCOMMAND));
    WIN32_CHECK(RemoveMenu(menu, 3, MF_BYPOSITION));  // Maximize, now the fourth
    // With Size gone, Minimize moved up to 2 and Maximize to 3. Taking out 3 leaves Restore, Move,
    // Minimize, the separator and Close at 0 to 4.
    WIN32_CHECK_EQ(GetMenuItemCount(menu), 5);
    WIN32_CHECK_EQ(GetMenuItemID(menu, 2), UINT(SC_MINIMIZE));
    WIN32_CHECK_EQ(GetMenuItemID(menu, 4), UINT(SC_CLOSE));
    WIN32_CHECK(!RemoveMenu(menu, SC_SIZE, MF_BYCOMMAND));
    WIN32_CHECK(!RemoveMenu(menu, 9, MF_BYPOSITION));
    WIN32_CHECK(DestroyMenu(menu));
}

WIN32_TEST(Win32Menu, EnableMenuItemGivesThePreviousState) {
    HMENU menu = WindowMenu();
    WIN32_REQUIRE(menu != nullptr);
    // The flags say whether item is a command or a position. The previous state is what
    // EnableMenuItem returns, and state is what GetMenuState reads afterwards.
    struct Row {
        UINT item;
        UINT flags;
        UINT previous;
        UINT state;
    };
    // A separator is appended grayed and disabled.
    WIN32_CHECK_EQ(GetMenuState(menu, 5, MF_BYPOSITION), UINT(MF_SEPARATOR | MF_GRAYED | MF_DISABLED));
    // The rows share one menu, so their order matters: Move goes from enabled to grayed to
    // disabled and back, and each row's previous state is what the row before left. For the
    // separator, the returned state leaves out MF_SEPARATOR while the state read back has it.
    const Row rows[] = {
        {SC_MOVE, MF_BYCOMMAND | MF_GRAYED, MF_ENABLED, MF_GRAYED},
        {SC_MOVE, MF_BYCOMMAND | MF_DISABLED, MF_GRAYED, MF_DISABLED},
        {SC_MOVE, MF_BYCOMMAND | MF_ENABLED, MF_DISABLED, MF_ENABLED},
        {0, MF_BYPOSITION | MF_GRAYED, MF_ENABLED, MF_GRAYED},
        {5, MF_BYPOSITION | MF_ENABLED, MF_GRAYED | MF_DISABLED, MF_SEPARATOR},
        {0x1234, MF_BYCOMMAND | MF_GRAYED, kNone, kNone},
        {9, MF_BYPOSITION | MF_GRAYED, kNone, kNone},
    };
    for (const Row& row : rows) {
        WIN32_CHECK_EQ(EnableMenuItem(menu, row.item, row.flags), row.previous);
        // The mask keeps just the bit that picks the lookup, so the item is found the same way as
        // in the call above.
        WIN32_CHECK_EQ(GetMenuState(menu, row.item, row.flags & MF_BYPOSITION), row.state);
    }
    WIN32_CHECK_EQ(GetMenuState(menu, 6, MF_BYPOSITION), UINT(MF_ENABLED));
    WIN32_CHECK(DestroyMenu(menu));
}

WIN32_TEST(Win32Menu, OneDefaultItemLeftOutWhileGrayed) {
    HMENU menu = WindowMenu();
    WIN32_REQUIRE(menu != nullptr);
    WIN32_CHECK_EQ(GetMenuDefaultItem(menu, FALSE, 0), kNone);
    WIN32_CHECK(SetMenuDefaultItem(menu, SC_CLOSE, FALSE));
    WIN32_CHECK_EQ(GetMenuDefaultItem(menu, FALSE, 0), UINT(SC_CLOSE));
    // TRUE asks for the position instead of the command, and Close is at 6.
    WIN32_CHECK_EQ(GetMenuDefaultItem(menu, TRUE, 0), 6u);
    WIN32_CHECK_EQ(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), UINT(MF_DEFAULT));
    WIN32_CHECK(SetMenuDefaultItem(menu, 1, TRUE));  // Move: only one default
    WIN32_CHECK_EQ(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), UINT(MF_ENABLED));
    WIN32_CHECK_EQ(GetMenuDefaultItem(menu, FALSE, 0), UINT(SC_MOVE));
    WIN32_CHECK(!SetMenuDefaultItem(menu, 0x1234, FALSE));
    // Move stays the default but is grayed, so a query without GMDI_USEDISABLED passes over it.
    EnableMenuItem(menu, SC_MOVE, MF_BYCOMMAND | MF_GRAYED);
    WIN32_CHECK_EQ(GetMenuDefaultItem(menu, FALSE, 0), kNone);
    // Wine leaves a grayed default out even when asked to use it.
    WIN32_CHECK_EQ(GetMenuDefaultItem(menu, FALSE, GMDI_USEDISABLED), WindowsOrWine(UINT(SC_MOVE), kNone));
    WIN32_CHECK(SetMenuDefaultItem(menu, kNone, FALSE));
    WIN32_CHECK_EQ(GetMenuDefaultItem(menu, FALSE, GMDI_USEDISABLED), kNone);
    WIN32_CHECK(DestroyMenu(menu));
}
