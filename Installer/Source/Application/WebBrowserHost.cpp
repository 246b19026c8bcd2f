// The browser host's block and its fixed-answer objects. Each object is a table pointer and
// nothing else, placed in its word of the block; an object finds its neighbours by their fixed
// distances from itself.
#include "Application/WebBrowserHost.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <new>

#include "Platform/Ole/OleStream.h"
#include "System/Thread/Sync.h"
#include "System/URL/Fetchers.h"

namespace {

using WebBrowserHost::HostObjects;

constexpr size_t kBrowserWord = 0;
constexpr size_t kClientSiteWord = 1;
constexpr size_t kInPlaceSiteWord = 2;
constexpr size_t kFrameWord = 3;
constexpr size_t kWindowWord = 4;
constexpr size_t kUIHandlerWord = 5;
// The words in order are browser, client site, in-place site, frame, window and UI handler. A new
// word has to be counted here, or Embed allocates too little.
constexpr size_t kBlockWords = 6;

// Steps back from an object to the start of its block. The UI handler sits in word 5, so its
// address less five pointers is word 0. Word must be the index the object was placed at, or the
// neighbours are read from the wrong memory.
template <size_t Word>
void** BlockOf(const void* object) {
    return const_cast<void**>(static_cast<void* const*>(object)) - Word;
}

IOleObject* BrowserOf(void** block) {
    return static_cast<IOleObject*>(block[kBrowserWord]);
}
HWND WindowOf(void** block) {
    return static_cast<HWND>(block[kWindowWord]);
}

// The answer every site object gives to QueryInterface: the client site, in-place site or UI
// handler of the block.
HRESULT FindSiteObject(void** block, REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    // IUnknown gets the client site whichever object was asked, so the three site objects keep one
    // COM identity. No reference is added, as the objects do not count any.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IOleClientSite))
        *object = &block[kClientSiteWord];
    else if (IsEqualGUID(iid, IID_IOleInPlaceSite))
        *object = &block[kInPlaceSiteWord];
    else if (IsEqualGUID(iid, IID_IDocHostUIHandler))
        *object = &block[kUIHandlerWord];
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    return S_OK;
}

// No host object counts references. The site objects answer QueryInterface for each other;
// the frame and the storage answer nothing.
template <class Interface>
class Uncounted : public Interface {
public:
    // The constant answer means a Release never frees an object. The objects live exactly as long
    // as their block, which Close frees.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
};

// Ties an interface to its word at compile time, so the object finds its block without a field of
// its own. A field would make it larger than its word.
template <class Interface, size_t Word>
class SiteObject : public Uncounted<Interface> {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override { return FindSiteObject(Block(), iid, object); }

protected:
    void** Block() const { return BlockOf<Word>(this); }
};

// Stands in for the storage OleCreate is given. It keeps nothing: SetClass succeeds and the other
// storage calls answer E_NOTIMPL.
class HostStorage final : public Uncounted<IStorage> {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOTIMPL; }
    HRESULT CreateStream(LPCOLESTR, DWORD, DWORD, DWORD, IStream**) override { return E_NOTIMPL; }
    HRESULT OpenStream(LPCOLESTR, void*, DWORD, DWORD, IStream**) override { return E_NOTIMPL; }
    HRESULT CreateStorage(LPCOLESTR, DWORD, DWORD, DWORD, IStorage**) override { return E_NOTIMPL; }
    HRESULT OpenStorage(LPCOLESTR, IStorage*, DWORD, void*, DWORD, IStorage**) override { return E_NOTIMPL; }
    HRESULT CopyTo(DWORD, const IID*, void*, IStorage*) override { return E_NOTIMPL; }
    HRESULT MoveElementTo(LPCOLESTR, IStorage*, LPCOLESTR, DWORD) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT EnumElements(DWORD, void*, DWORD, IUnknown**) override { return E_NOTIMPL; }
    HRESULT DestroyElement(LPCOLESTR) override { return E_NOTIMPL; }
    HRESULT RenameElement(LPCOLESTR, LPCOLESTR) override { return E_NOTIMPL; }
    HRESULT SetElementTimes(LPCOLESTR, const FILETIME*, const FILETIME*, const FILETIME*) override { return E_NOTIMPL; }
    HRESULT SetClass(REFCLSID) override { return S_OK; }
    HRESULT SetStateBits(DWORD, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(void*, DWORD) override { return E_NOTIMPL; }
};

class ClientSite final : public SiteObject<IOleClientSite, kClientSiteWord> {
public:
    HRESULT SaveObject() override { return E_NOTIMPL; }
    HRESULT GetMoniker(DWORD, DWORD, IUnknown**) override { return E_NOTIMPL; }
    // The out pointer is cleared before the refusal, so a caller that looks at it finds null.
    HRESULT GetContainer(IUnknown** container) override {
        if (container)
            *container = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT ShowObject() override { return S_OK; }
    HRESULT OnShowWindow(BOOL) override { return E_NOTIMPL; }
    HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }
};

class InPlaceSite final : public SiteObject<IOleInPlaceSite, kInPlaceSiteWord> {
public:
    HRESULT GetWindow(HWND* window) override {
        if (window)
            *window = WindowOf(Block());
        return S_OK;
    }
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    HRESULT CanInPlaceActivate() override { return S_OK; }
    HRESULT OnInPlaceActivate() override { return S_OK; }
    HRESULT OnUIActivate() override { return S_OK; }
    // Hands out the frame from word 3 of the same block. A null document window tells the browser
    // that frame and document window are the same. The two rectangles are left untouched.
    HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, RECT*, RECT*,
                             OLEINPLACEFRAMEINFO* info) override {
        void** block = Block();
        if (frame)
            *frame = reinterpret_cast<IOleInPlaceFrame*>(&block[kFrameWord]);
        if (document)
            *document = nullptr;
        if (info) {
            info->fMDIApp = FALSE;
            info->hwndFrame = WindowOf(block);
            info->haccel = nullptr;
            info->cAccelEntries = 0;
        }
        return S_OK;
    }
    HRESULT Scroll(SIZE) override { return E_NOTIMPL; }
    HRESULT OnUIDeactivate(BOOL) override { return S_OK; }
    HRESULT OnInPlaceDeactivate() override { return S_OK; }
    HRESULT DiscardUndoState() override { return E_NOTIMPL; }
    HRESULT DeactivateAndUndo() override { return E_NOTIMPL; }
    // The browser asks for a new position and gets it back unchanged, as both its place and its
    // clipping area. Word 0 is still null while OleCreate runs, so a call that early does nothing.
    HRESULT OnPosRectChange(const RECT* position) override {
        IOleInPlaceObject* inPlace = nullptr;
        IOleObject* browser = BrowserOf(Block());
        if (browser && SUCCEEDED(browser->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inPlace)))) {
            inPlace->SetObjectRects(position, position);
            // QueryInterface on the browser does count a reference, unlike the host's own objects,
            // so it is given back here.
            inPlace->Release();
        }
        return S_OK;
    }
};

