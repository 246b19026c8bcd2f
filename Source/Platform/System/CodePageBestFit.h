#pragma once
// The "best fit" of the active code page: the byte WideCharToMultiByte writes, unless told not
// to, for a character that Windows-1252 lacks but has a look-alike for.
#include "Platform/Core/Types.h"

namespace Platform {

// The look-alike's byte, or -1 when the character has none.
int Windows1252BestFit(DWORD character);

}  // namespace Platform
