/*
 * Lists the files of an archive with their sizes and marks them in the caller's file map as
 * present in the backup. A scan stores its result in an index kept for the whole process, under
 * the code it was given, and later lookups read it from there without opening the archive again. A
 * lookup therefore needs an earlier scan with the same code.
 */
#include "Patching/ArchiveContentScan.h"

#include "Services/TextUtils.h"
#include "ScriptEngine/InstallerFile.h"
#include "packages/tarnok/KFileEnum.h"

namespace PatchScript {
namespace {

constexpr uint32_t kScanValue = 10000;
constexpr uint32_t kFilesRecursively = KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES;

// Lives until exit: the flow reads it again after the scans, section by section.
std::map<std::string, ArchiveContents>& ContentIndex() {
    static auto* index = new std::map<std::string, ArchiveContents>();
    return *index;
}

}  // namespace

InstallerStatus ScanArchiveContents(const std::string& archivePath, const char* code) {
    TNKArchive archive;
    InstallerStatus status = archive.Open(archivePath.c_str(), kScanValue, 0);
    if (status.IsFailure())
        return status;
    TNKEnumerator names;
    status.Merge(names.Open(archive.GetHandle(), "", kFilesRecursively));
    if (status.IsFailure())
        return status;
    // Reached only after archive and enumerator have opened, so a failed open leaves an earlier
    // list for this code as it was. Clearing makes a repeated scan replace the list instead of
    // adding to it.
    ArchiveContents& contents = ContentIndex()[code];
    contents.clear();
    for (;;) {
        std::string name;
        status.Merge(names.Next(name));
        if (status.IsFailure())
            return status;
        // An empty name marks the end of the enumeration.
        if (name.empty())
            break;
        TNKFile file;
        uint32_t size = 0;
        // A file that cannot be opened or sized is left out of the list, and its failure does not
        // enter status.
        if (file.Open(name.c_str(), archive.GetHandle()).IsFailure() || file.GetFileSize(size).IsFailure())
            continue;
        contents.emplace(ToBackslashes(name), size);
    }
    return status;
}

// Null means no scan with this code has got past opening its archive. Map entries do not move, so
// the pointer outlives scans of other codes, but a new scan of the same code changes the list
// behind it.
const ArchiveContents* GetArchiveContents(const char* code) {
    const auto found = ContentIndex().find(code);
    return found == ContentIndex().end() ? nullptr : &found->second;
}

InstallerStatus FindHdFilesInBackup(const std::string& archivePath, const char* code, bool& found, HdFileMap& files) {
    const InstallerStatus status = ScanArchiveContents(archivePath, code);
    // Read whatever the status: when a scan breaks off midway, the files listed until then are
    // still recorded below, and the failure is returned at the end.
    const ArchiveContents* contents = GetArchiveContents(code);
    if (contents == nullptr)
        return status;
    for (const auto& [name, size] : *contents) {
        // Only ever set to true, so the caller must initialise it and can collect the answer over
        // several archives.
        found = true;
        auto file = FindHdFile(files, name, code);
        // A file the map lacks for this code gets a new record with the locale filled in. An
        // existing one keeps its other fields, but its size is replaced by the archive's.
        if (file == files.end()) {
            HdFileInfo added;
            CopyLocaleCode(added.locale, code);
            file = files.emplace(name, added);
        }
        file->second.inBackup = true;
        file->second.size = size;
    }
    return status;
}

}  // namespace PatchScript
