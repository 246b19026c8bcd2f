#include "App/LayeredWindowCalls.h"

#include "Platform/Library.h"

namespace Launcher {

namespace {

using UpdateLayeredWindowCall = BOOL(HWND, HDC, POINT*, SIZE*, HDC, POINT*, COLORREF, BLENDFUNCTION*, DWORD);
using SetLayeredWindowAttributesCall = BOOL(HWND, COLORREF, BYTE, DWORD);

// The library stays loaded while the process runs and is released at its end.
class LayeredCalls {
public:
    LayeredCalls() : m_user32(LoadLibraryA("user32.dll")) {
        if (!m_user32)
            return;
        m_update = Platform::FromFarProc<UpdateLayeredWindowCall>(GetProcAddress(m_user32, "UpdateLayeredWindow"));
        m_attributes = Platform::FromFarProc<SetLayeredWindowAttributesCall>(
            GetProcAddress(m_user32, "SetLayeredWindowAttributes"));
    }
    ~LayeredCalls() {
        if (m_user32)
            (void)FreeLibrary(m_user32);
    }
    LayeredCalls(const LayeredCalls&) = delete;
    LayeredCalls& operator=(const LayeredCalls&) = delete;

    UpdateLayeredWindowCall* Update() const { return m_update; }
    SetLayeredWindowAttributesCall* Attributes() const { return m_attributes; }

private:
    HMODULE m_user32;
    UpdateLayeredWindowCall* m_update = nullptr;
    SetLayeredWindowAttributesCall* m_attributes = nullptr;
};

const LayeredCalls& Calls() {
    static const LayeredCalls calls;
    return calls;
}

}  // namespace

BOOL CallUpdateLayeredWindow(HWND window, HDC screen, POINT* destination, SIZE* size, HDC source, POINT* sourcePoint,
                             COLORREF colourKey, BLENDFUNCTION* blend, DWORD flags) {
    UpdateLayeredWindowCall* update = Calls().Update();
    return update ? update(window, screen, destination, size, source, sourcePoint, colourKey, blend, flags) : FALSE;
}

BOOL CallSetLayeredWindowAttributes(HWND window, COLORREF colourKey, BYTE alpha, DWORD flags) {
    SetLayeredWindowAttributesCall* attributes = Calls().Attributes();
    return attributes ? attributes(window, colourKey, alpha, flags) : FALSE;
}

}  // namespace Launcher
