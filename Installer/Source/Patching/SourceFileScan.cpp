/*
 * Finds, for each locale of an installation, which archive holds every file a patch needs, and
 * records the archive's tag and the file's size in the shared entry map. For one locale, data
 * archives are opened first and searched for revert entries; patch archives are then added and the
 * other entries searched. Files found only in the newest patch archives are appended last.
 * Archives stay open only during their locale's scan, so entries keep interned tags rather than
 * handles.
 */
#include "Patching/SourceFileScan.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "Services/InstallLocation.h"
#include "Services/TextUtils.h"
#include "Patching/FontBlanking.h"
#include "ScriptEngine/InstallerFile.h"
#include "Patching/PatchScriptServices.h"
#include "Patching/ProductLayout.h"
#include "Services/Localization.h"
#include "System/String/String.h"
#include "packages/tarnok/KFileEnum.h"

namespace PatchScript {
namespace {

constexpr uint32_t kDataArchiveValue = 10000;
// Data archives get 10000 plus their component index and patch archives 20000 plus their kind
// index, so the two ranges stay apart while there are fewer than 10000 components.
constexpr uint32_t kPatchArchiveValue = 20000;
constexpr uint32_t kWalkFlags = KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES | KFILE_ENUM_DELETE_MARKERS;

struct OpenedPatchArchive {
    std::unique_ptr<TNKArchive> archive;
    // True when the archive's patch number is above the command's patchIndex; only such archives
    // are walked for unlisted files.
    bool isNew = false;
};

// The archives of one locale's scan; they close when it ends.
struct ScanArchives {
    std::vector<std::unique_ptr<TNKArchive>> data;
    // Kept in opening order, because AddUnlistedFiles walks from the back and stops at the first
    // archive that is not new.
    std::vector<OpenedPatchArchive> patches;
};

bool InRange(int32_t version, int32_t low, int32_t high) {
    return version >= low && version <= high;
}

std::string FileNamePart(const std::string& path) {
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Opens installFolder + relative; tagged with the pooled relative path so that entries can name
// the archive after it is closed.
std::unique_ptr<TNKArchive> OpenTagged(const std::string& installFolder, const std::string& relative, uint32_t value) {
    auto archive = std::make_unique<TNKArchive>();
    // A failed open and a failed tag both give null, so callers never hold an archive whose
    // entries could not be traced back to it.
    if (archive->Open((installFolder + relative).c_str(), value, 0).IsFailure())
        return nullptr;
    if (!KFileSetArchiveTag(archive->GetHandle(), GetInternedTag(InternString(relative.c_str()))))
        return nullptr;
    return archive;
}

InstallerStatus OpenDataArchives(const char* code, const std::string& installFolder, const PatchCommand& command,
                                 int32_t dataVersion, ScanArchives& open) {
    const std::vector<ArchiveComponent> components =
        GetArchiveComponents(installFolder.c_str(), std::atoi(command.sourceBaseBuild.c_str()), command.patchType);
    for (size_t i = 0; i < components.size(); ++i) {
        const ArchiveComponent& component = components[i];
        if (!InRange(dataVersion, component.minDataVersion, component.maxDataVersion) ||
            !MatchesArchiveComponent(component.perLocale, component.service, code))
            continue;
        const std::string relative = ExpandLayoutTemplate(component.path.c_str(), code, command.destBaseBuild.c_str());
        if (GetPatchProcessValues().fixFonts && component.fontArchive)
            (void)StageFontFix(installFolder, relative);  // the result is ignored, as for the blanking
        // The index counts skipped components too, so a component's value does not depend on the
        // locale: if component 0 is skipped, component 1 still gets 10001.
        std::unique_ptr<TNKArchive> archive = OpenTagged(installFolder, relative, kDataArchiveValue + uint32_t(i));
        if (archive) {
            open.data.push_back(std::move(archive));
        } else if (component.required) {
            return InstallerStatus::Error(
                FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport}", FileNamePart(relative).c_str()));
        }
    }
    return {};
}

void AddPatchArchive(const std::string& installFolder, const std::string& relative, uint32_t value, bool isNew,
                     ScanArchives& open) {
    // An archive that cannot be opened is left out without an error, so gaps in the numbering are
    // allowed.
    std::unique_ptr<TNKArchive> archive = OpenTagged(installFolder, relative, value);
    if (archive)
        open.patches.push_back({std::move(archive), isNew});
}

void OpenPatchArchives(const char* code, const std::string& installFolder, const PatchCommand& command,
                       int32_t dataVersion, ScanArchives& open) {
    const PatchArchiveKind* kinds = GetPatchArchiveKinds(command.patchType);
    const int32_t count = GetPatchArchiveKindCount(command.patchType);
    const char* build = command.sourceBaseBuild.c_str();
    for (int32_t k = 0; k < count; ++k) {
        const PatchArchiveKind& kind = kinds[k];
        if (!InRange(dataVersion, kind.minDataVersion, kind.maxDataVersion) ||
            !MatchesArchiveComponent(kind.perLocale, kind.service, code))
            continue;
        const uint32_t value = kPatchArchiveValue + uint32_t(k);
        AddPatchArchive(installFolder, ExpandLayoutTemplate(kind.pathTemplate, code, build), value,
                        command.patchIndex == 0, open);
        if (kind.numberedTemplate[0] == '\0')
            continue;
        // The unnumbered archive counts as number 1, so numbering starts at 2. With patchIndex 3,
        // archives 2 and 3 are old and 4 upwards are new; with patchIndex 0 all of them, the
        // unnumbered one included, are new.
        for (int32_t n = 2; n <= GetHighestPatchNumber(); ++n) {
            const std::string numbered = FormatString(kind.numberedTemplate, n);
            AddPatchArchive(installFolder, ExpandLayoutTemplate(numbered.c_str(), code, build), value,
                            n > command.patchIndex, open);
        }
    }
}

uint32_t MemberSize(const std::string& name, ArchiveHandle archive) {
    TNKFile file;
    uint32_t size = 0;
    // A file that cannot be opened or measured reports 0, the same as an empty one.
    if (file.Open(name.c_str(), archive).IsFailure() || file.GetFileSize(size).IsFailure())
        return 0;
    return size;
}

// Files of the newest patch archives that no list names: the newest archive walked first, so
// the newest copy of a file decides, and the lists take precedence over all of them.
InstallerStatus AddUnlistedFiles(const char* code, const ScanArchives& open, PatchEntryMap& entries) {
    for (auto it = open.patches.rbegin(); it != open.patches.rend() && it->isNew; ++it) {
        const ArchiveHandle archive = it->archive->GetHandle();
        TNKEnumerator names;
        InstallerStatus status = names.Open(archive, "", kWalkFlags);
        if (status.IsFailure())
            return status;
        const char* tag = GetInternedText(KFileGetArchiveTag(archive));
        for (;;) {
            std::string name;
            bool isMarker = false;
            status = names.Enumerate(name, isMarker);
            if (status.IsFailure())
                return status;
            // An empty name marks the end of the enumeration, not an error.
            if (name.empty())
                break;
            // The map also holds what newer archives have just added, so a delete marker in a
            // newer archive keeps an older copy of that file from being added.
            if (FindPatchEntry(entries, name, code) != entries.end())
                continue;
            entries.emplace(ToBackslashes(name), isMarker ? MakeDeleteMarkerEntry(code)
                                                          : MakeFoundEntry(tag, MemberSize(name, archive), code));
        }
    }
    return {};
}

// The file in the archive of installFolder + subfolder (all open archives without one).
KFileHandle* OpenInSubfolderArchive(const std::string& installFolder, const PatchEntry& entry) {
    std::string folder = installFolder + entry.subfolder;
    // The last character is dropped whatever it is, so the subfolder is expected to end with a
    // separator.
    if (!folder.empty())
        folder.pop_back();
    KFileHandle* handle = nullptr;
    if (!KFileOpenFileEx(KFileFindOpenArchive(folder.c_str()), entry.name.c_str(), 0, &handle))
        return nullptr;
    return handle;
}

}  // namespace

// An empty or null code matches every component. "base" takes those that are neither per-locale
// nor service, "kmor" the service ones that are not per-locale, and any other code every
// per-locale one, whether or not it is a service component.
bool MatchesArchiveComponent(bool perLocale, bool service, const char* code) {
    if (code == nullptr || code[0] == '\0')
        return true;
    if (String::Equals(code, "base"))
        return !perLocale && !service;
    if (String::Equals(code, "kmor"))
        return service && !perLocale;
    return perLocale;
}

// Searches the archives open at the time of the call, so the caller's opening order decides what
// can be found. Entries not found stay unlocated for a later pass and are no error; the status
// returned is always success.
InstallerStatus LocateTargetFiles(const char* code, const std::string& installFolder, PatchEntryMap& entries,
                                  bool revertPass) {
    const bool anyLocale = code == nullptr || code[0] == '\0';
    for (auto& [key, entry] : entries) {
        if (entry.located || entry.onHardDisk || entry.revert != revertPass ||
            (!anyLocale && !String::Equals(entry.locale, code)))
            continue;
        KFileHandle* handle = nullptr;
        // Without a subfolder the bare name is looked up in all open archives. Otherwise the full
        // key is tried first, and a hit sets sameName; failing that, the bare name is tried in the
        // subfolder's archive.
        if (entry.subfolder.empty()) {
            (void)KFileOpenFileEx(0, entry.name.c_str(), 0, &handle);
        } else if (KFileOpenFileEx(0, key.c_str(), 0, &handle)) {
            entry.sameName = true;
        } else {
            handle = OpenInSubfolderArchive(installFolder, entry);
        }
        if (handle == nullptr)
            continue;
        ArchiveHandle archive = 0;
        const bool inArchive = KFileGetFileArchive(handle, &archive);
        uint32_t size = 0;
        const bool sized = !TNKFile::GetFileSize(handle, size).IsFailure();
        (void)KFileCloseFile(handle);  // read-only: nothing to write back
        const char* tag = inArchive ? GetInternedText(KFileGetArchiveTag(archive)) : nullptr;
        // A file outside any archive, or in one without a tag, leaves the entry unlocated, since
        // there would be no archive to name.
        if (tag == nullptr)
            continue;
        entry.archiveTag = tag;
        // The size only grows: a listed 500 becomes 800 if the found file has 800 bytes, but stays
        // 500 if it has 300.
        if (sized && size > entry.size)
            entry.size = size;
        entry.located = true;
    }
    return {};
}

InstallerStatus ScanComponentArchives(const char* code, const std::string& installFolder, PatchEntryMap& entries,
                                      const PatchCommand& command) {
    const int32_t dataVersion = GetExistingGameDataLevel(installFolder.c_str());
    // Owns every archive opened below and closes them on each return path.
    ScanArchives open;
    InstallerStatus status = OpenDataArchives(code, installFolder, command, dataVersion, open);
    if (status.IsFailure())
        return status;
    (void)LocateTargetFiles(code, installFolder, entries, true);
    // Revert entries have now been searched with none of this scan's patch archives open.
    // Universal and tools patches stop here, leaving other entries unlocated and adding no
    // unlisted files.
    if (command.universal || GetPatchProcessValues().toolsPatch)
        return {};
    OpenPatchArchives(code, installFolder, command, dataVersion, open);
    (void)LocateTargetFiles(code, installFolder, entries, false);
    return AddUnlistedFiles(code, open, entries);
}

// Runs the scan once per locale code, all filling the same map. Entries gathered before a failure
// remain in it, so check the status before using them.
InstallerStatus FindSourceFiles(const std::string& installFolder, PatchEntryMap& entries, const PatchCommand& command) {
    LocaleCodeTable locales;
    InstallerStatus status = GetPatchLocaleList(locales, installFolder.c_str(), entries);
    if (status.IsFailure())
        return status;
    // The list ends at the first empty code or when all slots are used, so the match-everything
    // meaning of an empty code is never triggered from here.
    for (size_t i = 0; i < kLocaleSlots && locales.codes[i][0] != '\0'; ++i) {
        status.Merge(ScanComponentArchives(locales.codes[i], installFolder, entries, command));
        if (status.IsFailure())
            break;
    }
    return status;
}

}  // namespace PatchScript
