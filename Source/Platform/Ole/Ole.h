#pragma once
// The OLE pieces that embedding needs: data transfer (FORMATETC, STGMEDIUM, IDataObject), the
// object and its sites (IOleObject, IOleClientSite, in-place activation, the document host's UI
// handler), drawing an object (IViewObject), VARIANTs and BSTRs, and the OLE calls around them.
//
// Interfaces carry the methods in Windows' slot order. IOleObject and IViewObject carry only the
// methods that the stand-in's containers and objects use; the site interfaces, which hosts
// implement, carry all of theirs. OleCreate knows one class: the WebBrowser control (Browser.h).
#include "Platform/Core/Com.h"
#include "Platform/Gdi/Gdi.h"
#include "Platform/Core/GlobalMemory.h"
#include "Platform/Queue/Message.h"
#include "Platform/Window/Window.h"

#define E_NOTIMPL (static_cast<HRESULT>(0x80004001u))
#define E_HANDLE (static_cast<HRESULT>(0x80070006u))
#define E_UNEXPECTED (static_cast<HRESULT>(0x8000FFFFu))
#define DV_E_FORMATETC (static_cast<HRESULT>(0x80040064u))
#define DV_E_TYMED (static_cast<HRESULT>(0x80040069u))
#define OLE_E_NOTRUNNING (static_cast<HRESULT>(0x80040005u))
#define OLE_E_BLANK (static_cast<HRESULT>(0x80040007u))
#define OLEOBJ_E_INVALIDVERB (static_cast<HRESULT>(0x80040181u))
#define CTL_E_INVALIDPICTURE (static_cast<HRESULT>(0x800A01E1u))

typedef WORD CLIPFORMAT;
typedef OLECHAR* LPOLESTR;
#define CF_BITMAP 2
#define CF_DIB 8

#define DVASPECT_CONTENT 1u
#define TYMED_NULL 0u
#define TYMED_HGLOBAL 1u
#define TYMED_ISTREAM 4u
#define TYMED_ISTORAGE 8u
#define TYMED_GDI 16u

#define OLERENDER_NONE 0u
#define OLERENDER_DRAW 1u
#define OLERENDER_FORMAT 2u

#define OLEIVERB_PRIMARY 0
#define OLEIVERB_SHOW (-1)
#define OLEIVERB_OPEN (-2)
#define OLEIVERB_HIDE (-3)
#define OLEIVERB_UIACTIVATE (-4)
#define OLEIVERB_INPLACEACTIVATE (-5)

#define OLECLOSE_SAVEIFDIRTY 0u
#define OLECLOSE_NOSAVE 1u

typedef struct tagDVTARGETDEVICE DVTARGETDEVICE;  // never given: only the screen is a target

typedef struct tagFORMATETC {
    CLIPFORMAT cfFormat;
    DVTARGETDEVICE* ptd;
    DWORD dwAspect;
    LONG lindex;
    DWORD tymed;
} FORMATETC;

struct IStream;
struct IStorage;

typedef struct tagSTGMEDIUM {
    DWORD tymed;
    union {
        HBITMAP hBitmap;
        HGLOBAL hGlobal;
        IStream* pstm;
        IStorage* pstg;
    };
    IUnknown* pUnkForRelease;
} STGMEDIUM;

typedef struct tagSIZEL {
    LONG cx;
    LONG cy;
} SIZEL;

