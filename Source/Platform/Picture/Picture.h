#pragma once
// Pictures of windows and bitmaps as PNG files, and the comparison tests make of them.
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Gdi/Gdi.h"
#include "Platform/Window/Window.h"

namespace Platform {

// RGBA pixels, row by row from the top (alpha 0 where a window's region leaves it out).
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;  // 0xAARRGGBB
};

// The window as it shows: its own picture with its visible children over it, back to front,
// each cut to its region and its parent's client area. Paints what is waiting first.
[[nodiscard]] bool CaptureWindow(HWND window, Picture* picture);
// A bitmap's pixels (alpha forced opaque unless keepAlpha).
[[nodiscard]] bool CaptureBitmap(HBITMAP bitmap, Picture* picture, bool keepAlpha = false);

[[nodiscard]] bool SavePng(const Picture& picture, const std::string& path);
[[nodiscard]] bool LoadPng(const std::string& path, Picture* picture);

// Pixels whose colour channels differ by more than tolerance (alpha compared exactly), and a
// picture of them: red where they differ, the expected picture faded elsewhere. Pictures of
// different sizes differ everywhere.
struct PictureDifference {
    int64_t differing = 0;
    Picture picture;
};
PictureDifference ComparePictures(const Picture& expected, const Picture& actual, int tolerance = 0);

}  // namespace Platform
