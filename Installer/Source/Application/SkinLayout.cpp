/*
 * Places the child controls of a dialog from a table the caller owns and binds skin objects to
 * them. SetTable and AddButtonImages come first, then Apply resolves the places against the
 * dialog's client area, creates the objects and dresses each one; Paint later draws the texts that
 * have no control. The layout writes into the table itself: resolved places, default colours,
 * object pointers and a mark for entries it gave an object. Clear deletes those objects and also
 * runs from the destructor, so the table has to outlive the layout or its last Clear.
 */
#include "Application/SkinLayout.h"

#include "Services/TextUtils.h"
#include "Shared/SkinHandling/ColorEdit.h"
#include "Shared/SkinHandling/HXBmpButton.h"
#include "Shared/SkinHandling/HXProgressBar.h"
#include "Shared/SkinHandling/HXStatic.h"

namespace {

constexpr int kButtonShape = 5;
constexpr int kFillInset = 12;  // the fill runs between the frame's rounded ends

bool IsButton(uint32_t flags) {
    return flags & (SkinLayoutEntry::kButton | SkinLayoutEntry::kOverlayButton);
}

}  // namespace

void SkinLayout::SetTable(SkinLayoutEntry* table, HBITMAP background) {
    m_table = table;
    m_background = background;
}

bool SkinLayout::AddButtonImages(const SkinButtonImages* list, int count) {
    for (int i = 0; i < count; ++i) {
        // Each item is stored before the next is checked, so an id repeated within the same list
        // is refused as well.
        if (FindButtonImages(list[i].id))
            return false;
        m_buttons.push_back(list[i]);
    }
    return true;
}

const SkinButtonImages* SkinLayout::FindButtonImages(int id) const {
    for (const SkinButtonImages& images : m_buttons) {
        if (images.id == id)
            return &images;
    }
    return nullptr;
}

// Turns places counted from the right or bottom edge into plain client coordinates: in a client
// area 400 high, y = -80 becomes 320. A colour of 0 means "take the layout's default". The results
// stay in the table, and Clear does not turn them back, so a table used again keeps the places of
// its first dialog.
void SkinLayout::Resolve(HWND dialog) {
    if (m_resolved || !m_table)
        return;
    RECT client{};
    GetClientRect(dialog, &client);
    for (SkinLayoutEntry* entry = m_table; entry->id; ++entry) {
        if (entry->x < 0)
            entry->x += client.right;
        if (entry->y < 0)
            entry->y += client.bottom;
        if (!entry->textColour)
            entry->textColour = m_textColour;
        if (!entry->backgroundColour)
            entry->backgroundColour = m_backgroundColour;
    }
    m_resolved = true;
}

// kPlaceOnly wins over every kind flag: such an entry is moved and sized but gets no object. The
// caller takes ownership; Apply stores the pointer in the entry and Clear deletes it.
CHXCustomWnd* SkinLayout::MakeControl(const SkinLayoutEntry& entry) const {
    if (entry.flags & SkinLayoutEntry::kPlaceOnly)
        return nullptr;
    if (IsButton(entry.flags))
        return new CHXBmpButton;
    if (entry.flags & SkinLayoutEntry::kStatic)
        return new CHXStatic;
    if (entry.flags & SkinLayoutEntry::kProgress)
        return new CHXProgressBar;
    if (entry.flags & SkinLayoutEntry::kList)
        return new CColorListCtrl;
    return nullptr;
}

// The casts below rely on the kind tests standing in the same order as in MakeControl. A new kind
// has to be added to both at the same position, or an object is treated as a class it is not.
void SkinLayout::SetUp(SkinLayoutEntry& entry, HWND control) const {
    const SkinButtonImages* images = FindButtonImages(entry.id);
    if (IsButton(entry.flags)) {
        auto* button = static_cast<CHXBmpButton*>(entry.control);
        if (images) {
            button->SetStateBitmaps(images->images[0], images->images[1], images->images[2], images->images[3],
                                    kHXMagenta);
            if (entry.flags & SkinLayoutEntry::kOverlayButton)
                button->SetOverlayBitmaps(images->images[4], images->images[5]);
        }
        button->SetBitmap(m_background, entry.x, entry.y);
        DrawButtonTextOverPictures(*button);
        if (!(entry.flags & SkinLayoutEntry::kOverlayButton))
            button->SetShape(kButtonShape);
        button->SizeToBitmap();
    } else if (entry.flags & SkinLayoutEntry::kStatic) {
        auto* text = static_cast<CHXStatic*>(entry.control);
        text->SetBitmap(m_background, entry.x, entry.y);
        if (entry.text && *entry.text)
            SetWindowTextW(control, Utf8ToWide(entry.text).c_str());
        text->SetColors(entry.textColour, kDisabledText, entry.backgroundColour);
        // kCentreText centres the text vertically; it says nothing about its horizontal place.
        UINT format = 0;
        if (entry.flags & SkinLayoutEntry::kCentreText)
            format |= DT_VCENTER;
        if (entry.flags & SkinLayoutEntry::kBottomText)
            format |= DT_BOTTOM;
        text->SetExtraFormat(format);
        text->SetLink((entry.flags & SkinLayoutEntry::kStaticOption) != 0);
    } else if (entry.flags & SkinLayoutEntry::kProgress) {
        auto* bar = static_cast<CHXProgressBar*>(entry.control);
        // For an entry 503 wide the fill runs from x = 12 to x = 491.
        const RECT fill{kFillInset, 0, entry.width - kFillInset, entry.height};
        // A progress bar keeps its two pictures in the first two slots of a button image record;
        // without a record both are null.
        bar->SetBitmaps(images ? images->images[0] : nullptr, images ? images->images[1] : nullptr, &fill);
        bar->SetBitmap(m_background, entry.x, entry.y);
        bar->SizeToBitmap();
    } else if (entry.flags & SkinLayoutEntry::kList) {
        auto* list = static_cast<CColorListCtrl*>(entry.control);
        list->SetColors(0xFFFFFF, 0, 0);
        list->Header().SetColors(0xFFFFFF, 0, 0, 0x393939);
    }
}

