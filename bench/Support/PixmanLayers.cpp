/*
 * Wraps picture pixels as pixman images, adjusts their alpha in place and composites them onto a
 * target.
 */
#include "Support/PixmanLayers.h"

#include <utility>

namespace BenchSupport {

// The image uses the vector's storage directly, so pixels must not be resized while it exists; the
// stride is in bytes.
PixmanLayer::PixmanLayer(Platform::Picture picture, pixman_format_code_t format)
    : pixels(std::move(picture.pixels)), width(picture.width), height(picture.height) {
    if (!pixels.empty())
        image = pixman_image_create_bits(format, width, height, pixels.data(), width * 4);
}

PixmanLayer::~PixmanLayer() {
    if (image)
        pixman_image_unref(image);
}

// Only the low 24 bits are compared, so key must have a zero top byte: with key 0xFF00FF,
// 0x80FF00FF becomes 0.
void KeyOut(std::vector<uint32_t>& pixels, uint32_t key) {
    for (uint32_t& p : pixels)
        p = (p & 0xFFFFFF) == key ? 0 : p | 0xFF000000u;
}

void MakeOpaque(std::vector<uint32_t>& pixels) {
    for (uint32_t& p : pixels)
        p |= 0xFF000000u;
}

void Over(pixman_image_t* target, const PixmanLayer& layer, int srcX, int srcY, int x, int y, int w, int h) {
    if (layer.image && w > 0 && h > 0)
        pixman_image_composite32(PIXMAN_OP_OVER, layer.image, nullptr, target, srcX, srcY, 0, 0, x, y, w, h);
}

// SRC replaces the target's pixels, alpha included.
void Copy(pixman_image_t* target, pixman_image_t* source, const RECT& from, int x, int y) {
    pixman_image_composite32(PIXMAN_OP_SRC, source, nullptr, target, from.left, from.top, 0, 0, x, y,
                             from.right - from.left, from.bottom - from.top);
}

}  // namespace BenchSupport
