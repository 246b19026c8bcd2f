// Popup menus: their items and states, the default item, each window's copy of the window menu,
// and TrackPopupMenu, whose choice a test scripts.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Core/LastError.h"
#include "Platform/Window/Window.h"
#include "Platform/Window/WindowManager.h"

using namespace Platform::WindowManager;

namespace {

// The scripted answer for the next TrackPopupMenu. ScriptMenuChoice stores a command id, and
// TrackPopupMenu takes it and puts 0 back in one exchange, so a choice serves a single call. 0
// means nothing is chosen. It is atomic because both sides touch it without holding the windows
// lock.
std::atomic<UINT_PTR> g_menuChoice{0};

struct MenuItem {
    UINT_PTR id = 0;  // 0 for a separator
    std::u16string text;
    UINT state = 0;  // MF_GRAYED | MF_DISABLED | MF_SEPARATOR
};
struct Menu {
    std::vector<MenuItem> items;
    // -1 means no default. Because this is a position and not an id, RemoveMenu has to shift or
    // clear it when items go; GetMenuDefaultItem indexes the items with it and relies on it being
    // in range.
    int defaultItem = -1;  // a position
};
// Keyed by the handle's numeric value and used under Windows().lock. The map is allocated once and
// not freed, so no destructor takes it away at exit while something may still use it.
std::map<uintptr_t, Menu>& Menus() {
    static auto* menus = new std::map<uintptr_t, Menu>;
    return *menus;
}

}  // namespace

void Platform::ScriptMenuChoice(UINT_PTR id) {
    g_menuChoice = id;
}

HMENU CreatePopupMenu() {
    Manager& m = Windows();
    Lock hold(m.lock);
    // Menu handles are drawn from the window manager's own counter, under its lock, so a menu does
    // not get a number that the counter has already given out.
    const uintptr_t handle = m.next;
    m.next += 2;
    Menus()[handle] = Menu{};
    return reinterpret_cast<HMENU>(handle);
}

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text) {
    Lock hold(Windows().lock);
    auto found = Menus().find(reinterpret_cast<uintptr_t>(menu));
    if (found == Menus().end()) {
        return FALSE;
    }
    MenuItem item;
    // With id 0 a separator cannot match a scripted choice, which has to be nonzero.
    item.id = (flags & MF_SEPARATOR) ? 0 : id;
    item.text = text ? text : u"";
    // A separator is grayed and disabled, as wine has it.
    item.state = (flags & MF_SEPARATOR) ? MF_SEPARATOR | MF_GRAYED | MF_DISABLED : flags & (MF_GRAYED | MF_DISABLED);
    found->second.items.push_back(item);
    return TRUE;
}

BOOL DestroyMenu(HMENU menu) {
    Lock hold(Windows().lock);
    return Menus().erase(reinterpret_cast<uintptr_t>(menu)) ? TRUE : FALSE;
}

int GetMenuItemCount(HMENU menu) {
    Lock hold(Windows().lock);
    auto found = Menus().find(reinterpret_cast<uintptr_t>(menu));
    return found == Menus().end() ? -1 : int(found->second.items.size());
}

namespace {

// Called under the windows lock: the menu, or null with ERROR_INVALID_MENU_HANDLE.
Menu* FindMenu(HMENU menu) {
    auto found = Menus().find(reinterpret_cast<uintptr_t>(menu));
    if (found == Menus().end()) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return nullptr;
    }
    // This points into the map, so it holds as long as the menu exists. Callers keep the lock
    // while they use it, or a DestroyMenu on another thread could free the menu under them.
    return &found->second;
}

// The position of an item by command or by position; -1 when there is none.
int ItemPosition(const Menu& menu, UINT item, UINT flags) {
    // Positions count separators. With Open (id 10), a separator and Close (id 20), position 1 is
    // the separator, while command 20 gives position 2. A negative position arrives here as a huge
    // unsigned number and fails the range check.
    if (flags & MF_BYPOSITION) {
        return item < menu.items.size() ? int(item) : -1;
    }
    for (size_t i = 0; i < menu.items.size(); ++i) {
        // Separators hold id 0, so without this test a search for command 0 would stop at one.
        if (!(menu.items[i].state & MF_SEPARATOR) && menu.items[i].id == item) {
            return int(i);
        }
    }
    return -1;
}

}  // namespace

UINT GetMenuItemID(HMENU menu, int position) {
    Lock hold(Windows().lock);
    const Menu* found = FindMenu(menu);
    if (!found || position < 0 || size_t(position) >= found->items.size()) {
        return UINT(-1);
    }
    return UINT(found->items[size_t(position)].id);
}

BOOL RemoveMenu(HMENU menu, UINT item, UINT flags) {
    Lock hold(Windows().lock);
    Menu* found = FindMenu(menu);
    const int at = found ? ItemPosition(*found, item, flags) : -1;
    if (at < 0) {
        return FALSE;  // the last error stays, as under wine
    }
    found->items.erase(found->items.begin() + at);
    // The default follows its item. If it is at 3 and item 1 is removed, it becomes 2; if item 3
    // itself is removed, the menu has no default left.
    if (found->defaultItem == at) {
        found->defaultItem = -1;
    } else if (found->defaultItem > at) {
        --found->defaultItem;
    }
    return TRUE;
}

