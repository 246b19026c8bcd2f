#pragma once
// Locating members: in one archive, in every open archive, or on disk.
#include <string>

#include "packages/tarnok/ArchiveRegistry.h"

namespace Halvorix::Tarnok {

struct LocateResult {
    KArchive* archive = nullptr;  // with a reference, for archive results
    BlockIndex blockIndex;
    BlockEntry entry;
    std::string memberName;  // the name inside the archive (view prefix applied)
    std::string path;        // for results found on disk
    ArchiveHandle viaView = 0;
    bool keyUnknown = false;  // a block of the digest was passed over: enciphered under a name not given
};

uint32_t LocateFileInternal(ArchiveHandle handle, const char* name, const FileLookupKey* key, uint32_t flags,
                            LocateResult* result, bool wantName);
[[nodiscard]] bool OpenMember(KArchive* archive, const LocateResult& located, uint32_t options, KFileHandle** out);

}  // namespace Halvorix::Tarnok
