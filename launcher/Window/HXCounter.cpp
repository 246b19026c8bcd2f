/*
 * Draws a string as a row of bitmaps, one per character, over the parent background kept in
 * m_background. The setters only store glyphs and text; Paint looks each character up, takes its x
 * from Layout and blends it into the helper's buffer, which is flushed once at the end. Until a
 * first glyph has loaded, nothing is painted.
 */
#include "Window/HXCounter.h"

bool CHXCounter::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CreateEx(0, nullptr, "", style, rect, parent, id);
}

// Glyphs are held by pointer, so an address from Find stays valid while the vector grows. For a
// character added twice, the first picture wins.
bool CHXCounter::AddGlyph(const char* skinName, char character) {
    auto glyph = std::make_unique<Glyph>();
    if (!glyph->bitmap.LoadBitmap(skinName, 0))
        return false;
    glyph->character = character;
    m_glyphs.push_back(std::move(glyph));
    return true;
}

void CHXCounter::SetText(const std::string& text) {
    m_text = text;
    if (m_hWnd)
        Invalidate(false);
}

void CHXCounter::SetBackground(HBITMAP bitmap, int x, int y) {
    m_background = {bitmap, x, y};
}

const CHXCounter::Glyph* CHXCounter::Find(char character) const {
    for (const auto& glyph : m_glyphs)
        if (glyph->character == character)
            return glyph.get();
    return nullptr;
}

// Right-aligned example: width 100, three glyphs of 10 and spacing 2 start at 100 - 4 - 30 = 66,
// giving 66, 78, 90 and the end entry 102. A character without a glyph has width 0 but still takes
// its spacing.
std::vector<int> CHXCounter::Layout(int clientWidth) const {
    const int n = int(m_text.size());
    int widths = 0;
    int halves = 0;
    for (char c : m_text) {
        const Glyph* glyph = Find(c);
        const int w = glyph ? glyph->bitmap.Width() : 0;
        widths += w;
        halves += w / 2;
    }
    int x = 0;
    if (m_align == kRight)
        x = clientWidth - (n - 1) * m_spacing - widths;
    else if (m_align == kCentre)
        x = (((n - 1) * m_spacing + clientWidth) >> 1) - halves;
    std::vector<int> positions;
    positions.reserve(size_t(n) + 1);
    for (char c : m_text) {
        positions.push_back(x);
        const Glyph* glyph = Find(c);
        x += (glyph ? glyph->bitmap.Width() : 0) + m_spacing;
    }
    positions.push_back(x);
    return positions;
}

void CHXCounter::Paint(HDC dc) {
    if (m_glyphs.empty())
        return;
    const RECT client = GetClientRect();
    CDrawHelper helper;
    if (!BeginOverBackground(helper, dc, client, m_background))
        return;
    const std::vector<int> positions = Layout(client.right - client.left);
    CSkinBlitter blitter(helper.Buffer());
    for (size_t i = 0; i < m_text.size(); ++i) {
        const Glyph* glyph = Find(m_text[i]);
        if (glyph)
            blitter.AlphaBlit(glyph->bitmap, positions[i], client.top, -1, -1, 0, 0, -1, -1, nullptr);
    }
    helper.Flush(nullptr, 0, 0, -1, -1, 0, 0);
}

LRESULT CHXCounter::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_background.Take(message, wParam, lParam))
        return 0;
    switch (message) {
    case WM_PAINT:
        Paint(CPaintDC(m_hWnd));
        return 0;
    // The nonzero answer leaves the background to Paint, which avoids flicker.
    case WM_ERASEBKGND:
    case WM_LBUTTONDOWN:
        return 1;
    default:
        break;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}
