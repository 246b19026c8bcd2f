/*
 * Turns the text lists of a patch archive into the map of files to patch. ReadPatchLists drives
 * it: "patch.lst" fills the map, the expansion lists take entries out, and the revert, hard-disk
 * and optional lists then only set flags on entries still there. The order matters, since the
 * optional and uninstaller flags are given only to entries already marked as on the hard disk. The
 * readers share ForEachListLine, and a line's paths are checked before they are used as keys.
 * ReadDeleteList stands apart and collects plain names.
 */
#include "Patching/PatchLists.h"

#include <string>

#include "Services/TextUtils.h"
#include "Patching/ExistingInstall.h"
#include "ScriptEngine/InstallerFile.h"
#include "Patching/InstallerJobs.h"
#include "Patching/PatchArchive.h"
#include "Patching/ProductLayout.h"
#include "Services/TextLineReader.h"
#include "Services/Localization.h"
#include "System/Log/Log.h"
#include "packages/tarnok/ArchiveRegistry.h"

namespace {

// Splits a line at ';' with fields counted from 0, so the locals f1 to f4 below are the fields 0
// to 3. It keeps a reference, so the line must outlive it.
struct Fields {
    explicit Fields(const std::string& line) : line(line) {}
    std::string operator[](int n) const { return GetDelimitedField(line.c_str(), ';', n); }
    const std::string& line;
};

// Calls visit(line, number) for every line longer than one character until it fails.
template <class Visit>
InstallerStatus ForEachListLine(const char* data, uint32_t size, Visit visit) {
    TextLineReader reader;
    // If the buffer is refused, no line is visited and that status is returned.
    InstallerStatus kept = reader.SetBuffer(data, size);
    for (uint32_t number = 1; !kept.IsFailure() && !reader.AtEnd(); ++number) {
        const std::string line = reader.ReadLine();
        // Lines of one character or none are passed over but still counted, so the numbers in
        // messages match the lines of the file.
        if (line.size() > 1)
            kept.Merge(visit(line, number));
    }
    return kept;
}

// The paths of a line that name something in the game, each checked in turn.
InstallerStatus CheckTargets(const char* list, uint32_t number, std::initializer_list<const std::string*> paths) {
    for (const std::string* path : paths) {
        InstallerStatus inside = CheckPatchTarget(list, number, *path);
        if (inside.IsFailure())
            return inside;
    }
    return InstallerStatus();
}

std::string ViewPrefix(ArchiveHandle archive) {
    Halvorix::Tarnok::ArchiveRef ref(archive);
    return ref ? ref->viewPrefix : std::string();
}

const char* Text(const Halvorix::Util::Buffer<0, unsigned char>& buffer) {
    return reinterpret_cast<const char*>(buffer.Data());
}

}  // namespace

InstallerStatus ReadPatchList(const char* data, uint32_t size, const ArchiveHandle* archive, const char* viewPrefix,
                              PatchEntryMap& entries) {
    return ForEachListLine(data, size, [&](const std::string& line, uint32_t number) {
        const Fields f(line);
        const std::string f1 = f[0];
        const std::string f2 = f[1];
        if (f1.size() >= 2 && f1[1] == ':') {
            // A line kind, never a drive: "D:" removes a file, any other letter is skipped.
            if (f1[0] != 'D') {
                Log::Printf(0, GetInstallerErrorsLogPath(),
                            "Line %u of \"patch.lst\" begins with the drive \"%c:\" and is skipped: %s\n", number,
                            f1[0], line.c_str());
                return InstallerStatus();
            }
            const std::string name = f1.substr(2);
            // The second field is a four-character locale code, optionally followed by one
            // character that is skipped and a folder. "D:a.txt" with "enUS:Data" gives the key
            // "Data\a.txt"; with "enUS" alone the key is "a.txt".
            const std::string key = ToBackslashes(f2.size() > 5 ? f2.substr(5) + "\\" + name : name);
            // The key is checked as well as the name because its folder comes from another field,
            // which the check of the name does not cover.
            InstallerStatus inside = CheckTargets("patch.lst", number, {&name, &key});
            if (inside.IsFailure())
                return inside;
            entries.emplace(key, MakeDeleteMarkerEntry(f2));
            return InstallerStatus();
        }
        if (f1.empty()) {
            return InstallerStatus::Warning(
                FormatLocalized("Line %u of \"patch.lst\" names no file and is skipped. (ReadPatchList)", number));
        }
        std::string source = ToBackslashes(f2);
        const std::string f3 = f[2];
        const std::string f4 = f[3];
        std::string localeText = f3;
        std::string key = f1;
        bool noBackup = false;
        // Five characters or fewer are a locale without a suffix. A longer field has either the
        // word "nobackup" or a folder from the sixth character on, never both.
        if (f3.size() > 5) {
            const std::string rest = f3.substr(5);
            if (rest == "nobackup") {
                noBackup = true;
                localeText = f3.substr(0, 4);
            } else {
                // "a.wav" with "enUS:Sound" gets the key "Sound\a.wav". Here localeText keeps the
                // whole field; only "nobackup" cuts it to the first four characters.
                key = rest + "\\" + f1;
            }
        }
        // The patch data's path is a name in the patch, and an empty hard-disk name means the key.
        InstallerStatus inside = CheckPatchPath("patch.lst", number, source);
        if (!inside.IsFailure())
            inside = CheckTargets("patch.lst", number, {&f1, &key});
        if (!inside.IsFailure() && !f4.empty())
            inside = CheckPatchTarget("patch.lst", number, f4);
        if (inside.IsFailure())
            return inside;
        uint32_t fileSize = 0;
        TNKFile file;
        // A file that cannot be opened or measured is still listed, with size 0. The lookup uses
        // the name as the list gives it, before the view's prefix is added.
        if (file.Open(source.c_str(), 0).IsFailure() || file.GetFileSize(fileSize).IsFailure())
            fileSize = 0;
        (void)file.Close();  // read only
        const bool runOnce = String::EqualsNoCase(f1.c_str(), "KCF\\RunOnce.kcf");
        // Added without a separator, so the prefix has to end with its own.
        if (viewPrefix != nullptr)
            source = viewPrefix + source;
        // Keys are stored with '\' because the expansion, hard-disk and optional lists convert
        // their paths the same way before they look them up.
        entries.emplace(ToBackslashes(key), MakeListedEntry(source, ToBackslashes(f1), f4, fileSize, runOnce, archive,
                                                            noBackup, localeText));
        return InstallerStatus();
    });
}

