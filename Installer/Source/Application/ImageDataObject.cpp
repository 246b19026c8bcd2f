// The bitmap data object and its insertion into a rich edit as a static object.
#include "Application/ImageDataObject.h"

#include "Platform/Ole/OleStatic.h"

// Answers for IUnknown and IDataObject only. For anything else the output pointer is cleared, as
// COM asks, so a caller that ignores the result finds null.
HRESULT CImageDataObject::QueryInterface(REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IDataObject)) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    *object = static_cast<IDataObject*>(this);
    return S_OK;
}

// The count starts at 0, so a new object has no owner until the first QueryInterface raises it to
// 1.
ULONG CImageDataObject::AddRef() {
    return ++m_references;
}

ULONG CImageDataObject::Release() {
    // The new count is kept in a local because the member is gone after the delete.
    const ULONG left = --m_references;
    if (left == 0)
        delete this;
    return left;
}

CImageDataObject::~CImageDataObject() {
    if (m_release)
        ReleaseStgMedium(&m_medium);
}

// Hands out the stored bitmap whatever format is asked for. Each call makes a new duplicate that
// the receiver must free; the null pUnkForRelease tells ReleaseStgMedium to delete the bitmap
// itself.
HRESULT CImageDataObject::GetData(FORMATETC*, STGMEDIUM* medium) {
    if (!medium)
        return E_POINTER;
    HANDLE copy = OleDuplicateData(m_medium.hBitmap, CF_BITMAP, 0);
    if (!copy)
        return E_HANDLE;
    medium->tymed = TYMED_GDI;
    medium->hBitmap = static_cast<HBITMAP>(copy);
    medium->pUnkForRelease = nullptr;
    return S_OK;
}

HRESULT CImageDataObject::GetDataHere(FORMATETC*, STGMEDIUM*) {
    return E_NOTIMPL;
}

HRESULT CImageDataObject::QueryGetData(FORMATETC*) {
    return E_NOTIMPL;
}

HRESULT CImageDataObject::GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) {
    return E_NOTIMPL;
}

HRESULT CImageDataObject::SetData(FORMATETC* format, STGMEDIUM* medium, BOOL) {
    if (!format || !medium)
        return E_POINTER;
    // The status pictures are cached by the dialog and inserted again and again: never ours.
    m_format = *format;
    // This copies the handle and not the picture, so the bitmap must stay alive as long as GetData
    // may be called.
    m_medium = *medium;
    return S_OK;
}

HRESULT CImageDataObject::EnumFormatEtc(DWORD, IUnknown**) {
    return E_NOTIMPL;
}

HRESULT CImageDataObject::DAdvise(FORMATETC*, DWORD, IUnknown*, DWORD*) {
    return E_NOTIMPL;
}

HRESULT CImageDataObject::DUnadvise(DWORD) {
    return E_NOTIMPL;
}

HRESULT CImageDataObject::EnumDAdvise(IUnknown**) {
    return E_NOTIMPL;
}

// Wraps the bitmap in a data object, lets OLE make a static object from it in a storage held in
// memory, and puts that object into the rich edit.
void CImageDataObject::InsertBitmap(IRichEditOle* richEdit, HBITMAP bitmap) {
    (void)CoInitialize(nullptr);  // the thread may be the install thread
    if (!richEdit || !bitmap)
        return;
    // QueryInterface takes the first reference, and the Release at the end of the method gives it
    // back.
    IDataObject* data = nullptr;
    (new CImageDataObject)->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(&data));
    STGMEDIUM medium{};
    medium.tymed = TYMED_GDI;
    medium.hBitmap = bitmap;
    medium.pUnkForRelease = nullptr;
    FORMATETC format{CF_BITMAP, nullptr, DVASPECT_CONTENT, -1, TYMED_GDI};
    data->SetData(&format, &medium, TRUE);

    IOleClientSite* site = nullptr;
    ILockBytes* bytes = nullptr;
    IStorage* storage = nullptr;
    IOleObject* object = nullptr;
    // Each step needs the results of those before it. The chain stops at the first failure and
    // leaves the later pointers null, which the releases below test for. The TRUE makes the memory
    // go away with the last reference to the lock bytes.
    if (SUCCEEDED(richEdit->GetClientSite(&site)) && site &&
        SUCCEEDED(CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes)) &&
        SUCCEEDED(
            StgCreateDocfileOnILockBytes(bytes, STGM_SHARE_EXCLUSIVE | STGM_CREATE | STGM_READWRITE, 0, &storage)) &&
        SUCCEEDED(OleCreateStaticFromData(data, IID_IOleObject, OLERENDER_FORMAT, &format, site, storage,
                                          reinterpret_cast<void**>(&object)))) {
        // Marks the object as embedded, so that it does not keep its container alive.
        OleSetContainedObject(object, TRUE);
        // The zeroed size leaves the object free to choose its own extent.
        REOBJECT inserted{};
        inserted.cbStruct = sizeof(REOBJECT);
        if (SUCCEEDED(object->GetUserClassID(&inserted.clsid))) {
            // Puts the picture in place of the current selection, or at the caret when nothing is
            // selected.
            inserted.cp = REO_CP_SELECTION;
            inserted.dvaspect = DVASPECT_CONTENT;
            inserted.poleobj = object;
            inserted.pstg = storage;
            inserted.polesite = site;
            richEdit->InsertObject(&inserted);
        }
    }
    // The rich edit holds references of its own to what it took in, so only the ones gained here
    // are dropped, on success and failure alike.
    if (object)
        object->Release();
    if (site)
        site->Release();
    if (storage)
        storage->Release();
    if (bytes)
        bytes->Release();
    data->Release();
}
