// The WebBrowser control: its OLE object, its in-place window and the loading of its pages.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Browser/Browser.h"
#include "Platform/Browser/BrowserPage.h"
#include "Platform/System/CodePage.h"
#include "Platform/File/File.h"

const CLSID CLSID_WebBrowser = {0x8856F961, 0x340A, 0x11D0, {0xA9, 0x6B, 0x00, 0xC0, 0x4F, 0xD7, 0x05, 0xA2}};
const IID IID_IWebBrowser2 = {0xD30C1661, 0xCDAF, 0x11D0, {0x8A, 0x3E, 0x00, 0xC0, 0x4F, 0xC9, 0xE2, 0x6E}};
const IID DIID_DWebBrowserEvents2 = {0x34A715A0, 0x6587, 0x11D0, {0x92, 0x4A, 0x00, 0x20, 0xAF, 0xC7, 0xAC, 0x4D}};

namespace {

// wParam: the navigation whose page is there (a file page's too, so that its events come from
// the message loop).
constexpr UINT kPageArrived = WM_USER + 0x101;
// How far one wheel notch scrolls, in the same units as the page's height.
constexpr int kWheelStep = 48;
// Equal to 67,108,864 bytes, which fits a DWORD, so the casts of the size in ReadPageFile lose
// nothing.
constexpr LONGLONG kMaxFileBytes = 64LL << 20;
const WCHAR kViewClass[] = u"HxWebBrowserView";

// Guards g_fetcher, which loading threads read while the program may be replacing it.
std::mutex g_fetcherLock;
Platform::BrowserFetcher g_fetcher;

// Searching backwards from position 0 can match only at the very start, so this is a prefix test.
// Whatever fails it is read as a file.
bool IsHttp(const std::string& address) {
    return address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0;
}

std::string Utf8(const WCHAR* text, int length) {
    if (!text || length <= 0)
        return {};
    // Three bytes for each UTF-16 unit are always enough: a single unit needs at most three, and a
    // surrogate pair needs four for its two units.
    std::string out(size_t(length) * 3, '\0');
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), int(out.size()), nullptr, nullptr);
    out.resize(bytes > 0 ? size_t(bytes) : 0);
    return out;
}

std::u16string Utf16(const std::string& text) {
    // UTF-8 never has fewer bytes than the same text has UTF-16 units, so the byte count is a
    // sufficient size. Empty text skips the conversion, which does not accept a length of 0.
    std::u16string out(text.size(), u'\0');
    const int units =
        text.empty() ? 0 : MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), int(out.size()));
    out.resize(units > 0 ? size_t(units) : 0);
    return out;
}

// A page's file: the address without "file://", its query and its fragment.
bool ReadPageFile(const std::string& address, std::string* body) {
    std::string path = address;
    if (path.rfind("file://", 0) == 0) {
        path = path.substr(7);
        // "file:///C:/x" names "C:/x"; "file:///tmp/x" names "/tmp/x".
        if (path.size() > 3 && path[0] == '/' && path[2] == ':')
            path = path.substr(1);
    }
    // "/tmp/x.html?a=1#b" becomes "/tmp/x.html". With neither mark present the search gives npos,
    // and the whole path is kept.
    path = path.substr(0, path.find_first_of("?#"));
    const std::u16string wide = Utf16(path);
    if (wide.empty())
        return false;
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size{};
    // The limit is checked before the body is resized, so an oversized file costs no memory.
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart <= kMaxFileBytes;
    if (ok) {
        body->resize(size_t(size.QuadPart));
        DWORD read = 0;
        // An empty file is a success and needs no read; a read that ends short of the size is a
        // failure.
        ok = body->empty() ||
             (ReadFile(file, body->data(), DWORD(body->size()), &read, nullptr) && read == body->size());
    }
    CloseHandle(file);
    return ok;
}

// A page fetched on a loading thread waits here until the control's window takes it.
struct LoadSlot {
    // Held only while the page is moved in or out, never during the fetch.
    std::mutex lock;
    std::unique_ptr<Platform::BrowserPage> page;
    std::atomic<bool> stopped{false};  // the control gave the load up
};

