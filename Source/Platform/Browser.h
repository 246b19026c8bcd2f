#pragma once
// The WebBrowser control: an embeddable OLE object that shows web pages in a child window of
// its container. Pages are laid out and drawn by litehtml through the stand-in's GDI; they come
// from files (a path, with or without "file://", whose "?query" is dropped) and over http and
// https through the fetcher the program installs (SetBrowserFetcher). Styles (<style>, linked
// style sheets) and images (PNG, JPEG, BMP) are fetched the same way. Scripts, forms, frames
// and animations are not run or shown.
//
// The control asks its client site for IOleInPlaceSite when it is shown (DoVerb), creates its
// window as a child of the site's window at the position it is given, and asks the site's
// IDocHostUIHandler before it shows its context menu (S_OK from ShowContextMenu: no menu).
// A file page is loaded within Navigate2; an http page on a thread of its own, shown when it
// has arrived (get_ReadyState says READYSTATE_COMPLETE then).
#include <functional>
#include <string>

#include "Platform/Ole.h"

extern const CLSID CLSID_WebBrowser;
extern const IID IID_IWebBrowser2;

#define READYSTATE_UNINITIALIZED 0
#define READYSTATE_LOADING 1
#define READYSTATE_COMPLETE 4

// The part of IWebBrowser2 the programs call; it derives from IUnknown only (no IDispatch).
struct IWebBrowser2 : IUnknown {
    // url: VT_BSTR. The other arguments are not used and may be null.
    virtual HRESULT Navigate2(VARIANT* url, VARIANT* flags, VARIANT* target, VARIANT* postData, VARIANT* headers) = 0;
    virtual HRESULT get_Left(LONG* value) = 0;
    virtual HRESULT put_Left(LONG value) = 0;
    virtual HRESULT get_Top(LONG* value) = 0;
    virtual HRESULT put_Top(LONG value) = 0;
    virtual HRESULT get_Width(LONG* value) = 0;
    virtual HRESULT put_Width(LONG value) = 0;
    virtual HRESULT get_Height(LONG* value) = 0;
    virtual HRESULT put_Height(LONG value) = 0;
    virtual HRESULT get_LocationURL(BSTR* url) = 0;
    virtual HRESULT get_ReadyState(LONG* state) = 0;

protected:
    ~IWebBrowser2() = default;
};

namespace Platform {

// Fetches an http or https resource's body; false when it cannot be had. Called on the
// browser's loading threads.
using BrowserFetcher = std::function<bool(const std::string& url, std::string* body)>;
void SetBrowserFetcher(BrowserFetcher fetcher);

// A new control (one reference), as OleCreate makes it.
HRESULT CreateWebBrowser(IOleObject** browser);

// The control's window (null before it is shown), for tests and pictures.
HWND BrowserWindow(IUnknown* browser);

}  // namespace Platform
