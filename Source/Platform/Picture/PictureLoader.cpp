// OleLoadPicture's picture object, bitmap copies and PNG files from memory.
#include "Platform/Picture/PictureLoader.h"

#include <cstring>
#include <utility>
#include <vector>

#include "Platform/Gdi/Surface.h"

const IID IID_IPicture = {0x7BF80980, 0xBF32, 0x101A, {0x8B, 0xBB, 0x00, 0xAA, 0x00, 0x30, 0x0C, 0xAB}};

namespace {

// HIMETRIC (hundredths of a millimetre) of a length in pixels at 96 pixels an inch.
LONG Himetric(int32_t pixels) {
    // An inch is 2540 units or 96 pixels, and 48 is half the divisor, for rounding: 96 pixels give
    // 2540, and 1 pixel gives 2588 / 96 = 26.
    return LONG((int64_t(pixels) * 2540 + 48) / 96);
}

// Owns the bitmap from construction on and reports its size in HIMETRIC, worked out from the pixel
// size at each call.
class BitmapPicture final : public Platform::ComObject<IPicture> {
public:
    BitmapPicture(HBITMAP bitmap, int32_t width, int32_t height) : m_bitmap(bitmap), m_width(width), m_height(height) {}
    ~BitmapPicture() override { DeleteObject(m_bitmap); }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        // A refused interface clears the caller's pointer and adds no reference.
        if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IPicture)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *object = static_cast<IPicture*>(this);
        return S_OK;
    }
    // The handle is lent, not copied: it is good only while this picture lives, since the
    // destructor deletes the bitmap.
    HRESULT get_Handle(HANDLE* handle) override {
        if (!handle)
            return E_POINTER;
        *handle = m_bitmap;
        return S_OK;
    }
    HRESULT get_hPal(HANDLE* palette) override {
        if (!palette)
            return E_POINTER;
        *palette = nullptr;
        return S_OK;
    }
    HRESULT get_Type(SHORT* type) override {
        if (!type)
            return E_POINTER;
        *type = PICTYPE_BITMAP;
        return S_OK;
    }
    HRESULT get_Width(LONG* width) override {
        if (!width)
            return E_POINTER;
        *width = Himetric(m_width);
        return S_OK;
    }
    HRESULT get_Height(LONG* height) override {
        if (!height)
            return E_POINTER;
        *height = Himetric(m_height);
        return S_OK;
    }

private:
    HBITMAP m_bitmap;
    int32_t m_width;
    int32_t m_height;
};

// Appends to bytes, which must come in empty when a size is given, since want counts from its
// length. With size 0 it reads to the end of the stream; otherwise it needs exactly size bytes,
// which may arrive in several short reads.
bool ReadStream(IStream* stream, LONG size, std::vector<uint8_t>* bytes) {
    constexpr ULONG kChunk = 64 * 1024;
    if (size < 0)
        return false;
    for (;;) {
        const size_t want = size ? size_t(size) - bytes->size() : kChunk;
        if (size && want == 0)
            return true;
        const size_t at = bytes->size();
        // Asking for at most 64 KiB at a time keeps a large claimed size from being allocated
        // before the stream has delivered it.
        const ULONG ask = ULONG(std::min<size_t>(want, kChunk));
        bytes->resize(at + ask);
        ULONG read = 0;
        if (FAILED(stream->Read(bytes->data() + at, ask, &read)))
            return false;
        // Cuts off what the stream did not fill, so that the next read continues right after the
        // last real byte.
        bytes->resize(at + read);
        // Nothing read is the end of the stream: success when reading to the end, failure when
        // bytes of a given size are still owed.
        if (read == 0)
            return size == 0;
        // The pixel limit serves here as a byte limit of 2^24, checked after each chunk.
        if (size_t(bytes->size()) > size_t(Platform::kMaxPicturePixels))
            return false;
    }
}

bool DecodeBySignature(const std::vector<uint8_t>& bytes, Platform::Picture* picture) {
    if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M')
        return Platform::DecodeBmp(bytes.data(), bytes.size(), picture);
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
        return Platform::DecodeJpeg(bytes.data(), bytes.size(), picture);
    return false;
}

