#pragma once
// OLE's picture loader and the decoders beneath it: OleLoadPicture reads a BMP or JPEG file from
// a stream into a bitmap that an IPicture owns; CopyImage copies bitmaps. The decoders also serve
// on their own (the browser's images).
//
// Decoded pixels are 0x00RRGGBB words, rows from the top (a PNG's keep their alpha, straight).
// Every decoder refuses pictures of more than 2^28 pixels (what a bitmap can hold) and files
// that end before their pixels do.
#include <cstddef>
#include <cstdint>

#include "Platform/Ole/OleStream.h"
#include "Platform/Picture/Picture.h"

#define PICTYPE_UNINITIALIZED (-1)
#define PICTYPE_NONE 0
#define PICTYPE_BITMAP 1

#define IMAGE_BITMAP 0u
#define LR_DEFAULTCOLOR 0x0000u
#define LR_COPYRETURNORG 0x0004u
#define LR_COPYDELETEORG 0x0008u
#define LR_CREATEDIBSECTION 0x2000u

// The loaded picture. Handles are native pointers here, not 32-bit OLE_HANDLEs; sizes are in
// HIMETRIC at 96 pixels an inch.
struct IPicture : IUnknown {
    virtual HRESULT get_Handle(HANDLE* handle) = 0;
    virtual HRESULT get_hPal(HANDLE* palette) = 0;
    virtual HRESULT get_Type(SHORT* type) = 0;
    virtual HRESULT get_Width(LONG* width) = 0;
    virtual HRESULT get_Height(LONG* height) = 0;

protected:
    ~IPicture() = default;
};

extern const IID IID_IPicture;

// Reads size bytes of the stream (0: to its end) and decodes them by their signature ("BM" a
// BMP, FF D8 FF a JPEG); CTL_E_INVALIDPICTURE for anything else or a file that does not decode.
// The picture owns its bitmap: the bitmap goes with the last Release.
HRESULT OleLoadPicture(IStream* stream, LONG size, BOOL runMode, REFIID iid, LPVOID* picture);

// A copy of a bitmap (type IMAGE_BITMAP only), of the given size (0: the source's; another size
// is stretched). LR_COPYRETURNORG gives the source itself when the copy would change nothing;
// LR_COPYDELETEORG deletes the source once copied. Null for what is not a bitmap.
HANDLE CopyImage(HANDLE image, UINT type, int width, int height, UINT flags);

namespace Platform {

[[nodiscard]] bool DecodeBmp(const uint8_t* bytes, size_t size, Picture* picture);
[[nodiscard]] bool DecodeJpeg(const uint8_t* bytes, size_t size, Picture* picture);
[[nodiscard]] bool DecodePngBytes(const uint8_t* bytes, size_t size, Picture* picture);

// A top-down 32-bit DIB section holding the picture's pixels, or null. The second takes the
// pixels over instead of copying them.
HBITMAP BitmapFromPicture(const Picture& picture);
HBITMAP BitmapFromPicture(Picture&& picture);

// A picture of one colour packs a gigabyte of pixels into a few kilobytes; no skin, icon or
// page picture needs more than this.
constexpr int64_t kMaxPicturePixels = int64_t(1) << 24;

}  // namespace Platform
