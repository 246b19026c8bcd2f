#pragma once
// The skinned test dialog of the picture tests: a skin archive of bitmaps made here, and a
// dialog with buttons in every state, a checked button, a progress bar, a static and a scroll bar.
#include <memory>

#include "Shared/SkinHandling/ColorEdit.h"
#include "Shared/SkinHandling/HXBmpButton.h"
#include "Shared/SkinHandling/HXProgressBar.h"
#include "Shared/SkinHandling/HXScrollBar.h"
#include "Shared/SkinHandling/HXStatic.h"
#include "Support/TempFolder.h"

namespace SkinTest {

class Scene {
public:
    static constexpr int kButtons = 5;
    Scene();
    ~Scene();
    // Writes the skin archive, opens it and makes the dialog at (x, y) on the screen.
    bool Build(int x, int y);
    // Hover on button 1, pressed on 2, disabled 3, checked 4 (button 0 stays normal).
    void SetStates();
    HWND Dialog() const { return m_dialog; }
    HWND Button(int i) const { return m_buttonWindows[i]; }
    int Clicks() const;

private:
    HBITMAP Load(const char* name);

    TestSupport::TempFolder m_folder;
    HWND m_dialog = nullptr;
    CHXBmpDlg m_frame;
    CHXBmpButton m_buttons[kButtons];
    HWND m_buttonWindows[kButtons] = {};
    CHXProgressBar m_progress;
    CHXStatic m_static;
    CHXScrollBar m_scroll;
    HBITMAP m_bitmaps[16] = {};
    int m_loaded = 0;
};

}  // namespace SkinTest
