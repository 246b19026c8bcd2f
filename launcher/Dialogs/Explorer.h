#pragma once
// The main window's patch notes browser: the WebBrowser control hosted in a child window of the
// class layer. The control is made in Create and closed with the window; navigation and stopping
// are the main window's to call, on its own thread. The control's events go to the handler the
// parent gives, as a dialog's event sink map has them: on the UI thread, from its message loop.
#include <functional>
#include <string>

#include "Framework/Wnd.h"
#include "Platform/Browser/Browser.h"

class CExplorer : public CWnd {
public:
    // One event of the control: its dispatch id (DISPID_NAVIGATECOMPLETE2, ...), the address
    // it is about, and for DISPID_NAVIGATEERROR the status code.
    struct Event {
        DISPID id;
        std::string url;
        LONG status;
    };
    using EventHandler = std::function<void(const Event&)>;

    CExplorer();
    // Closes the control when the window is still up: the window's own end, in the base's
    // destructor, no longer reaches OnDestroy.
    ~CExplorer() override;

    // The factory of dynamic creation: a new object, not yet made into a window.
    static CWnd* CreateObject();

    // Makes the child `id` of `parent` at `rect` and the control in it; false when either fails.
    bool Create(const char* name, DWORD style, const RECT& rect, CWnd* parent, UINT id);
    // Starts loading `url` (UTF-8).
    void Navigate(const std::string& url);
    // Gives up the load in progress; the page shown stays.
    void Stop();
    // Where the control's events go from now on (an empty handler drops them).
    void SetEventHandler(EventHandler handler) { m_handler = std::move(handler); }

    // The control's own window (null without one), for pictures.
    HWND GetBrowserWindow() const;

protected:
    void OnDestroy() override;

private:
    class EventSink;
    void Connect();
    void Disconnect();
    void Forward(const Event& event) const;

    EventHandler m_handler;
    EventSink* m_sink;
    IConnectionPoint* m_point = nullptr;
    DWORD m_cookie = 0;
};