typedef struct tagRECTL {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECTL;

typedef struct tagOIFI {
    UINT cb;
    BOOL fMDIApp;
    HWND hwndFrame;
    HANDLE haccel;
    UINT cAccelEntries;
} OLEINPLACEFRAMEINFO;

typedef struct _DOCHOSTUIINFO {
    ULONG cbSize;
    DWORD dwFlags;
    DWORD dwDoubleClick;
    OLECHAR* pchHostCss;
    OLECHAR* pchHostNS;
} DOCHOSTUIINFO;

#define CONTEXT_MENU_DEFAULT 0u

struct IDataObject : IUnknown {
    virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT QueryGetData(FORMATETC* format) = 0;
    virtual HRESULT GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) = 0;
    virtual HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) = 0;
    virtual HRESULT EnumFormatEtc(DWORD direction, IUnknown** enumerator) = 0;
    virtual HRESULT DAdvise(FORMATETC* format, DWORD flags, IUnknown* sink, DWORD* connection) = 0;
    virtual HRESULT DUnadvise(DWORD connection) = 0;
    virtual HRESULT EnumDAdvise(IUnknown** enumerator) = 0;

protected:
    ~IDataObject() = default;
};

struct IOleClientSite : IUnknown {
    virtual HRESULT SaveObject() = 0;
    virtual HRESULT GetMoniker(DWORD assign, DWORD which, IUnknown** moniker) = 0;
    virtual HRESULT GetContainer(IUnknown** container) = 0;
    virtual HRESULT ShowObject() = 0;
    virtual HRESULT OnShowWindow(BOOL show) = 0;
    virtual HRESULT RequestNewObjectLayout() = 0;

protected:
    ~IOleClientSite() = default;
};

struct IOleObject : IUnknown {
    virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
    virtual HRESULT GetClientSite(IOleClientSite** site) = 0;
    virtual HRESULT SetHostNames(LPCOLESTR containerApp, LPCOLESTR containerObject) = 0;
    virtual HRESULT Close(DWORD saveOption) = 0;
    virtual HRESULT DoVerb(LONG verb, MSG* message, IOleClientSite* site, LONG index, HWND parent,
                           const RECT* position) = 0;
    virtual HRESULT GetUserClassID(CLSID* classId) = 0;
    virtual HRESULT SetExtent(DWORD aspect, SIZEL* size) = 0;
    // HIMETRIC units (hundredths of a millimetre).
    virtual HRESULT GetExtent(DWORD aspect, SIZEL* size) = 0;

protected:
    ~IOleObject() = default;
};

struct IOleWindow : IUnknown {
    virtual HRESULT GetWindow(HWND* window) = 0;
    virtual HRESULT ContextSensitiveHelp(BOOL enterMode) = 0;

protected:
    ~IOleWindow() = default;
};

struct IOleInPlaceActiveObject;

struct IOleInPlaceUIWindow : IOleWindow {
    virtual HRESULT GetBorder(RECT* border) = 0;
    virtual HRESULT RequestBorderSpace(const RECT* widths) = 0;
    virtual HRESULT SetBorderSpace(const RECT* widths) = 0;
    virtual HRESULT SetActiveObject(IOleInPlaceActiveObject* object, LPCOLESTR name) = 0;

protected:
    ~IOleInPlaceUIWindow() = default;
};

struct IOleInPlaceFrame : IOleInPlaceUIWindow {
    virtual HRESULT InsertMenus(HMENU shared, void* widths) = 0;
    virtual HRESULT SetMenu(HMENU shared, HANDLE oleMenu, HWND activeObject) = 0;
    virtual HRESULT RemoveMenus(HMENU shared) = 0;
    virtual HRESULT SetStatusText(LPCOLESTR text) = 0;
    virtual HRESULT EnableModeless(BOOL enable) = 0;
    virtual HRESULT TranslateAccelerator(MSG* message, WORD id) = 0;

protected:
    ~IOleInPlaceFrame() = default;
};

struct IOleInPlaceSite : IOleWindow {
    virtual HRESULT CanInPlaceActivate() = 0;
    virtual HRESULT OnInPlaceActivate() = 0;
    virtual HRESULT OnUIActivate() = 0;
    virtual HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, RECT* position,
                                     RECT* clip, OLEINPLACEFRAMEINFO* frameInfo) = 0;
    virtual HRESULT Scroll(SIZE extent) = 0;
    virtual HRESULT OnUIDeactivate(BOOL undoable) = 0;
    virtual HRESULT OnInPlaceDeactivate() = 0;
    virtual HRESULT DiscardUndoState() = 0;
    virtual HRESULT DeactivateAndUndo() = 0;
    virtual HRESULT OnPosRectChange(const RECT* position) = 0;

