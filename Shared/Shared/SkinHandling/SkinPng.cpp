// Every picture comes out as 32 bits a pixel (the display surfaces hold no other depth): images
// without alpha get an opaque filler byte, images with it are premultiplied for AlphaBlend.
#include "Shared/SkinHandling/SkinPng.h"

#include <png.h>

#include <algorithm>
#include <vector>

#include "Platform/Picture/PngLimits.h"
#include "Shared/SkinHandling/SkinBitmaps.h"

namespace {

constexpr uint32_t kSignatureSize = 8;
constexpr double kScreenGamma = 2.2;

// libpng requires an error handler that does not return. The throw leaves through the library's
// frames up to LoadPngFromBuffer, and Decoding's destructor frees what is held on the way.
[[noreturn]] void RaiseError(png_structp, png_const_charp message) {
    throw CPngLoadError(message ? message : "");
}

void ReadData(png_structp png, png_bytep buffer, png_size_t count) {
    auto* source = static_cast<CRead*>(png_get_io_ptr(png));
    // Read may deliver fewer bytes than asked, or -1 at the end. libpng needs exactly count bytes,
    // so either result ends the decoding.
    if (!source || source->Read(buffer, uint32_t(count)) != int(count))
        throw CPngLoadError("Read Error");
}

// The library's structures and the DIB under construction; what is still held is freed when the
// decoder leaves by an error.
struct Decoding {
    png_structp png = nullptr;
    png_infop info = nullptr;
    HBITMAP bitmap = nullptr;
    ~Decoding() {
        // info is still null when decoding stops between the two create calls, so its address is
        // passed only once it exists.
        if (png)
            png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        if (bitmap)
            DeleteObject(bitmap);
    }
    // Hands the bitmap to the caller. Clearing the member keeps the destructor from deleting the
    // handle that LoadPng returns.
    HBITMAP Take() {
        HBITMAP taken = bitmap;
        bitmap = nullptr;
        return taken;
    }
};

// Reads the signature and the header information; false when the source is no PNG.
bool BeginDecoding(CRead& source, Decoding& decoding) {
    png_byte signature[kSignatureSize];
    // A source shorter than the signature is treated as no PNG, not as a broken one: false instead
    // of a throw.
    if (source.Read(signature, kSignatureSize) != int(kSignatureSize) || png_sig_cmp(signature, 0, kSignatureSize))
        return false;
    decoding.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, RaiseError, nullptr);
    if (!decoding.png)
        return false;
    decoding.info = png_create_info_struct(decoding.png);
    if (!decoding.info)
        return false;
    png_set_read_fn(decoding.png, &source, ReadData);
    // The eight signature bytes are already consumed. Without this call libpng would look for them
    // again in the bytes that follow.
    png_set_sig_bytes(decoding.png, int(kSignatureSize));
    // Has to come before png_read_info, which already parses chunks.
    Platform::LimitPngReading(decoding.png);
    png_read_info(decoding.png, decoding.info);
    // Widened to 64 bits before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass the
    // limit.
    if (uint64_t(png_get_image_width(decoding.png, decoding.info)) * png_get_image_height(decoding.png, decoding.info) >
        Platform::kMaxPngPixels)
        throw CPngLoadError("picture too large.");
    return true;
}