// The frame does not take part in the site objects' QueryInterface, so it derives from Uncounted
// directly and works out its block itself in GetWindow.
class Frame final : public Uncounted<IOleInPlaceFrame> {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOTIMPL; }
    HRESULT GetWindow(HWND* window) override {
        if (window)
            *window = WindowOf(BlockOf<kFrameWord>(this));
        return S_OK;
    }
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    HRESULT GetBorder(RECT*) override { return E_NOTIMPL; }
    HRESULT RequestBorderSpace(const RECT*) override { return E_NOTIMPL; }
    HRESULT SetBorderSpace(const RECT*) override { return E_NOTIMPL; }
    HRESULT SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return S_OK; }
    HRESULT InsertMenus(HMENU, void*) override { return E_NOTIMPL; }
    HRESULT SetMenu(HMENU, HANDLE, HWND) override { return S_OK; }
    HRESULT RemoveMenus(HMENU) override { return E_NOTIMPL; }
    HRESULT SetStatusText(LPCOLESTR) override { return S_OK; }
    HRESULT EnableModeless(BOOL) override { return S_OK; }
    HRESULT TranslateAccelerator(MSG*, WORD) override { return E_NOTIMPL; }
};

class UIHandler final : public SiteObject<IDocHostUIHandler, kUIHandlerWord> {
public:
    // Answered, so the browser shows no menu of its own.
    HRESULT ShowContextMenu(DWORD, POINT*, IUnknown*, IUnknown*) override { return S_OK; }
    HRESULT GetHostInfo(DOCHOSTUIINFO* info) override {
        if (info) {
            info->cbSize = sizeof(DOCHOSTUIINFO);
            info->dwDoubleClick = 0;
        }
        return S_OK;
    }
    // S_OK says that the host shows its own interface, so the browser puts up no menus or
    // toolbars.
    HRESULT ShowUI(DWORD, IOleInPlaceActiveObject*, IUnknown*, IOleInPlaceFrame*, IOleInPlaceUIWindow*) override {
        return S_OK;
    }
    HRESULT HideUI() override { return S_OK; }
    HRESULT UpdateUI() override { return S_OK; }
    HRESULT EnableModeless(BOOL) override { return S_OK; }
    HRESULT OnDocWindowActivate(BOOL) override { return S_OK; }
    HRESULT OnFrameWindowActivate(BOOL) override { return S_OK; }
    HRESULT ResizeBorder(const RECT*, IOleInPlaceUIWindow*, BOOL) override { return S_OK; }
    // S_FALSE means not handled, so the key goes on to the browser's own treatment.
    HRESULT TranslateAccelerator(MSG*, const GUID*, DWORD) override { return S_FALSE; }
    HRESULT GetOptionKeyPath(LPOLESTR*, DWORD) override { return S_FALSE; }
    HRESULT GetDropTarget(IUnknown*, IUnknown**) override { return S_FALSE; }
    HRESULT GetExternal(IUnknown** dispatch) override {
        if (dispatch)
            *dispatch = nullptr;
        return S_FALSE;
    }
    // A null result with S_FALSE means the address was not changed, and the browser goes on with
    // the one it has.
    HRESULT TranslateUrl(DWORD, LPWSTR, LPWSTR* translated) override {
        if (translated)
            *translated = nullptr;
        return S_FALSE;
    }
    HRESULT FilterDataObject(IDataObject*, IDataObject** filtered) override {
        if (filtered)
            *filtered = nullptr;
        return S_FALSE;
    }
};