// Each line is one whole path without fields. Erasing by key drops the entries of that path for
// every locale, and a path that is not in the map changes nothing.
InstallerStatus RemoveExpansionOnlyEntries(const char* list, const char* data, uint32_t size, PatchEntryMap& entries) {
    return ForEachListLine(data, size, [&](const std::string& line, uint32_t number) {
        InstallerStatus inside = CheckPatchTarget(list, number, line);
        if (!inside.IsFailure())
            entries.erase(ToBackslashes(line));
        return inside;
    });
}

InstallerStatus ReadRevertList(const char* data, uint32_t size, PatchEntryMap& entries) {
    return ForEachListLine(data, size, [&](const std::string& line, uint32_t number) {
        const Fields f(line);
        const std::string f1 = f[0];
        const std::string f2 = f[1];
        const std::string key = f2.size() > 5 ? f2.substr(5) + "\\" + f1 : f1;
        InstallerStatus inside = CheckTargets("revert.lst", number, {&f1, &key});
        if (inside.IsFailure())
            return inside;
        // The key is built as in "patch.lst", and the second field picks the entry among those
        // with the same path. A line that matches no entry is ignored.
        auto found = FindPatchEntry(entries, key, f2.c_str());
        if (found != entries.end())
            found->second.revert = true;
        return InstallerStatus();
    });
}

InstallerStatus ReadHdFilesList(const char* data, uint32_t size, PatchEntryMap& entries, HdFileMap& hdFiles,
                                UninstallerFileNames& uninstallerNames) {
    InstallerStatus status = ForEachListLine(data, size, [&](const std::string& line, uint32_t number) {
        const Fields f(line);
        const std::string path = ToBackslashes(f[0]);
        const std::string f2 = f[1];
        InstallerStatus inside = CheckTargets("hdfiles.lst", number, {&path});
        if (inside.IsFailure())
            return inside;
        HdFileInfo info;
        CopyLocaleCode(info.locale, f2.c_str());
        // Recorded even when the patch has no entry for the path; the script writer uses this map
        // for its scan of the backup.
        hdFiles.emplace(path, info);
        auto range = entries.equal_range(path);
        for (auto it = range.first; it != range.second; ++it) {
            // Entries of one path can differ in locale. Only the first whose locale equals the
            // second field exactly is marked.
            if (f2 == it->second.locale) {
                it->second.onHardDisk = true;
                break;
            }
        }
        return InstallerStatus();
    });
    if (status.IsFailure())
        return status;
    // The caller's set is shared by all archives of a run, so these two names are added to what it
    // already holds.
    uninstallerNames.insert("Uninstall.exe");
    uninstallerNames.insert("UninstallLocalization.xml");
    for (const std::string& name : uninstallerNames) {
        auto range = entries.equal_range(ToBackslashes(name));
        for (auto it = range.first; it != range.second; ++it) {
            // Has to come after the whole list was read, since it relies on the marks set above.
            // Entries from earlier archives may be visited again, which only sets the same flag
            // once more.
            if (it->second.onHardDisk)
                it->second.uninstallerFile = true;
        }
    }
    return status;
}

