/*
 * Builds the outline as a list of points from a window's current size and hands it to the window
 * as a region. The region does not follow later size changes, so it has to be set again after one.
 */
#include "Window/FrameRegion.h"

#include "Platform/Gdi/Gdi.h"

namespace FrameRegion {

std::vector<POINT> NotchedFrame(int width, int height, int type) {
    struct Notch {
        int h, w, a;
    };
    const Notch notches[] = {{5, 10, 17}, {4, 10, 17}, {4, 10, 12}};
    // An unknown type gets zero notches instead of an index past the table.
    const Notch n = type >= 0 && type < 3 ? notches[type] : Notch{0, 0, 0};
    const int L = 0, T = 0, R = width, B = height;
    // For type 0 and a width of 200, e is 10 and c is 17: the top edge runs at y = 0 up to x = 10,
    // at 1 up to 17, then at 2 as far as 183, and steps back up.
    const int e = L + n.w, c = L + n.a;
    std::vector<POINT> points = {
        {L, T},           {e, T},           {e, T + 1},       {c, T + 1},   {c, T + 2},       {R - n.a, T + 2},
        {R - n.a, T + 1}, {R - n.w, T + 1}, {R - n.w, T},     {R, T},       {R, T + n.h},     {R - 1, T + n.h},
        {R - 1, B - n.h}, {R, B - n.h},     {R, B},           {R - n.w, B}, {R - n.w, B - 1}, {R - n.a, B - 1},
        {R - n.a, B - 2}, {c, B - 2},       {c, B - 1},       {e, B - 1},   {e, B},           {L, B},
        {L, B - n.h},     {L + 1, B - n.h}, {L + 1, T + n.h}, {L, T + n.h}, {L, T},
    };
    if (type == 2) {
        // numbered from 1 as the outline is walked
        points[10].y = points[11].y = T + n.h - 1;
        points[12].y = points[13].y = B - n.h + 1;
        points[15].x = points[16].x = R - n.w - 1;
        points[21].x = points[22].x = e + 1;
    }
    return points;
}

bool SetFrameRegion(HWND window, int type) {
    RECT rect{};
    if (!GetWindowRect(window, &rect))
        return false;
    const std::vector<POINT> points = NotchedFrame(rect.right - rect.left, rect.bottom - rect.top, type);
    HRGN region = CreatePolygonRgn(points.data(), int(points.size()), WINDING);
    if (!region)
        return false;
    if (SetWindowRgn(window, region, TRUE))
        return true;
    // A region the window refused still belongs to the caller.
    DeleteObject(region);
    return false;
}

}  // namespace FrameRegion
