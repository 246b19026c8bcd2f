#pragma once
// Where the skinned progress bar and slider put their images, apart from the drawing. An empty
// range (maximum at the minimum) fills nothing and leaves a slider at its minimum.
#include <cstdint>
#include <vector>

namespace WidgetGeometry {

// The filled width of the bar: proportional to the position clamped to the range, or the entry of
// the widths table (when it has any) that the position reaches.
int ProgressFillWidth(int barWidth, int position, int minimum, int maximum, const std::vector<int32_t>& widths);

struct SliderImages {
    int thumbWidth, thumbHeight;
    int fillWidth, fillHeight;
};

struct SliderLayout {
    int trackX, trackY;  // the track and the fill start here
    int fillWidth;       // how much of the fill image is drawn
    int thumbX, thumbY;
};

// For a client area of that size whose left and top are given.
SliderLayout LayOutSlider(int clientWidth, int clientHeight, int left, int top, const SliderImages& images,
                          int position, int minimum, int maximum);
// The position a click at x asks for, clamped to the range.
int SliderPositionAt(int x, int clientWidth, int left, const SliderImages& images, int minimum, int maximum);

}  // namespace WidgetGeometry