// The load a loading thread works for.
thread_local std::shared_ptr<LoadSlot> t_load;

// The fetch function handed to BrowserPage::Load for files and web addresses alike. It runs on a
// loading thread for an http page and on the caller's thread for a file page.
bool FetchAny(const std::string& address, std::string* body) {
    body->clear();
    if (!IsHttp(address))
        return ReadPageFile(address, body);
    Platform::BrowserFetcher fetcher;
    {
        std::lock_guard<std::mutex> hold(g_fetcherLock);
        // Copied so that the lock is not held during a slow fetch, and so that a fetcher replaced
        // meanwhile stays alive until this call ends.
        fetcher = g_fetcher;
    }
    // The lambda keeps its own reference to the load, because the fetcher may call it from another
    // thread, where t_load is a different variable. For a file page there is no load, and the
    // answer is then always false.
    const std::shared_ptr<LoadSlot> load = t_load;
    return fetcher && fetcher(address, body, [load] { return load && load->stopped.load(); });
}

struct BrowserInterfaces : IOleObject, IWebBrowser2, IOleInPlaceObject, IConnectionPointContainer, IConnectionPoint {};

// One event's arguments, last to first as Invoke takes them.
class EventArguments {
public:
    // The variants point into this object, at m_address and later at m_frame, m_status and
    // m_cancel. That is why it cannot be copied and has to outlive the Invoke call.
    EventArguments(IDispatch* browser, const std::string& address) : m_address(MakeAddress(address)) {
        m_arguments.resize(2);
        m_arguments[1].vt = VT_DISPATCH;
        m_arguments[1].pdispVal = browser;
        m_arguments[0].vt = VT_VARIANT | VT_BYREF;
        m_arguments[0].pvarVal = &m_address;
    }
    // Frees the two strings. Without AddErrorArguments the frame is still an empty variant, which
    // VariantClear accepts.
    ~EventArguments() {
        VariantClear(&m_address);
        VariantClear(&m_frame);
    }
    EventArguments(const EventArguments&) = delete;
    EventArguments& operator=(const EventArguments&) = delete;

    // NavigateError's: frame, status code and cancel flag after the browser and the address.
    void AddErrorArguments(HRESULT status) {
        m_frame.vt = VT_BSTR;
        m_frame.bstrVal = SysAllocStringLen(u"", 0);
        m_status.vt = VT_I4;
        m_status.lVal = status;
        // Saved first, because assign overwrites the two arguments set by the constructor. The
        // browser then moves from index 1 to index 4, the first argument in Invoke's reversed
        // order.
        const VARIANT browser = m_arguments[1];
        m_arguments.assign(5, VARIANT{});
        m_arguments[4] = browser;
        m_arguments[3].vt = VT_VARIANT | VT_BYREF;
        m_arguments[3].pvarVal = &m_address;
        m_arguments[2].vt = VT_VARIANT | VT_BYREF;
        m_arguments[2].pvarVal = &m_frame;
        m_arguments[1].vt = VT_VARIANT | VT_BYREF;
        m_arguments[1].pvarVal = &m_status;
        m_arguments[0].vt = VT_BOOL | VT_BYREF;
        m_arguments[0].pboolVal = &m_cancel;
    }
    // Points into m_arguments, so it has to be called after AddErrorArguments, which resizes the
    // vector.
    DISPPARAMS Parameters() { return DISPPARAMS{m_arguments.data(), nullptr, UINT(m_arguments.size()), 0}; }

private:
    static VARIANT MakeAddress(const std::string& address) {
        const std::u16string wide = Utf16(address);
        VARIANT made{};
        made.vt = VT_BSTR;
        made.bstrVal = SysAllocStringLen(wide.data(), UINT(wide.size()));
        return made;
    }

