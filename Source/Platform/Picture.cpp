// Window pictures composed from the windows' own surfaces, and PNG files through libpng.
#include "Platform/Picture.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Platform/PictureLoader.h"
#include "Platform/Surface.h"
#include "Platform/Thread.h"

namespace Platform {
// A false result makes Compose leave out the window together with its children. Each child comes
// with its offset from the window's outer corner, and later children are drawn over earlier ones.
bool WindowPictureParts(HWND window, const Surface** surface, bool* hasRegion, const Region** region,
                        std::vector<std::pair<HWND, POINT>>* children);
}  // namespace Platform

namespace {

using Platform::Picture;

// Draws the window at (x, y) of the picture, limited to clip (picture coordinates).
void Compose(HWND window, int32_t x, int32_t y, const Platform::Region& clip, Picture* picture) {
    const Platform::Surface* surface = nullptr;
    const Platform::Region* region = nullptr;
    bool hasRegion = false;
    std::vector<std::pair<HWND, POINT>> children;
    if (!Platform::WindowPictureParts(window, &surface, &hasRegion, &region, &children)) {
        return;
    }
    // Starts from the whole surface and is then cut down. The window's region is in window
    // coordinates, so a copy is moved to the picture position before the two are combined.
    Platform::Region shown = Platform::Region::FromRect(x, y, x + surface->width, y + surface->height);
    if (hasRegion) {
        Platform::Region moved = *region;
        moved.Offset(x, y);
        shown = Platform::Region::Combine(shown, moved, Platform::RegionOp::And);
    }
    // CaptureWindow starts with the picture's own rectangle as the clip, so this step keeps the
    // writes below inside the pixel array.
    shown = Platform::Region::Combine(shown, clip, Platform::RegionOp::And);
    // Each entry pairs a horizontal and a vertical span; left and right of the second one serve as
    // top and bottom.
    for (const auto& [xs, ys] : shown.Rects()) {
        for (int32_t py = ys.left; py < ys.right; ++py) {
            const uint32_t* row = surface->Row(py - y);
            for (int32_t px = xs.left; px < xs.right; ++px) {
                // Alpha is forced to opaque, whatever the surface holds in its top byte.
                picture->pixels[size_t(py) * size_t(picture->width) + size_t(px)] = row[px - x] | 0xFF000000u;
            }
        }
    }
    RECT client;
    GetClientRect(window, &client);
    // Children come after the window's own pixels and so cover them. Each one is limited to the
    // client area and to what is visible of its parent.
    for (const auto& [child, at] : children) {
        POINT corner{0, 0};
        ClientToScreen(window, &corner);
        RECT outer;
        GetWindowRect(window, &outer);
        // Finds the client area inside the picture. A window at screen position 100, 100 whose
        // client corner is at 104, 126 has it 4 right of and 26 below its own corner.
        const int32_t cx = x + corner.x - outer.left;
        const int32_t cy = y + corner.y - outer.top;
        const Platform::Region inClient = Platform::Region::Combine(
            shown, Platform::Region::FromRect(cx, cy, cx + client.right, cy + client.bottom), Platform::RegionOp::And);
        Compose(child, x + at.x, y + at.y, inClient, picture);
    }
}

// WM_PAINT keeps coming while a window has an invalid area, so a handler that never validates it
// would loop forever without the limit of 64 rounds.
void PaintPending(HWND window) {
    MSG message;
    for (int rounds = 0; rounds < 64 && PeekMessageW(&message, window, WM_PAINT, WM_PAINT, PM_REMOVE); ++rounds) {
        DispatchMessageW(&message);
    }
}

}  // namespace

bool Platform::CaptureWindow(HWND window, Picture* picture) {
    RECT rect;
    if (!picture || !GetWindowRect(window, &rect)) {
        return false;
    }
    // PeekMessageW sees only windows of the calling thread, so a window of another thread is
    // captured as last painted.
    if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
        PaintPending(window);
    }
    picture->width = rect.right - rect.left;
    picture->height = rect.bottom - rect.top;
    // Pixels that no window covers stay zero, which is fully transparent.
    picture->pixels.assign(size_t(picture->width) * size_t(picture->height), 0);
    Compose(window, 0, 0, Region::FromRect(0, 0, picture->width, picture->height), picture);
    return true;
}

