#pragma once
// A text shown in skin glyphs (the digits of a counter), aligned in the control.
#include <memory>
#include <string>
#include <vector>

#include "Framework/Wnd.h"
#include "Window/SkinDraw.h"
#include "Window/WidgetMessages.h"

class CHXCounter : public CWnd {
public:
    enum Align { kLeft = 0, kRight = 1, kCentre = 2 };

    struct Glyph {
        CHXBitmap bitmap;
        char character = 0;
    };

    CHXCounter() = default;
    ~CHXCounter() override = default;

    bool Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);

    // False when the skin has no such picture (the glyph is not kept).
    bool AddGlyph(const char* skinName, char character);
    void SetText(const std::string& text);
    const std::string& GetText() const { return m_text; }
    void SetSpacing(int pixels) { m_spacing = pixels; }
    void SetAlign(int align) { m_align = align; }
    void SetBackground(HBITMAP bitmap, int x, int y);

    // The x of every character of the text in a client area of that width (the last entry is
    // where the next one would go).
    std::vector<int> Layout(int clientWidth) const;
    void Paint(HDC dc);

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    const Glyph* Find(char character) const;

    std::vector<std::unique_ptr<Glyph>> m_glyphs;
    std::string m_text;
    int m_spacing = 0;
    int m_align = kLeft;
    ParentBackground m_background;
};
