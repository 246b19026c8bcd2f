#pragma once
// A real display for the stand-in's windows, on the X server that DISPLAY names.
//
// Xlib with the shared-memory extension, rather than SDL2: the windows need arbitrary shapes
// (the X Shape extension takes a window region's bands as they are, SDL2's shaped windows
// take only a mask of limited use), exact pixels with no scaling or colour conversion on the
// way, and nothing but the X server to start. Each visible top-level window is an X window
// at the same screen place, without decorations (the stand-in draws its own frames); its
// picture is put there when something was drawn, and the server's mouse and keyboard events
// come back as the Windows messages. Without DISPLAY (or when the server cannot be reached)
// nothing here does anything and every window lives off-screen.
#include <string>

#include "Platform/Picture/Picture.h"
#include "Platform/Window/Window.h"

namespace Platform {

// Whether windows are shown on an X server (connects on the first call that finds one).
bool DisplayActive();
// Brings the X windows in line with the calling thread's top-level windows and puts what
// changed; false when nothing had changed. The message loop calls it before it waits.
bool PresentWindows();
// Something was drawn into a window or its place changed.
void NoteWindowChanged();
// The X window that shows a window (0: none), and what the X server shows of it, read back
// from the server.
unsigned long DisplayWindowOf(HWND window);
[[nodiscard]] bool ReadDisplayWindow(HWND window, Picture* picture);
// Whether the X server has the window's X window mapped (false without one). A minimized
// window's is unmapped: the X windows are override-redirect, so no window manager keeps an icon
// of them.
bool DisplayWindowMapped(HWND window);
// What the X server shows in a rectangle of the screen, every window there as it stacks.
[[nodiscard]] bool ReadDisplayArea(const RECT& area, Picture* picture);
// The X screen's size in pixels; false without a display.
bool DisplayScreenSize(int* width, int* height);
// Asks the process that shows a window of this title on the server (another one) to restore it
// and bring it to the front, as FindWindow and SetForegroundWindow reach another program's window
// on Windows; false when the server has no such window.
bool ActivateDisplayWindowNamed(const std::string& title);
// Takes every window off the server and closes the connection for good (before the server
// is ended, or the connection's loss ends the event thread the hard way).
void CloseDisplay();

}  // namespace Platform
