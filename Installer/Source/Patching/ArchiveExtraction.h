#pragma once
// Files of the installer's own data archives copied out as plain files into the installer's
// temporary folder: single files or whole folders, a sound stored as Ogg Vorbis written as WAV.
// The archive is found by kind next to the installer, on its medium, or in the installer itself.
// Member names never leave the folder they are extracted to.
#include <cstdint>
#include <string>

#include "Services/InstallerStatus.h"
#include "ScriptEngine/InstallerFile.h"

// Data archive kinds.
enum : int32_t { kPreloadUIData = 1, kMainUIData = 2, kInstallerData = 3 };

// The installer's temporary folder, ending with '\'; made on first use.
std::string GetInstallerTempFolder();
// Its name, without making it: what a run records before the folder exists.
std::string GetInstallerTempFolderName();
void SetInstallerTempFolder(const std::string& folder);  // tests; a separator is added when missing

// The engine counter that the install thread waits to see at 0 (the installer sets the source).
void SetWaitCounterSource(uint32_t (*source)());

InstallerStatus OpenUnpackArchive(TNKArchive& archive, int32_t kind, uint32_t openFlags);
// The archive path of a location text "medium name:medium identity:path"; an empty text is the
// installer's own archive. CANCEL with an empty text when the medium is not supplied.
InstallerStatus ResolveArchiveLocation(const std::string& location, std::string& path);
// Kind 3 names are unpacked once per run.
InstallerStatus UnpackArchive(const std::string& name, bool wholeFolder, int32_t kind, uint32_t openFlags);
InstallerStatus EnsureUnpackedFile(const std::string& path);
InstallerStatus ExtractFileToFolder(const std::string& name, ArchiveHandle archive, const std::string& folder);
InstallerStatus ExtractFolderToFolder(ArchiveHandle archive, const std::string& prefix, const std::string& folder);
// Nothing is read when the destination exists.
InstallerStatus ExtractTNKFile(const std::string& destination, ArchiveHandle archive, const std::string& name);

// The medium-relative name of a path: the temporary folder cut off, '/' turned into '\', a "wav"
// extension turned into "ogg".
std::string GetMediaName(const std::string& path);
// Forgets the kind 3 names unpacked so far (tests).
void ResetUnpackedNames();
