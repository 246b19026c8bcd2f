/*
 * A modal host window and its pages are separate popups made to look like one. The host holds the
 * background bitmap, the margins and the list of pages; a page finds its host through window
 * ownership and copies the part of the background that lies behind it before drawing its own
 * content. The host creates page windows on demand or all at once, and sizes, centres, shows and
 * hides the current one as its own window messages arrive. Pages and controls drive the host with
 * the messages handled in its WindowProc, one of which ends the modal run.
 */
#include "Window/ContentDlg.h"

#include "App/LayeredWindowCalls.h"
#include "Shared/SkinHandling/SkinBitmaps.h"
#include "Window/AlphaMask.h"
#include "Window/Listeners.h"
#include "Window/WidgetMessages.h"

namespace {

#ifndef WA_ACTIVE
// Needed only where the platform headers leave these names undefined.
constexpr WPARAM WA_ACTIVE = 1;
constexpr WPARAM WA_CLICKACTIVE = 2;
#endif

// A null or unreadable bitmap gives 0 x 0, so a blit of that size draws nothing.
SIZE SizeOf(HBITMAP bitmap) {
    BITMAP info{};
    if (!bitmap || !GetObjectW(bitmap, sizeof(info), &info))
        return {0, 0};
    return {info.bmWidth, info.bmHeight};
}

void Blit(HDC dc, int x, int y, int width, int height, HBITMAP bitmap, int srcX, int srcY) {
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    BitBlt(dc, x, y, width, height, memory, srcX, srcY, SRCCOPY);
    // The bitmap has to leave the memory DC before the DC goes, because a bitmap can be selected
    // into only one DC at a time and this one is used again on the next paint.
    SelectObject(memory, previous);
    DeleteDC(memory);
}

}  // namespace

// Only a picture made by conversion belongs to the page. OnDestroy clears the handle and the flag,
// so after a normal window teardown nothing is left to delete here.
CContentDlg::~CContentDlg() {
    if (m_pictureConverted && m_picture)
        DeleteObject(m_picture);
}

// Pages are popups, so the host is their owner window, not a parent. The result is null when there
// is no owner or it is not a CDialogFrameEx, and callers have to allow for that.
CDialogFrameEx* CContentDlg::Host() const {
    return dynamic_cast<CDialogFrameEx*>(CWnd::FromHandle(GetWindow(m_hWnd, GW_OWNER)));
}

// Stores the name and place only. The bitmap is fetched in OnCreate, so a name set after the
// window exists has no effect until the window is created again.
void CContentDlg::SetPicture(const std::string& name, int x, int y) {
    m_pictureName = name;
    m_pictureX = x;
    m_pictureY = y;
}

// May be called before the window exists: the region is kept in m_region and OnInitDialog applies
// it.
void CContentDlg::SetRegion(const POINT* points, int count) {
    m_region.DeleteObject();
    m_region.Attach(CreatePolygonRgn(points, count, WINDING));
    (void)ApplyRegion();
}

bool CContentDlg::ApplyRegion() {
    if (!m_hWnd || !m_region.GetSafeHandle())
        return false;
    // The window takes the region it is given: it gets a copy and the page keeps its own.
    HRGN copy = CreateRectRgn(0, 0, 0, 0);
    // CombineRgn writes into an existing region, hence the empty rectangle created first.
    CombineRgn(copy, m_region, nullptr, RGN_COPY);
    return SetWindowRgn(m_hWnd, copy, TRUE) != 0;
}

bool CContentDlg::IsInDragArea(int x, int y) const {
    const RECT window = GetWindowRect();
    const int width = window.right - window.left;
    const int height = window.bottom - window.top;
    // Each area is taken by value because it may be widened below, and the stored one must stay as
    // it was set.
    for (RECT area : m_dragAreas) {
        // Equal edges mean no limit in that direction. On a page 400 wide the default {0, 0, 0,
        // 30} becomes {-400, 0, 400, 30}, a strip across the top: y = 29 is inside and y = 30 is
        // not, as PtInRect leaves out the bottom edge.
        if (area.right == area.left) {
            area.left -= width;
            area.right += width;
        }
        if (area.bottom == area.top) {
            area.top -= height;
            area.bottom += height;
        }
        if (PtInRect(&area, POINT{x, y}))
            return true;
    }
    return false;
}

