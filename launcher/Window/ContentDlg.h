#pragma once
// The launcher's secondary windows: a borderless host that carries a background image, a title
// and its pages, and the pages, pop-ups centred over the host that draw the host's background
// under their own content so that both look like one window.
#include <string>
#include <vector>

#include "Framework/Dialog.h"
#include "Framework/GdiObjects.h"
#include "Window/Listener.h"

// From a page to its host: hide the page and end the modal run with wParam.
constexpr UINT kEndHostMessage = WM_APP + 1;
// Show the page of template wParam.
constexpr UINT kShowPageMessage = WM_APP + 4;
// Centre the current page.
constexpr UINT kCentrePageMessage = WM_APP + 200;

constexpr UINT kHostTemplateId = 158;

// One control of a page's layout, in the host background's coordinates.
struct LayoutRow {
    int32_t id, x, y, width, height;
};

class CDialogFrameEx;

class CContentDlg : public CDialog, public CListener {
public:
    explicit CContentDlg(UINT templateId) : CDialog(templateId) {}
    ~CContentDlg() override;

    void SetPicture(const std::string& name, int x, int y);
    void SetRegion(const POINT* points, int count);
    bool ApplyRegion();
    void SetDragAreas(std::vector<RECT> areas) { m_dragAreas = std::move(areas); }
    bool IsInDragArea(int x, int y) const;
    void DrawBackground(HDC dc);

    // Before the host shows the page; false keeps it hidden.
    virtual bool OnShowPage(UINT previousPageId) {
        (void)previousPageId;
        return true;
    }
    // The page's own content over the background.
    virtual bool DrawContent(HDC dc) {
        (void)dc;
        return true;
    }

    CDialogFrameEx* Host() const;
    // Places the rows' controls (less the host's margins) and sends each its background.
    void LayOutRows(const LayoutRow* rows);

protected:
    bool OnInitDialog() override;
    int OnCreate(CREATESTRUCTW* create) override;
    void OnDestroy() override;
    void OnPaint() override;
    bool OnEraseBkgnd(HDC dc) override;
    void OnLButtonDown(UINT flags, POINT point) override;

private:
    std::string m_pictureName;
    HBITMAP m_picture = nullptr;
    bool m_pictureConverted = false;
    int m_pictureX = 0;
    int m_pictureY = 0;
    bool m_convert = true;
    CRgn m_region;
    std::vector<RECT> m_dragAreas{RECT{0, 0, 0, 30}};
};

class CDialogFrameEx : public CDialog {
public:
    explicit CDialogFrameEx(CWnd* parent = nullptr) : CDialog(kHostTemplateId, parent) {}
    ~CDialogFrameEx() override = default;

    bool AddPage(CContentDlg* page, UINT templateId);
    bool ShowPage(UINT templateId);
    void SetBackground(HBITMAP bitmap) { m_background = bitmap; }
    HBITMAP GetBackground() const { return m_background; }
    void SetMargins(int x, int y, bool apply);
    POINT GetMargins() const { return {m_marginX, m_marginY}; }
    void SetTitle(const std::string& title) { m_title = title; }
    void SetCreateAll(bool createAll) { m_createAll = createAll; }
    CContentDlg* CurrentPage() const { return m_current; }
    UINT CurrentPageId() const { return m_currentId; }

protected:
    bool OnInitDialog() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnPaint() override;
    bool OnEraseBkgnd(HDC dc) override;
    void OnDestroy() override;

private:
    struct Page {
        CContentDlg* page;
        UINT id;
    };
    bool CreatePage(const Page& page);
    void ResizePage();
    void CentrePage();
    void LayerToBackground();

    int m_marginX = 0;
    int m_marginY = 0;
    HBITMAP m_background = nullptr;
    UINT m_currentId = 0;
    CContentDlg* m_current = nullptr;
    bool m_createAll = false;
    std::string m_title;
    std::vector<Page> m_pages;
};

// The host's and the pages' window shapes (templates 158 and the pages' own), registered once.
void RegisterContentTemplates();
// A page's shape under the id: a 400 x 300 popup, sized and centred by its host when shown.
void RegisterPageTemplate(UINT id);
