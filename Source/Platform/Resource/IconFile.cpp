#include "Platform/Resource/IconFile.h"

#include <cstring>
#include <vector>

#include "Platform/Resource/PeResources.h"
#include "Platform/Picture/Picture.h"
#include "Platform/Picture/PictureLoader.h"
#include "Platform/Resource/Resource.h"

namespace {

constexpr uint16_t kTypeIcon = 3;
constexpr uint16_t kTypeGroupIcon = 14;
constexpr size_t kDirectoryHeader = 6;
constexpr size_t kFileEntry = 16;   // an icon file's entry: the image's offset in the file
constexpr size_t kGroupEntry = 14;  // a group's entry: the number of its icon resource
constexpr int32_t kLargestImage = 256;

uint16_t Read16(const uint8_t* bytes) {
    return uint16_t(bytes[0] | bytes[1] << 8);
}

uint32_t Read32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

struct Image {
    int32_t size;  // the width the entry names (0 stands for 256)
    uint16_t bitCount;
    const uint8_t* bytes;
    size_t length;
};

// The entry nearest the wanted width: the same width, else the smallest larger one, else the
// largest smaller one; more colours first among equals.
const Image* Nearest(const std::vector<Image>& images, int32_t wanted) {
    const auto distance = [wanted](const Image& image) -> int64_t {
        return image.size >= wanted ? image.size - wanted : int64_t(kLargestImage) + (wanted - image.size);
    };
    const Image* best = nullptr;
    for (const Image& image : images) {
        if (!best || distance(image) < distance(*best) ||
            (distance(image) == distance(*best) && image.bitCount > best->bitCount))
            best = &image;
    }
    return best;
}

// A device-independent bitmap of an icon: its header, colour table, colour rows and mask rows,
// both bottom-up, with the header's height counting both.
bool DecodeIconBitmap(const uint8_t* bytes, size_t length, Platform::Picture* picture) {
    if (length < 40 || Read32(bytes) < 40 || Read32(bytes + 16) != 0)
        return false;
    const uint32_t header = Read32(bytes);
    const int32_t width = int32_t(Read32(bytes + 4));
    const int32_t height = int32_t(Read32(bytes + 8)) / 2;
    const uint16_t bits = Read16(bytes + 14);
    if (width <= 0 || height <= 0 || width > kLargestImage || height > kLargestImage ||
        (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32))
        return false;
    const uint32_t used = Read32(bytes + 32);
    const uint64_t colours = bits <= 8 ? (used != 0 && used < (1u << bits) ? used : (1u << bits)) : 0;
    const uint64_t stride = (uint64_t(width) * bits + 31) / 32 * 4;
    const uint64_t maskStride = (uint64_t(width) + 31) / 32 * 4;
    const uint64_t table = header;
    const uint64_t colourRows = table + colours * 4;
    const uint64_t maskRows = colourRows + stride * uint64_t(height);
    if (uint64_t(header) > length || maskRows + maskStride * uint64_t(height) > length)
        return false;
    picture->width = width;
    picture->height = height;
    picture->pixels.assign(size_t(width) * size_t(height), 0);
    // A 32-bit image whose alpha is all zero shows by its mask alone.
    bool alpha = false;
    for (int32_t y = 0; bits == 32 && y < height && !alpha; ++y) {
        for (int32_t x = 0; x < width && !alpha; ++x)
            alpha = bytes[colourRows + stride * uint64_t(y) + uint64_t(x) * 4 + 3] != 0;
    }
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = bytes + colourRows + stride * uint64_t(height - 1 - y);
        const uint8_t* mask = bytes + maskRows + maskStride * uint64_t(height - 1 - y);
        for (int32_t x = 0; x < width; ++x) {
            uint32_t pixel;
            if (bits == 32) {
                pixel = Read32(row + x * 4);
            } else if (bits == 24) {
                pixel = uint32_t(row[x * 3]) | uint32_t(row[x * 3 + 1]) << 8 | uint32_t(row[x * 3 + 2]) << 16;
            } else {
                const uint32_t bit = uint32_t(x) * bits;
                const uint32_t index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                pixel = index < colours ? Read32(bytes + table + index * 4) : 0;
            }
            const bool shown = alpha ? (pixel >> 24) != 0 : ((mask[x / 8] >> (7 - x % 8)) & 1) == 0;
            const uint32_t opacity = alpha ? pixel & 0xFF000000u : 0xFF000000u;
            picture->pixels[size_t(y) * size_t(width) + size_t(x)] = shown ? (pixel & 0xFFFFFFu) | opacity : 0;
        }
    }
    return true;
}

