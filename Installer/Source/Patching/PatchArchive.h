#pragma once
// Patch archives come from outside: each is opened and its strong signature checked with the
// built-in key before anything is read from it, and one that fails is refused whole. The readers
// of "patch.cmd" and the patch lists take only archives opened here (or views of them).
#include <cstdint>
#include <string>

#include "Services/InstallerStatus.h"
#include "packages/tarnok/KFile.h"

constexpr uint32_t kPatchArchiveTag = 1000;

// Opens the archive with the tag 1000 and the flags, then checks its signature; on failure the
// archive is closed again and out is 0.
InstallerStatus OpenPatchArchive(const std::string& path, uint32_t flags, ArchiveHandle& out);
// A view of a folder of a checked archive counts as checked.
InstallerStatus OpenPatchArchiveView(ArchiveHandle parent, const char* folder, ArchiveHandle& out);
// SUCCESS for an archive opened above (or a view of one), an ERROR otherwise.
InstallerStatus CheckPatchArchive(ArchiveHandle archive);