UINT EnableMenuItem(HMENU menu, UINT item, UINT flags) {
    Lock hold(Windows().lock);
    Menu* found = FindMenu(menu);
    const int at = found ? ItemPosition(*found, item, flags) : -1;
    if (at < 0) {
        return UINT(-1);
    }
    UINT& state = found->items[size_t(at)].state;
    const UINT previous = state & (MF_GRAYED | MF_DISABLED);
    // Only the two enabling bits are replaced, so a separator stays a separator. Flags with
    // neither bit, as in MF_ENABLED, make the item usable again.
    state = (state & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
    return previous;
}

BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition) {
    Lock hold(Windows().lock);
    Menu* found = FindMenu(menu);
    if (!found) {
        return FALSE;
    }
    // An item of -1 clears the default. It has to be caught before the lookup, which would report
    // it as not found.
    if (item == UINT(-1)) {
        found->defaultItem = -1;
        return TRUE;
    }
    const int at = ItemPosition(*found, item, byPosition ? MF_BYPOSITION : MF_BYCOMMAND);
    if (at < 0) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    found->defaultItem = at;
    return TRUE;
}

UINT GetMenuDefaultItem(HMENU menu, UINT byPosition, UINT flags) {
    Lock hold(Windows().lock);
    const Menu* found = FindMenu(menu);
    if (!found || found->defaultItem < 0) {
        return UINT(-1);
    }
    const MenuItem& item = found->items[size_t(found->defaultItem)];
    // A grayed or disabled default counts as none unless the caller passes GMDI_USEDISABLED.
    if ((item.state & (MF_GRAYED | MF_DISABLED)) && !(flags & GMDI_USEDISABLED)) {
        return UINT(-1);
    }
    return byPosition ? UINT(found->defaultItem) : UINT(item.id);
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
    Lock hold(Windows().lock);
    const Menu* found = FindMenu(menu);
    const int at = found ? ItemPosition(*found, item, flags) : -1;
    if (at < 0) {
        return UINT(-1);
    }
    // MF_DEFAULT is worked out from the menu's default position at each call and is not stored in
    // the item's state.
    return found->items[size_t(at)].state | (at == found->defaultItem ? MF_DEFAULT : 0);
}

HMENU GetSystemMenu(HWND handle, BOOL revert) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window || !(window->style & WS_SYSMENU)) {
        return nullptr;
    }
    // Reverting throws the window's copy away and returns null; the next call without revert
    // builds a fresh one with the standard items.
    if (revert) {
        if (window->systemMenu) {
            DestroyMenu(window->systemMenu);
            window->systemMenu = nullptr;
        }
        return nullptr;
    }
    // The copy is made on first request and kept in the window, so changes a caller makes to it
    // are still there at the next call.
    if (!window->systemMenu) {
        window->systemMenu = CreatePopupMenu();
        AppendMenuW(window->systemMenu, MF_STRING, SC_RESTORE, u"&Restore");
        AppendMenuW(window->systemMenu, MF_STRING, SC_MOVE, u"&Move");
        AppendMenuW(window->systemMenu, MF_STRING, SC_SIZE, u"&Size");
        AppendMenuW(window->systemMenu, MF_STRING, SC_MINIMIZE, u"Mi&nimize");
        AppendMenuW(window->systemMenu, MF_STRING, SC_MAXIMIZE, u"Ma&ximize");
        AppendMenuW(window->systemMenu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(window->systemMenu, MF_STRING, SC_CLOSE, u"&Close\tAlt+F4");
    }
    return window->systemMenu;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int, int, int, HWND window, const RECT*) {
    // Taken before any check, so a call that fails below uses up the scripted choice too and
    // leaves nothing for a later menu.
    UINT_PTR choice = g_menuChoice.exchange(0);
    {
        Lock hold(Windows().lock);
        auto found = Menus().find(reinterpret_cast<uintptr_t>(menu));
        if (found == Menus().end() || !IsWindow(window)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // A choice counts only if this menu has an item with that id which is neither grayed,
        // disabled nor a separator. Anything else becomes 0, as if the menu were dismissed.
        const bool known =
            std::any_of(found->second.items.begin(), found->second.items.end(), [choice](const MenuItem& item) {
                return choice && item.id == choice && !(item.state & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR));
            });
        if (!known) {
            choice = 0;
        }
    }
    // Sent after the lock is released, because the window's handlers run here and may call the
    // menu functions themselves.
    SendMessageW(window, WM_ENTERMENULOOP, TRUE, 0);
    SendMessageW(window, WM_INITMENU, reinterpret_cast<WPARAM>(menu), 0);
    SendMessageW(window, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);
    SendMessageW(window, WM_EXITMENULOOP, TRUE, 0);
    // With TPM_RETURNCMD the id is the result and no WM_COMMAND is posted; 0 then means nothing
    // was chosen. Without it the result is TRUE even when there was no choice.
    if (flags & TPM_RETURNCMD) {
        return BOOL(choice);
    }
    if (choice && !(flags & TPM_NONOTIFY)) {
        PostMessageW(window, WM_COMMAND, choice, 0);
    }
    return TRUE;
}