// An icon of the picture: its colours with their alpha, and a mask black where it shows.
HICON MakeIcon(const Image& image) {
    Platform::Picture picture;
    const bool png = image.length >= 8 && std::memcmp(image.bytes, "\x89PNG\r\n\x1a\n", 8) == 0;
    if (!(png ? Platform::DecodePngBytes(image.bytes, image.length, &picture)
              : DecodeIconBitmap(image.bytes, image.length, &picture)) ||
        picture.width > kLargestImage || picture.height > kLargestImage)
        return nullptr;
    Platform::Picture maskPicture = picture;
    for (uint32_t& pixel : maskPicture.pixels)
        pixel = (pixel >> 24) != 0 ? 0xFF000000u : 0xFFFFFFFFu;
    HBITMAP colour = Platform::BitmapFromPicture(picture);
    HBITMAP mask = Platform::BitmapFromPicture(maskPicture);
    ICONINFO info{TRUE, 0, 0, mask, colour};
    HICON icon = colour && mask ? CreateIconIndirect(&info) : nullptr;
    if (colour)
        DeleteObject(colour);
    if (mask)
        DeleteObject(mask);
    return icon;
}

// The directory's entries, checked against the bytes; an image of a file entry lies in the
// file, one of a group entry in the program's icon resource of that number.
bool ReadDirectory(const uint8_t* bytes, size_t length, bool group, const Platform::Pe::Image* program,
                   const std::vector<BYTE>& file, std::vector<Image>& images) {
    if (length < kDirectoryHeader || Read16(bytes) != 0 || Read16(bytes + 2) != 1)
        return false;
    const size_t count = Read16(bytes + 4);
    const size_t entrySize = group ? kGroupEntry : kFileEntry;
    if (kDirectoryHeader + count * entrySize > length)
        return false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = bytes + kDirectoryHeader + i * entrySize;
        Image image{entry[0] == 0 ? kLargestImage : entry[0], Read16(entry + 6), nullptr, 0};
        if (group) {
            Platform::Pe::Resource found{};
            if (!program->Find(Platform::Pe::ResourceName::Id(kTypeIcon),
                               Platform::Pe::ResourceName::Id(Read16(entry + 12)), Platform::Pe::kLanguageNeutral,
                               found))
                continue;
            image.bytes = file.data() + found.offset;
            image.length = found.size;
        } else {
            const uint64_t size = Read32(entry + 8);
            const uint64_t offset = Read32(entry + 12);
            if (offset + size > length)
                continue;
            image.bytes = bytes + offset;
            image.length = size_t(size);
        }
        images.push_back(image);
    }
    return !images.empty();
}

bool ReadIcon(const std::vector<BYTE>& file, const Platform::Pe::Image* program, int index,
              std::vector<Image>& images) {
    if (!program)
        return index == 0 && ReadDirectory(file.data(), file.size(), false, nullptr, file, images);
    Platform::Pe::Resource group{};
    return program->FindByIndex(Platform::Pe::ResourceName::Id(kTypeGroupIcon), uint32_t(index),
                                Platform::Pe::kLanguageNeutral, group) &&
           ReadDirectory(file.data() + group.offset, group.size, true, program, file, images);
}

// Only a program ("MZ") or an icon file (reserved 0, type 1) holds icons. Anything else, such as
// a program of the host's own format with an archive appended, is not read whole for nothing.
bool MayHoldIcons(LPCWSTR path) {
    std::vector<BYTE> head;
    return Platform::ReadFileStart(path, 4, head) == ERROR_SUCCESS && head.size() == 4 &&
           ((head[0] == 'M' && head[1] == 'Z') || (Read16(head.data()) == 0 && Read16(head.data() + 2) == 1));
}

}  // namespace

UINT ExtractIconExW(LPCWSTR path, int index, HICON* large, HICON* small, UINT icons) {
    std::vector<BYTE> file;
    if (!path || !MayHoldIcons(path) || Platform::ReadWholeFile(path, file) != ERROR_SUCCESS)
        return 0;
    return Platform::ExtractIconsFromBytes(file, index, large, small, icons);
}

namespace Platform {

UINT ExtractIconsFromBytes(const std::vector<BYTE>& file, int index, HICON* large, HICON* small, UINT icons) {
    if (index < 0)
        return 0;
    Pe::Image program;
    const bool isProgram = program.Load(file.data(), file.size());
    UINT made = 0;
    for (UINT i = 0; i < icons; ++i) {
        std::vector<Image> images;
        if (!ReadIcon(file, isProgram ? &program : nullptr, index + int(i), images))
            break;
        HICON big = large ? MakeIcon(*Nearest(images, 32)) : nullptr;
        HICON little = small ? MakeIcon(*Nearest(images, 16)) : nullptr;
        if ((large && !big) || (small && !little)) {
            if (big)
                DestroyIcon(big);
            if (little)
                DestroyIcon(little);
            break;
        }
        if (large)
            large[i] = big;
        if (small)
            small[i] = little;
        ++made;
    }
    return made;
}

}  // namespace Platform