// Embed builds each object in place inside one pointer-sized word, so a data member added to any
// of them would run over the next word.
static_assert(sizeof(ClientSite) == sizeof(void*) && sizeof(InPlaceSite) == sizeof(void*) &&
                  sizeof(Frame) == sizeof(void*) && sizeof(UIHandler) == sizeof(void*),
              "each host object is one table pointer in its word of the block");

// One storage serves every embedded browser, which works because it holds no state.
HostStorage g_storage;

// A page's fetch, given up when the browser stops its load.
class PageFetcher : public Kivel::TextFetcher {
public:
    PageFetcher(const std::string& url, HANDLE* event, const std::function<bool()>& stopped)
        : Kivel::TextFetcher(url.c_str(), event, 0), m_stopped(stopped) {}
    bool IsCancelled() override { return m_stopped(); }

private:
    // Held by reference, so the function must outlive the fetcher. FetchThroughUrlEngine keeps the
    // fetcher on its own stack, within the lifetime of its argument.
    const std::function<bool()>& m_stopped;
};

// Pages on http and https servers come through the URL engine.
bool FetchThroughUrlEngine(const std::string& url, std::string* body, const std::function<bool()>& stopped) {
    HANDLE event = nullptr;
    // The fetcher is given the event's address, so the event is created before it and closed only
    // after the wait.
    if (!Event::Create(&event))
        return false;
    PageFetcher fetcher(url, &event, stopped);
    bool fetched = false;
    // The wait happens only when the request was accepted; for a refused one, nothing would be
    // awaited and the result stays false.
    if (DownloadURL(fetcher.GetUrl().c_str(), &fetcher)) {
        // The engine's own timeout ends every request, and the fetcher must outlive its end.
        (void)Event::WaitTimeout(INFINITE, &event);
        // A body cut off or stalled is no page, whatever the status line said before it.
        fetched = fetcher.IsComplete() && fetcher.GetHttpStatus() >= 200 && fetcher.GetHttpStatus() < 300;
        if (fetched)
            *body = fetcher.GetText();
    }
    (void)Event::Close(&event);
    return fetched;
}

// The window's user data holds the block's address, and null means no browser is embedded. Other
// code must not use that word of the window.
void** BlockOfWindow(HWND window) {
    return reinterpret_cast<void**>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Closes and releases the browser, frees the block and clears the window's word.
void Close(void** block) {
    // The browser may call back into the site objects while it closes, so the block stays
    // allocated until the browser has been released.
    IOleObject* browser = BrowserOf(block);
    browser->Close(OLECLOSE_NOSAVE);
    browser->Release();
    // The window is read before the block is freed, as it is stored there.
    const HWND window = WindowOf(block);
    GlobalFree(block);
    // The word is cleared only while it still holds this block, so a value put there by someone
    // else survives. The freed block's address is compared but not followed.
    if (BlockOfWindow(window) == block)
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
}

}  // namespace