// Transparency comes either as an alpha channel in the colour type or as a tRNS chunk beside a
// palette, grey or RGB image.
bool HasAlphaChannel(png_structp png, png_infop info) {
    return (png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
}

// Requests the conversions that bring each accepted kind of image to four bytes a pixel, blue
// first. A 4-bit palette image without tRNS, for example, is expanded to RGB, swapped to BGR and
// given 0xFF as its fourth byte.
void SetTransformations(png_structp png, png_infop info, bool* hasAlpha) {
    const int colourType = png_get_color_type(png, info);
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    *hasAlpha = HasAlphaChannel(png, info);
    if (png_get_bit_depth(png, info) == 16)
        png_set_strip_16(png);
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (png_get_bit_depth(png, info) < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (transparency)
        png_set_tRNS_to_alpha(png);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    // A 32-bit DIB stores blue in the lowest byte, while PNG stores red first.
    png_set_bgr(png);
    if (!*hasAlpha)
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    // Only a file with a gAMA chunk is corrected; the colours of others stay as stored.
    double fileGamma = 0;
    if (png_get_gAMA(png, info, &fileGamma))
        png_set_gamma(png, kScreenGamma, fileGamma);
}

// Scales the three colours by alpha and leaves alpha itself. The division rounds down: 200 at
// alpha 128 gives 25600 / 255 = 100. Alpha 255 changes nothing, and alpha 0 gives black.
void Premultiply(uint8_t* pixels, size_t count) {
    for (size_t i = 0; i < count; ++i, pixels += 4) {
        const unsigned alpha = pixels[3];
        for (int c = 0; c < 3; ++c)
            pixels[c] = uint8_t(pixels[c] * alpha / 255);
    }
}

}  // namespace

int CReadFromBuffer::Read(void* buffer, uint32_t count) {
    // With 10 bytes, two requests for 8 return 8 and then 2, and a third returns -1. After Close
    // the null pointer gives -1 as well.
    if (!m_data || m_position >= m_size)
        return -1;
    const uint32_t copied = std::min(count, m_size - m_position);
    std::copy_n(m_data + m_position, copied, static_cast<uint8_t*>(buffer));
    m_position += copied;
    return int(copied);
}

HBITMAP LoadPng(CRead& source, bool* hasAlphaOut) {
    Decoding decoding;
    if (!BeginDecoding(source, decoding))
        return nullptr;
    png_structp png = decoding.png;
    png_infop info = decoding.info;
    bool hasAlpha = false;
    SetTransformations(png, info, &hasAlpha);
    // Must follow the transformations and precede the queries below, which then describe the
    // converted rows and not those in the file.
    png_read_update_info(png, info);

    const uint32_t width = png_get_image_width(png, info);
    const uint32_t height = png_get_image_height(png, info);
    const int colourType = png_get_color_type(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    // The filler adds a fourth channel but leaves the colour type at RGB, so both types are
    // accepted. Rows of exactly width * 4 bytes match the DIB's stride, which lets libpng write
    // straight into its memory.
    if (png_get_bit_depth(png, info) != 8 || png_get_channels(png, info) != 4 || rowBytes != size_t(width) * 4 ||
        (colourType != PNG_COLOR_TYPE_RGB && colourType != PNG_COLOR_TYPE_RGB_ALPHA))
        throw CPngLoadError("unsupported PNG format.");

    BITMAPINFO header{};
    header.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    header.bmiHeader.biWidth = LONG(width);
    // A negative height makes the DIB top-down, so the ascending row pointers below follow the
    // PNG's row order.
    header.bmiHeader.biHeight = -LONG(height);
    header.bmiHeader.biPlanes = 1;
    header.bmiHeader.biBitCount = 32;
    header.bmiHeader.biCompression = BI_RGB;
    header.bmiHeader.biSizeImage = DWORD(rowBytes * height);
    void* bits = nullptr;
    decoding.bitmap = CreateDIBSection(nullptr, &header, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!decoding.bitmap || !bits)
        throw CPngLoadError("DIB creation failed.");

    std::vector<png_bytep> rows;
    try {
        rows.resize(height);
    } catch (const std::bad_alloc&) {
        // Translated because LoadPngFromBuffer catches CPngLoadError alone.
        throw CPngLoadError("PNG loading failed : out of memory");
    }
    for (uint32_t i = 0; i < height; ++i)
        rows[i] = static_cast<png_bytep>(bits) + size_t(i) * rowBytes;
    png_read_image(png, rows.data());
    // Reads the chunks after the pixels, so an error there still rejects the picture.
    png_read_end(png, nullptr);
    if (hasAlpha)
        Premultiply(static_cast<uint8_t*>(bits), size_t(width) * height);
    // Written only on success; after a failure the caller's variable keeps its old value.
    if (hasAlphaOut)
        *hasAlphaOut = hasAlpha;
    return decoding.Take();
}

HBITMAP LoadPngFromBuffer(const void* data, uint32_t size, bool* hasAlpha) {
    CReadFromBuffer source(data, size);
    try {
        // A chunk that claims more than the file holds ends in a short read: refused before the
        // library allocates what it claims.
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Only data with the signature is tested for overrunning chunks. Other data goes on to
        // LoadPng, which returns null for it without throwing, so nothing is reported.
        if (bytes && size >= kSignatureSize && png_sig_cmp(bytes, 0, kSignatureSize) == 0 &&
            Platform::PngChunkOverruns(bytes, size))
            throw CPngLoadError("Read Error");
        return LoadPng(source, hasAlpha);
    } catch (const CPngLoadError& error) {
        ReportSkinFault(error.Message().c_str());
        return nullptr;
    }
}
