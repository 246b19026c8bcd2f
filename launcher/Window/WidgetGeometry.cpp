/*
 * Turns a position within a range into pixel measures for a progress bar and a slider, and a click
 * on the slider back into a position. The functions share no state and use whole-number
 * arithmetic, so fractions are dropped. An empty range is tested before each division by it.
 */
#include "Window/WidgetGeometry.h"

#include <algorithm>

namespace WidgetGeometry {

int ProgressFillWidth(int barWidth, int position, int minimum, int maximum, const std::vector<int32_t>& widths) {
    if (maximum <= minimum)
        return 0;
    // The 64-bit minimum keeps this difference, and the product with barWidth below, from
    // overflowing int.
    const int64_t done = std::clamp(position, minimum, maximum) - int64_t(minimum);
    const int64_t range = int64_t(maximum) - minimum;
    if (widths.empty())
        return int(barWidth * done / range);
    if (done == 0)
        return 0;
    // Scaling by the size minus one lets only the maximum reach the last entry: with 5 widths and
    // 50 of 100 done, the index is 4 * 50 / 100 = 2.
    return widths[size_t((int64_t(widths.size()) - 1) * done / range)];
}

SliderLayout LayOutSlider(int clientWidth, int clientHeight, int left, int top, const SliderImages& images,
                          int position, int minimum, int maximum) {
    SliderLayout layout{};
    layout.trackX = (clientWidth - images.fillWidth) / 2 + left;
    layout.trackY = (clientHeight - images.fillHeight) / 2 + top;
    const int b =
        maximum > minimum ? (images.fillWidth - images.thumbWidth - 2) * (position - minimum) / (maximum - minimum) : 0;
    layout.fillWidth = images.thumbWidth / 2 + b + layout.trackX + 1;
    layout.thumbX = layout.fillWidth - images.thumbWidth / 2;
    layout.thumbY = clientHeight / 2 - images.thumbHeight / 2;
    return layout;
}

int SliderPositionAt(int x, int clientWidth, int left, const SliderImages& images, int minimum, int maximum) {
    const int range = maximum - minimum;
    const int travel = images.fillWidth - images.thumbWidth - 6;
    if (range <= 0 || travel <= 0)
        return minimum;
    const int m = ((images.fillWidth - 8) / 2 / range + x - images.thumbWidth / 2 -
                   (clientWidth - images.fillWidth) / 2 - left - 1) *
                      range / travel +
                  minimum;
    return std::clamp(m, minimum, maximum);
}

}  // namespace WidgetGeometry