    VARIANT m_address{};
    VARIANT m_frame{};
    VARIANT m_status{};
    VARIANT_BOOL m_cancel = VARIANT_FALSE;
    std::vector<VARIANT> m_arguments;
};

// One control, used from its window's thread; a loading thread never touches its members. Navigate
// starts a load and gives it a number, the thread leaves the page in a LoadSlot and posts that
// number, and the window procedure takes the page and tells the sinks. The site, the window and
// the UI handler are acquired together in Activate and given up together in Deactivate.
class WebBrowser final : public Platform::SitedObject<BrowserInterfaces> {
public:
    WebBrowser() = default;

    // IUnknown
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        // The object has several IUnknown bases. COM requires the same pointer for each request
        // for IUnknown, so it is always the one of IOleObject.
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IOleObject))
            *object = static_cast<IOleObject*>(this);
        else if (IsEqualGUID(iid, IID_IWebBrowser2))
            *object = static_cast<IWebBrowser2*>(this);
        else if (IsEqualGUID(iid, IID_IOleInPlaceObject) || IsEqualGUID(iid, IID_IOleWindow))
            *object = static_cast<IOleInPlaceObject*>(this);
        else if (IsEqualGUID(iid, IID_IConnectionPointContainer))
            *object = static_cast<IConnectionPointContainer*>(this);
        else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    // IOleObject
    HRESULT SetHostNames(LPCOLESTR application, LPCOLESTR) override {
        Platform::LogSystemCall(
            "WebBrowser.SetHostNames " +
            Utf8(application, application ? int(std::char_traits<char16_t>::length(application)) : 0));
        return S_OK;
    }
    // Deactivate comes first because it still has to tell the site that the control is leaving. It
    // also waits for a running load to end.
    HRESULT Close(DWORD) override {
        Deactivate();
        ReleaseSinks();
        SetClientSite(nullptr);
        Platform::LogSystemCall("WebBrowser.Close");
        return S_OK;
    }
    // The show verbs all lead to the same activation. A site passed by the caller takes precedence
    // over the one set earlier.
    HRESULT DoVerb(LONG verb, MSG*, IOleClientSite* site, LONG, HWND, const RECT* position) override {
        switch (verb) {
        case OLEIVERB_PRIMARY:
        case OLEIVERB_SHOW:
        case OLEIVERB_INPLACEACTIVATE:
        case OLEIVERB_UIACTIVATE:
            return Activate(site ? site : Site(), position);
        case OLEIVERB_HIDE:
            if (m_window)
                ShowWindow(m_window, SW_HIDE);
            return S_OK;
        default:
            return OLEOBJ_E_INVALIDVERB;
        }
    }
    HRESULT GetUserClassID(CLSID* classId) override {
        if (!classId)
            return E_POINTER;
        *classId = CLSID_WebBrowser;
        return S_OK;
    }
    HRESULT SetExtent(DWORD, SIZEL*) override { return S_OK; }
    HRESULT GetExtent(DWORD, SIZEL* size) override {
        if (!size)
            return E_POINTER;
        size->cx = m_rect.right - m_rect.left;
        size->cy = m_rect.bottom - m_rect.top;
        return S_OK;
    }

    // IWebBrowser2
    HRESULT Navigate2(VARIANT* url, VARIANT*, VARIANT*, VARIANT*, VARIANT*) override {
        // Only a string variant is accepted. Its length comes from the BSTR itself, not from a
        // search for the terminator.
        if (!url || url->vt != VT_BSTR || !url->bstrVal)
            return E_INVALIDARG;
        Navigate(Utf8(url->bstrVal, int(SysStringLen(url->bstrVal))));
        return S_OK;
    }
    HRESULT get_Left(LONG* value) override { return Get(value, m_rect.left); }
    // Moves the control and keeps its width: with left 10 and right 110, setting left to 30 gives
    // 30 and 130.
    HRESULT put_Left(LONG value) override {
        return Move(RECT{value, m_rect.top, value + m_rect.right - m_rect.left, m_rect.bottom});
    }
    HRESULT get_Top(LONG* value) override { return Get(value, m_rect.top); }
    HRESULT put_Top(LONG value) override {
        return Move(RECT{m_rect.left, value, m_rect.right, value + m_rect.bottom - m_rect.top});
    }
    HRESULT get_Width(LONG* value) override { return Get(value, m_rect.right - m_rect.left); }
    // Keeps the left edge and moves the right one: with left 10, a width of 50 puts the right edge
    // at 60.
    HRESULT put_Width(LONG value) override {
        return Move(RECT{m_rect.left, m_rect.top, m_rect.left + value, m_rect.bottom});
    }
    HRESULT get_Height(LONG* value) override { return Get(value, m_rect.bottom - m_rect.top); }
    HRESULT put_Height(LONG value) override {
        return Move(RECT{m_rect.left, m_rect.top, m_rect.right, m_rect.top + value});
    }
    // Gives the address as it was passed to Navigate2, with no redirect or file path worked out.
    // The caller frees the string.
    HRESULT get_LocationURL(BSTR* url) override {
        if (!url)
            return E_POINTER;
        const std::u16string wide = Utf16(m_address);
        *url = SysAllocStringLen(wide.data(), UINT(wide.size()));
        return *url ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT get_ReadyState(LONG* state) override { return Get(state, m_readyState); }
    // Acts only while a load's page has not been taken yet. It does not wait: the thread shares
    // ownership of the slot and stays in m_loader until the next StopLoader joins it.
    HRESULT Stop() override {
        if (m_slot) {
            Platform::LogSystemCall("WebBrowser.Stop " + m_address);
            m_slot->stopped = true;  // the fetch ends
            m_slot.reset();          // the page, when it comes, is dropped
            ++m_navigation;          // and its arrival reports nothing
            m_readyState = READYSTATE_COMPLETE;
        }
        return S_OK;
    }

    // IOleWindow and IOleInPlaceObject
    HRESULT GetWindow(HWND* window) override {
        if (!window)
            return E_POINTER;
        *window = m_window;
        return m_window ? S_OK : E_FAIL;
    }
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    HRESULT InPlaceDeactivate() override {
        Deactivate();
        return S_OK;
    }
    HRESULT UIDeactivate() override { return S_OK; }
    HRESULT SetObjectRects(const RECT* position, const RECT*) override {
        if (!position)
            return E_INVALIDARG;
        // The rectangle is kept even without a window, so the getters report it. With a window, a
        // change of size brings WM_SIZE, which lays the page out again.
        m_rect = *position;
        if (m_window)
            SetWindowPos(m_window, nullptr, m_rect.left, m_rect.top, m_rect.right - m_rect.left,
                         m_rect.bottom - m_rect.top, SWP_NOZORDER | SWP_NOACTIVATE);
        return S_OK;
    }
    HRESULT ReactivateAndUndo() override { return E_NOTIMPL; }

    // IConnectionPointContainer: the one point is DWebBrowserEvents2's.
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        if (!point)
            return E_POINTER;
        *point = nullptr;
        if (!IsEqualGUID(iid, DIID_DWebBrowserEvents2))
            return CONNECT_E_NOCONNECTION;
        *point = this;
        // The control is its own connection point, so the reference handed out is one on the
        // control itself.
        AddRef();
        return S_OK;
    }

    // IConnectionPoint. A sink is its IDispatch.
    HRESULT GetConnectionInterface(IID* iid) override {
        if (!iid)
            return E_POINTER;
        *iid = DIID_DWebBrowserEvents2;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override {
        if (!container)
            return E_POINTER;
        *container = this;
        AddRef();
        return S_OK;
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        if (!sink || !cookie)
            return E_POINTER;
        // The reference from QueryInterface is the one kept in m_sinks; Unadvise or ReleaseSinks
        // gives it back. Cookies count up from 1.
        IDispatch* events = nullptr;
        if (FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&events))) || !events)
            return CONNECT_E_CANNOTCONNECT;
        *cookie = ++m_lastCookie;
        m_sinks.emplace_back(*cookie, events);
        return S_OK;
    }
    HRESULT Unadvise(DWORD cookie) override {
        for (auto sink = m_sinks.begin(); sink != m_sinks.end(); ++sink)
            if (sink->first == cookie) {
                IDispatch* events = sink->second;
                // Taken out of the list before Release, since releasing a sink can run foreign
                // code that calls back in and changes m_sinks.
                m_sinks.erase(sink);
                events->Release();
                return S_OK;
            }
        return CONNECT_E_NOCONNECTION;
    }
    HRESULT EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

    static LRESULT ViewProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        // The pointer is set only after CreateWindowExW has returned and is cleared before
        // DestroyWindow, so messages sent during creation and destruction get the default
        // handling.
        auto* self = reinterpret_cast<WebBrowser*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self)
            return self->OnMessage(window, message, wParam, lParam);
        return DefWindowProcW(window, message, wParam, lParam);
    }

