// The window system's headers first: their GDI region codes include ERROR, which the
// installer's status levels also name.
#include "Platform/Gdi/Gdi.h"
#include "Platform/Window/Window.h"
#undef ERROR

#include "Application/StatusBitmaps.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "Shared/SkinHandling/SkinArchive.h"

namespace InstallerResources {
namespace {

constexpr int kSide = 16;
constexpr size_t kHeaderSize = 40;
// 40 + 16 * 16 * 3 gives 808 bytes. A row of 16 pixels takes 48 bytes, already a multiple of four,
// so the rows need no padding; another side length could break that.
constexpr size_t kResourceSize = kHeaderSize + kSide * kSide * 3;

enum class Mark { kInformation, kWarning, kError };

struct Look {
    uint16_t id;
    Mark mark;
    COLORREF background;
};
// The skinned ids repeat the three marks over black instead of white. An id missing from this
// table makes BitmapResource return an empty vector.
const Look kLooks[] = {
    {kStatusMessage, Mark::kInformation, 0xFFFFFF}, {kStatusWarning, Mark::kWarning, 0xFFFFFF},
    {kStatusError, Mark::kError, 0xFFFFFF},         {kSkinnedStatusMessage, Mark::kInformation, 0},
    {kSkinnedStatusWarning, Mark::kWarning, 0},     {kSkinnedStatusError, Mark::kError, 0},
};

constexpr COLORREF kWhite = 0xFFFFFF;
constexpr COLORREF kBlack = 0x000000;
constexpr COLORREF kBlue = RGB(32, 96, 192);
constexpr COLORREF kYellow = RGB(240, 196, 32);
constexpr COLORREF kRed = RGB(200, 32, 32);

// The distance is taken from the picture's centre, in pixels. Pixel (1, 7) has dx -6.5 and dy
// -0.5, so 42.5 is within 51.84 and it is inside; pixel (0, 7) gives 56.5 and is background.
bool InDisc(double dx, double dy) {
    return dx * dx + dy * dy <= 7.2 * 7.2;
}

// The colour of pixel (x, y), top row 0, of the mark over the background.
COLORREF PixelOf(Mark mark, COLORREF background, int x, int y) {
    // The centre of columns 0 to 15 lies between 7 and 8, so offsets run from -7.5 to 7.5 and the
    // marks come out symmetric. The upright strokes are therefore two columns wide.
    const double dx = x - 7.5;
    const double dy = y - 7.5;
    const bool column = x == 7 || x == 8;
    switch (mark) {
    case Mark::kInformation:
        if (!InDisc(dx, dy))
            return background;
        return column && (y == 3 || y == 4 || (y >= 6 && y <= 12)) ? kWhite : kBlue;
    case Mark::kWarning: {
        // A triangle that widens downwards: row 1 allows an offset of 0.5, which is columns 7 and
        // 8, and row 14 allows 13 * 0.58 + 0.5 = 8.04, which is the whole width.
        if (y < 1 || y > 14 || std::abs(dx) > (y - 1) * 0.58 + 0.5)
            return background;
        return column && ((y >= 5 && y <= 10) || y == 12 || y == 13) ? kBlack : kYellow;
    }
    case Mark::kError:
        if (!InDisc(dx, dy))
            return background;
        // Both offsets are halves, so their difference is a whole number and "below 1.0" means
        // equal: two diagonals one pixel thick. The second test ends them at columns 4 and 11.
        return std::abs(std::abs(dx) - std::abs(dy)) < 1.0 && std::abs(dx) < 4.0 ? kWhite : kRed;
    }
    return background;
}

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    std::memcpy(bytes.data() + at, &value, 4);
}

}  // namespace

std::vector<uint8_t> BitmapResource(uint16_t id) {
    for (const Look& look : kLooks) {
        if (look.id != id)
            continue;
        std::vector<uint8_t> bytes(kResourceSize, 0);
        Put32(bytes, 0, uint32_t(kHeaderSize));
        Put32(bytes, 4, kSide);
        Put32(bytes, 8, kSide);  // bottom-up
        // Planes and bit count are 16-bit fields, and their high bytes stay zero from the fill
        // above. The compression field at 16 also stays zero, which is BI_RGB.
        bytes[12] = 1;
        bytes[14] = 24;
        Put32(bytes, 20, uint32_t(kResourceSize - kHeaderSize));
        for (int y = 0; y < kSide; ++y) {
            // The picture is drawn from the top but stored from the bottom: row 0 goes to byte 40
            // + 15 * 48 = 760, the last row of the data.
            uint8_t* row = bytes.data() + kHeaderSize + size_t(kSide - 1 - y) * kSide * 3;
            for (int x = 0; x < kSide; ++x) {
                const COLORREF colour = PixelOf(look.mark, look.background, x, y);
                // A DIB pixel is stored blue first, while a COLORREF keeps red in its lowest byte,
                // so the channels are written one by one.
                row[x * 3] = GetBValue(colour);
                row[x * 3 + 1] = GetGValue(colour);
                row[x * 3 + 2] = GetRValue(colour);
            }
        }
        return bytes;
    }
    return {};
}

