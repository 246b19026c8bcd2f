#pragma once
// The help page (links to the publisher's pages, the repair tool and the system information),
// the options menu (the two preference pages) and the system-information page.
#include <memory>
#include <vector>

#include "Dialogs/LinkButtons.h"
#include "Window/ContentDlg.h"
#include "Window/HXButton.h"
#include "Window/ListCtrlColor.h"

namespace Launcher {

constexpr UINT kSysInfoTemplate = 105;
constexpr UINT kDownloadPrefTemplate = 161;
constexpr UINT kHelpTemplate = 163;
constexpr UINT kMenuTemplate = 163;
constexpr UINT kGamePrefTemplate = 164;
constexpr UINT kLanguageChangedMessage = WM_APP + 100;
constexpr int kRepairResult = 1054;

// The pages' window shapes, registered once.
void RegisterPageTemplates();

// A page of link buttons, laid out by the locale's states.
class CLinkPage : public CContentDlg {
public:
    CLinkPage(const LinkButtonRow* rows, bool helpPage);
    CHXButton* Button(int id);

protected:
    int OnCreate(CREATESTRUCTW* create) override;
    void OnDestroy() override;
    bool OnInitDialog() override;
    bool OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnOK() override;
    void OnCancel() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void Refresh(bool layOut);

    const LinkButtonRow* m_rows;
    bool m_help;
    std::vector<std::unique_ptr<CHXButton>> m_buttons;
};

class CHelpDlg : public CLinkPage {
public:
    CHelpDlg() : CLinkPage(kHelpButtonRows, true) {}
};

class CMenuDlg : public CLinkPage {
public:
    CMenuDlg() : CLinkPage(kMenuButtonRows, false) {}
};

class CSysInfoDlg : public CContentDlg {
public:
    CSysInfoDlg() : CContentDlg(kSysInfoTemplate) {}
    bool OnShowPage(UINT previousPageId) override;
    bool DrawContent(HDC dc) override;
    CListCtrlColor& List() { return m_list; }

protected:
    int OnCreate(CREATESTRUCTW* create) override;
    bool OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

private:
    CListCtrlColor m_list;
    CHXButton m_ok;
};

}  // namespace Launcher
