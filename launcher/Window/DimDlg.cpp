/*
 * Makes a layered popup with one constant alpha and fills it with black, so that whatever lies
 * under it shows through darkened. Painting ignores the shape: both paint and erase fill the whole
 * client area, and the window region, set again on WM_SIZE, cuts it to the outline.
 */
#include "Window/DimDlg.h"

#include <iterator>

#include "App/LayeredWindowCalls.h"

namespace {

// The main window's outline, whatever size the overlay is given.
constexpr POINT kOutline[] = {
    {0, 8},     {8, 0},     {173, 0},   {173, 2},   {638, 2},   {640, 0},   {742, 0},   {750, 8},   {750, 153},
    {742, 161}, {742, 201}, {743, 202}, {743, 215}, {741, 215}, {740, 216}, {740, 226}, {739, 227}, {739, 440},
    {750, 451}, {750, 461}, {749, 461}, {749, 462}, {743, 462}, {743, 464}, {6, 464},   {6, 462},   {2, 462},
    {2, 461},   {1, 461},   {1, 451},   {11, 441},  {11, 322},  {7, 322},   {7, 286},   {8, 286},   {8, 238},
    {6, 236},   {6, 224},   {3, 223},   {3, 212},   {4, 212},   {4, 157},   {0, 152},   {0, 8},
};

// Out of 255, so the black covers about half.
constexpr BYTE kDimAlpha = 128;

}  // namespace

bool CDimDlg::OnInitDialog() {
    // The attributes can be set only on a window that already has the layered style.
    SetWindowLongPtrW(m_hWnd, GWL_EXSTYLE, GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE) | WS_EX_LAYERED);
    (void)Launcher::CallSetLayeredWindowAttributes(m_hWnd, 0, kDimAlpha, LWA_ALPHA);
    return true;
}

LRESULT CDimDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SIZE)
        ReplaceRegion();
    return CDialog::WindowProc(message, wParam, lParam);
}

// The window takes the region it is given: it gets a copy and the overlay keeps its own.
void CDimDlg::ReplaceRegion() {
    // The old region is released before Attach takes over the new handle.
    m_region.DeleteObject();
    m_region.Attach(CreatePolygonRgn(kOutline, int(std::size(kOutline)), WINDING));
    if (!m_region.GetSafeHandle())
        return;
    HRGN copy = CreateRectRgn(0, 0, 0, 0);
    CombineRgn(copy, m_region, nullptr, RGN_COPY);
    // After a success the system owns the copy; only a refused one is still ours to delete.
    if (!SetWindowRgn(m_hWnd, copy, FALSE))
        DeleteObject(copy);
}

void CDimDlg::FillBlack(HDC dc) const {
    const RECT client = GetClientRect();
    // A stock brush belongs to the system and is not deleted.
    FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
}

void CDimDlg::OnPaint() {
    CPaintDC paint(m_hWnd);
    FillBlack(paint);
}

bool CDimDlg::OnEraseBkgnd(HDC dc) {
    FillBlack(dc);
    return true;
}

void RegisterDimTemplate() {
    DialogTemplate overlay;
    overlay.width = 750;
    overlay.height = 464;
    overlay.style = WS_POPUP;
    RegisterDialogTemplate(kDimTemplateId, overlay);
}
