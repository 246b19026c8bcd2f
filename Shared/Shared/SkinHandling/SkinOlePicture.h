#pragma once
// Skin images that are not PNG (JPEG and BMP), decoded through OLE's picture loader.
#include <cstdint>

#include "Platform/Gdi/Gdi.h"

// A bitmap of the file's pixels that the caller owns, or null: a DIB section when dib is set, else
// a plain bitmap.
HBITMAP LoadOlePicture(const void* data, uint32_t size, bool dib);
