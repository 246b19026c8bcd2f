#pragma once
// The installer's own pictures: the status bitmaps that stand before each line of the message
// list and the skinned dialogs' icon. Like the dialog templates they are built in code, as the
// program's resources hold them.
#include <cstdint>
#include <vector>

#include "Services/InstallerStatus.h"
#include "Platform/Gdi/Gdi.h"

namespace InstallerResources {

enum BitmapId : uint16_t {
    kStatusMessage = 120,
    kStatusWarning = 121,
    kStatusError = 122,
    kSkinnedStatusMessage = 170,
    kSkinnedStatusWarning = 171,
    kSkinnedStatusError = 172,
};
constexpr uint16_t kDialogIcon = 174;

// The packed DIB of a bitmap resource (a 16 x 16, 24-bit picture, 808 bytes); empty for an id
// the program does not hold.
std::vector<uint8_t> BitmapResource(uint16_t id);
// The resource as a bitmap the caller owns; null for an unknown id.
HBITMAP LoadBitmapResource(uint16_t id);
// The dialog icon at the size asked for; the caller destroys it.
HICON LoadDialogIcon(int size);

}  // namespace InstallerResources

// The cached status bitmap for the level (null when it does not load); the skinned pictures once
// the first bitmap is asked for in skinned mode. The handles stay the cache's.
HBITMAP GetStatusBitmap(InstallerStatus status);
// Deletes the cached bitmaps.
void ReleaseStatusBitmaps();
