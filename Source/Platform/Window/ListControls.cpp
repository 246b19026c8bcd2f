// List views in report view and their headers: what the coloured list of the skin reads and
// sets through messages (columns, items, states, rectangles, colours), painted plainly.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Window/Controls.h"

namespace {

// Width is in pixels. The data value comes from the inserted item and is passed to the parent as
// lItemlParam during custom drawing.
struct Column {
    std::u16string text;
    int width = 0;
    int format = 0;
    LPARAM data = 0;
};

struct Item {
    std::vector<std::u16string> texts;  // by sub-item
    UINT state = 0;
    LPARAM data = 0;
};

// One record type serves both window classes: a header window uses the columns, a list window the
// items, the header handle and the colours. Both kinds sit in the same map, keyed by their own
// handle.
struct List {
    std::vector<Column> columns;  // for a header: its items
    std::vector<Item> items;
    HWND header = nullptr;
    COLORREF back = 0xFFFFFF;
    COLORREF text = 0;
    COLORREF textBack = 0xFFFFFF;
};

// Rows start below the header, so row n has its top at 20 + 16n: row 2 covers 52 to 68. Painting
// and LVM_GETITEMRECT both compute from these constants and must keep agreeing.
constexpr int kHeaderHeight = 20;
constexpr int kRowHeight = 16;

// One mutex guards the map and every record in it. It is not recursive, and a message sent to a
// list or header can come back to a handler here that takes it, so it must be released before
// calling out to window functions.
std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

// The map is never deleted, so it stays usable while other statics are destroyed at exit. Looking
// up a window with [] creates an empty record if it has none.
std::map<HWND, List>& Lists() {
    static auto* lists = new std::map<HWND, List>;
    return *lists;
}

// Size counts the terminator: "Name" into a buffer of 3 gives "Na" and a zero. A null buffer or a
// size below 1 writes nothing.
void CopyText(const std::u16string& text, LPWSTR buffer, int size) {
    if (!buffer || size <= 0) {
        return;
    }
    const size_t copied = std::min(text.size(), size_t(size - 1));
    std::char_traits<char16_t>::copy(buffer, text.data(), copied);
    buffer[copied] = 0;
}

// The header's items as Windows draws them: its parent is asked (NM_CUSTOMDRAW) before the
// whole and, when it wants, before each item, which it may give its own text and background
// colours; without a painted header the band stays the class's background.
void PaintHeader(HWND window) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    // The columns are copied so the mutex can be released before the parent is notified; a parent
    // that answers by querying the header would otherwise deadlock.
    std::unique_lock<std::mutex> hold(Lock());
    const std::vector<Column> columns = Lists()[window].columns;
    hold.unlock();
    HWND parent = GetParent(window);
    NMCUSTOMDRAW draw{};
    draw.hdr.hwndFrom = window;
    draw.hdr.idFrom = UINT_PTR(GetWindowLongPtrW(window, GWLP_ID));
    draw.hdr.code = NM_CUSTOMDRAW;
    draw.hdc = dc;
    draw.rc = client;
    draw.dwDrawStage = CDDS_PREPAINT;
    // Without a parent the answer is 0, which also turns off the notifications for single items.
    const LRESULT wanted = parent ? SendMessageW(parent, WM_NOTIFY, draw.hdr.idFrom, LPARAM(&draw)) : 0;
    HBRUSH face = GetSysColorBrush(COLOR_BTNFACE);
    FillRect(dc, &client, face);
    SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    int left = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
        const RECT item{left, 0, left + columns[i].width, client.bottom};
        left = item.right;
        // The colours are reset for each item before the parent is asked, so a colour set for one
        // item does not carry over to the next.
        SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        if (wanted & CDRF_NOTIFYITEMDRAW) {
            draw.dwDrawStage = CDDS_ITEMPREPAINT;
            draw.dwItemSpec = i;
            draw.rc = item;
            draw.lItemlParam = columns[i].data;
            (void)SendMessageW(parent, WM_NOTIFY, draw.hdr.idFrom, LPARAM(&draw));
        }
        // The parent answers through the DC: whatever background colour it left there fills the
        // item. The return value of the item notification is not used.
        HBRUSH back = CreateSolidBrush(GetBkColor(dc));
        FillRect(dc, &item, back);
        DeleteObject(back);
        // The text is inset by 6 pixels on both sides: an item from 100 to 140 draws its text
        // between 106 and 134.
        RECT text{item.left + 6, item.top, item.right - 6, item.bottom};
        SetBkMode(dc, TRANSPARENT);
        DrawTextW(dc, columns[i].text.c_str(), -1, &text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    }
    // Past the last item the band keeps the colour the items were given.
    const RECT rest{left, 0, client.right, client.bottom};
    // Without columns the button face filled earlier stays. Otherwise the DC still holds the last
    // item's background colour.
    if (!columns.empty() && rest.left < rest.right) {
        HBRUSH back = CreateSolidBrush(GetBkColor(dc));
        FillRect(dc, &rest, back);
        DeleteObject(back);
    }
    EndPaint(window, &paint);
}

