/*
 * Ties GDI handles and device contexts to the lifetime of C++ objects. Creators pass new handles
 * to Attach, which frees the previous one, and destructors free what is left. A device context
 * puts its original bitmap back before it is released, because GDI does not delete a bitmap that
 * is still selected.
 */
#include "Framework/GdiObjects.h"

#include "Platform/Picture/PictureLoader.h"

CGdiObject::~CGdiObject() {
    (void)DeleteObject();
}

// The new handle must differ from the owned one, which is deleted before the store.
void CGdiObject::Attach(HGDIOBJ handle) {
    (void)DeleteObject();
    m_handle = handle;
}

HGDIOBJ CGdiObject::Detach() {
    HGDIOBJ handle = m_handle;
    m_handle = nullptr;
    return handle;
}

bool CGdiObject::DeleteObject() {
    if (!m_handle)
        return false;
    const bool deleted = ::DeleteObject(m_handle) != FALSE;
    // Cleared even when the deletion failed, so the destructor does not try again.
    m_handle = nullptr;
    return deleted;
}

bool CBitmap::CreateCompatibleBitmap(HDC dc, int width, int height) {
    // A failed creation attaches null: the old bitmap is gone and the answer is false.
    Attach(::CreateCompatibleBitmap(dc, width, height));
    return m_handle != nullptr;
}

bool CBitmap::LoadPng(const void* data, size_t size) {
    Platform::Picture picture;
    // Decoding comes before Attach, so bad data leaves the current bitmap in place.
    if (!Platform::DecodePngBytes(static_cast<const uint8_t*>(data), size, &picture))
        return false;
    Attach(::CreateBitmap(picture.width, picture.height, 1, 32, picture.pixels.data()));
    return m_handle != nullptr;
}

bool CBitmap::GetSize(SIZE& size) const {
    BITMAP info{};
    if (!m_handle || GetObjectW(m_handle, sizeof(info), &info) != sizeof(info))
        return false;
    size.cx = info.bmWidth;
    size.cy = info.bmHeight;
    return true;
}

bool CRgn::CreateRectRgn(int left, int top, int right, int bottom) {
    Attach(::CreateRectRgn(left, top, right, bottom));
    return m_handle != nullptr;
}

CDC::~CDC() {
    RestoreSelections();
    if (m_owned && m_dc)
        ::DeleteDC(m_dc);
}

bool CDC::CreateCompatibleDC(HDC reference) {
    m_dc = ::CreateCompatibleDC(reference);
    m_owned = m_dc != nullptr;
    return m_owned;
}

HGDIOBJ CDC::SelectObject(HGDIOBJ object) {
    HGDIOBJ previous = ::SelectObject(m_dc, object);
    // Just the first bitmap displaced is kept, as that is the context's own; later selections
    // displace the caller's bitmaps.
    if (!m_firstBitmap && GetObjectType(object) == OBJ_BITMAP)
        m_firstBitmap = previous;
    return previous;
}

bool CDC::BitBlt(int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop) const {
    return ::BitBlt(m_dc, x, y, width, height, source, sourceX, sourceY, rop) != FALSE;
}

void CDC::RestoreSelections() {
    if (m_dc && m_firstBitmap)
        ::SelectObject(m_dc, m_firstBitmap);
    m_firstBitmap = nullptr;
}

CPaintDC::CPaintDC(HWND window) : m_window(window) {
    m_dc = BeginPaint(window, &m_paint);
}

// Restoring needs the context still valid, so it precedes EndPaint. Clearing m_dc then leaves the
// base destructor nothing to do.
CPaintDC::~CPaintDC() {
    RestoreSelections();
    EndPaint(m_window, &m_paint);
    m_dc = nullptr;
}

CClientDC::CClientDC(HWND window) : m_window(window) {
    m_dc = GetDC(window);
}

CClientDC::~CClientDC() {
    RestoreSelections();
    if (m_dc)
        ReleaseDC(m_window, m_dc);
    m_dc = nullptr;
}