void CContentDlg::DrawBackground(HDC dc) {
    CDialogFrameEx* host = Host();
    if (!host || !host->GetBackground())
        return;
    const RECT client = GetClientRect();
    const POINT margins = host->GetMargins();
    // The page's origin lies at the margins within the host's background. With margins 10 and 20,
    // page pixel (0, 0) shows background pixel (10, 20), which makes the seam invisible as long as
    // the page is centred.
    Blit(dc, 0, 0, client.right, client.bottom, host->GetBackground(), margins.x, margins.y);
    if (m_picture) {
        const SIZE size = SizeOf(m_picture);
        Blit(dc, m_pictureX, m_pictureY, size.cx, size.cy, m_picture, 0, 0);
    }
}

// The table ends at a row whose id is 0, and rows without a matching control are skipped.
void CContentDlg::LayOutRows(const LayoutRow* rows) {
    CDialogFrameEx* host = Host();
    const POINT margins = host ? host->GetMargins() : POINT{0, 0};
    HBITMAP background = host ? host->GetBackground() : nullptr;
    for (const LayoutRow* row = rows; row->id != 0; ++row) {
        HWND control = GetDlgItem(row->id);
        if (!control)
            continue;
        ::SetWindowPos(control, nullptr, row->x - margins.x, row->y - margins.y, row->width, row->height, SWP_NOZORDER);
        // The control is placed in page coordinates but its background offset stays in the
        // bitmap's: with a margin of 10, a row at x = 50 sits at 40 on the page and still samples
        // the bitmap at 50.
        SendBackground(control, background, row->x, row->y);
    }
}

bool CContentDlg::OnInitDialog() {
    (void)ApplyRegion();
    return true;
}

int CContentDlg::OnCreate(CREATESTRUCTW* create) {
    if (CDialog::OnCreate(create) == -1)
        return -1;
    // Paired with the unregistering in OnDestroy, so the listener list does not keep a dead
    // window.
    Listeners::RegisterListener(m_hWnd);
    CSkinResMng* manager = GetSkinBitmapManager();
    if (!manager || m_pictureName.empty())
        return 0;
    HBITMAP picture = manager->GetBitmap(m_pictureName.c_str(), 0, true);
    // A successful conversion gives a new bitmap that the page must delete. Otherwise the skin
    // manager's own bitmap is used and must not be deleted, and m_pictureConverted records which
    // case holds.
    HBITMAP converted = m_convert && picture ? CombineAlphaMask(picture, nullptr) : nullptr;
    m_pictureConverted = converted != nullptr;
    m_picture = converted ? converted : picture;
    return 0;
}

void CContentDlg::OnDestroy() {
    Listeners::UnregisterListener(m_hWnd);
    if (m_pictureConverted && m_picture)
        DeleteObject(m_picture);
    m_picture = nullptr;
    m_pictureConverted = false;
}

void CContentDlg::OnPaint() {
    CPaintDC paint(m_hWnd);
    const RECT client = GetClientRect();
    CDC memory;
    CBitmap buffer;
    // Drawing goes through an off-screen buffer to avoid flicker. If the buffer can't be made, the
    // same two steps draw straight to the window.
    if (!memory.CreateCompatibleDC(paint) || !buffer.CreateCompatibleBitmap(paint, client.right, client.bottom)) {
        DrawBackground(paint);
        DrawContent(paint);
        return;
    }
    memory.SelectObject(buffer);
    // The background comes first because it covers the whole client area.
    DrawBackground(memory);
    DrawContent(memory);
    paint.BitBlt(0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
}

bool CContentDlg::OnEraseBkgnd(HDC dc) {
    DrawBackground(dc);
    return true;
}

void CContentDlg::OnLButtonDown(UINT flags, POINT point) {
    CDialogFrameEx* host = Host();
    if (host && !IsZoomed(*host) && IsInDragArea(point.x, point.y)) {
        POINT screen = point;
        ClientToScreen(m_hWnd, &screen);
        // A press in a drag area is handed to the host as a press on its caption, so Windows
        // starts moving the host; the page then follows through WM_WINDOWPOSCHANGED. Non-client
        // messages carry screen coordinates, hence the conversion. A maximised host is not
        // dragged.
        host->PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(screen.x, screen.y));
    }
    CDialog::OnLButtonDown(flags, point);
}

