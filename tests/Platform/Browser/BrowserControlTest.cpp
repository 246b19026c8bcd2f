// The WebBrowser control as an embedding sees it, with a site of the test's own: activation in
// place through the site, the control's own answers, and the context menu it shows only when the
// site's UI handler declines to.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Browser/Browser.h"
#include "Platform/Ole/OleStream.h"

namespace {

// Each of the three interfaces brings its own IUnknown base, so a direct conversion to IUnknown
// would be ambiguous. Code handing out a pointer has to name the branch it means, as
// QueryInterface does, while one override of AddRef or Release in TestSite serves all the
// branches.
struct SiteInterfaces : IOleClientSite, IOleInPlaceSite, IDocHostUIHandler {};

// Records what the control asks; every answer is S_OK except ShowContextMenu's, which the test sets.
class TestSite final : public SiteInterfaces {
public:
    explicit TestSite(HWND window) : m_window(window) {}

    HRESULT menuAnswer = S_OK;
    std::vector<std::string> calls;

    // Each cast shifts the pointer to the part of the object that holds the requested interface's
    // method table, so handing out a plain this would make callers run the wrong methods. IUnknown
    // is answered with the IOleClientSite branch each time, which keeps the object's COM identity
    // stable. IOleWindow, the base of IOleInPlaceSite, is refused when asked for by its own id.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IOleClientSite))
            *object = static_cast<IOleClientSite*>(this);
        else if (IsEqualGUID(iid, IID_IOleInPlaceSite))
            *object = static_cast<IOleInPlaceSite*>(this);
        else if (IsEqualGUID(iid, IID_IDocHostUIHandler))
            *object = static_cast<IDocHostUIHandler*>(this);
        else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    // The counts are constant because the fixture's unique_ptr owns the site, and no Release
    // deletes it. The control must therefore let go of the site before the fixture's members are
    // destroyed, which TearDown sees to.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    HRESULT SaveObject() override { return S_OK; }
    HRESULT GetMoniker(DWORD, DWORD, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetContainer(IUnknown**) override { return E_NOINTERFACE; }
    HRESULT ShowObject() override { return Note("ShowObject"); }
    HRESULT OnShowWindow(BOOL) override { return S_OK; }
    HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }

    HRESULT GetWindow(HWND* window) override {
        *window = m_window;
        return S_OK;
    }
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    HRESULT CanInPlaceActivate() override { return Note("CanInPlaceActivate"); }
    HRESULT OnInPlaceActivate() override { return Note("OnInPlaceActivate"); }
    HRESULT OnUIActivate() override { return Note("OnUIActivate"); }
    // The rectangle runs left, top, right, bottom: {5, 6, 105, 56} is 100 wide and 50 high with
    // its corner at (5, 6) in the container. Clip equals position, so nothing of the view is cut
    // off. The null frame and document mean there is no surrounding window to negotiate borders
    // with. The activation test relies on these numbers.
    HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, RECT* position, RECT* clip,
                             OLEINPLACEFRAMEINFO*) override {
        *frame = nullptr;
        *document = nullptr;
        *position = RECT{5, 6, 105, 56};
        *clip = *position;
        return Note("GetWindowContext");
    }
    HRESULT Scroll(SIZE) override { return E_NOTIMPL; }
    HRESULT OnUIDeactivate(BOOL) override { return Note("OnUIDeactivate"); }
    HRESULT OnInPlaceDeactivate() override { return Note("OnInPlaceDeactivate"); }
    HRESULT DiscardUndoState() override { return E_NOTIMPL; }
    HRESULT DeactivateAndUndo() override { return E_NOTIMPL; }
    HRESULT OnPosRectChange(const RECT*) override { return Note("OnPosRectChange"); }

