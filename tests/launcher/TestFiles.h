#pragma once
// Small files the launcher's tests make: a skin image and the MD5 text the update files name.
#include <png.h>

#include <string>
#include <vector>

#include "System/Hash/Hash.h"

namespace LauncherTests {

// Any small PNG: the skin's frame needs one to be there.
inline std::string SkinPng() {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 4;
    image.height = 3;
    image.format = PNG_FORMAT_BGRA;
    const std::vector<unsigned char> pixels(4 * 3 * 4, 0x80);
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
        return std::string();
    std::string bytes(size, '\0');
    if (!png_image_write_to_memory(&image, &bytes[0], &size, 0, pixels.data(), 0, nullptr))
        return std::string();
    return bytes;
}

// The MD5 of the bytes as 32 lower-case hexadecimal digits.
inline std::string Md5Hex(const std::string& bytes) {
    uint8_t digest[Hash::kMD5DigestSize];
    Hash::MD5(bytes.size(), bytes.data(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest) {
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 0x0F]);
    }
    return text;
}

}  // namespace LauncherTests
