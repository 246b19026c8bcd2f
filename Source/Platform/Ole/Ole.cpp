// OLE's identities, BSTRs and VARIANTs, and the calls around embedded objects.
#include "Platform/Ole/Ole.h"

#include <cstdlib>
#include <cstring>

#include "Platform/Browser/Browser.h"
#include "Platform/Ole/OleStream.h"
#include "Platform/Picture/PictureLoader.h"

// Defines the OLE interface identifiers and the calls that manage strings, variants, embedded
// objects and transferred data. SysAllocStringLen writes a byte count ahead of the text, and
// SysStringLen reads it back. OleCreate builds the one class it knows, the web browser, and leaves
// the caller with a reference to the requested interface. OleDuplicateData copies a data handle,
// while ReleaseStgMedium gives up what a medium holds.
const IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IOleClientSite = {0x00000118, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IOleObject = {0x00000112, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IOleWindow = {0x00000114, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IOleInPlaceUIWindow = {0x00000115, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IOleInPlaceFrame = {0x00000116, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IOleInPlaceSite = {0x00000119, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IOleInPlaceObject = {0x00000113, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDocHostUIHandler = {0xBD3F23C0, 0xD43E, 0x11CF, {0x89, 0x3B, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x1A}};
const IID IID_IViewObject = {0x0000010D, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IConnectionPointContainer = {0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Null text gives a zero-filled string of the asked length, for the caller to fill in. Nulls
// inside the text are kept, as the length comes from the argument.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    // The byte length sits in the four bytes before the text, as SysAllocString (Firewall.cpp)
    // lays it out and SysFreeString frees it.
    auto* block =
        static_cast<unsigned char*>(CoTaskMemAlloc(sizeof(uint32_t) + (size_t(length) + 1) * sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    // The count is in bytes and leaves out the terminator: 3 units store 6, in a block of 4 + 4 *
    // 2 = 12 bytes.
    const uint32_t bytes = length * uint32_t(sizeof(OLECHAR));
    std::memcpy(block, &bytes, sizeof(bytes));
    auto* units = reinterpret_cast<OLECHAR*>(block + sizeof(uint32_t));
    if (text)
        std::memcpy(units, text, size_t(length) * sizeof(OLECHAR));
    else
        std::memset(units, 0, size_t(length) * sizeof(OLECHAR));
    units[length] = 0;
    return units;
}

// Works only on a pointer to the start of a BSTR, as it reads the four bytes before it. A stored 6
// gives 3 units; null counts as empty.
UINT SysStringLen(BSTR text) {
    if (!text)
        return 0;
    uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - sizeof(uint32_t), sizeof(bytes));
    return bytes / sizeof(OLECHAR);
}

// Overwrites without freeing, so it suits a new variant; one that holds a string goes through
// VariantClear.
void VariantInit(VARIANT* variant) {
    std::memset(variant, 0, sizeof(*variant));
    variant->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* variant) {
    if (!variant)
        return E_INVALIDARG;
    // The string is freed before the reset wipes its pointer. Afterwards the type is VT_EMPTY, so
    // a second clear frees nothing.
    if (variant->vt == VT_BSTR)
        SysFreeString(variant->bstrVal);
    VariantInit(variant);
    return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

HRESULT OleCreate(REFCLSID classId, REFIID iid, DWORD, FORMATETC*, IOleClientSite* site, IStorage* storage,
                  LPVOID* object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // The class is checked before the storage, so an unknown class gives REGDB_E_CLASSNOTREG even
    // with a null storage.
    if (!IsEqualGUID(classId, CLSID_WebBrowser))
        return REGDB_E_CLASSNOTREG;
    if (!storage)
        return E_INVALIDARG;
    if (const HRESULT result = Platform::ClassCreationResult(classId); FAILED(result))
        return result;
    // The class is written into the storage first, as an embedding's storage names its class.
    if (const HRESULT result = storage->SetClass(classId); FAILED(result))
        return result;
    IOleObject* browser = nullptr;
    if (const HRESULT result = Platform::CreateWebBrowser(&browser); FAILED(result))
        return result;
    // The site is set before the caller receives the object, so the object already knows its
    // container on first use.
    if (site)
        browser->SetClientSite(site);
    // QueryInterface takes the caller's own reference, so the one from creation is released
    // whether or not the interface was found.
    const HRESULT result = browser->QueryInterface(iid, object);
    browser->Release();
    return result;
}

HRESULT OleSetContainedObject(IUnknown* object, BOOL) {
    return object ? S_OK : E_INVALIDARG;
}

HANDLE OleDuplicateData(HANDLE source, CLIPFORMAT format, UINT flags) {
    if (!source)
        return nullptr;
    // A bitmap handle is not global memory, so it is copied as an image, and the flags play no
    // part. Zero width and height keep the source's size.
    if (format == CF_BITMAP)
        return CopyImage(source, IMAGE_BITMAP, 0, 0, 0);
    const SIZE_T size = GlobalSize(source);
    const void* bytes = GlobalLock(source);
    if (!bytes)
        return nullptr;
    // Flags of 0 mean a movable block, which is why the copy is locked to get an address before
    // the bytes are written.
    HGLOBAL copy = GlobalAlloc(flags ? flags : GMEM_MOVEABLE, size);
    if (copy) {
        std::memcpy(GlobalLock(copy), bytes, size);
        GlobalUnlock(copy);
    }
    // Reached even when the allocation failed, so the source's lock is always balanced.
    GlobalUnlock(source);
    return copy;
}

void ReleaseStgMedium(STGMEDIUM* medium) {
    if (!medium)
        return;
    // A named owner is responsible for the contents; freeing them here as well would free them
    // twice.
    if (medium->pUnkForRelease) {
        medium->pUnkForRelease->Release();
    } else {
        // The type tells which member of the union is valid, and so how it is freed.
        switch (medium->tymed) {
        case TYMED_GDI:
            DeleteObject(medium->hBitmap);
            break;
        case TYMED_HGLOBAL:
            GlobalFree(medium->hGlobal);
            break;
        case TYMED_ISTREAM:
            medium->pstm->Release();
            break;
        case TYMED_ISTORAGE:
            medium->pstg->Release();
            break;
        default:
            break;
        }
    }
    // Marks the medium empty, so releasing it again does nothing, although the union still holds
    // the old handle.
    medium->tymed = TYMED_NULL;
    medium->pUnkForRelease = nullptr;
}