// Succeeds at once for a page that already has a window, so it can be called before every use.
bool CDialogFrameEx::CreatePage(const Page& page) {
    return page.page->GetSafeHwnd() || page.page->Create(page.id, this);
}

// Before the host has a window the page is only recorded. Afterwards its window is created at
// once, and a page that fails is not added. The first page added also becomes the current one.
bool CDialogFrameEx::AddPage(CContentDlg* page, UINT templateId) {
    const Page added{page, templateId};
    if (m_hWnd && !CreatePage(added))
        return false;
    m_pages.push_back(added);
    if (m_pages.size() == 1)
        return ShowPage(templateId);
    return true;
}

bool CDialogFrameEx::ShowPage(UINT templateId) {
    // Without a host window this only chooses the page that OnInitDialog will show.
    if (!m_hWnd) {
        for (const Page& page : m_pages) {
            if (page.id == templateId) {
                m_current = page.page;
                m_currentId = templateId;
                return true;
            }
        }
        return false;
    }
    for (const Page& page : m_pages) {
        if (page.id != templateId) {
            if (page.page->GetSafeHwnd())
                page.page->ShowWindow(SW_HIDE);
            continue;
        }
        // m_currentId still holds the previous page's id here, except on the first show from
        // OnInitDialog, where it is already this page's own. If the page refuses, the current page
        // and id stay unchanged.
        if (!CreatePage(page) || !page.page->OnShowPage(m_currentId))
            return false;
        m_current = page.page;
        m_currentId = templateId;
        ResizePage();
        // Under a hidden host the page stays hidden too, and WM_SHOWWINDOW shows it along with the
        // host.
        if (IsWindowVisible())
            page.page->ShowWindow(SW_SHOW);
        return true;
    }
    return false;
}

void CDialogFrameEx::SetMargins(int x, int y, bool apply) {
    m_marginX = x;
    m_marginY = y;
    if (apply)
        ResizePage();
}

void CDialogFrameEx::ResizePage() {
    if (!m_hWnd || !m_current || !m_current->GetSafeHwnd())
        return;
    const RECT client = GetClientRect();
    // The margins count on both sides: a 625 x 454 client area with margins 10 and 20 gives a page
    // of 605 x 414.
    m_current->SetWindowPos(nullptr, 0, 0, client.right - 2 * m_marginX, client.bottom - 2 * m_marginY,
                            SWP_NOMOVE | SWP_NOZORDER);
    CentrePage();
}

