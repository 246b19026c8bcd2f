// Window pictures composed from the windows' own surfaces, and PNG files through libpng.
#include "Platform/Picture/Picture.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "Platform/Picture/PictureLoader.h"
#include "Platform/Picture/PngLimits.h"
#include "Platform/Gdi/Surface.h"
#include "Platform/Process/Thread.h"

namespace Platform {
// The surface and region are only read through these pointers and not freed by Compose. The order
// of the children is the drawing order.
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
    Platform::Region shown = Platform::Region::FromRect(x, y, x + surface->width, y + surface->height);
    // The region is copied before it is moved, since the original belongs to the window and must
    // stay in window coordinates.
    if (hasRegion) {
        Platform::Region moved = *region;
        moved.Offset(x, y);
        shown = Platform::Region::Combine(shown, moved, Platform::RegionOp::And);
    }
    // Children receive a clip derived from this result, so nothing in the tree is drawn outside
    // the picture's rectangle.
    shown = Platform::Region::Combine(shown, clip, Platform::RegionOp::And);
    for (const auto& [xs, ys] : shown.Rects()) {
        for (int32_t py = ys.left; py < ys.right; ++py) {
            // py and px count in the picture; taking off y and x leads back to the window's own
            // surface.
            const uint32_t* row = surface->Row(py - y);
            for (int32_t px = xs.left; px < xs.right; ++px) {
                picture->pixels[size_t(py) * size_t(picture->width) + size_t(px)] = row[px - x] | 0xFF000000u;
            }
        }
    }
    RECT client;
    GetClientRect(window, &client);
    for (const auto& [child, at] : children) {
        POINT corner{0, 0};
        ClientToScreen(window, &corner);
        RECT outer;
        GetWindowRect(window, &outer);
        // The client area's offset is the distance between two screen positions, so it holds
        // wherever the window stands. The child's own offset below counts from the outer corner
        // instead.
        const int32_t cx = x + corner.x - outer.left;
        const int32_t cy = y + corner.y - outer.top;
        const Platform::Region inClient = Platform::Region::Combine(
            shown, Platform::Region::FromRect(cx, cy, cx + client.right, cy + client.bottom), Platform::RegionOp::And);
        Compose(child, x + at.x, y + at.y, inClient, picture);
    }
}

void PaintPending(HWND window) {
    MSG message;
    // The count ends the loop for a window that asks to be painted again each time it is painted.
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
    // Pending paints are dispatched first so that the surfaces are up to date; this works only on
    // the thread that owns the window.
    if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
        PaintPending(window);
    }
    picture->width = rect.right - rect.left;
    picture->height = rect.bottom - rect.top;
    // Starts transparent, so areas cut away by a window region can be told from black pixels,
    // which are written with full alpha.
    picture->pixels.assign(size_t(picture->width) * size_t(picture->height), 0);
    Compose(window, 0, 0, Region::FromRect(0, 0, picture->width, picture->height), picture);
    return true;
}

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
            // Surface words and picture words share one layout, so only the alpha byte is ever
            // changed.
            picture->pixels[size_t(y) * size_t(surface->width) + size_t(x)] = keepAlpha ? p : (p | 0xFF000000u);
        }
    }
    return true;
}

