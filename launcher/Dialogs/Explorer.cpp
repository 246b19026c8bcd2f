// The control is hosted as the installer hosts its release notes' browser: the host's block of
// site objects lives in the explorer's window until the window goes.
#include "Dialogs/Explorer.h"

#include "Application/WebBrowserHost.h"
#include "Platform/Path.h"

CWnd* CExplorer::CreateObject() {
    return new CExplorer;
}

bool CExplorer::Create(const char* name, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    if (!CreateEx(0, nullptr, name ? name : "", style | WS_CHILD, rect, parent, id))
        return false;
    if (WebBrowserHost::Embed(m_hWnd) == 0)
        return true;
    DestroyWindow();
    return false;
}

void CExplorer::Navigate(const std::string& url) {
    if (m_hWnd)
        (void)WebBrowserHost::Navigate(m_hWnd, Platform::ToWide(url).c_str());
}

void CExplorer::Stop() {}

HWND CExplorer::GetBrowserWindow() const {
    WebBrowserHost::HostObjects objects{};
    if (!m_hWnd || !WebBrowserHost::GetHostObjects(m_hWnd, &objects))
        return nullptr;
    return Platform::BrowserWindow(objects.browser);
}

void CExplorer::OnDestroy() {
    WebBrowserHost::Unembed(m_hWnd);
    CWnd::OnDestroy();
}