// A 32-bit DIB section whose rows lie top to bottom, `width` pixels apart.
HBITMAP NewTopDownBitmap(int32_t width, int32_t height, uint32_t** bits) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    // The negative height asks for rows from the top; CopyImage relies on that when it works out
    // where a row starts.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* memory = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &memory, nullptr, 0);
    *bits = static_cast<uint32_t*>(memory);
    return bitmap;
}

}  // namespace

HRESULT OleLoadPicture(IStream* stream, LONG size, BOOL, REFIID iid, LPVOID* picture) {
    if (!picture)
        return E_POINTER;
    *picture = nullptr;
    if (!stream)
        return E_POINTER;
    std::vector<uint8_t> bytes;
    Platform::Picture decoded;
    if (!ReadStream(stream, size, &bytes) || !DecodeBySignature(bytes, &decoded))
        return CTL_E_INVALIDPICTURE;
    // The size is read before the decoded picture is given away, because the picture object needs
    // it afterwards.
    const int32_t width = decoded.width, height = decoded.height;
    HBITMAP bitmap = Platform::BitmapFromPicture(std::move(decoded));
    if (!bitmap)
        return E_OUTOFMEMORY;
    auto* loaded = new BitmapPicture(bitmap, width, height);
    // On success the caller's reference comes from QueryInterface, and Release drops the one held
    // here. With an interface it does not know, that Release is the last one, and the bitmap goes
    // with the object.
    const HRESULT result = loaded->QueryInterface(iid, picture);
    loaded->Release();
    return result;
}

HANDLE CopyImage(HANDLE image, UINT type, int width, int height, UINT flags) {
    const Platform::Surface* source = type == IMAGE_BITMAP ? Platform::BitmapSurface(image) : nullptr;
    if (!source || width < 0 || height < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const int32_t w = width ? width : source->width;
    const int32_t h = height ? height : source->height;
    // This returns before the deletion below, so the source survives even if LR_COPYDELETEORG is
    // set too.
    if ((flags & LR_COPYRETURNORG) && w == source->width && h == source->height)
        return image;
    uint32_t* bits = nullptr;
    HBITMAP copy = NewTopDownBitmap(w, h, &bits);
    if (!copy)
        return nullptr;
    // Each pixel of the copy takes the source's nearest at the same proportion; the columns are
    // worked out once, not per pixel.
    std::vector<int32_t> columns;
    // An empty table stands for equal widths and lets whole rows be copied at once. From 4 columns
    // to 2 it holds 0 and 2; x stays below w, so an index stays below the source's width.
    if (w != source->width) {
        columns.resize(size_t(w));
        for (int32_t x = 0; x < w; ++x)
            columns[size_t(x)] = int32_t(int64_t(x) * source->width / w);
    }
    for (int32_t y = 0; y < h; ++y) {
        // Rows follow the same proportion: going from 2 rows to 4 takes source rows 0, 0, 1, 1.
        const uint32_t* row = source->Row(int32_t(int64_t(y) * source->height / h));
        uint32_t* out = bits + size_t(y) * size_t(w);
        if (columns.empty())
            std::memcpy(out, row, size_t(w) * sizeof(uint32_t));
        else
            for (int32_t x = 0; x < w; ++x)
                out[x] = row[columns[size_t(x)]];
    }
    // The source goes last, after its pixels have been read; if the copy could not be made, it is
    // left alone.
    if (flags & LR_COPYDELETEORG)
        DeleteObject(image);
    return copy;
}

HBITMAP Platform::BitmapFromPicture(const Picture& picture) {
    // The copy is what gets moved from, so the caller's picture keeps its pixels.
    Picture copy = picture;
    return BitmapFromPicture(std::move(copy));
}

HBITMAP Platform::BitmapFromPicture(Picture&& picture) {
    if (picture.width <= 0 || picture.height <= 0)
        return nullptr;
    return DibSectionOwning(picture.width, picture.height, std::move(picture.pixels));
}
