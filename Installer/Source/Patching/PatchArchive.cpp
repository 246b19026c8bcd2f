/*
 * Opens patch archives, authenticates them and remembers which ones passed. OpenPatchArchive
 * records the serial of an archive that passed, and CheckPatchArchive later looks that serial up
 * for a handle, following views up to the archive they look into. OpenPatchArchiveView makes the
 * same check on the parent before it opens a folder. The set of serials is shared by the whole
 * process and is touched only under g_lock.
 */
#include "Patching/PatchArchive.h"

#include <mutex>
#include <set>

#include "Services/ArchiveNames.h"
#include "Services/Localization.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/KFileAuthenticate.h"

namespace {

// Records by serial, which the library never gives twice: a handle value may come back for
// another archive once the first is closed.
std::mutex g_lock;
// Entries stay after an archive is closed; as serials do not repeat, a leftover entry matches no
// later archive.
std::set<uint32_t> g_checked;

// The serial of the archive a handle names, or of the archive a view looks into.
bool RootSerial(ArchiveHandle archive, uint32_t& serial) {
    // Looks at 16 handles at most, so an archive below 15 nested views is still found and one
    // below 16 is not; the bound also ends a walk whose parents form a loop.
    for (int depth = 0; depth < 16 && archive != 0; ++depth) {
        Halvorix::Tarnok::ArchiveRef ref(archive);
        // A handle that resolves to nothing counts as not checked.
        if (!ref)
            return false;
        if (!ref->IsView()) {
            serial = ref->serial;
            return true;
        }
        archive = ref->parent;
    }
    return false;
}

InstallerStatus NotAuthentic(const std::string& name) {
    return InstallerStatus::Error(FormatLocalized(
        "The patch archive \"%s\" does not carry the publisher's signature. {ContactTechSupport} (OpenPatchArchive)",
        name.c_str()));
}

}  // namespace

InstallerStatus OpenPatchArchive(const std::string& path, uint32_t flags, ArchiveHandle& out) {
    out = 0;
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive(path.c_str(), kPatchArchiveTag, flags, &archive)) {
        return InstallerStatus::Error(
            FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (OpenPatchArchive)", path.c_str()));
    }
    uint32_t outcome = 0;
    uint32_t serial = 0;
    // The serial is needed as well: without it the archive could not be recorded, and later checks
    // would refuse it.
    if (!KFileAuthenticateArchiveEx(archive, &outcome, nullptr, 0, nullptr, 0, nullptr) ||
        !RootSerial(archive, serial)) {
        (void)KFileCloseArchiveDiscardChanges(archive);  // opened to be refused: nothing to keep
        return NotAuthentic(path);
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_checked.insert(serial);
    }
    out = archive;
    return InstallerStatus();
}

InstallerStatus OpenPatchArchiveView(ArchiveHandle parent, const char* folder, ArchiveHandle& out) {
    out = 0;
    // The view gets no record of its own; later checks reach the parent's serial through it.
    InstallerStatus checked = CheckPatchArchive(parent);
    if (checked.IsFailure())
        return checked;
    if (!KFileOpenArchiveView(parent, folder, kPatchArchiveTag, &out)) {
        out = 0;
        return InstallerStatus::Error(FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (OpenPatchArchiveView)",
                                                      folder != nullptr ? folder : ""));
    }
    return InstallerStatus();
}

InstallerStatus CheckPatchArchive(ArchiveHandle archive) {
    uint32_t serial = 0;
    if (RootSerial(archive, serial)) {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_checked.count(serial) != 0)
            return InstallerStatus();
    }
    return NotAuthentic(GetArchiveDisplayName(archive));
}
