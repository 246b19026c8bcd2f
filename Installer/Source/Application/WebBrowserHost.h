#pragma once
// The release notes' browser: the WebBrowser control embedded into an ordinary child window
// (the progress dialog's notes area). The host side is a block of fixed-answer COM objects kept
// in the window's GWL_USERDATA until Unembed; none of them counts references.
#include "Platform/Browser/Browser.h"

namespace WebBrowserHost {

// 0; -1 when the host block cannot be allocated, -2 when the browser cannot be created, -3 when
// it cannot be activated in place (the window is then left as it was).
int Embed(HWND window);
// 0; -5 when the browser has no IWebBrowser2, -6 when the URL string cannot be allocated.
int Navigate(HWND window, LPCWSTR url);
// The result of asking the browser for IWebBrowser2.
HRESULT Resize(HWND window, int width, int height);
// Closes and releases the browser and frees the block; a window without one is left alone.
void Unembed(HWND window);

// The host objects of an embedded window, in the block's order, for tests of their answers.
struct HostObjects {
    IOleObject* browser;
    IOleClientSite* clientSite;
    IOleInPlaceSite* inPlaceSite;
    IOleInPlaceFrame* frame;
    HWND window;
    IDocHostUIHandler* uiHandler;
};
bool GetHostObjects(HWND window, HostObjects* objects);
// The storage handed to OleCreate, shared by every host.
IStorage* GetHostStorage();

}  // namespace WebBrowserHost
