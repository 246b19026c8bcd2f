#pragma once
// Windows of the class layer. A CWnd wraps one window of the window stand-in; the messages of the
// windows it made or attached go to its WindowProc, which hands the common ones to virtual
// handlers (the message map) and everything else to DefWindowProc. An attached window keeps its
// own procedure below the layer's. Texts are UTF-8.
#include <string>

#include "Platform/Window/Window.h"

class CWnd {
public:
    CWnd() = default;
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // The object of a window made or attached by the layer, else null.
    static CWnd* FromHandle(HWND window);

    // A window of the layer's own class when className is null.
    bool CreateEx(DWORD exStyle, const char* className, const std::string& title, DWORD style, const RECT& rect,
                  CWnd* parent, UINT id);
    bool DestroyWindow();
    // Routes an existing window's messages through this object, until Detach.
    bool Attach(HWND window);
    HWND Detach();

    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }
    bool ShowWindow(int command) const { return ::ShowWindow(m_hWnd, command) != FALSE; }
    bool UpdateWindow() const { return ::UpdateWindow(m_hWnd) != FALSE; }
    void Invalidate(bool erase = true) const { (void)::InvalidateRect(m_hWnd, nullptr, erase); }
    bool IsWindowVisible() const { return ::IsWindowVisible(m_hWnd) != FALSE; }
    bool EnableWindow(bool enable) const { return ::EnableWindow(m_hWnd, enable) != FALSE; }
    bool MoveWindow(int x, int y, int width, int height, bool repaint = true) const {
        return ::MoveWindow(m_hWnd, x, y, width, height, repaint) != FALSE;
    }
    bool SetWindowPos(HWND after, int x, int y, int width, int height, UINT flags) const {
        return ::SetWindowPos(m_hWnd, after, x, y, width, height, flags) != FALSE;
    }
    void SetWindowText(const std::string& text) const;
    std::string GetWindowText() const;
    RECT GetClientRect() const;
    RECT GetWindowRect() const;
    HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::SendMessageW(m_hWnd, message, wParam, lParam);
    }
    bool PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::PostMessageW(m_hWnd, message, wParam, lParam) != FALSE;
    }
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse) const { return ::SetTimer(m_hWnd, id, elapse, nullptr); }
    bool KillTimer(UINT_PTR id) const { return ::KillTimer(m_hWnd, id) != FALSE; }

    HWND m_hWnd = nullptr;

protected:
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // The attached window's own procedure, else the system's.
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    // The message map. Each handler's default does what the window would do without it.
    virtual int OnCreate(CREATESTRUCTW* create);
    virtual void OnDestroy() {}
    virtual void OnPaint();
    virtual bool OnEraseBkgnd(HDC dc);
    virtual void OnTimer(UINT_PTR id) { (void)id; }
    // True when the command was handled.
    virtual bool OnCommand(WPARAM wParam, LPARAM lParam);
    virtual void OnClose();
    virtual void OnLButtonDown(UINT flags, POINT point) { (void)flags, (void)point; }
    virtual void OnLButtonUp(UINT flags, POINT point) { (void)flags, (void)point; }
    virtual void OnMouseMove(UINT flags, POINT point) { (void)flags, (void)point; }
    // After the window is gone.
    virtual void PostNcDestroy() {}

private:
    friend LRESULT LayerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam);
    static const WCHAR* LayerClassName();

    WNDPROC m_previous = nullptr;
};
