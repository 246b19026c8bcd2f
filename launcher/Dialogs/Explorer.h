#pragma once
// The main window's patch notes browser: the WebBrowser control hosted in a child window of the
// class layer. The control is made in Create and closed with the window; navigation and stopping
// are the main window's to call, on its own thread.
#include <string>

#include "Framework/Wnd.h"

class CExplorer : public CWnd {
public:
    // The factory of dynamic creation: a new object, not yet made into a window.
    static CWnd* CreateObject();

    // Makes the child `id` of `parent` at `rect` and the control in it; false when either fails.
    bool Create(const char* name, DWORD style, const RECT& rect, CWnd* parent, UINT id);
    // Starts loading `url` (UTF-8).
    void Navigate(const std::string& url);
    // Leaves the page as it is: the control loads a page whole or not at all.
    void Stop();

    // The control's own window (null without one), for pictures.
    HWND GetBrowserWindow() const;

protected:
    void OnDestroy() override;
};
