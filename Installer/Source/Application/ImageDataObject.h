#pragma once
// A bitmap carried into a rich edit control as a static OLE object: the message dialog puts a
// status picture in front of each line this way.
#include "Platform/Ole/OleContainer.h"

class CImageDataObject final : public IDataObject {
public:
    // Inserts the bitmap at the rich edit's caret; the bitmap stays the caller's. Any failure
    // leaves the rich edit without the picture.
    static void InsertBitmap(IRichEditOle* richEdit, HBITMAP bitmap);

    CImageDataObject() = default;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // A duplicate of the stored bitmap (TYMED_GDI, no release owner); E_HANDLE when it cannot be made.
    HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override;
    HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
    HRESULT QueryGetData(FORMATETC* format) override;
    HRESULT GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) override;
    // Keeps copies of both records but never takes the medium over, whatever release says.
    HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override;
    HRESULT EnumFormatEtc(DWORD direction, IUnknown** enumerator) override;
    HRESULT DAdvise(FORMATETC* format, DWORD flags, IUnknown* sink, DWORD* connection) override;
    HRESULT DUnadvise(DWORD connection) override;
    HRESULT EnumDAdvise(IUnknown** enumerator) override;

private:
    ~CImageDataObject();

    ULONG m_references = 0;
    bool m_release = false;
    STGMEDIUM m_medium{};
    FORMATETC m_format{};
};
