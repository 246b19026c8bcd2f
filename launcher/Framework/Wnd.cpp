/*
 * Connects window handles to CWnd objects through a locked process-wide table. Windows of the
 * layer's own class are bound by their first message during creation, while windows of other
 * classes are subclassed by Attach once they exist. Both then go through LayerWindowProc to
 * Dispatch and the virtual WindowProc, which calls the handlers and passes the rest to the
 * previous or default procedure. WM_NCDESTROY ends the binding.
 */
#include "Framework/Wnd.h"

#include <map>
#include <mutex>

#include "System/String/String.h"

namespace {

struct WindowTable {
    std::mutex lock;
    std::map<HWND, CWnd*> objects;
};

WindowTable& Table() {
    static WindowTable* table = new WindowTable;  // windows may outlive static destruction order
    return *table;
}

void Bind(HWND window, CWnd* object) {
    WindowTable& table = Table();
    std::lock_guard<std::mutex> hold(table.lock);
    if (object)
        table.objects[window] = object;
    else
        table.objects.erase(window);
}

// The object that CreateEx is making, until its first message binds it.
thread_local CWnd* t_creating = nullptr;

// The macros extend the sign, so a captured mouse left of the client area gives -1 and not 65535.
POINT PointOf(LPARAM lParam) {
    return POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
}

}  // namespace

LRESULT LayerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* object = CWnd::FromHandle(window);
    // Messages arrive before CreateWindowExW returns, so the handle is stored here. Clearing
    // t_creating at once keeps windows that a handler creates from being bound to the same object.
    if (!object && t_creating) {
        object = t_creating;
        t_creating = nullptr;
        object->m_hWnd = window;
        Bind(window, object);
    }
    if (!object)
        return ::DefWindowProcW(window, message, wParam, lParam);
    return object->Dispatch(message, wParam, lParam);
}

CWnd::~CWnd() {
    // A subclassed window gets its procedure back and lives on; one of the layer's own is
    // destroyed. Overrides of derived classes no longer run at this point.
    if (m_hWnd && ::IsWindow(m_hWnd)) {
        if (m_previous)
            (void)Detach();
        else
            (void)DestroyWindow();
    }
    if (m_hWnd)
        Bind(m_hWnd, nullptr);
}

// The lock covers the lookup only. Messages are dispatched without it, so handlers can create or
// destroy windows without blocking on the mutex.
CWnd* CWnd::FromHandle(HWND window) {
    WindowTable& table = Table();
    std::lock_guard<std::mutex> hold(table.lock);
    const auto found = table.objects.find(window);
    return found == table.objects.end() ? nullptr : found->second;
}

const WCHAR* CWnd::LayerClassName() {
    static const WCHAR* name = [] {
        static const WCHAR text[] = u"HxFrameworkWindow";
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.style = CS_DBLCLKS;
        windowClass.lpfnWndProc = &LayerWindowProc;
        windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
        windowClass.lpszClassName = text;
        (void)RegisterClassExW(&windowClass);  // registered once per process
        return text;
    }();
    return name;
}

bool CWnd::CreateEx(DWORD exStyle, const char* className, const std::string& title, DWORD style, const RECT& rect,
                    CWnd* parent, UINT id) {
    const String::WideBuffer wideTitle(title.c_str());
    const String::WideBuffer wideClass(className);
    // A window of another class starts with that class's procedure, so there is nothing to bind
    // until Attach. Its creation messages do not reach this object.
    t_creating = className ? nullptr : this;
    HWND window =
        CreateWindowExW(exStyle, className ? wideClass.Get() : LayerClassName(), wideTitle, style, rect.left, rect.top,
                        rect.right - rect.left, rect.bottom - rect.top, parent ? parent->m_hWnd : nullptr,
                        reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)), nullptr, nullptr);
    // Also covers a creation that failed before any message came, which would otherwise leave the
    // object to be bound to some later window.
    t_creating = nullptr;
    if (!window)
        return false;
    if (className)
        return Attach(window);
    return true;
}

bool CWnd::DestroyWindow() {
    if (!m_hWnd)
        return false;
    return ::DestroyWindow(m_hWnd) != FALSE;
}

bool CWnd::Attach(HWND window) {
    // Keeps the pairing one to one: an object holds one window, and a window belongs to one
    // object.
    if (!window || m_hWnd || FromHandle(window))
        return false;
    m_hWnd = window;
    // Bound before the procedure is swapped, so the first message through LayerWindowProc finds
    // its object.
    Bind(window, this);
    m_previous = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&LayerWindowProc)));
    return true;
}

