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
//
// Events go to the sinks advised at the control's DWebBrowserEvents2 connection point
// (IConnectionPointContainer): once a page is shown, from the message loop of the control's
// thread and never inside Navigate2, NavigateComplete2 and then DocumentComplete (the browser,
// a reference to the address); a page that could not be had gives NavigateError instead (the
// browser, the address, an empty frame name, the status code, a reference to the cancel flag).
// The browser argument is null, as the control has no IDispatch. A navigation that a newer one
// overtook reports nothing.
#include <functional>
#include <string>

#include "Platform/Ole/Ole.h"

extern const CLSID CLSID_WebBrowser;
extern const IID IID_IWebBrowser2;
extern const IID DIID_DWebBrowserEvents2;

#define DISPID_NAVIGATECOMPLETE2 252
#define DISPID_DOCUMENTCOMPLETE 259
#define DISPID_NAVIGATEERROR 271
// The status of a page that could not be had, as NavigateError gives it.
#define INET_E_RESOURCE_NOT_FOUND (static_cast<HRESULT>(0x800C0005u))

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
    // Gives up the load in progress: the page stays as it is (READYSTATE_COMPLETE), and what
    // arrives later is neither shown nor reported. The fetch itself runs to its end, which the
    // control's next navigation and its close wait for.
    virtual HRESULT Stop() = 0;

protected:
    ~IWebBrowser2() = default;
};

namespace Platform {

// Fetches an http or https resource's body; false when it cannot be had. Called on the
// browser's loading threads; stopped() turns true (from any thread) once the load is given up
// (Stop, a newer navigation, the control's close), and the fetch should then end soon.
using BrowserFetcher =
    std::function<bool(const std::string& url, std::string* body, const std::function<bool()>& stopped)>;
void SetBrowserFetcher(BrowserFetcher fetcher);

// A new control (one reference), as OleCreate makes it.
HRESULT CreateWebBrowser(IOleObject** browser);

// The control's window (null before it is shown), for tests and pictures.
HWND BrowserWindow(IUnknown* browser);

}  // namespace Platform