void SkinLayout::Apply(HWND dialog) {
    Resolve(dialog);
    if (!m_table)
        return;
    for (SkinLayoutEntry* entry = m_table; entry->id; ++entry) {
        HWND control = GetDlgItem(dialog, entry->id);
        // A table may name controls that this dialog does not have; they are passed over.
        if (!control)
            continue;
        if (entry->flags & SkinLayoutEntry::kHidden)
            ShowWindow(control, SW_HIDE);
        if (entry->flags & SkinLayoutEntry::kDisabled)
            EnableWindow(control, FALSE);
        // Without kPlace only the hiding and disabling above take effect.
        if (!(entry->flags & SkinLayoutEntry::kPlace))
            continue;
        SetWindowPos(control, nullptr, entry->x, entry->y, entry->width, entry->height, SWP_NOZORDER);
        if (!entry->control) {
            entry->control = MakeControl(*entry);
            if (!entry->control)
                continue;
            // The mark tells Paint to leave this entry's text to its control. It is set after the
            // kHidden test above, so the control stays visible on this pass; a further Apply
            // without a Clear between them would read the mark as a request to hide it.
            entry->flags |= SkinLayoutEntry::kHidden;
        }
        entry->control->Attach(control);
        SetUp(*entry, control);
    }
}

void SkinLayout::Paint(HWND dialog, HDC dc) {
    if (!m_table)
        return;
    // Without a font set on the dialog, the device context keeps the one it has. The old font and
    // background mode are put back at the end, because the context belongs to the caller.
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));
    HGDIOBJ oldFont = font ? SelectObject(dc, font) : nullptr;
    const int oldMode = SetBkMode(dc, TRANSPARENT);
    for (const SkinLayoutEntry* entry = m_table; entry->id; ++entry) {
        if (!(entry->flags & SkinLayoutEntry::kDrawText) || (entry->flags & SkinLayoutEntry::kHidden) || !entry->text)
            continue;
        SetTextColor(dc, (entry->flags & SkinLayoutEntry::kDisabled) ? kDisabledText : entry->textColour);
        // The places are used as they stand, so Apply must have resolved the negative ones before
        // the first paint.
        RECT place{entry->x, entry->y, entry->x + entry->width, entry->y + entry->height};
        DrawTextW(dc, Utf8ToWide(entry->text).c_str(), -1, &place, DT_WORDBREAK);
    }
    SetBkMode(dc, oldMode);
    if (oldFont)
        SelectObject(dc, oldFont);
}

// Null without a table, for an unknown id, and for an entry that has no object. The object stays
// the layout's, so the pointer is dead after Clear.
CHXCustomWnd* SkinLayout::GetControl(int id) const {
    if (!m_table)
        return nullptr;
    for (const SkinLayoutEntry* entry = m_table; entry->id; ++entry) {
        if (entry->id == id)
            return entry->control;
    }
    return nullptr;
}

void SkinLayout::SetButtonImages(int id, HBITMAP normal, HBITMAP over, HBITMAP down, HBITMAP disabled) {
    if (!m_table)
        return;
    for (SkinLayoutEntry* entry = m_table; entry->id; ++entry) {
        if (entry->id != id || !IsButton(entry->flags))
            continue;
        if (auto* button = static_cast<CHXBmpButton*>(entry->control)) {
            // Only the live object changes; the record that FindButtonImages returns keeps the
            // earlier pictures.
            button->SetStateBitmaps(normal, over, down, disabled, kHXMagenta);
            InvalidateRect(button->GetHwnd(), nullptr, FALSE);
        }
        return;
    }
}

void SkinLayout::Clear() {
    if (m_table) {
        for (SkinLayoutEntry* entry = m_table; entry->id; ++entry) {
            if (!entry->control)
                continue;
            delete entry->control;  // detaches a control still attached
            entry->control = nullptr;
            // The mark goes with the object, so that the next Apply shows the control again. An
            // entry that had no object keeps its kHidden, because there the flag came from the
            // table's author and not from Apply.
            entry->flags &= ~uint32_t(SkinLayoutEntry::kHidden);
        }
    }
    m_buttons.clear();
    m_resolved = false;
    m_table = nullptr;
    m_background = nullptr;
    m_textColour = kDefaultText;
    m_backgroundColour = kDefaultBackground;
}

void DrawButtonTextOverPictures(CHXBmpButton& button) {
    // A COLORREF is 0xBBGGRR, so this is red 255, green 236, blue 170.
    constexpr COLORREF kLettering = 0xAAECFF;  // a warm white
    button.SetDrawText(true);
    button.Style().normalColour = kLettering;
    button.Style().hoverColour = kLettering;
    button.Style().pressedColour = kLettering;
}