protected:
    ~IOleInPlaceSite() = default;
};

struct IOleInPlaceObject : IOleWindow {
    virtual HRESULT InPlaceDeactivate() = 0;
    virtual HRESULT UIDeactivate() = 0;
    virtual HRESULT SetObjectRects(const RECT* position, const RECT* clip) = 0;
    virtual HRESULT ReactivateAndUndo() = 0;

protected:
    ~IOleInPlaceObject() = default;
};

struct IDocHostUIHandler : IUnknown {
    virtual HRESULT ShowContextMenu(DWORD id, POINT* at, IUnknown* commandTarget, IUnknown* object) = 0;
    virtual HRESULT GetHostInfo(DOCHOSTUIINFO* info) = 0;
    virtual HRESULT ShowUI(DWORD id, IOleInPlaceActiveObject* active, IUnknown* commandTarget, IOleInPlaceFrame* frame,
                           IOleInPlaceUIWindow* document) = 0;
    virtual HRESULT HideUI() = 0;
    virtual HRESULT UpdateUI() = 0;
    virtual HRESULT EnableModeless(BOOL enable) = 0;
    virtual HRESULT OnDocWindowActivate(BOOL activate) = 0;
    virtual HRESULT OnFrameWindowActivate(BOOL activate) = 0;
    virtual HRESULT ResizeBorder(const RECT* border, IOleInPlaceUIWindow* window, BOOL frameWindow) = 0;
    virtual HRESULT TranslateAccelerator(MSG* message, const GUID* group, DWORD id) = 0;
    virtual HRESULT GetOptionKeyPath(LPOLESTR* key, DWORD reserved) = 0;
    virtual HRESULT GetDropTarget(IUnknown* dropTarget, IUnknown** replacement) = 0;
    virtual HRESULT GetExternal(IUnknown** dispatch) = 0;
    virtual HRESULT TranslateUrl(DWORD translate, LPWSTR url, LPWSTR* translated) = 0;
    virtual HRESULT FilterDataObject(IDataObject* object, IDataObject** filtered) = 0;

protected:
    ~IDocHostUIHandler() = default;
};

struct IViewObject : IUnknown {
    // Draws the object into bounds (logical units of drawDC); the rest is as on Windows and
    // may be null.
    virtual HRESULT Draw(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* target, HDC targetDC, HDC drawDC,
                         const RECTL* bounds, const RECTL* windowBounds, BOOL (*keepGoing)(ULONG_PTR),
                         ULONG_PTR keepGoingArgument) = 0;

protected:
    ~IViewObject() = default;
};

extern const IID IID_IDataObject;
extern const IID IID_IOleClientSite;
extern const IID IID_IOleObject;
extern const IID IID_IOleWindow;
extern const IID IID_IOleInPlaceUIWindow;
extern const IID IID_IOleInPlaceFrame;
extern const IID IID_IOleInPlaceSite;
extern const IID IID_IOleInPlaceObject;
extern const IID IID_IDocHostUIHandler;
extern const IID IID_IViewObject;
extern const IID IID_IDispatch;
extern const GUID GUID_NULL;

// VARIANTs: empty, a 32-bit integer, a BSTR, a dispatch interface or a boolean, and references
// (VT_BYREF) to a VARIANT or a boolean, as events carry them.
typedef WORD VARTYPE;
typedef short VARIANT_BOOL;
#define VARIANT_TRUE (static_cast<VARIANT_BOOL>(-1))
#define VARIANT_FALSE (static_cast<VARIANT_BOOL>(0))
#define VT_EMPTY 0
#define VT_I4 3
#define VT_BSTR 8
#define VT_DISPATCH 9
#define VT_BOOL 11
#define VT_VARIANT 12
#define VT_BYREF 0x4000