private:
    // Repeats the work of Close for a control released without it. Joining the loader is
    // essential: destroying a std::thread that is still joinable ends the program.
    ~WebBrowser() override {
        Deactivate();
        ReleaseSinks();
    }

    template <typename T>
    static HRESULT Get(LONG* value, T of) {
        if (!value)
            return E_POINTER;
        *value = LONG(of);
        return S_OK;
    }

    static bool RegisterView() {
        // The class is registered once for the process, as a second registration under the same
        // name would fail. The result is remembered, a failure included.
        static const bool registered = [] {
            WNDCLASSEXW windowClass{};
            windowClass.cbSize = sizeof(windowClass);
            windowClass.lpfnWndProc = &WebBrowser::ViewProcedure;
            windowClass.lpszClassName = kViewClass;
            return RegisterClassExW(&windowClass) != 0;
        }();
        return registered;
    }

    // A control that already has a window is only shown again, and the site and position given are
    // then ignored. Otherwise the site has to offer IOleInPlaceSite, agree to the activation and
    // have a window to serve as the parent.
    HRESULT Activate(IOleClientSite* site, const RECT* position) {
        if (m_window) {
            ShowWindow(m_window, SW_SHOW);
            return S_OK;
        }
        if (!site)
            return E_INVALIDARG;
        IOleInPlaceSite* inPlace = nullptr;
        if (FAILED(site->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&inPlace))) || !inPlace)
            return E_NOINTERFACE;
        HWND parent = nullptr;
        if (inPlace->CanInPlaceActivate() != S_OK || FAILED(inPlace->GetWindow(&parent)) || !parent ||
            !RegisterView()) {
            inPlace->Release();
            return E_FAIL;
        }
        // From here on the site counts the control as active, so a failure has to be answered with
        // OnInPlaceDeactivate. The earlier exits only release the interface.
        inPlace->OnInPlaceActivate();
        IOleInPlaceFrame* frame = nullptr;
        IOleInPlaceUIWindow* document = nullptr;
        RECT where{}, clip{};
        OLEINPLACEFRAMEINFO frameInfo{};
        frameInfo.cb = sizeof(frameInfo);
        inPlace->GetWindowContext(&frame, &document, &where, &clip, &frameInfo);
        // The frame and document windows are not used, but the call returned references to them
        // that have to be released.
        if (frame)
            frame->Release();
        if (document)
            document->Release();
        // The caller's position wins over the one the site suggested.
        if (position)
            where = *position;
        m_rect = where;
        m_window =
            CreateWindowExW(0, kViewClass, u"", WS_CHILD | WS_VISIBLE, where.left, where.top, where.right - where.left,
                            where.bottom - where.top, parent, nullptr, nullptr, nullptr);
        if (!m_window) {
            inPlace->OnInPlaceDeactivate();
            inPlace->Release();
            return E_FAIL;
        }
        SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        // Takes over the reference from QueryInterface; Deactivate releases it.
        m_inPlace = inPlace;
        m_inPlace->OnUIActivate();
        if (SUCCEEDED(site->QueryInterface(IID_IDocHostUIHandler, reinterpret_cast<void**>(&m_uiHandler))) &&
            m_uiHandler) {
            DOCHOSTUIINFO info{};
            info.cbSize = sizeof(info);
            m_uiHandler->GetHostInfo(&info);
            m_uiHandler->ShowUI(0, nullptr, nullptr, nullptr, nullptr);
        }
        site->ShowObject();
        // Lays out a page that was loaded before there was a window, which Relayout had passed
        // over until now.
        Relayout();
        Platform::LogSystemCall("WebBrowser.DoVerb in place");
        return S_OK;
    }

    // The loader is stopped even when there is no window, and before the window goes, because its
    // thread posts to that window. The page and the address are kept, so a later activation can
    // show them again.
    void Deactivate() {
        StopLoader();
        if (!m_window)
            return;
        if (m_uiHandler) {
            m_uiHandler->HideUI();
            m_uiHandler->Release();
            m_uiHandler = nullptr;
        }
        m_inPlace->OnUIDeactivate(FALSE);
        m_inPlace->OnInPlaceDeactivate();
        m_inPlace->Release();
        m_inPlace = nullptr;
        // Cuts the link first, so that the messages DestroyWindow sends no longer reach this
        // object.
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
        m_window = nullptr;
    }

    // The new rectangle goes to the site, which places the control (OnPosRectChange, then
    // SetObjectRects); without a site the control places itself.
    HRESULT Move(const RECT& rect) {
        // m_rect is not changed here, so the getters give the old values until SetObjectRects is
        // called.
        if (m_inPlace)
            return m_inPlace->OnPosRectChange(&rect);
        return SetObjectRects(&rect, &rect);
    }

    void Navigate(const std::string& address) {
        Platform::LogSystemCall("WebBrowser.Navigate2 " + address);
        // Has to come before the new load: assigning to a std::thread that is still joinable ends
        // the program. It can block until the old fetch has returned.
        StopLoader();
        m_address = address;
        m_scroll = 0;
        // The new number makes any arrival message still in the queue from an earlier navigation
        // fail the comparison in OnMessage.
        const WPARAM navigation = ++m_navigation;
        HWND window = m_window;
        if (!IsHttp(address)) {
            // A file page is loaded and shown before this returns. Only its events are put off, by
            // way of the message posted below.
            Show(Platform::BrowserPage::Load(address, &FetchAny));
            if (window)
                PostMessageW(window, kPageArrived, navigation, 0);
            return;
        }
        m_readyState = READYSTATE_LOADING;
        auto slot = std::make_shared<LoadSlot>();
        m_slot = slot;
        // The thread gets copies of what it needs and no pointer to the control, so it shares
        // nothing but the slot. The page is stored before the message is posted, so it is there
        // when the message is handled.
        m_loader = std::thread([slot, address, window, navigation] {
            t_load = slot;
            auto page = Platform::BrowserPage::Load(address, &FetchAny);
            t_load.reset();
            {
                std::lock_guard<std::mutex> hold(slot->lock);
                slot->page = std::move(page);
            }
            if (window)
                PostMessageW(window, kPageArrived, navigation, 0);
        });
        // Without a window this call blocks until the fetch ends. No arrival message is posted
        // either, so such a load reports no events.
        if (!window) {
            // Nothing to post to yet: the page is taken as soon as it is there.
            JoinLoader();
        }
    }

    // The end of the current navigation, told to every sink (a sink may unadvise meanwhile).
    void ReportNavigation() {
        if (!m_page)
            return;
        // The loop runs over a copy with its own references, so a sink removed by another during
        // the events stays valid and is still called in this round.
        std::vector<IDispatch*> sinks;
        for (const auto& sink : m_sinks) {
            sink.second->AddRef();
            sinks.push_back(sink.second);
        }
        AddRef();  // a sink may close the control
        const bool loaded = m_page->Loaded();
        // Copied because a sink may start another navigation, which changes m_address while the
        // events are still going out.
        const std::string address = m_address;
        Platform::LogSystemCall(std::string("WebBrowser.") + (loaded ? "NavigateComplete2 " : "NavigateError ") +
                                address);
        IDispatch* browser = nullptr;  // the control has no IDispatch: the event names no browser
        if (loaded) {
            // All sinks get NavigateComplete2 before the first one gets DocumentComplete.
            for (const DISPID id : {DISPID_NAVIGATECOMPLETE2, DISPID_DOCUMENTCOMPLETE})
                Fire(sinks, id, browser, address, S_OK);
        } else {
            Fire(sinks, DISPID_NAVIGATEERROR, browser, address, INET_E_RESOURCE_NOT_FOUND);
        }
        for (IDispatch* sink : sinks)
            sink->Release();
        // This may be the last reference, so no member is used after it.
        Release();
    }

    static void Fire(const std::vector<IDispatch*>& sinks, DISPID id, IDispatch* browser, const std::string& address,
                     HRESULT status) {
        for (IDispatch* sink : sinks) {
            // Made anew for each sink, so that what one sink writes through the references is not
            // seen by the next.
            EventArguments arguments(browser, address);
            if (id == DISPID_NAVIGATEERROR)
                arguments.AddErrorArguments(status);
            DISPPARAMS parameters = arguments.Parameters();
            (void)sink->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &parameters, nullptr, nullptr, nullptr);
        }
    }

    void ReleaseSinks() {
        std::vector<std::pair<DWORD, IDispatch*>> sinks;
        // The list is emptied before the first Release, so a sink that calls back in finds no
        // entries.
        sinks.swap(m_sinks);
        for (const auto& sink : sinks)
            sink.second->Release();
    }

    // A load still running is given up first: a newer navigation or the close waits only for
    // its fetch to end.
    void StopLoader() {
        // The slot is kept here, unlike in Stop, so a page the thread still delivers is taken by
        // JoinLoader and the slot is freed with it.
        if (m_slot)
            m_slot->stopped = true;
        JoinLoader();
    }

    void JoinLoader() {
        // Waits for the thread. When called for its arrival message the wait is short, as posting
        // is the last thing the thread does.
        if (m_loader.joinable())
            m_loader.join();
        TakeArrivedPage();
    }

    void TakeArrivedPage() {
        if (!m_slot)
            return;
        std::unique_ptr<Platform::BrowserPage> page;
        {
            // The lock covers only the move, so the layout done by Show runs without it.
            std::lock_guard<std::mutex> hold(m_slot->lock);
            page = std::move(m_slot->page);
        }
        if (page) {
            m_slot.reset();
            Show(std::move(page));
        }
    }

    void Show(std::unique_ptr<Platform::BrowserPage> page) {
        m_page = std::move(page);
        // The state is complete for a page that could not be had as well; the difference is told
        // by Loaded, which ReportNavigation asks.
        m_readyState = READYSTATE_COMPLETE;
        Relayout();
    }

    void Relayout() {
        if (!m_page || !m_window)
            return;
        RECT client;
        GetClientRect(m_window, &client);
        m_page->Layout(client.right, client.bottom);
        // Keeps the scroll position within the new layout. With a page height of 1000 and a client
        // height of 300 the most is 700, so 800 becomes 700; a page of 200 gives 0.
        m_scroll = std::max(0, std::min(m_scroll, m_page->Height() - client.bottom));
        InvalidateRect(m_window, nullptr, TRUE);
    }

    void ContextMenu(HWND window, POINT at) {
        // The host may take the menu over; only S_OK means it did.
        if (m_uiHandler && m_uiHandler->ShowContextMenu(CONTEXT_MENU_DEFAULT, &at, nullptr, nullptr) == S_OK)
            return;
        Platform::LogSystemCall("WebBrowser.ContextMenu shown");
        HMENU menu = CreatePopupMenu();
        AppendMenuW(menu, MF_STRING, 1, u"Refresh");
        // TPM_RETURNCMD makes the call return the chosen command, 1 for Refresh, and 0 when the
        // menu is dismissed. Refresh is an ordinary navigation to the same address.
        if (TrackPopupMenu(menu, TPM_RETURNCMD, at.x, at.y, 0, window, nullptr) == 1 && !m_address.empty())
            Navigate(m_address);
        DestroyMenu(menu);
    }

    LRESULT OnMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(window, &paint);
            RECT client;
            GetClientRect(window, &client);
            if (m_page) {
                m_page->Draw(dc, m_scroll, client);
            } else {
                // Before the first page there is nothing to draw, so the client area is filled
                // with white.
                HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
                FillRect(dc, &client, white);
                DeleteObject(white);
            }
            EndPaint(window, &paint);
            return 0;
        }
        case WM_ERASEBKGND:
            // Says that the background is dealt with, so that nothing is erased before WM_PAINT
            // draws, which would flicker.
            return 1;
        case WM_SIZE:
            Relayout();
            return 0;
        case WM_MOUSEWHEEL: {
            // The high word is signed: turning the wheel towards the user gives negative values. A
            // value of -240 makes -2 notches, which moves the page 96 further down.
            const int notches = short(HIWORD(wParam)) / 120;
            RECT client;
            GetClientRect(window, &client);
            const int most = m_page ? std::max(0, m_page->Height() - client.bottom) : 0;
            m_scroll = std::max(0, std::min(most, m_scroll - notches * kWheelStep));
            InvalidateRect(window, nullptr, FALSE);
            return 0;
        }
        case WM_RBUTTONUP: {
            POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            // Menus are placed in screen coordinates, while the message gives a point in the
            // client area.
            ClientToScreen(window, &at);
            ContextMenu(window, at);
            return 0;
        }
        case kPageArrived:
            if (wParam != m_navigation)
                return 0;  // overtaken: its page, if any, was taken by the next navigation
            // For an http page this takes the page out of the slot and shows it before the sinks
            // are told. A file page is already shown, and there is nothing to join.
            JoinLoader();
            ReportNavigation();
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
        }
    }

    // Set exactly as long as m_window is, apart from the steps inside Activate and Deactivate.
    IOleInPlaceSite* m_inPlace = nullptr;
    IDocHostUIHandler* m_uiHandler = nullptr;
    HWND m_window = nullptr;
    RECT m_rect{};
    std::string m_address;
    LONG m_readyState = READYSTATE_UNINITIALIZED;
    int m_scroll = 0;
    std::unique_ptr<Platform::BrowserPage> m_page;
    // Not null from the start of an http load until its page is taken or Stop drops it.
    std::shared_ptr<LoadSlot> m_slot;
    std::thread m_loader;
    // The number of the newest navigation. Stop raises it too, which makes the message of the
    // abandoned load stale.
    WPARAM m_navigation = 0;
    std::vector<std::pair<DWORD, IDispatch*>> m_sinks;
    DWORD m_lastCookie = 0;
};

}  // namespace

// A fetch already running goes on with its own copy of the previous fetcher; the new one serves
// the calls that follow.
void Platform::SetBrowserFetcher(BrowserFetcher fetcher) {
    std::lock_guard<std::mutex> hold(g_fetcherLock);
    g_fetcher = std::move(fetcher);
}

HRESULT Platform::CreateWebBrowser(IOleObject** browser) {
    if (!browser)
        return E_POINTER;
    *browser = new WebBrowser;
    return S_OK;
}

// Works with any object and gives null for one without IOleInPlaceObject. The window still belongs
// to the control, so the handle is good only until the control is deactivated.
HWND Platform::BrowserWindow(IUnknown* browser) {
    IOleInPlaceObject* inPlace = nullptr;
    if (!browser || FAILED(browser->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inPlace))))
        return nullptr;
    HWND window = nullptr;
    inPlace->GetWindow(&window);
    inPlace->Release();
    return window;
}