// Builds the block, creates the browser on it and shows it over the client area. It returns 0 on
// success, -1 without memory, -2 when the browser is not created and -3 when it cannot be shown or
// sized; each failure leaves nothing behind.
int WebBrowserHost::Embed(HWND window) {
    static std::once_flag fetcher;
    // The fetcher is set once for the process, before the first browser exists, so even its first
    // page comes through the URL engine.
    std::call_once(fetcher, [] { Platform::SetBrowserFetcher(&FetchThroughUrlEngine); });

    // Fixed memory makes the returned handle a plain pointer. Its contents are not zeroed, so all
    // six words are filled before anything reads them.
    auto** block = static_cast<void**>(GlobalAlloc(GMEM_FIXED, kBlockWords * sizeof(void*)));
    if (!block)
        return -1;
    // The browser can call the site objects before OleCreate returns, and this null tells them
    // that it is not there yet.
    block[kBrowserWord] = nullptr;
    new (&block[kClientSiteWord]) ClientSite;
    new (&block[kInPlaceSiteWord]) InPlaceSite;
    new (&block[kFrameWord]) Frame;
    block[kWindowWord] = window;
    new (&block[kUIHandlerWord]) UIHandler;

    IOleObject* browser = nullptr;
    if (FAILED(OleCreate(CLSID_WebBrowser, IID_IOleObject, OLERENDER_DRAW, nullptr,
                         reinterpret_cast<IOleClientSite*>(&block[kClientSiteWord]), &g_storage,
                         reinterpret_cast<void**>(&browser)))) {
        // There is no browser to close yet, so the block is freed directly; Close would call
        // through the null word.
        GlobalFree(block);
        return -2;
    }
    block[kBrowserWord] = browser;
    // From here Navigate, Resize and Unembed find the browser through the window.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(block));
    browser->SetHostNames(u"My Host Name", nullptr);

    RECT client{};
    GetClientRect(window, &client);
    IWebBrowser2* web = nullptr;
    if (SUCCEEDED(OleSetContainedObject(browser, TRUE)) &&
        SUCCEEDED(browser->DoVerb(OLEIVERB_SHOW, nullptr, reinterpret_cast<IOleClientSite*>(&block[kClientSiteWord]),
                                  -1, window, &client)) &&
        SUCCEEDED(browser->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&web)))) {
        web->put_Left(0);
        web->put_Top(0);
        // A client rectangle starts at 0, 0, so its right and bottom are the width and height.
        web->put_Width(client.right);
        web->put_Height(client.bottom);
        web->Release();
        return 0;
    }
    // Through the block itself: a window that could not keep it (one that is gone) would
    // leave the browser and the block behind.
    Close(block);
    return -3;
}

// Returns -5 when the window has no browser or the browser lacks the interface, and -6 when the
// address string cannot be allocated.
int WebBrowserHost::Navigate(HWND window, LPCWSTR url) {
    void** block = BlockOfWindow(window);
    IWebBrowser2* web = nullptr;
    if (!block || FAILED(BrowserOf(block)->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&web))))
        return -5;
    VARIANT address;
    VariantInit(&address);
    address.vt = VT_BSTR;
    // The variant owns this copy, and VariantClear frees it after the call.
    address.bstrVal = SysAllocString(url);
    if (!address.bstrVal) {
        web->Release();
        return -6;
    }
    // The result is not looked at, so 0 from this function means the request was handed over, not
    // that the page loaded.
    web->Navigate2(&address, nullptr, nullptr, nullptr, nullptr);
    VariantClear(&address);
    web->Release();
    return 0;
}

// Sets the size alone and leaves the position as Embed set it. A failed interface query is
// returned to the caller, while the results of the two size calls are not.
HRESULT WebBrowserHost::Resize(HWND window, int width, int height) {
    void** block = BlockOfWindow(window);
    if (!block)
        return E_NOINTERFACE;
    IWebBrowser2* web = nullptr;
    const HRESULT result = BrowserOf(block)->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&web));
    if (SUCCEEDED(result)) {
        web->put_Width(width);
        web->put_Height(height);
        web->Release();
    }
    return result;
}

void WebBrowserHost::Unembed(HWND window) {
    // Close clears the window's word, so a second call, or one for a window without a browser,
    // does nothing.
    if (void** block = BlockOfWindow(window))
        Close(block);
}

// The pointers are borrowed: no reference is added, and they are valid until Unembed frees the
// block. Without a block the caller's structure is left unwritten.
bool WebBrowserHost::GetHostObjects(HWND window, HostObjects* objects) {
    void** block = BlockOfWindow(window);
    if (!block || !objects)
        return false;
    objects->browser = BrowserOf(block);
    objects->clientSite = reinterpret_cast<IOleClientSite*>(&block[kClientSiteWord]);
    objects->inPlaceSite = reinterpret_cast<IOleInPlaceSite*>(&block[kInPlaceSiteWord]);
    objects->frame = reinterpret_cast<IOleInPlaceFrame*>(&block[kFrameWord]);
    objects->window = WindowOf(block);
    objects->uiHandler = reinterpret_cast<IDocHostUIHandler*>(&block[kUIHandlerWord]);
    return true;
}

IStorage* WebBrowserHost::GetHostStorage() {
    return &g_storage;
}
