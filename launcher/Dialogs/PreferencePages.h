#pragma once
// The two preference pages of the options host: the game's graphics, sound and language
// (CGamePrefDlg) and the background downloader's behaviour (CDownloadPrefDlg). Each draws its
// labelled rows, loads its values when shown and stores them on OK only.
#include <memory>

#include "Dialogs/InfoPages.h"
#include "Settings/GameConfig.h"
#include "Window/BackgroundPreferences.h"
#include "Window/HXComboBox.h"
#include "Window/HXSlider.h"

namespace Launcher {

struct LabelRow {
    int id;
    RECT rect;  // in the host image's coordinates
    const char* label;
    const char* key;  // the translated label, or null for the built-in one
    bool bullet;
};

// The background downloader's registry values under "Halvorix Downloader", as the main window
// reads them (ReadBackgroundPreferences).
bool WriteDownloadMode(int mode);
bool WriteFullSpeed(bool fullSpeed);
bool WritePeerToPeer(bool enabled);

class CPreferencePage : public CContentDlg {
public:
    CPreferencePage(UINT templateId, const LabelRow* labels, int labelIndent);
    bool DrawContent(HDC dc) override;

protected:
    bool MakeCheckBox(CHXButton& box, int id);
    bool MakeOkCancel();
    void TranslateLabels();
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    virtual void DrawBeforeRows(HDC dc) { (void)dc; }

    CHXButton m_ok, m_cancel;

private:
    const LabelRow* m_rows;
    std::vector<std::string> m_labels;
    int m_indent;
};

class CGamePrefDlg : public CPreferencePage {
public:
    CGamePrefDlg();
    bool OnShowPage(UINT previousPageId) override;
    CHXButton* CheckBox(int id);
    CHXSlider* Slider(int id);
    CHXComboBox& Languages() { return m_languages; }

protected:
    int OnCreate(CREATESTRUCTW* create) override;
    bool OnInitDialog() override;
    bool OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnOK() override;
    void OnCancel() override;
    void OnLButtonDown(UINT flags, POINT point) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void LoadControls();
    void CloseLanguageList();
    void Reset();

    std::unique_ptr<GameConfig> m_config;
    CHXButton m_fullScreen, m_highlight, m_trilinear, m_hardware, m_openGl, m_reset;
    CHXSlider m_texture, m_anisotropic, m_channels;
    CHXComboBox m_languages;
    std::vector<int32_t> m_supported;
};

class CDownloadPrefDlg : public CPreferencePage {
public:
    CDownloadPrefDlg();
    bool OnShowPage(UINT previousPageId) override;
    CHXButton* CheckBox(int id);

protected:
    int OnCreate(CREATESTRUCTW* create) override;
    bool OnInitDialog() override;
    bool OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnOK() override;
    void OnCancel() override;
    void DrawBeforeRows(HDC dc) override;

private:
    CHXButton m_while, m_after, m_throttle, m_peer;
    BackgroundPreferences m_shown;
};

// The language index the game pages share: -1 until read from the product.
int32_t& GamePagesLanguage();

}  // namespace Launcher
