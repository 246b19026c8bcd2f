// The file goes into a movable block one byte longer (zero-filled), a stream on the block goes to
// OleLoadPicture, and the picture's bitmap is copied out before the picture is released.
#include "Shared/SkinHandling/SkinOlePicture.h"

#include <cstring>

#include "Platform/Picture/PictureLoader.h"

HBITMAP LoadOlePicture(const void* data, uint32_t size, bool dib) {
    if (!data)
        return nullptr;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, SIZE_T(size) + 1);
    if (!block)
        return nullptr;
    std::memcpy(GlobalLock(block), data, size);
    GlobalUnlock(block);
    IStream* stream = nullptr;
    if (FAILED(CreateStreamOnHGlobal(block, FALSE, &stream))) {
        GlobalFree(block);
        return nullptr;
    }
    IPicture* picture = nullptr;
    const HRESULT loaded = OleLoadPicture(stream, 0, FALSE, IID_IPicture, reinterpret_cast<void**>(&picture));
    stream->Release();
    GlobalFree(block);
    if (FAILED(loaded) || !picture)
        return nullptr;
    HANDLE handle = nullptr;
    HBITMAP copy = nullptr;
    // Always a new bitmap: LR_COPYRETURNORG could hand back the picture's own, which goes with it.
    if (SUCCEEDED(picture->get_Handle(&handle)))
        copy = static_cast<HBITMAP>(CopyImage(handle, IMAGE_BITMAP, 0, 0, dib ? LR_CREATEDIBSECTION : 0));
    picture->Release();
    return copy;
}
