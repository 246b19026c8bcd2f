#pragma once
// The lists of a patch archive that name every file the patch touches: "patch.lst", the
// expansion-only lists, "revert.lst", "hdfiles.lst", "optional.lst", and "delete.lst". Lines end
// with CR LF, CR or LF; fields are separated by ';'; a line of at most one character is skipped.
// Every path a line names must stay inside the install folder: a line that would leave it makes
// the list an ERROR that names the list and the line.
#include <cstdint>

#include "Services/InstallerStatus.h"
#include "Patching/PatchRecords.h"

// The five lists of one patch archive, in order; the archive must be a checked patch archive
// (PatchArchive.h). Its address identifies it in the entries.
InstallerStatus ReadPatchLists(const ArchiveHandle& archive, int32_t campaignCount, PatchEntryMap& entries,
                               HdFileMap& hdFiles, UninstallerFileNames& uninstallerNames);

// The steps over text already read; list names the list in messages, archive goes into the
// entries.
InstallerStatus ReadPatchList(const char* data, uint32_t size, const ArchiveHandle* archive, const char* viewPrefix,
                              PatchEntryMap& entries);
InstallerStatus RemoveExpansionOnlyEntries(const char* list, const char* data, uint32_t size, PatchEntryMap& entries);
InstallerStatus ReadRevertList(const char* data, uint32_t size, PatchEntryMap& entries);
InstallerStatus ReadHdFilesList(const char* data, uint32_t size, PatchEntryMap& entries, HdFileMap& hdFiles,
                                UninstallerFileNames& uninstallerNames);
InstallerStatus ReadOptionalList(const char* data, uint32_t size, PatchEntryMap& entries);
InstallerStatus ReadDeleteListText(const char* data, uint32_t size, DeleteList& names);

// "delete.lst" from the disk or the open archives.
InstallerStatus ReadDeleteList(DeleteList& names);