HBITMAP LoadBitmapResource(uint16_t id) {
    const std::vector<uint8_t> packed = BitmapResource(id);
    if (packed.size() != kResourceSize)
        return nullptr;
    // The surfaces hold 32-bit pixels: the 24-bit rows are widened, opaque.
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = kSide;
    // A negative height makes the section top-down, so pixel (x, y) is at y * 16 + x. The packed
    // rows are bottom-up and are turned over again while copying.
    info.bmiHeader.biHeight = -kSide;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    // The pixel memory belongs to the bitmap and goes with it when the caller deletes the handle.
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap)
        return nullptr;
    auto* pixels = static_cast<uint32_t*>(bits);
    for (int y = 0; y < kSide; ++y) {
        const uint8_t* row = packed.data() + kHeaderSize + size_t(kSide - 1 - y) * kSide * 3;
        for (int x = 0; x < kSide; ++x)
            pixels[y * kSide + x] =
                0xFF000000u | uint32_t(row[x * 3 + 2]) << 16 | uint32_t(row[x * 3 + 1]) << 8 | row[x * 3];
    }
    return bitmap;
}

// Draws the icon into two bitmaps, a mask and a colour picture, so that it fits whatever size is
// asked for.
HICON LoadDialogIcon(int size) {
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP colour = CreateCompatibleBitmap(screen, size, size);
    HBITMAP mask = CreateCompatibleBitmap(screen, size, size);
    HGDIOBJ previous = SelectObject(dc, mask);
    const RECT all{0, 0, size, size};
    // A white mask pixel over a black colour pixel leaves the screen unchanged, so both fills
    // together start the icon fully transparent.
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    SelectObject(dc, colour);
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    // A gold diamond with a dark core: the mask shows it, the rest stays transparent.
    const int middle = size / 2;
    for (HBITMAP target : {mask, colour}) {
        SelectObject(dc, target);
        for (int y = 0; y < size; ++y) {
            // The added 1 in the lower half makes it mirror the upper. At size 16, rows 7 and 8
            // both reach 6 (columns 1 to 14), row 1 reaches 0 (columns 7 and 8), and row 0 gets
            // -1, which leaves its loop empty.
            const int reach = middle - std::abs(y - middle + (y >= middle ? 1 : 0)) - 1;
            for (int x = middle - 1 - reach; x <= middle + reach; ++x) {
                if (x < 0 || x >= size)
                    continue;
                const bool core = std::abs(x - middle) + std::abs(y - middle) < size / 5;
                SetPixel(dc, x, y, target == mask ? kBlack : (core ? RGB(90, 50, 10) : RGB(226, 170, 52)));
            }
        }
    }
    // The bitmaps must be out of the device context before they are deleted, so the original one
    // is selected back first.
    SelectObject(dc, previous);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    ICONINFO info{TRUE, DWORD(middle), DWORD(middle), mask, colour};
    // The icon gets its own copies of both bitmaps, so they are deleted here whether or not it was
    // created.
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(colour);
    DeleteObject(mask);
    return icon;
}

}  // namespace InstallerResources

namespace {

// The lock guards all the other fields. Slots 0, 1 and 2 stand for message, warning and error in
// both arrays, and a null bitmap means not loaded yet.
struct StatusBitmapCache {
    std::mutex lock;
    bool chosen = false;
    uint16_t ids[3] = {InstallerResources::kStatusMessage, InstallerResources::kStatusWarning,
                       InstallerResources::kStatusError};
    HBITMAP bitmaps[3] = {};
};

StatusBitmapCache& Cache() {
    static StatusBitmapCache cache;
    return cache;
}

int SlotOf(InstallerStatus::Level level) {
    switch (level) {
    case InstallerStatus::ERROR:
        return 2;
    case InstallerStatus::WARNING:
        return 1;
    default:
        return 0;
    }
}

}  // namespace

HBITMAP GetStatusBitmap(InstallerStatus status) {
    StatusBitmapCache& cache = Cache();
    std::lock_guard<std::mutex> hold(cache.lock);
    // The choice between plain and skinned is made once, so a skin archive opened later changes
    // nothing until ReleaseStatusBitmaps resets it.
    if (!cache.chosen) {
        cache.chosen = true;
        if (SkinArchive::Instance()->IsOpen()) {
            cache.ids[0] = InstallerResources::kSkinnedStatusMessage;
            cache.ids[1] = InstallerResources::kSkinnedStatusWarning;
            cache.ids[2] = InstallerResources::kSkinnedStatusError;
        }
    }
    const int slot = SlotOf(status.GetLevel());
    // A failed load leaves the slot null, so the next request for that level tries again.
    if (!cache.bitmaps[slot])
        cache.bitmaps[slot] = InstallerResources::LoadBitmapResource(cache.ids[slot]);
    return cache.bitmaps[slot];
}

// Handles given out earlier are invalid after this, so nothing may still be drawing with them. The
// cache returns to its first state, and a later GetStatusBitmap chooses and loads anew.
void ReleaseStatusBitmaps() {
    StatusBitmapCache& cache = Cache();
    std::lock_guard<std::mutex> hold(cache.lock);
    for (HBITMAP& bitmap : cache.bitmaps) {
        if (bitmap)
            DeleteObject(bitmap);
        bitmap = nullptr;
    }
    cache.chosen = false;
    cache.ids[0] = InstallerResources::kStatusMessage;
    cache.ids[1] = InstallerResources::kStatusWarning;
    cache.ids[2] = InstallerResources::kStatusError;
}
