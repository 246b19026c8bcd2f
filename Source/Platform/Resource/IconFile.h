#pragma once
// Icons read from files as the shell reads them: an icon file (".ico") holds one icon, a Windows
// program or library holds its icon groups as resources. Each icon is a set of images of
// several sizes; the large icon is the image nearest 32 by 32 pixels, the small one nearest 16.
// Images are PNG or device-independent bitmaps (1, 4, 8, 24 or 32 bits, with their mask).
#include <vector>

#include "Platform/Gdi/Gdi.h"
#include "Platform/Core/Types.h"

// The icons from index on (0 is the file's first): each large and small icon goes to its array
// when that is given. Returns how many icons were made; 0 for a file that holds none.
UINT ExtractIconExW(LPCWSTR file, int index, HICON* large, HICON* small, UINT icons);

namespace Platform {

// The same for the bytes of a file.
UINT ExtractIconsFromBytes(const std::vector<BYTE>& file, int index, HICON* large, HICON* small, UINT icons);

}  // namespace Platform
