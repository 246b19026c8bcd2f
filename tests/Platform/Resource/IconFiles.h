#pragma once
// Icon files written by the tests (the directory of the images and the images behind it), and
// icons drawn to be compared.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Picture/Picture.h"
#include "Platform/Picture/PictureLoader.h"

namespace IconFiles {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& out, uint32_t value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}
inline void Put32(Bytes& out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

struct Entry {
    int size;
    int bits;
    Bytes image;
};

// An icon file of the images in that order.
inline void WriteIconFile(const std::string& path, const std::vector<Entry>& entries) {
    Bytes out;
    Put16(out, 0);
    Put16(out, 1);
    Put16(out, uint32_t(entries.size()));
    uint32_t offset = uint32_t(6 + 16 * entries.size());
    for (const Entry& entry : entries) {
        out.push_back(uint8_t(entry.size == 256 ? 0 : entry.size));
        out.push_back(uint8_t(entry.size == 256 ? 0 : entry.size));
        out.push_back(0);
        out.push_back(0);
        Put16(out, 1);
        Put16(out, uint32_t(entry.bits));
        Put32(out, uint32_t(entry.image.size()));
        Put32(out, offset);
        offset += uint32_t(entry.image.size());
    }
    for (const Entry& entry : entries)
        out.insert(out.end(), entry.image.begin(), entry.image.end());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
}

// The icon drawn at that size over a background of one colour.
inline Platform::Picture Drawn(HICON icon, int size, uint32_t background) {
    Platform::Picture under;
    under.width = under.height = size;
    under.pixels.assign(size_t(size) * size_t(size), background);
    HBITMAP bitmap = Platform::BitmapFromPicture(under);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ before = SelectObject(dc, bitmap);
    EXPECT_TRUE(DrawIconEx(dc, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL));
    SelectObject(dc, before);
    DeleteDC(dc);
    Platform::Picture shown;
    EXPECT_TRUE(Platform::CaptureBitmap(bitmap, &shown));
    DeleteObject(bitmap);
    return shown;
}

}  // namespace IconFiles
