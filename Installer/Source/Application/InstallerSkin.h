#pragma once
// The installer's skin archive, "SkinUpdater.tnk", from inside its data archive.
#include <string>

#include "packages/tarnok/KFile.h"

// Opens "SkinUpdater.tnk" from inside the data archive, below "<locale>\InstallCD\Unpack\" (or
// "InstallCD\Unpack\" without a locale), as the skinned dialogs use it. A skin that is missing or
// lacks the dialogs' pictures is closed again with a line on the error stream, so the plain
// dialogs are used; the answer is whether the skin is open.
bool OpenInstallerSkin(ArchiveHandle dataArchive, const std::string& locale);

// Closes the skin archive, once the windows that draw from it are gone.
void CloseInstallerSkin();