InstallerStatus ReadOptionalList(const char* data, uint32_t size, PatchEntryMap& entries) {
    return ForEachListLine(data, size, [&](const std::string& line, uint32_t number) {
        InstallerStatus inside = CheckPatchTarget("optional.lst", number, line);
        if (inside.IsFailure())
            return inside;
        auto range = entries.equal_range(ToBackslashes(line));
        for (auto it = range.first; it != range.second; ++it) {
            // All locales of the path are marked, but only where "hdfiles.lst" has put the entry
            // on the hard disk; for other entries the line has no effect.
            if (it->second.onHardDisk)
                it->second.optional = true;
        }
        return InstallerStatus();
    });
}

InstallerStatus ReadDeleteListText(const char* data, uint32_t size, DeleteList& names) {
    return ForEachListLine(data, size, [&](const std::string& line, uint32_t number) {
        // "F:" marks a folder to delete with its contents; the path after it names one inside.
        const bool forced = line.compare(0, 2, "F:") == 0;
        InstallerStatus inside = CheckPatchTarget("delete.lst", number, forced ? line.substr(2) : line);
        // The line is stored as written, mark included: for "F:Data\Old" the path "Data\Old" is
        // checked, but "F:Data\Old" goes into the set. Whoever reads the set has to take the mark
        // off.
        if (!inside.IsFailure())
            names.insert(line);
        return inside;
    });
}

InstallerStatus ReadDeleteList(DeleteList& names) {
    Halvorix::Util::Buffer<0, unsigned char> buffer;
    // Read by name alone, without an archive handle. A list that cannot be read is returned as a
    // failure and leaves names unchanged.
    InstallerStatus read = ReadTNKFile("delete.lst", buffer);
    if (read.IsFailure())
        return read;
    return ReadDeleteListText(Text(buffer), uint32_t(buffer.Size()), names);
}

// "patch.lst", "revert.lst" and "hdfiles.lst" have to be readable, or their status is returned;
// the expansion lists and "optional.lst" may be missing. The maps are added to and not cleared, so
// several archives can be read into them, and after a failure they may be partly filled.
InstallerStatus ReadPatchLists(const ArchiveHandle& archive, int32_t campaignCount, PatchEntryMap& entries,
                               HdFileMap& hdFiles, UninstallerFileNames& uninstallerNames) {
    InstallerStatus status = CheckPatchArchive(archive);
    if (status.IsFailure())
        return status;
    Halvorix::Util::Buffer<0, unsigned char> buffer;
    status = ReadTNKFile("patch.lst", archive, buffer);
    if (status.IsFailure())
        return status;
    const std::string prefix = ViewPrefix(archive);
    status = ReadPatchList(Text(buffer), uint32_t(buffer.Size()), &archive, prefix.empty() ? nullptr : prefix.c_str(),
                           entries);
    if (status.IsFailure())
        return status;

    InstallerStatus expansions;
    // Goes through the slots above the installed count: with a count of 1 the lists of slots 2 and
    // 3 are applied, with 3 none. A list that leaves more than a MESSAGE ends the loop.
    for (int32_t slot = campaignCount + 1; slot <= 3 && expansions.GetLevel() <= InstallerStatus::MESSAGE; ++slot) {
        const char* name = GetExpansionListName(slot);
        if (name == nullptr || name[0] == '\0')
            continue;
        Halvorix::Util::Buffer<0, unsigned char> list;
        if (ReadTNKFile(name, archive, list).IsFailure())
            continue;
        expansions.Merge(RemoveExpansionOnlyEntries(name, Text(list), uint32_t(list.Size()), entries));
    }
    status = expansions;
    if (status.IsFailure())
        return status;

    Halvorix::Util::Buffer<0, unsigned char> revert;
    status = ReadTNKFile("revert.lst", archive, revert);
    if (!status.IsFailure())
        status = ReadRevertList(Text(revert), uint32_t(revert.Size()), entries);
    if (status.IsFailure())
        return status;

    Halvorix::Util::Buffer<0, unsigned char> hd;
    // Read before "optional.lst", which tests the hard-disk mark set here.
    status = ReadTNKFile("hdfiles.lst", archive, hd);
    if (!status.IsFailure())
        status = ReadHdFilesList(Text(hd), uint32_t(hd.Size()), entries, hdFiles, uninstallerNames);
    if (status.IsFailure())
        return status;

    Halvorix::Util::Buffer<0, unsigned char> optional;
    if (ReadTNKFile("optional.lst", archive, optional).IsFailure())
        return InstallerStatus();
    return ReadOptionalList(Text(optional), uint32_t(optional.Size()), entries);
}
