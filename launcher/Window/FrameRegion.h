#pragma once
// The notched outline of the launcher's framed windows, as a polygon in window coordinates.
#include <vector>

#include "Platform/Window/Window.h"

namespace FrameRegion {

// The 29 points of the frame of the given type (0, 1 or 2; others have no notches) for a window
// of that size.
std::vector<POINT> NotchedFrame(int width, int height, int type);
// Gives the window its notched frame with redraw; false when the region was not set.
bool SetFrameRegion(HWND window, int type);

}  // namespace FrameRegion
