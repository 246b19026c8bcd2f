#pragma once
// The skinned combo box: a framed field with the selected item, a skinned drop button (1041)
// and its own drop list, a top-most tool window under the field.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Framework/Wnd.h"
#include "Window/HXButton.h"

#ifndef CB_SETCURSEL
#define CB_SETCURSEL 0x014Eu
#define CBN_SELCHANGE 1
#endif

class CHXItemData {
public:
    struct Item {
        std::string text;  // UTF-8
        uint32_t data = 0;
    };
    virtual ~CHXItemData() = default;

    std::vector<Item> items;
    int selection = -1;
};

class CHXComboBox;

class CHXComboSub : public CWnd {
public:
    CHXComboSub(CHXComboBox& combo, CHXItemData& data) : m_combo(combo), m_data(data) {}

    // Made on first use, under the combo in screen coordinates.
    bool Make();
    void Place();
    // Item i's rectangle in the client area.
    RECT ItemRect(int index) const;
    int ItemAt(int y) const;
    int HotItem() const { return m_hot; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    void Paint(HDC dc);

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void Measure();

    CHXComboBox& m_combo;
    CHXItemData& m_data;
    int m_hot = -1;
    int m_previous = -1;
    int m_width = 0;
    int m_height = 0;
    int m_itemHeight = 0;
};

class CHXComboBox : public CWnd {
public:
    static constexpr UINT kDropButtonId = 1041;

    CHXComboBox();
    ~CHXComboBox() override;

    bool Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);

    int AddString(const std::string& text);  // the new count
    bool SetItemData(int index, uint32_t data);
    uint32_t GetItemData(int index) const;  // 0 out of range
    int SetCurSel(int index);               // -1 at or beyond the count
    int GetCurSel() const { return m_data.selection; }
    int GetCount() const { return int(m_data.items.size()); }
    void GetText(int index, std::string& text) const;  // empty out of range
    bool IsDropped() const;
    void ShowDropList();
    void HideDropList();
    void ToggleDropList();

    CHXComboSub& DropList() { return *m_list; }
    CHXButton& DropButton() { return m_button; }
    // The font the parent dialog draws with (null: the stock GUI font).
    HFONT ParentFont() const;
    void Paint(HDC dc);

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    int OnCreateWindow();
    void OnSetCurSel(int index);

    CHXItemData m_data;
    CHXButton m_button;
    std::unique_ptr<CHXComboSub> m_list;
};

// The frame both draw: black pen, grey outer fill, the inside filled with `inside`, soft corners.
void DrawComboFrame(HDC dc, const RECT& client, COLORREF inside);
