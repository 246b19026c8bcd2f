/*
 * Keeps three function pointers that one object fills on construction and empties on destruction,
 * while free wrapper functions call through them. The pointers are shared by the whole process and
 * have no lock, so the object must outlive the windows that draw through the wrappers, and there
 * should be only one: destroying a second would clear the pointers for the first.
 */
#include "App/LayeredWindowCalls.h"

#include "Platform/Core/Library.h"

namespace Launcher {

namespace {

using UpdateLayeredWindowCall = BOOL(HWND, HDC, POINT*, SIZE*, HDC, POINT*, COLORREF, BLENDFUNCTION*, DWORD);
using SetLayeredWindowAttributesCall = BOOL(HWND, COLORREF, BYTE, DWORD);
using EnumDisplayDevicesCall = BOOL(LPCSTR, DWORD, DISPLAY_DEVICEA*, DWORD);

// Set and cleared by the application object, before and after the windows that use them.
UpdateLayeredWindowCall* g_update = nullptr;
SetLayeredWindowAttributesCall* g_attributes = nullptr;
EnumDisplayDevicesCall* g_enumerate = nullptr;

// The cast cannot be checked by the compiler: the call type has to match the signature of the
// named export exactly.
template <typename Call>
Call* Find(HMODULE module, const char* name) {
    return module ? Platform::FromFarProc<Call>(GetProcAddress(module, name)) : nullptr;
}

}  // namespace

// LoadLibraryA adds a reference even when the library is already loaded; the destructor gives it
// back.
LayeredWindowCalls::LayeredWindowCalls() : m_user32(LoadLibraryA("user32.dll")) {
    g_update = Find<UpdateLayeredWindowCall>(m_user32, "UpdateLayeredWindow");
    g_attributes = Find<SetLayeredWindowAttributesCall>(m_user32, "SetLayeredWindowAttributes");
    g_enumerate = Find<EnumDisplayDevicesCall>(m_user32, "EnumDisplayDevicesA");
}

LayeredWindowCalls::~LayeredWindowCalls() {
    // The pointers are cleared before the library is released, so a late wrapper call answers
    // FALSE instead of jumping through a stale address.
    g_update = nullptr;
    g_attributes = nullptr;
    g_enumerate = nullptr;
    if (m_user32)
        (void)FreeLibrary(m_user32);
}

BOOL CallUpdateLayeredWindow(HWND window, HDC screen, POINT* destination, SIZE* size, HDC source, POINT* sourcePoint,
                             COLORREF colourKey, BLENDFUNCTION* blend, DWORD flags) {
    return g_update ? g_update(window, screen, destination, size, source, sourcePoint, colourKey, blend, flags) : FALSE;
}

BOOL CallSetLayeredWindowAttributes(HWND window, COLORREF colourKey, BYTE alpha, DWORD flags) {
    return g_attributes ? g_attributes(window, colourKey, alpha, flags) : FALSE;
}

BOOL CallEnumDisplayDevices(LPCSTR device, DWORD number, DISPLAY_DEVICEA* displayDevice, DWORD flags) {
    return g_enumerate ? g_enumerate(device, number, displayDevice, flags) : FALSE;
}

}  // namespace Launcher
