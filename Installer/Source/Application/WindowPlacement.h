#pragma once
// Where the installer's windows appear: centred on the window they belong to, or on the work
// area of the desktop.
#include "Platform/Core/Types.h"

// Moves the window, keeping its size, so that its centre is the centre of the reference
// window's rectangle; of the work area when the reference is null or minimized. A window larger
// than the reference overlaps it evenly on both sides.
void CenterWindowOn(HWND window, HWND reference);
void CenterWindowOnWorkArea(HWND window);
