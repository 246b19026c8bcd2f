#pragma once
// What the repaint benchmarks share: pictures as pixman images, and the composites that lay a
// skin's layers over a background.
#include <pixman.h>

#include <cstdint>
#include <vector>

#include "Platform/Picture/Picture.h"

namespace BenchSupport {

// A picture as pixman takes it (a8r8g8b8 is premultiplied), over pixels of its own. A picture
// without pixels has no image.
struct PixmanLayer {
    std::vector<uint32_t> pixels;
    pixman_image_t* image = nullptr;
    int width = 0;
    int height = 0;

    explicit PixmanLayer(Platform::Picture picture, pixman_format_code_t format = PIXMAN_a8r8g8b8);
    ~PixmanLayer();
    PixmanLayer(const PixmanLayer&) = delete;
    PixmanLayer& operator=(const PixmanLayer&) = delete;
};

// The key colour made transparent and every other pixel opaque, as a colour key comes to.
void KeyOut(std::vector<uint32_t>& pixels, uint32_t key);
// Every pixel opaque, for a picture without alpha.
void MakeOpaque(std::vector<uint32_t>& pixels);

// w x h of the layer from (srcX, srcY) OVER the target at (x, y); nothing for an empty one.
void Over(pixman_image_t* target, const PixmanLayer& layer, int srcX, int srcY, int x, int y, int w, int h);
// The source's rectangle copied to (x, y) of the target.
void Copy(pixman_image_t* target, pixman_image_t* source, const RECT& from, int x, int y);

}  // namespace BenchSupport