    // S_OK tells the control that the host dealt with the menu, and S_FALSE asks it to show its
    // own. The call is recorded whichever answer is set.
    HRESULT ShowContextMenu(DWORD, POINT*, IUnknown*, IUnknown*) override {
        Note("ShowContextMenu");
        return menuAnswer;
    }
    HRESULT GetHostInfo(DOCHOSTUIINFO*) override { return Note("GetHostInfo"); }
    HRESULT ShowUI(DWORD, IOleInPlaceActiveObject*, IUnknown*, IOleInPlaceFrame*, IOleInPlaceUIWindow*) override {
        return S_OK;
    }
    HRESULT HideUI() override { return S_OK; }
    HRESULT UpdateUI() override { return S_OK; }
    HRESULT EnableModeless(BOOL) override { return S_OK; }
    HRESULT OnDocWindowActivate(BOOL) override { return S_OK; }
    HRESULT OnFrameWindowActivate(BOOL) override { return S_OK; }
    HRESULT ResizeBorder(const RECT*, IOleInPlaceUIWindow*, BOOL) override { return S_OK; }
    HRESULT TranslateAccelerator(MSG*, const GUID*, DWORD) override { return S_FALSE; }
    HRESULT GetOptionKeyPath(LPOLESTR*, DWORD) override { return S_FALSE; }
    HRESULT GetDropTarget(IUnknown*, IUnknown**) override { return S_FALSE; }
    HRESULT GetExternal(IUnknown**) override { return S_FALSE; }
    HRESULT TranslateUrl(DWORD, LPWSTR, LPWSTR*) override { return S_FALSE; }
    HRESULT FilterDataObject(IDataObject*, IDataObject**) override { return S_FALSE; }

private:
    // Recording and answering S_OK in one expression keeps the callbacks to a line. Only callbacks
    // that go through here appear in calls, so a test comparing the whole list does not notice
    // GetWindow, OnShowWindow or the other plain answers. Adding Note to one of those may break
    // the expected lists.
    HRESULT Note(const char* call) {
        calls.push_back(call);
        return S_OK;
    }
    HWND m_window;
};

class BrowserControl : public ::testing::Test {
protected:
    // The window comes first because the site reports it, and the storage and site come before the
    // control because OleCreate takes both. A failed ASSERT leaves the later pointers null, which
    // is why TearDown tests them.
    void SetUp() override {
        Platform::ResetSystemModels();
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.lpszClassName = u"HxBrowserContainer";
        (void)RegisterClassExW(&windowClass);
        m_window = CreateWindowExW(0, u"HxBrowserContainer", u"", WS_POPUP | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                                   nullptr, nullptr, nullptr);
        ASSERT_NE(m_window, nullptr);
        m_site = std::make_unique<TestSite>(m_window);
        ILockBytes* bytes = nullptr;
        ASSERT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes), S_OK);
        ASSERT_EQ(
            StgCreateDocfileOnILockBytes(bytes, STGM_SHARE_EXCLUSIVE | STGM_CREATE | STGM_READWRITE, 0, &m_storage),
            S_OK);
        // The storage holds its own reference to the byte array, so the local one can go at once.
        // TRUE in the creation call makes the last release free the memory block as well.
        bytes->Release();
        ASSERT_EQ(
            OleCreate(CLSID_WebBrowser, IID_IOleObject, OLERENDER_DRAW, nullptr,
                      static_cast<IOleClientSite*>(m_site.get()), m_storage, reinterpret_cast<void**>(&m_browser)),
            S_OK);
    }
    // Close comes before Release so that the control leaves the site and destroys its view while
    // the container window and the site still exist. A test may already have closed the control
    // itself, so a second Close has to be harmless.
    void TearDown() override {
        if (m_browser) {
            m_browser->Close(OLECLOSE_NOSAVE);
            m_browser->Release();
        }
        if (m_storage)
            m_storage->Release();
        DestroyWindow(m_window);
        Platform::ResetSystemModels();
    }
    bool Called(const std::string& call) const {
        return std::find(m_site->calls.begin(), m_site->calls.end(), call) != m_site->calls.end();
    }
    // SendMessageW returns only after the view has handled the click, so the outcome can be
    // checked on the next line. The control must have been activated first, since it has no view
    // before that. The point (10, 10) is in the view's own coordinates and lies inside its 100 by
    // 50 area.
    void RightClick() {
        HWND view = Platform::BrowserWindow(m_browser);
        SendMessageW(view, WM_RBUTTONUP, 0, MAKELPARAM(10, 10));
    }
    // The log accumulates, so an earlier menu would still be found. A test must check for absence
    // before it causes the menu to appear.
    static bool MenuShown() {
        const auto log = Platform::GetSystemCallLog();
        return std::find(log.begin(), log.end(), "WebBrowser.ContextMenu shown") != log.end();
    }

    HWND m_window = nullptr;
    std::unique_ptr<TestSite> m_site;
    IStorage* m_storage = nullptr;
    IOleObject* m_browser = nullptr;
};