void CDialogFrameEx::CentrePage() {
    if (!m_hWnd || !m_current || !m_current->GetSafeHwnd())
        return;
    const RECT host = GetWindowRect();
    const RECT page = m_current->GetWindowRect();
    // The page is a popup, so its position is in screen coordinates. A host at left 100 and 625
    // wide puts a 605 wide page at 100 + 20 / 2 = 110.
    const int left = host.left + ((host.right - host.left) - (page.right - page.left)) / 2;
    const int top = host.top + ((host.bottom - host.top) - (page.bottom - page.top)) / 2;
    m_current->SetWindowPos(nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

// The host takes the background's size and shape, its transparent pixels left out.
void CDialogFrameEx::LayerToBackground() {
    SIZE size = SizeOf(m_background);
    SetWindowPos(nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
    // UpdateLayeredWindow fails on a window without this style, so it is set first.
    SetWindowLongPtrW(m_hWnd, GWL_EXSTYLE, GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE) | WS_EX_LAYERED);
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HGDIOBJ previous = SelectObject(memory, m_background);
    // Read after the resize, which did not move the window, so the update leaves it where it is.
    const RECT window = GetWindowRect();
    POINT position{window.left, window.top};
    POINT source{0, 0};
    // A constant alpha of 255 leaves the transparency to the bitmap's own alpha channel, which
    // Windows expects to be premultiplied into the colours.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    (void)Launcher::CallUpdateLayeredWindow(m_hWnd, screen, &position, &size, memory, &source, 0, &blend, ULW_ALPHA);
    SelectObject(memory, previous);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
}

bool CDialogFrameEx::OnInitDialog() {
    SetWindowText(m_title);
    if (m_createAll)
        for (const Page& page : m_pages)
            if (!CreatePage(page)) {
                // One page that can't be created ends the whole run with -1.
                EndDialog(-1);
                return false;
            }
    // This has to come before ShowPage, because it gives the host the size from which the page's
    // size is worked out.
    if (m_background)
        LayerToBackground();
    (void)ShowPage(m_currentId);
    return true;
}

void CDialogFrameEx::OnPaint() {
    CPaintDC paint(m_hWnd);
    if (m_background) {
        const SIZE size = SizeOf(m_background);
        Blit(paint, 0, 0, size.cx, size.cy, m_background, 0, 0);
    }
}

// Claims the erase without drawing, since OnPaint covers the window with the background.
bool CDialogFrameEx::OnEraseBkgnd(HDC) {
    return true;
}

// Only the page windows are destroyed; the page objects are not deleted here.
void CDialogFrameEx::OnDestroy() {
    for (const Page& page : m_pages)
        if (page.page->GetSafeHwnd())
            page.page->DestroyWindow();
}

LRESULT CDialogFrameEx::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case kEndHostMessage:
        if (m_current && m_current->GetSafeHwnd())
            m_current->ShowWindow(SW_HIDE);
        // The message's wParam becomes the result of the modal run.
        EndDialog(int(wParam));
        return 0;
    case kShowPageMessage:
        return ShowPage(UINT(wParam)) ? 1 : 0;
    case kCentrePageMessage:
        CentrePage();
        return 0;
    case WM_SIZE:
        ResizePage();
        break;
    // An owned popup does not move with its owner, so the page is centred again after each move.
    case WM_WINDOWPOSCHANGED:
        CentrePage();
        break;
    case WM_SHOWWINDOW:
        if (m_current && m_current->GetSafeHwnd())
            m_current->ShowWindow(wParam ? SW_SHOW : SW_HIDE);
        break;
    case WM_ACTIVATE:
        // Activation passes to the visible page, so that keyboard input reaches its controls and
        // not the bare host.
        if ((LOWORD(wParam) == WA_ACTIVE || LOWORD(wParam) == WA_CLICKACTIVE) && m_current &&
            m_current->GetSafeHwnd() && m_current->IsWindowVisible())
            ::SetActiveWindow(*m_current);
        break;
    default:
        break;
    }
    // The cases that break must still arrive here: default handling of WM_WINDOWPOSCHANGED is what
    // sends WM_SIZE.
    return CDialog::WindowProc(message, wParam, lParam);
}

void RegisterContentTemplates() {
    // The size of the launcher's host picture ("global/error_back.png"), so that the host comes up
    // in the middle of the work area, where the main window is, in the shape it takes there.
    DialogTemplate host;
    host.width = 625;
    host.height = 454;
    host.style = WS_POPUP | DS_CENTER;
    RegisterDialogTemplate(kHostTemplateId, host);
}

void RegisterPageTemplate(UINT id) {
    DialogTemplate page;
    page.width = 400;
    page.height = 300;
    page.style = WS_POPUP;
    RegisterDialogTemplate(id, page);
}
