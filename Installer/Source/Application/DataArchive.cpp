/*
 * Finds, opens and checks the archive that holds the installer's data, and remembers its path.
 * OpenDataArchive takes either the archive named on the command line or the first suitable entry
 * of kTomes, then passes it through the signature check. The path it stores in DataPath is what
 * ReopenDataArchive later uses, so one of OpenDataArchive or SetDataArchivePath has to run first.
 */
#include "Application/DataArchive.h"

#include "Services/CommandLine.h"
#include "Services/InstallLocation.h"
#include "Application/MediaFiles.h"
#include "Services/TextUtils.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"
#include "packages/tarnok/KFileAuthenticate.h"

namespace {

std::string& DataPath() {
    static std::string path;
    return path;
}

struct Tome {
    const char* entry;
    uint32_t flags;
};

// The program itself first: its archive is the last one appended to it.
const Tome kTomes[] = {
    {"{BootstrapEXE}", KFILE_OPEN_LAST_HEADER | 0x1000},
    {"{Bundle}standalone.TNK", 0x1000},
    {"{BootstrapPath}km2-patch.TNK", 0x1000},
    {"{BootstrapPath}km2-final.TNK", 0x1000},
};

bool HoldsInstallerData(ArchiveHandle archive) {
    return ArchiveContains(archive, "patch.cmd") || !FindInArchive(archive, "Localization.xml").empty();
}

// An archive whose signature fails is closed at once.
InstallerStatus Verified(TNKArchive& archive, const std::string& path) {
    const InstallerStatus status = VerifyDataArchive(archive.GetHandle(), path);
    if (status.IsFailure())
        (void)archive.Close();  // read only
    return status;
}

// Unlike the search through kTomes, a failed open is reported to the caller here, since this one
// archive was asked for.
InstallerStatus OpenChecked(TNKArchive& archive, const std::string& path, uint32_t flags) {
    const InstallerStatus status = archive.Open(path.c_str(), kDataArchivePriority, flags);
    return status.IsFailure() ? status : Verified(archive, path);
}

}  // namespace

InstallerStatus VerifyDataArchive(ArchiveHandle archive, const std::string& path) {
    uint32_t outcome = 0;
    if (KFileAuthenticateArchiveEx(archive, &outcome, nullptr, 0, nullptr, 0, nullptr))
        return InstallerStatus();
    return InstallerStatus::Error(
        FormatLocalized("{File%sIsCorrupt} {TryDownloadingAgain} (OpenDataArchive)", path.c_str()));
}

// Success alone does not mean an archive is open: when no candidate fits, the status is still a
// success. Callers must look at the handle too.
InstallerStatus OpenDataArchive(TNKArchive& archive, std::string& path) {
    const std::string optout = GetOptionString("optout");
    const std::vector<std::string>& patchList = CommandLine::GetPatchList();
    InstallerStatus status;
    if (!optout.empty() || !patchList.empty()) {
        // The name is taken relative to the bootstrap path. "optout" wins over the patch list, and
        // of the list only the first entry is opened.
        path = GetBootstrapPath() + (optout.empty() ? patchList.front() : optout);
        status = OpenChecked(archive, path, 0);
        // An opt-out archive without Localization.xml is closed again but not reported as an
        // error.
        if (!status.IsFailure() && !optout.empty() && FindInArchive(archive.GetHandle(), "Localization.xml").empty())
            (void)archive.Close();
    } else {
        InstallerTomeSymbolTable tomes;
        tomes.Define("BootstrapEXE", GetBootstrapEXE());
        tomes.Define("BootstrapPath", GetBootstrapPath());
        for (const Tome& tome : kTomes) {
            const std::string candidate = tomes.Expand(tome.entry);
            // A candidate whose expanded name contains '?' is passed over without an attempt to
            // open it.
            if (candidate.find('?') != std::string::npos)
                continue;
            // The first that opens and holds the installer's data is kept, opened once.
            if (archive.Open(candidate.c_str(), kDataArchivePriority, tome.flags).IsFailure())
                continue;
            if (!HoldsInstallerData(archive.GetHandle())) {
                (void)archive.Close();  // read only
                continue;
            }
            path = candidate;
            // The search ends here even if the signature fails. A corrupt archive is reported to
            // the user rather than skipped in favour of a later entry.
            status = Verified(archive, path);
            break;
        }
    }
    // With no open archive, the path remembered before stays as it was.
    if (archive.GetHandle() != 0)
        DataPath() = path;
    return status;
}

const std::string& GetDataArchivePath() {
    return DataPath();
}

void SetDataArchivePath(const std::string& path) {
    DataPath() = path;
}

InstallerStatus ReopenDataArchive(TNKArchive& archive) {
    if (DataPath().empty())
        return InstallerStatus::Error("There is no data archive to read the install script from. (ReopenDataArchive)");
    // The file is verified again because it may have changed on disk since the first open.
    return OpenChecked(archive, DataPath(), KFILE_OPEN_LAST_HEADER);
}