TEST_F(BrowserControl, ShowingItActivatesItInPlaceThroughTheSite) {
    CLSID stored{};
    ASSERT_TRUE(Platform::StorageClass(m_storage, &stored));
    EXPECT_TRUE(IsEqualGUID(stored, CLSID_WebBrowser));
    // Creating the control gives it no window; the verb below does.
    EXPECT_EQ(Platform::BrowserWindow(m_browser), nullptr);
    ASSERT_EQ(m_browser->DoVerb(OLEIVERB_SHOW, nullptr, m_site.get(), -1, m_window, nullptr), S_OK);
    const std::vector<std::string> order = {"CanInPlaceActivate", "OnInPlaceActivate", "GetWindowContext",
                                            "OnUIActivate",       "GetHostInfo",       "ShowObject"};
    EXPECT_EQ(m_site->calls, order);
    // Without a rectangle of its own, the control takes the site's position.
    HWND view = Platform::BrowserWindow(m_browser);
    ASSERT_NE(view, nullptr);
    RECT rect;
    // GetWindowRect answers in screen coordinates, so the corner is converted to the container's
    // before it is compared with (5, 6). The width needs no conversion: 105 - 5 = 100.
    GetWindowRect(view, &rect);
    POINT corner{rect.left, rect.top};
    ScreenToClient(m_window, &corner);
    EXPECT_EQ(corner.x, 5);
    EXPECT_EQ(corner.y, 6);
    EXPECT_EQ(rect.right - rect.left, 100);

    // Emptying the list leaves only what Close causes, so the comparison also proves that the UI
    // is deactivated before the object.
    m_site->calls.clear();
    EXPECT_EQ(m_browser->Close(OLECLOSE_NOSAVE), S_OK);
    EXPECT_EQ(m_site->calls, (std::vector<std::string>{"OnUIDeactivate", "OnInPlaceDeactivate"}));
    EXPECT_FALSE(IsWindow(view));
}

TEST_F(BrowserControl, ItsOwnAnswers) {
    // A non-null start value shows that the refused query itself writes null.
    IUnknown* object = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(m_browser->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(&object)), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(m_browser->DoVerb(7, nullptr, m_site.get(), -1, m_window, nullptr), OLEOBJ_E_INVALIDVERB);
    CLSID classId{};
    EXPECT_EQ(m_browser->GetUserClassID(&classId), S_OK);
    EXPECT_TRUE(IsEqualGUID(classId, CLSID_WebBrowser));
    IWebBrowser2* web = nullptr;
    ASSERT_EQ(m_browser->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&web)), S_OK);
    VARIANT notText;
    VariantInit(&notText);
    // A variant holding an integer stands for an address that is present but not text; the null
    // pointer below is the case of no address at all.
    notText.vt = VT_I4;
    EXPECT_EQ(web->Navigate2(&notText, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(web->Navigate2(nullptr, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
    // Starting from -1 shows that the call writes the state, because READYSTATE_UNINITIALIZED is 0
    // and would otherwise be mistaken for an untouched variable.
    LONG state = -1;
    EXPECT_EQ(web->get_ReadyState(&state), S_OK);
    EXPECT_EQ(state, READYSTATE_UNINITIALIZED);
    // Placed through the site once it is in place: the site hears of the new rectangle.
    ASSERT_EQ(m_browser->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, m_site.get(), -1, m_window, nullptr), S_OK);
    m_site->calls.clear();
    EXPECT_EQ(web->put_Width(50), S_OK);
    EXPECT_EQ(m_site->calls, (std::vector<std::string>{"OnPosRectChange"}));
    web->Release();
}

TEST_F(BrowserControl, TheContextMenuIsShownOnlyWhenTheSiteDeclines) {
    ASSERT_EQ(m_browser->DoVerb(OLEIVERB_SHOW, nullptr, m_site.get(), -1, m_window, nullptr), S_OK);
    RightClick();
    EXPECT_TRUE(Called("ShowContextMenu"));
    EXPECT_FALSE(MenuShown());
    // The first click ran with the default S_OK, which kept the menu away. Only the answer changes
    // here, so the menu's appearance can be put down to it.
    m_site->menuAnswer = S_FALSE;
    RightClick();
    EXPECT_TRUE(MenuShown());
}

}  // namespace
