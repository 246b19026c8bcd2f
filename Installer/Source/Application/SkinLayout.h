#pragma once
// The table-driven placement of a skinned dialog's controls: each entry places one control of
// the dialog, gives it a skinned control object of its kind drawn over the dialog's background,
// or has the layout draw its text when the dialog paints.
#include <cstdint>
#include <string>
#include <vector>

#include "Shared/SkinHandling/HXCustomWnd.h"

class CHXBmpButton;

// The skin's button pictures carry no words, so that they serve every language: the button draws
// its own text over them, in the colour of the skin's lettering.
void DrawButtonTextOverPictures(CHXBmpButton& button);

// One control of the table; a table ends with an entry whose control id is 0. A negative x or y
// counts from the right or bottom edge of the dialog's client area.
struct SkinLayoutEntry {
    enum Flags : uint32_t {
        kList = 0x01,
        kProgress = 0x02,
        kButton = 0x04,
        kOverlayButton = 0x08,  // a button with overlays whose region is left alone
        kPlaceOnly = 0x10,
        kStatic = 0x20,
        kPlace = 0x80,
        kDrawText = 0x800,
        kStaticOption = 0x1000,
        kCentreText = 0x2000,
        kHidden = 0x4000,  // also the mark of an entry whose control object the layout made
        kDisabled = 0x8000,
        kBottomText = 0x80000,
    };

    int id;
    int x;
    int y;
    int width;
    int height;
    const char* text;  // UTF-8, null or empty for none
    uint32_t flags;
    CHXCustomWnd* control;  // made and owned by the layout
    COLORREF textColour;
    COLORREF backgroundColour;
};

// A button's images: normal, over, down, disabled, then the two overlays. They stay the caller's.
struct SkinButtonImages {
    int id;
    HBITMAP images[6];
};

class SkinLayout {
public:
    static constexpr COLORREF kDefaultText = 0;
    static constexpr COLORREF kDefaultBackground = 0xFFFFFF;
    static constexpr COLORREF kDisabledText = 0x7F7F7F;

    SkinLayout() = default;
    ~SkinLayout() { Clear(); }
    SkinLayout(const SkinLayout&) = delete;
    SkinLayout& operator=(const SkinLayout&) = delete;

    void SetTable(SkinLayoutEntry* table, HBITMAP background);
    // False at the first control id that has images already; those before it are kept.
    bool AddButtonImages(const SkinButtonImages* list, int count);
    // Places the controls of the table that the dialog has and gives them their objects.
    void Apply(HWND dialog);
    // Draws the texts of the entries flagged kDrawText.
    void Paint(HWND dialog, HDC dc);
    CHXCustomWnd* GetControl(int id) const;
    // For the first button entry of the id; the images stay the caller's.
    void SetButtonImages(int id, HBITMAP normal, HBITMAP over, HBITMAP down, HBITMAP disabled);
    // Deletes the objects the layout made and forgets the table, images and colours.
    void Clear();

    const SkinButtonImages* FindButtonImages(int id) const;

private:
    void Resolve(HWND dialog);
    CHXCustomWnd* MakeControl(const SkinLayoutEntry& entry) const;
    void SetUp(SkinLayoutEntry& entry, HWND control) const;

    SkinLayoutEntry* m_table = nullptr;
    HBITMAP m_background = nullptr;
    COLORREF m_textColour = kDefaultText;
    COLORREF m_backgroundColour = kDefaultBackground;
    std::vector<SkinButtonImages> m_buttons;
    bool m_resolved = false;
};
