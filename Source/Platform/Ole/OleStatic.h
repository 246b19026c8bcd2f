#pragma once
// Static OLE objects: a picture made from a data object's bitmap, which a container shows but
// never edits (OleCreateStaticFromData). The object draws through IViewObject.
#include "Platform/Ole/OleStream.h"

extern const CLSID CLSID_StaticDib;

// Takes the data object's CF_BITMAP (TYMED_GDI) as a picture of its own, writes its class into
// the storage and becomes the site's object. OLERENDER_FORMAT or OLERENDER_DRAW with a bitmap
// format only; DV_E_FORMATETC otherwise, and whatever GetData failed with.
HRESULT OleCreateStaticFromData(IDataObject* data, REFIID iid, DWORD render, FORMATETC* format, IOleClientSite* site,
                                IStorage* storage, LPVOID* object);

namespace Platform {
// The pixels' size of a static object (false for another object).
bool StaticObjectSize(IUnknown* object, SIZE* size);
}  // namespace Platform