// The caller must have pixels sized to width times height, since libpng is given only the pointer.
bool Platform::SavePng(const Picture& picture, const std::string& path) {
    if (picture.width <= 0 || picture.height <= 0) {
        return false;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(picture.width);
    image.height = png_uint_32(picture.height);
    image.format = PNG_FORMAT_BGRA;  // 0xAARRGGBB words in little-endian memory
    return png_image_write_to_file(&image, path.c_str(), 0, picture.pixels.data(), 0, nullptr) != 0;
}

namespace {

// Carries no detail: each decoding failure ends as a plain false in DecodePngBytes.
struct PngFailure {};

// libpng requires that an error handler does not return. The exception takes the place of its
// usual longjmp, so destructors on the way out still run.
[[noreturn]] void RaisePngError(png_structp, png_const_charp) {
    throw PngFailure();
}

// Warnings do not stop the decoding, and nothing is printed for them.
void IgnorePngWarning(png_structp, png_const_charp) {}

// A view of the caller's bytes, which must outlive the decoding. at never exceeds size, so the
// difference of the two cannot wrap.
struct PngSource {
    const uint8_t* bytes;
    size_t size;
    size_t at;
};

void ReadPngBytes(png_structp png, png_bytep out, png_size_t count) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    // Comparing with what is left avoids the overflow that at + count could have. A file cut short
    // ends here.
    if (count > source->size - source->at)
        throw PngFailure();
    std::memcpy(out, source->bytes + source->at, count);
    source->at += count;
}

// The library's structures, freed however the decoding ends.
struct PngReading {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReading() {
        // The info structure is still null when its creation failed, and libpng is then handed no
        // pointer for it.
        if (png)
            png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

// Every kind of PNG as 8-bit BGRA with straight alpha, colours brought to sRGB when the file
// states its gamma.
void ReadPng(PngReading& reading, PngSource& source, Platform::Picture* picture) {
    // The order matters to libpng: source and limits before the header, conversions between
    // png_read_info and png_read_update_info, and the pixels only after that.
    png_structp png = reading.png;
    png_infop info = reading.info;
    png_set_read_fn(png, &source, ReadPngBytes);
    // The signature was already checked and skipped, so libpng must be told not to expect those 8
    // bytes again.
    png_set_sig_bytes(png, int(source.at));
    Platform::LimitPngReading(png);
    png_read_info(png, info);
    const uint32_t width = png_get_image_width(png, info);
    const uint32_t height = png_get_image_height(png, info);
    // Checked on the header alone, before any memory is taken for the pixels.
    if (int64_t(width) * height > Platform::kMaxPicturePixels)
        throw PngFailure();
    // Turns palettes into colours, small grey depths into 8 bits and a transparency chunk into
    // alpha. With the calls that follow, each kind of file ends up with four 8-bit channels.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    // Fills in opaque alpha after the colours for images that have none; alpha from the file is
    // kept.
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_alpha_mode(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
    // 16-bit samples of a file that states no gamma are linear light, as libpng's simplified
    // reader takes them.
    if (png_get_bit_depth(png, info) == 16 && !png_get_valid(png, info, PNG_INFO_gAMA | PNG_INFO_sRGB))
        png_set_gamma(png, PNG_DEFAULT_sRGB, PNG_GAMMA_LINEAR);
    (void)png_set_interlace_handling(png);
    // Applies the conversions to info, so that the row size below describes the converted rows and
    // not those in the file.
    png_read_update_info(png, info);
    // The row pointers below assume four bytes a pixel, 12 for a width of 3; a longer row would
    // run into the next one.
    if (png_get_rowbytes(png, info) != size_t(width) * 4)
        throw PngFailure();
    picture->width = int32_t(width);
    picture->height = int32_t(height);
    picture->pixels.assign(size_t(width) * height, 0);
    // The rows point straight into the picture, so libpng decodes in place. With all rows at hand
    // png_read_image can make the several passes of an interlaced file.
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y)
        rows[y] = reinterpret_cast<png_bytep>(picture->pixels.data() + size_t(y) * width);
    png_read_image(png, rows.data());
    // Reads on to the end of the file, so damage after the pixels also fails the picture.
    png_read_end(png, nullptr);
}

}  // namespace

// Reads the whole file and leaves the rest to DecodePngBytes, so files and memory meet the same
// checks. An empty file is refused there as shorter than a signature.
bool Platform::LoadPng(const std::string& path, Picture* picture) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    std::vector<uint8_t> bytes;
    uint8_t block[65536];
    size_t got = 0;
    while ((got = std::fread(block, 1, sizeof(block), file)) > 0)
        bytes.insert(bytes.end(), block, block + got);
    // Has to be asked before fclose, after which the stream may not be used. A read error would
    // otherwise look like the end of the file.
    const bool read = std::ferror(file) == 0;
    std::fclose(file);
    return read && DecodePngBytes(bytes.data(), bytes.size(), picture);
}

// Decodes into a local picture and moves it out only on success, so the caller's picture is
// unchanged after a failure.
bool Platform::DecodePngBytes(const uint8_t* bytes, size_t size, Picture* picture) {
    constexpr size_t kSignatureSize = 8;
    // The length test comes first because png_sig_cmp reads 8 bytes. The chunk check runs before
    // libpng sees any of the data.
    if (!bytes || !picture || size < kSignatureSize || png_sig_cmp(bytes, 0, kSignatureSize) != 0 ||
        PngChunkOverruns(bytes, size))
        return false;
    // Declared outside the try block, so its destructor frees the structures on each return below.
    PngReading reading;
    reading.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, RaisePngError, IgnorePngWarning);
    if (!reading.png)
        return false;
    reading.info = png_create_info_struct(reading.png);
    if (!reading.info)
        return false;
    // Reading starts right after the signature, in agreement with the count given to
    // png_set_sig_bytes.
    PngSource source{bytes, size, kSignatureSize};
    Picture decoded;
    try {
        ReadPng(reading, source, &decoded);
    } catch (const PngFailure&) {
        // Covers both errors raised by libpng and the checks in ReadPng. The handler below does
        // the same for pixels or rows that do not fit in memory.
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    *picture = std::move(decoded);
    return true;
}

Platform::PictureDifference Platform::ComparePictures(const Picture& expected, const Picture& actual, int tolerance) {
    PictureDifference difference;
    Picture& out = difference.picture;
    out.width = std::max(expected.width, actual.width);
    out.height = std::max(expected.height, actual.height);
    // Everything starts red, so the loop only has to write the pixels that match.
    out.pixels.assign(size_t(out.width) * size_t(out.height), 0xFFFF0000u);
    const bool sameSize = expected.width == actual.width && expected.height == actual.height;
    if (!sameSize) {
        difference.differing = int64_t(out.width) * out.height;
        return difference;
    }
    // With equal sizes one index serves both pictures, provided that each holds width times height
    // pixels.
    for (size_t i = 0; i < expected.pixels.size(); ++i) {
        const uint32_t e = expected.pixels[i];
        const uint32_t a = actual.pixels[i];
        bool differs = (e >> 24) != (a >> 24);
        // Stops at the first channel that is off, so a pixel counts once however many channels
        // differ. With a tolerance of 2, 100 against 102 passes and 100 against 103 does not.
        for (int shift = 0; shift < 24 && !differs; shift += 8) {
            differs = std::abs(int((e >> shift) & 0xFF) - int((a >> shift) & 0xFF)) > tolerance;
        }
        if (differs) {
            ++difference.differing;
        } else {
            uint32_t faded = 0xFF000000u;
            for (int shift = 0; shift < 24; shift += 8) {
                // Each channel stays between 191 and 255, so it fits its byte and cannot spill
                // into the next.
                faded |= ((((e >> shift) & 0xFF) + 3 * 255) / 4) << shift;
            }
            out.pixels[i] = faded;
        }
    }
    return difference;
}