HWND CWnd::Detach() {
    HWND window = m_hWnd;
    if (!window)
        return nullptr;
    // Restored before the table entry goes, so that no message falls through to the plain default
    // procedure in between.
    if (m_previous && ::IsWindow(window))
        (void)SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_previous));
    m_previous = nullptr;
    Bind(window, nullptr);
    m_hWnd = nullptr;
    return window;
}

void CWnd::SetWindowText(const std::string& text) const {
    const String::WideBuffer wide(text.c_str());
    (void)::SetWindowTextW(m_hWnd, wide);
}

std::string CWnd::GetWindowText() const {
    const int length = ::GetWindowTextLengthW(m_hWnd);
    std::u16string wide(static_cast<size_t>(length) + 1, u'\0');
    ::GetWindowTextW(m_hWnd, &wide[0], length + 1);
    // A UTF-16 unit takes at most three UTF-8 bytes (a surrogate pair takes four for two units),
    // so five units need at most 16 bytes with the terminator. The resize then drops the unused
    // rest.
    std::string text(static_cast<size_t>(length) * 3 + 1, '\0');
    String::WideToUtf8Z(&text[0], text.size(), wide.c_str());
    text.resize(String::Length(text.c_str()));
    return text;
}

RECT CWnd::GetClientRect() const {
    RECT rect{};
    (void)::GetClientRect(m_hWnd, &rect);
    return rect;
}

RECT CWnd::GetWindowRect() const {
    RECT rect{};
    (void)::GetWindowRect(m_hWnd, &rect);
    return rect;
}

LRESULT CWnd::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
    const LRESULT result = WindowProc(message, wParam, lParam);
    // This is a window's last message. The entry must go because Windows can reuse the handle
    // value. PostNcDestroy comes last and the result is a local, so nothing here touches a member
    // if the object is deleted there.
    if (message == WM_NCDESTROY) {
        Bind(m_hWnd, nullptr);
        m_hWnd = nullptr;
        m_previous = nullptr;
        PostNcDestroy();
    }
    return result;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        // An answer of -1 makes the window's creation fail.
        return OnCreate(reinterpret_cast<CREATESTRUCTW*>(lParam));
    case WM_DESTROY:
        OnDestroy();
        // Unlike the cases that return, this one goes on to the default handling, as does a
        // command that OnCommand declined.
        break;
    case WM_PAINT:
        OnPaint();
        return 0;
    case WM_ERASEBKGND:
        return OnEraseBkgnd(reinterpret_cast<HDC>(wParam)) ? 1 : 0;
    case WM_TIMER:
        OnTimer(wParam);
        return 0;
    case WM_COMMAND:
        if (OnCommand(wParam, lParam))
            return 0;
        break;
    case WM_CLOSE:
        OnClose();
        return 0;
    case WM_LBUTTONDOWN:
        OnLButtonDown(static_cast<UINT>(wParam), PointOf(lParam));
        return 0;
    case WM_LBUTTONUP:
        OnLButtonUp(static_cast<UINT>(wParam), PointOf(lParam));
        return 0;
    case WM_MOUSEMOVE:
        OnMouseMove(static_cast<UINT>(wParam), PointOf(lParam));
        return 0;
    default:
        break;
    }
    return DefWindowProc(message, wParam, lParam);
}

// A subclassed window must reach its former procedure, or a control would lose its built-in
// behaviour.
LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_previous)
        return ::CallWindowProcW(m_previous, m_hWnd, message, wParam, lParam);
    return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

int CWnd::OnCreate(CREATESTRUCTW*) {
    return 0;
}

// The default handling validates the update region; without that WM_PAINT would keep coming. An
// override must do so itself, for instance with a CPaintDC.
void CWnd::OnPaint() {
    (void)DefWindowProc(WM_PAINT, 0, 0);
}

bool CWnd::OnEraseBkgnd(HDC dc) {
    return DefWindowProc(WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) != 0;
}

bool CWnd::OnCommand(WPARAM, LPARAM) {
    return false;
}

// By default this destroys the window, so an override that does not call it keeps the window open.
void CWnd::OnClose() {
    (void)DefWindowProc(WM_CLOSE, 0, 0);
}
