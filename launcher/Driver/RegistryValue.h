#pragma once
// A text value of any registry root read directly (the launcher's own settings go through the
// registry layer instead): the machine's facts and the shell's associations.
#include <cstddef>
#include <string>

#include "Platform/Registry/Registry.h"

namespace Launcher {

// The REG_SZ value (null: the key's default) as UTF-8, at most capacity - 1 bytes of it; empty
// when the key or value is missing or of another type.
std::string ReadRegistryValue(HKEY root, const char* key, const char* value, size_t capacity);

}  // namespace Launcher
