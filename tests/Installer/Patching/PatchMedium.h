#pragma once
// What a patch medium carries of an installer medium: the installer's own data (texts, product
// data), read from the data archive behind the medium's program.
#include <string>

#include "Installer/Patching/PatchFixtures.h"

namespace PatchFixtures {

// Every member of the program's data archive but its install script, with productLines (each
// ending in '\n') added to the end of its product data: the registry keys that lead a patch to
// the install. False when the archive cannot be read.
bool ReadMediumTables(const std::string& program, const std::string& productLines, Members& members);

}  // namespace PatchFixtures