struct IDispatch;

typedef struct tagVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        BSTR bstrVal;
        IDispatch* pdispVal;
        VARIANT_BOOL boolVal;
        struct tagVARIANT* pvarVal;
        VARIANT_BOOL* pboolVal;
        void* byref;
    };
} VARIANT;
typedef VARIANT VARIANTARG;

// Dispatch calls: the arguments last to first, none named.
typedef LONG DISPID;
typedef DWORD LCID;
#define DISPATCH_METHOD 1u
#define DISP_E_MEMBERNOTFOUND (static_cast<HRESULT>(0x80020003u))
#define CONNECT_E_NOCONNECTION (static_cast<HRESULT>(0x80040200u))
#define CONNECT_E_CANNOTCONNECT (static_cast<HRESULT>(0x80040202u))

typedef struct tagDISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
} DISPPARAMS;

struct ITypeInfo;
struct tagEXCEPINFO;

// What an event sink implements; objects call Invoke with the event's dispatch id.
struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                           tagEXCEPINFO* exception, UINT* argumentError) = 0;

protected:
    ~IDispatch() = default;
};

// An object's outgoing interfaces: a container finds the point of one, and a sink advises it.
struct IConnectionPointContainer;
struct IEnumConnections;
struct IEnumConnectionPoints;

struct IConnectionPoint : IUnknown {
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;
    // Not given by the stand-in's objects (E_NOTIMPL).
    virtual HRESULT EnumConnections(IEnumConnections** connections) = 0;

protected:
    ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
    // Not given by the stand-in's objects (E_NOTIMPL).
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
    virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

extern const IID IID_IConnectionPointContainer;
extern const IID IID_IConnectionPoint;

// A BSTR points at UTF-16 units preceded by their byte length and followed by a terminator.
// SysAllocString and SysFreeString are the firewall model's (Firewall.cpp).
BSTR SysAllocString(LPCOLESTR text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
void VariantInit(VARIANT* variant);
HRESULT VariantClear(VARIANT* variant);

HRESULT CoInitialize(LPVOID reserved);

// Creates an embedded object of the class with its storage; REGDB_E_CLASSNOTREG for a class the
// stand-in does not have. The site becomes the object's client site.
HRESULT OleCreate(REFCLSID classId, REFIID iid, DWORD render, FORMATETC* format, IOleClientSite* site,
                  IStorage* storage, LPVOID* object);
// Marks the object as embedded in a container; the stand-in has no running-object rules to change.
HRESULT OleSetContainedObject(IUnknown* object, BOOL contained);
// A copy of the data: for CF_BITMAP a new bitmap with the same pixels, for an HGLOBAL format a
// new block with the same bytes; null when it cannot be made.
HANDLE OleDuplicateData(HANDLE source, CLIPFORMAT format, UINT flags);
// Frees what the medium holds (or releases its owner when it names one).
void ReleaseStgMedium(STGMEDIUM* medium);

namespace Platform {

// A counted OLE object (Base holds IOleObject) that keeps a reference on its client site.
template <class Base>
class SitedObject : public ComObject<Base> {
public:
    HRESULT SetClientSite(IOleClientSite* site) override {
        if (site)
            site->AddRef();
        if (m_site)
            m_site->Release();
        m_site = site;
        return S_OK;
    }
    HRESULT GetClientSite(IOleClientSite** site) override {
        if (!site)
            return E_POINTER;
        *site = m_site;
        if (m_site)
            m_site->AddRef();
        return S_OK;
    }

protected:
    ~SitedObject() override { SetClientSite(nullptr); }
    IOleClientSite* Site() const { return m_site; }

private:
    IOleClientSite* m_site = nullptr;
};

}  // namespace Platform
