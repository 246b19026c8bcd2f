#pragma once
#include <string>

#include "packages/tarnok/KFile.h"

// The name with which the archive library opened the archive: "<any>" for 0, "<unknown>" when
// the library cannot give it.
std::string GetArchiveDisplayName(ArchiveHandle archive);