LRESULT HeaderMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Painting is handled before the mutex is taken because PaintHeader locks it itself.
    if (message == WM_PAINT) {
        PaintHeader(window);
        return 0;
    }
    std::unique_lock<std::mutex> hold(Lock());
    List& header = Lists()[window];
    switch (message) {
    case HDM_GETITEMCOUNT:
        return LRESULT(header.columns.size());
    case HDM_INSERTITEMW: {
        const auto* item = reinterpret_cast<const HDITEMW*>(lParam);
        Column column;
        // Fields the mask does not name get zero or empty text.
        column.width = (item->mask & HDI_WIDTH) ? item->cxy : 0;
        column.text = (item->mask & HDI_TEXT) && item->pszText ? item->pszText : u"";
        column.format = (item->mask & HDI_FORMAT) ? item->fmt : 0;
        column.data = (item->mask & HDI_LPARAM) ? item->lParam : 0;
        // An index past the end appends: index 9 with three columns inserts at 3, and 3 is
        // returned.
        const size_t at = std::min(size_t(wParam), header.columns.size());
        header.columns.insert(header.columns.begin() + ptrdiff_t(at), column);
        return LRESULT(at);
    }
    case HDM_GETITEMW:
    case HDM_SETITEMW: {
        auto* item = reinterpret_cast<HDITEMW*>(lParam);
        // WPARAM is unsigned, so an index of -1 turns into a huge value and is refused here too.
        if (wParam >= header.columns.size()) {
            return FALSE;
        }
        Column& column = header.columns[wParam];
        if (message == HDM_SETITEMW) {
            // Fields not named in the mask keep their present value, and so does the text when the
            // pointer is null.
            column.width = (item->mask & HDI_WIDTH) ? item->cxy : column.width;
            column.text = (item->mask & HDI_TEXT) && item->pszText ? item->pszText : column.text;
            column.format = (item->mask & HDI_FORMAT) ? item->fmt : column.format;
            return TRUE;
        }
        // Width, format and data are written back whatever the mask says. Text needs its mask bit,
        // because it is copied into the caller's buffer.
        item->cxy = column.width;
        item->fmt = column.format;
        item->lParam = column.data;
        if (item->mask & HDI_TEXT) {
            CopyText(column.text, item->pszText, item->cchTextMax);
        }
        return TRUE;
    }
    case HDM_GETITEMRECT: {
        if (wParam >= header.columns.size()) {
            return FALSE;
        }
        // The left edge is the sum of the widths before the item: with widths 100, 60 and 80, item
        // 2 spans 160 to 240.
        int left = 0;
        for (size_t i = 0; i < wParam; ++i) {
            left += header.columns[i].width;
        }
        RECT client;
        // The mutex is released around the window call, and the column is then looked up afresh,
        // not through the earlier reference.
        hold.unlock();
        GetClientRect(window, &client);
        hold.lock();
        *reinterpret_cast<RECT*>(lParam) = RECT{left, 0, left + Lists()[window].columns[wParam].width, client.bottom};
        return TRUE;
    }
    // Erasing the record keeps a later window that gets the same handle value from inheriting
    // these columns. The reference taken above is dangling from here on.
    case WM_NCDESTROY:
        Lists().erase(window);
        return 0;
    default:
        // Default handling can send this window further messages, which need the mutex.
        hold.unlock();
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// The list's columns live in its header, as on Windows.
List* HeaderOf(List& list) {
    // The caller must hold the mutex, and the pointer is good only while it does. The result is
    // null before the header exists and after it has been destroyed.
    auto found = Lists().find(list.header);
    return found == Lists().end() ? nullptr : &found->second;
}

void PaintList(HWND window) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    std::unique_lock<std::mutex> hold(Lock());
    // List and header are copied under one lock, so rows and columns belong to the same moment and
    // drawing runs without the mutex. Without a header record there are no columns, and only the
    // background is painted.
    const List list = Lists()[window];
    const List header = HeaderOf(Lists()[window]) ? *HeaderOf(Lists()[window]) : List{};
    hold.unlock();
    HBRUSH back = CreateSolidBrush(list.back);
    FillRect(dc, &client, back);
    DeleteObject(back);
    SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    SetTextColor(dc, list.text);
    SetBkColor(dc, list.textBack);
    for (size_t row = 0; row < list.items.size(); ++row) {
        int left = 0;
        for (size_t column = 0; column < header.columns.size(); ++column) {
            // Cells are inset by 2 pixels at the sides. With widths 100 and 60, row 1 of column 1
            // spans 102 to 158 across and 36 to 52 down.
            RECT cell{left + 2, kHeaderHeight + int(row) * kRowHeight, left + header.columns[column].width - 2,
                      kHeaderHeight + int(row + 1) * kRowHeight};
            // A row may hold fewer texts than there are columns; the missing ones draw as empty.
            const std::u16string& text = column < list.items[row].texts.size() ? list.items[row].texts[column] : u"";
            DrawTextW(dc, text.c_str(), -1, &cell, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
            left += header.columns[column].width;
        }
    }
    EndPaint(window, &paint);
}

LRESULT ListMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // This runs before the mutex is taken, because creating the header sends it messages that end
    // in HeaderMessage, which locks the same mutex.
    if (message == WM_CREATE) {
        RECT client;
        GetClientRect(window, &client);
        HWND header = CreateWindowExW(0, u"SysHeader32", nullptr, WS_CHILD | WS_VISIBLE, 0, 0, client.right,
                                      kHeaderHeight, window, nullptr, nullptr, nullptr);
        std::lock_guard<std::mutex> hold(Lock());
        Lists()[window].header = header;
        return 0;
    }
    if (message == WM_PAINT) {
        PaintList(window);
        return 0;
    }
    std::unique_lock<std::mutex> hold(Lock());
    List& list = Lists()[window];
    switch (message) {
    case LVM_GETHEADER:
        return reinterpret_cast<LRESULT>(list.header);
    // The colour messages only store the value; it shows at the next paint.
    case LVM_SETBKCOLOR:
        list.back = COLORREF(lParam);
        return TRUE;
    case LVM_GETBKCOLOR:
        return LRESULT(list.back);
    case LVM_SETTEXTCOLOR:
        list.text = COLORREF(lParam);
        return TRUE;
    case LVM_GETTEXTCOLOR:
        return LRESULT(list.text);
    case LVM_SETTEXTBKCOLOR:
        list.textBack = COLORREF(lParam);
        return TRUE;
    case LVM_GETTEXTBKCOLOR:
        return LRESULT(list.textBack);
    case LVM_GETITEMCOUNT:
        return LRESULT(list.items.size());
    case LVM_DELETEALLITEMS:
        // Only the rows go; the columns stay, since they belong to the header's record.
        list.items.clear();
        hold.unlock();
        InvalidateRect(window, nullptr, TRUE);
        return TRUE;
    case LVM_INSERTCOLUMNW:
    case LVM_GETCOLUMNW:
    case LVM_GETCOLUMNWIDTH:
    case LVM_SETCOLUMNWIDTH: {
        // The handle is copied while the mutex is held, because the list reference must not be
        // used after the unlock. The header then locks for itself when it handles the forwarded
        // message.
        const HWND header = list.header;
        hold.unlock();
        if (message == LVM_GETCOLUMNWIDTH || message == LVM_SETCOLUMNWIDTH) {
            HDITEMW item{};
            item.mask = HDI_WIDTH;
            // For a query this value is overwritten by the header's answer; if the column does not
            // exist, the send fails and the width is 0.
            item.cxy = int(lParam);
            if (message == LVM_SETCOLUMNWIDTH) {
                return SendMessageW(header, HDM_SETITEMW, wParam, reinterpret_cast<LPARAM>(&item));
            }
            return SendMessageW(header, HDM_GETITEMW, wParam, reinterpret_cast<LPARAM>(&item)) ? item.cxy : 0;
        }
        auto* column = reinterpret_cast<LVCOLUMNW*>(lParam);
        HDITEMW item{};
        // Each LVCF_ bit is translated to its HDI_ counterpart, so the header changes or fills
        // just what the caller named.
        item.mask = ((column->mask & LVCF_WIDTH) ? HDI_WIDTH : 0) | ((column->mask & LVCF_TEXT) ? HDI_TEXT : 0) |
                    ((column->mask & LVCF_FMT) ? HDI_FORMAT : 0);
        item.cxy = column->cx;
        // The caller's own buffer is passed on, so the header writes the text straight into it and
        // only width and format need copying back.
        item.pszText = column->pszText;
        item.cchTextMax = column->cchTextMax;
        item.fmt = column->fmt;
        if (message == LVM_INSERTCOLUMNW) {
            return SendMessageW(header, HDM_INSERTITEMW, wParam, reinterpret_cast<LPARAM>(&item));
        }
        if (!SendMessageW(header, HDM_GETITEMW, wParam, reinterpret_cast<LPARAM>(&item))) {
            return FALSE;
        }
        column->cx = item.cxy;
        column->fmt = item.fmt;
        return TRUE;
    }
    case LVM_INSERTITEMW: {
        const auto* lv = reinterpret_cast<const LVITEMW*>(lParam);
        Item item;
        // The text always goes to sub-item 0, so an inserted row has at least one text, possibly
        // empty.
        item.texts.push_back((lv->mask & LVIF_TEXT) && lv->pszText ? lv->pszText : u"");
        item.state = (lv->mask & LVIF_STATE) ? (lv->state & lv->stateMask) : 0;
        item.data = (lv->mask & LVIF_PARAM) ? lv->lParam : 0;
        // A negative index inserts at the front and one past the end appends: with three rows, -1
        // gives 0 and 50 gives 3.
        const size_t at = std::min(size_t(std::max(lv->iItem, 0)), list.items.size());
        list.items.insert(list.items.begin() + ptrdiff_t(at), item);
        hold.unlock();
        InvalidateRect(window, nullptr, TRUE);
        return LRESULT(at);
    }
    case LVM_SETITEMW:
    case LVM_SETITEMTEXTW:
    case LVM_SETITEMSTATE: {
        const auto* lv = reinterpret_cast<const LVITEMW*>(lParam);
        // LVM_SETITEMW carries the row in the structure, the other two in wParam. A negative row
        // becomes huge as size_t and fails the range check.
        const size_t index = message == LVM_SETITEMW ? size_t(lv->iItem) : size_t(wParam);
        if (index >= list.items.size() || lv->iSubItem < 0) {
            return FALSE;
        }
        Item& item = list.items[index];
        if (message == LVM_SETITEMTEXTW || (lv->mask & LVIF_TEXT)) {
            // The row grows to reach the sub-item and never shrinks: setting sub-item 3 on a row
            // with one text leaves four, with 1 and 2 empty.
            item.texts.resize(std::max(item.texts.size(), size_t(lv->iSubItem) + 1));
            item.texts[size_t(lv->iSubItem)] = lv->pszText ? lv->pszText : u"";
        }
        if (message == LVM_SETITEMSTATE || (lv->mask & LVIF_STATE)) {
            // Only bits in stateMask change. State 3 with mask 2 and new state 0 becomes 1.
            item.state = (item.state & ~lv->stateMask) | (lv->state & lv->stateMask);
        }
        hold.unlock();
        InvalidateRect(window, nullptr, TRUE);
        return TRUE;
    }
    case LVM_GETITEMSTATE:
        // A row out of range reads as no state bits.
        return wParam < list.items.size() ? LRESULT(list.items[wParam].state & UINT(lParam)) : 0;
    case LVM_GETITEMW:
    case LVM_GETITEMTEXTW: {
        auto* lv = reinterpret_cast<LVITEMW*>(lParam);
        const size_t index = message == LVM_GETITEMW ? size_t(lv->iItem) : size_t(wParam);
        if (index >= list.items.size() || lv->iSubItem < 0) {
            return message == LVM_GETITEMW ? FALSE : 0;
        }
        const Item& item = list.items[index];
        // A sub-item that was never set reads as empty text and is not an error.
        const std::u16string text = size_t(lv->iSubItem) < item.texts.size() ? item.texts[size_t(lv->iSubItem)] : u"";
        if (message == LVM_GETITEMTEXTW || (lv->mask & LVIF_TEXT)) {
            CopyText(text, lv->pszText, lv->cchTextMax);
        }
        if (lv->mask & LVIF_STATE) {
            lv->state = item.state & lv->stateMask;
        }
        if (lv->mask & LVIF_PARAM) {
            lv->lParam = item.data;
        }
        // The text message returns the number of characters copied, without the terminator: ten
        // characters into a buffer of 5 give 4.
        return message == LVM_GETITEMW
                   ? TRUE
                   : LRESULT(std::min<size_t>(text.size(), size_t(std::max(lv->cchTextMax - 1, 0))));
    }
    case LVM_GETITEMRECT: {
        if (wParam >= list.items.size()) {
            return FALSE;
        }
        auto* rect = reinterpret_cast<RECT*>(lParam);
        // The caller passes the kind of rectangle in the left field, so it must be read before the
        // result overwrites it.
        const int kind = rect->left;
        int width = 0;
        int first = 0;
        // A label is as wide as the first column, and other kinds span all columns: widths 100 and
        // 60 give 100 or 160. Without a header both are 0.
        if (const List* header = HeaderOf(list)) {
            for (size_t i = 0; i < header->columns.size(); ++i) {
                width += header->columns[i].width;
            }
            first = header->columns.empty() ? 0 : header->columns[0].width;
        }
        // Row 3 gets top 68 and bottom 84, the same band in which PaintList draws it.
        const int top = kHeaderHeight + int(wParam) * kRowHeight;
        *rect = RECT{0, top, kind == LVIR_LABEL ? first : width, top + kRowHeight};
        return TRUE;
    }
    case WM_NCDESTROY:
        // Only the list's record goes here; the header removes its own when it receives this
        // message.
        Lists().erase(window);
        return 0;
    default:
        hold.unlock();
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

namespace Platform {
// The list classes' own messages, for Controls.cpp to register.
LRESULT ListViewMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return ListMessage(window, message, wParam, lParam);
}
LRESULT HeaderControlMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return HeaderMessage(window, message, wParam, lParam);
}
}  // namespace Platform
