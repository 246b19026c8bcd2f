// Skin images through OLE's picture loader: the bitmap handed out holds the file's pixels and
// outlives the picture it came from; what does not decode gives no bitmap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/Picture/PictureLoader.h"
#include "Shared/SkinHandling/SkinOlePicture.h"

namespace {

std::vector<uint8_t> Fixture(const std::string& name) {
    const char* data = std::getenv("HX_TEST_DATA");
    std::ifstream in(std::string(data ? data : "tests/data") + "/Platform/picture/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SkinOlePicture, TheBitmapHoldsTheFilesPixelsAndIsTheCallers) {
    const std::vector<uint8_t> jpeg = Fixture("photo.jpg");
    ASSERT_FALSE(jpeg.empty());
    Platform::Picture decoded;
    ASSERT_TRUE(Platform::DecodeJpeg(jpeg.data(), jpeg.size(), &decoded));
    for (bool dib : {false, true}) {
        SCOPED_TRACE(dib);
        HBITMAP bitmap = LoadOlePicture(jpeg.data(), uint32_t(jpeg.size()), dib);
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(GetObjectType(bitmap), DWORD(OBJ_BITMAP));
        Platform::Picture shown;
        ASSERT_TRUE(Platform::CaptureBitmap(bitmap, &shown));
        ASSERT_EQ(shown.width, decoded.width);
        ASSERT_EQ(shown.height, decoded.height);
        for (size_t i = 0; i < shown.pixels.size(); ++i)
            ASSERT_EQ(shown.pixels[i] & 0xFFFFFF, decoded.pixels[i] & 0xFFFFFF) << i;
        EXPECT_TRUE(DeleteObject(bitmap));
    }
}

TEST(SkinOlePicture, WhatDoesNotDecodeGivesNoBitmap) {
    const std::vector<uint8_t> jpeg = Fixture("photo.jpg");
    const std::string png = "\x89PNG\r\n\x1a\n";  // PNG is not OLE's: the skin decodes it itself
    EXPECT_EQ(LoadOlePicture(nullptr, 10, false), nullptr);
    EXPECT_EQ(LoadOlePicture(jpeg.data(), 0, false), nullptr);
    EXPECT_EQ(LoadOlePicture(jpeg.data(), 100, false), nullptr);
    EXPECT_EQ(LoadOlePicture(png.data(), uint32_t(png.size()), true), nullptr);
}

}  // namespace
