// The control is hosted as the installer hosts its release notes' browser: the host's block of
// site objects lives in the explorer's window until the window goes. The explorer advises the
// control's DWebBrowserEvents2 point with a sink of its own and hands each event on.
#include "Dialogs/Explorer.h"

#include "Application/WebBrowserHost.h"
#include "Platform/File/Path.h"

namespace {

// An argument given by reference to a VARIANT, as the control's events give them.
const VARIANT* Referenced(const DISPPARAMS& parameters, UINT fromLast) {
    // COM stores event arguments in reverse, so index 0 is the last one declared. For
    // NavigateError, declared as (pDisp, URL, TargetFrameName, StatusCode, Cancel), index 1 is the
    // status code and index 3 the URL. An index past the count gives null, which callers treat as
    // a missing argument.
    if (fromLast >= parameters.cArgs)
        return nullptr;
    const VARIANT& argument = parameters.rgvarg[fromLast];
    return argument.vt == (VT_VARIANT | VT_BYREF) ? argument.pvarVal : nullptr;
}

}  // namespace

// The explorer's event sink; the explorer owns it, so it counts no references.
class CExplorer::EventSink final : public IDispatch {
public:
    explicit EventSink(CExplorer& owner) : m_owner(owner) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        // No AddRef goes with the pointer handed out, because the count is fixed and the explorer
        // alone decides how long the sink lives.
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDispatch) ||
            IsEqualGUID(iid, DIID_DWebBrowserEvents2)) {
            *object = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // A constant 1 means that no Release by the control ever frees the sink; the delete in the
    // explorer's destructor does. The sink must therefore be unadvised before that delete.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (count)
            *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* parameters, VARIANT*, tagEXCEPINFO*, UINT*) override {
        if (!parameters)
            return E_POINTER;
        Event event{id, std::string(), 0};
        // Both load events are declared as (pDisp, URL), so their address is at index 0. The other
        // two fields keep their defaults unless a case fills them, so status stays 0 for a page
        // that loaded.
        switch (id) {
        case DISPID_NAVIGATECOMPLETE2:
        case DISPID_DOCUMENTCOMPLETE:
            event.url = AddressOf(*parameters, 0);
            break;
        case DISPID_NAVIGATEERROR: {
            event.url = AddressOf(*parameters, 3);
            const VARIANT* status = Referenced(*parameters, 1);
            // A status that is absent or not a VT_I4 is reported as 0 rather than read from the
            // wrong union member.
            event.status = status && status->vt == VT_I4 ? status->lVal : 0;
            break;
        }
        default:
            // Events outside the three cases end here and never reach the handler.
            return DISP_E_MEMBERNOTFOUND;
        }
        m_owner.Forward(event);
        return S_OK;
    }

private:
    static std::string AddressOf(const DISPPARAMS& parameters, UINT fromLast) {
        const VARIANT* address = Referenced(parameters, fromLast);
        // The length comes from the BSTR itself, so a null BSTR has length 0 and no terminator is
        // searched for.
        return address && address->vt == VT_BSTR
                   ? Platform::ToUtf8(Platform::WideString(address->bstrVal, SysStringLen(address->bstrVal)))
                   : std::string();
    }

    CExplorer& m_owner;
};

CExplorer::CExplorer() : m_sink(new EventSink(*this)) {}

CExplorer::~CExplorer() {
    // The order matters: the sink is unadvised first, then the control goes, and only then is the
    // sink deleted, so the control never holds a pointer to a freed sink. Disconnect does nothing
    // if OnDestroy already ran it.
    Disconnect();
    if (m_hWnd)
        WebBrowserHost::Unembed(m_hWnd);
    delete m_sink;
}

CWnd* CExplorer::CreateObject() {
    return new CExplorer;
}

bool CExplorer::Create(const char* name, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    if (!CreateEx(0, nullptr, name ? name : "", style | WS_CHILD, rect, parent, id))
        return false;
    // Embed reports success as 0. Events are connected only after it, since Connect asks the
    // hosted control for its connection points.
    if (WebBrowserHost::Embed(m_hWnd) == 0) {
        Connect();
        return true;
    }
    DestroyWindow();
    return false;
}

// Failure here is silent and Create still succeeds: the browser then shows pages but sends no
// events. A non-null m_point afterwards means that the sink is advised and m_cookie is valid,
// which is what Disconnect relies on.
void CExplorer::Connect() {
    WebBrowserHost::HostObjects objects{};
    if (!WebBrowserHost::GetHostObjects(m_hWnd, &objects))
        return;
    IConnectionPointContainer* container = nullptr;
    if (FAILED(objects.browser->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container))))
        return;
    if (SUCCEEDED(container->FindConnectionPoint(DIID_DWebBrowserEvents2, &m_point)) &&
        FAILED(m_point->Advise(m_sink, &m_cookie))) {
        m_point->Release();
        m_point = nullptr;
    }
    // The container was needed only for the lookup; m_point holds a reference of its own until
    // Disconnect.
    container->Release();
}

void CExplorer::Disconnect() {
    if (!m_point)
        return;
    (void)m_point->Unadvise(m_cookie);
    m_point->Release();
    m_point = nullptr;
}

void CExplorer::Forward(const Event& event) const {
    if (m_handler)
        m_handler(event);
}

void CExplorer::Navigate(const std::string& url) {
    if (m_hWnd)
        (void)WebBrowserHost::Navigate(m_hWnd, Platform::ToWide(url).c_str());
}

void CExplorer::Stop() {
    WebBrowserHost::HostObjects objects{};
    IWebBrowser2* web = nullptr;
    // The tests run left to right, so objects.browser is read only once GetHostObjects has filled
    // it in.
    if (!m_hWnd || !WebBrowserHost::GetHostObjects(m_hWnd, &objects) ||
        FAILED(objects.browser->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&web))))
        return;
    (void)web->Stop();
    web->Release();
}

HWND CExplorer::GetBrowserWindow() const {
    WebBrowserHost::HostObjects objects{};
    if (!m_hWnd || !WebBrowserHost::GetHostObjects(m_hWnd, &objects))
        return nullptr;
    return Platform::BrowserWindow(objects.browser);
}

void CExplorer::OnDestroy() {
    // Unadvise needs the control alive, so it comes before Unembed; the base class handles the
    // window's end last.
    Disconnect();
    WebBrowserHost::Unembed(m_hWnd);
    CWnd::OnDestroy();
}
