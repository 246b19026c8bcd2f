// The static picture object: its own copy of the bitmap, drawn stretched into the bounds given.
#include "Platform/Ole/OleStatic.h"

#include "Platform/Picture/PictureLoader.h"
#include "Platform/Gdi/Surface.h"

// Turns the bitmap of a data object into a picture object that can be shown but not edited.
// OleCreateStaticFromData checks the request, fetches the bitmap, makes sure it owns it, marks the
// storage with the class below and only then builds the StaticPicture, which deletes the bitmap
// when it is destroyed. Containers reach the picture through two interfaces: IOleObject for its
// site, class and size, and IViewObject for drawing. StaticObjectSize recognises such a picture
// behind any interface pointer and gives its size in pixels.
const CLSID CLSID_StaticDib = {0x00000316, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// Converts pixels at 96 to the inch into hundredths of a millimetre, 2540 to the inch. Adding 48,
// half the divisor, rounds to the nearest: 10 pixels give 25448 / 96 = 265, where plain division
// would give 264. The 64-bit product keeps large sizes from overflowing.
LONG Himetric(int32_t pixels) {
    return LONG((int64_t(pixels) * 2540 + 48) / 96);
}

struct StaticInterfaces : IOleObject, IViewObject {};

// Takes over the bitmap it is constructed with; nobody else may delete it afterwards.
class StaticPicture final : public Platform::SitedObject<StaticInterfaces> {
public:
    StaticPicture(HBITMAP bitmap, IOleClientSite* site) : m_bitmap(bitmap) { SetClientSite(site); }

    HBITMAP Bitmap() const { return m_bitmap; }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        // Both bases lead to an IUnknown, so IUnknown is always answered through IOleObject: COM
        // compares these pointers to tell whether two interfaces belong to one object.
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IOleObject))
            *object = static_cast<IOleObject*>(this);
        else if (IsEqualGUID(iid, IID_IViewObject))
            *object = static_cast<IViewObject*>(this);
        else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    HRESULT SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
    // Only the site is let go, and the save option is ignored as there is nothing to save. The
    // bitmap stays until the last Release.
    HRESULT Close(DWORD) override { return SetClientSite(nullptr); }
    // A static object has no verbs: it is never opened or activated.
    HRESULT DoVerb(LONG, MSG*, IOleClientSite*, LONG, HWND, const RECT*) override { return OLEOBJ_E_INVALIDVERB; }
    HRESULT GetUserClassID(CLSID* classId) override {
        if (!classId)
            return E_POINTER;
        *classId = CLSID_StaticDib;
        return S_OK;
    }
    // The size is the bitmap's own and cannot be set; a container scales the picture through the
    // bounds it passes to Draw.
    HRESULT SetExtent(DWORD, SIZEL*) override { return E_FAIL; }
    HRESULT GetExtent(DWORD aspect, SIZEL* size) override {
        if (!size)
            return E_POINTER;
        if (aspect != DVASPECT_CONTENT)
            return E_INVALIDARG;
        const Platform::Surface* surface = Platform::BitmapSurface(m_bitmap);
        size->cx = Himetric(surface->width);
        size->cy = Himetric(surface->height);
        return S_OK;
    }

    HRESULT Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC dc, const RECTL* bounds, const RECTL*,
                 BOOL (*)(ULONG_PTR), ULONG_PTR) override {
        if (aspect != DVASPECT_CONTENT || !dc || !bounds)
            return E_INVALIDARG;
        const Platform::Surface* surface = Platform::BitmapSurface(m_bitmap);
        HDC source = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(source, m_bitmap);
        const BOOL drawn =
            StretchBlt(dc, bounds->left, bounds->top, bounds->right - bounds->left, bounds->bottom - bounds->top,
                       source, 0, 0, surface->width, surface->height, SRCCOPY);
        // The bitmap must leave the memory DC before that is deleted, because GDI allows a bitmap
        // in only one DC at a time and the next Draw selects it again.
        SelectObject(source, old);
        DeleteDC(source);
        return drawn ? S_OK : E_FAIL;
    }

private:
    ~StaticPicture() override { DeleteObject(m_bitmap); }

    HBITMAP m_bitmap;
};

}  // namespace

HRESULT OleCreateStaticFromData(IDataObject* data, REFIID iid, DWORD render, FORMATETC* format, IOleClientSite* site,
                                IStorage* storage, LPVOID* object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (!data || !storage)
        return E_INVALIDARG;
    // A null format is accepted and means the bitmap; the request below is the same whatever
    // format was passed.
    if ((render != OLERENDER_FORMAT && render != OLERENDER_DRAW) ||
        (format && (format->cfFormat != CF_BITMAP || !(format->tymed & TYMED_GDI))))
        return DV_E_FORMATETC;
    FORMATETC asked{CF_BITMAP, nullptr, DVASPECT_CONTENT, -1, TYMED_GDI};
    STGMEDIUM medium{};
    if (const HRESULT result = data->GetData(&asked, &medium); FAILED(result))
        return result;
    // The medium is a union, so its kind is tested before hBitmap is read.
    if (medium.tymed != TYMED_GDI || !Platform::BitmapSurface(medium.hBitmap)) {
        ReleaseStgMedium(&medium);
        return DV_E_TYMED;
    }
    // The object keeps a bitmap of its own: the medium may be the caller's, or go with its owner.
    HBITMAP own =
        medium.pUnkForRelease ? static_cast<HBITMAP>(CopyImage(medium.hBitmap, IMAGE_BITMAP, 0, 0, 0)) : medium.hBitmap;
    // With pUnkForRelease set the medium belongs to someone else, so the copy is kept and the
    // medium released. Without it the bitmap was handed over to us, and releasing the medium would
    // delete the very bitmap just adopted.
    if (medium.pUnkForRelease)
        ReleaseStgMedium(&medium);
    if (!own)
        return E_OUTOFMEMORY;
    if (const HRESULT result = storage->SetClass(CLSID_StaticDib); FAILED(result)) {
        DeleteObject(own);
        return result;
    }
    auto* picture = new StaticPicture(own, site);
    const HRESULT result = picture->QueryInterface(iid, object);
    // Gives up the reference from creation. After a successful QueryInterface the caller's
    // reference remains; after a refused iid this destroys the picture together with its bitmap.
    static_cast<IOleObject*>(picture)->Release();
    return result;
}

bool Platform::StaticObjectSize(IUnknown* object, SIZE* size) {
    IOleObject* ole = nullptr;
    if (!object || !size || FAILED(object->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole))))
        return false;
    // The cast tells our pictures from other IOleObject implementations, for which size is left
    // untouched. The size is read before ole is released, as that may be the last reference.
    auto* picture = dynamic_cast<StaticPicture*>(ole);
    if (picture) {
        const Platform::Surface* surface = Platform::BitmapSurface(picture->Bitmap());
        size->cx = surface->width;
        size->cy = surface->height;
    }
    ole->Release();
    return picture != nullptr;
}