// Without keepAlpha the pixels are made opaque, for bitmaps whose top byte carries no meaning.
bool Platform::CaptureBitmap(HBITMAP bitmap, Picture* picture, bool keepAlpha) {
    const Surface* surface = BitmapSurface(bitmap);
    if (!surface || !picture) {
        return false;
    }
    picture->width = surface->width;
    picture->height = surface->height;
    picture->pixels.resize(size_t(surface->width) * size_t(surface->height));
    for (int32_t y = 0; y < surface->height; ++y) {
        for (int32_t x = 0; x < surface->width; ++x) {
            const uint32_t p = surface->At(x, y);
            picture->pixels[size_t(y) * size_t(surface->width) + size_t(x)] = keepAlpha ? p : (p | 0xFF000000u);
        }
    }
    return true;
}

bool Platform::SavePng(const Picture& picture, const std::string& path) {
    if (picture.width <= 0 || picture.height <= 0) {
        return false;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(picture.width);
    image.height = png_uint_32(picture.height);
    image.format = PNG_FORMAT_BGRA;  // 0xAARRGGBB words in little-endian memory
    // A row stride of 0 tells libpng that the rows are packed without gaps, as they are in pixels.
    return png_image_write_to_file(&image, path.c_str(), 0, picture.pixels.data(), 0, nullptr) != 0;
}

namespace {

// Reads a PNG image begun by either of libpng's begin calls into BGRA words.
bool FinishPng(png_image* image, Platform::Picture* picture) {
    image->format = PNG_FORMAT_BGRA;
    // The product is taken in 64 bits so it cannot wrap before the test. The limit admits 16384 by
    // 16384 pixels, which is 1 GiB of words.
    if (int64_t(image->width) * image->height > (int64_t(1) << 28)) {
        png_image_free(image);
        return false;
    }
    picture->width = int32_t(image->width);
    picture->height = int32_t(image->height);
    picture->pixels.assign(size_t(image->width) * image->height, 0);
    if (!png_image_finish_read(image, nullptr, picture->pixels.data(), 0, nullptr)) {
        png_image_free(image);
        return false;
    }
    return true;
}

}  // namespace

// Reads only the header here; FinishPng checks the size before it allocates and decodes.
bool Platform::LoadPng(const std::string& path, Picture* picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    return png_image_begin_read_from_file(&image, path.c_str()) && FinishPng(&image, picture);
}

bool Platform::DecodePngBytes(const uint8_t* bytes, size_t size, Picture* picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    return bytes && picture && png_image_begin_read_from_memory(&image, bytes, size) && FinishPng(&image, picture);
}

// Paints differing pixels red and fades equal ones, so the differences stand out. Pictures of
// different sizes are not compared at all: 10 by 5 against 8 by 6 gives 60 differing pixels, all
// red.
Platform::PictureDifference Platform::ComparePictures(const Picture& expected, const Picture& actual, int tolerance) {
    PictureDifference difference;
    Picture& out = difference.picture;
    out.width = std::max(expected.width, actual.width);
    out.height = std::max(expected.height, actual.height);
    out.pixels.assign(size_t(out.width) * size_t(out.height), 0xFFFF0000u);
    const bool sameSize = expected.width == actual.width && expected.height == actual.height;
    if (!sameSize) {
        difference.differing = int64_t(out.width) * out.height;
        return difference;
    }
    for (size_t i = 0; i < expected.pixels.size(); ++i) {
        const uint32_t e = expected.pixels[i];
        const uint32_t a = actual.pixels[i];
        // Alpha must match exactly; the tolerance applies to each colour channel on its own.
        bool differs = (e >> 24) != (a >> 24);
        for (int shift = 0; shift < 24 && !differs; shift += 8) {
            differs = std::abs(int((e >> shift) & 0xFF) - int((a >> shift) & 0xFF)) > tolerance;
        }
        if (differs) {
            ++difference.differing;
        } else {
            uint32_t faded = 0xFF000000u;
            for (int shift = 0; shift < 24; shift += 8) {
                // Blends a quarter of the colour with three quarters of white: 0 becomes 191, 100
                // becomes 216 and 255 stays 255.
                faded |= ((((e >> shift) & 0xFF) + 3 * 255) / 4) << shift;
            }
            out.pixels[i] = faded;
        }
    }
    return difference;
}
