/*
 * Writes the script lines that patch files lying loose under the install folder. Up to four passes
 * walk one shared entry map in a fixed order: old bytes from the backup archive, then from the
 * files on disk, then copy patches that need no old file, then the component archive. Apart from
 * base entries in the last pass, what a pass handles is erased, so the order decides which source
 * a file gets. Alongside, the passes fill BackupLines for the rebuild of the backup archive, and
 * Section carries the writer and the gathered status through them all.
 */
#include "Patching/HardDiskPatches.h"

#include <algorithm>

#include "Services/TextUtils.h"
#include "Patching/ArchiveContentScan.h"
#include "Patching/ExistingInstall.h"
#include "Patching/PatchScriptFrame.h"
#include "Patching/ProductLayout.h"
#include "Services/Localization.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace PatchScript {
namespace {

const char* const kPatchInner = "<repack type=\"patch\" input0=\"%s\" input1=\"%s\" to=\"%s\" size=\"%u?\" />";

// State shared by the passes of one WriteHardDiskPatches call. Old files are read below
// installFolder and new ones written below foundInstallFolder; an uninstaller file uses
// uninstallerFolder for both. The two install folders are held by reference, so the caller's
// strings must outlive the section.
struct Section {
    LineWriter& writer;
    InstallerStatus status;
    const std::string& foundInstallFolder;
    const std::string& installFolder;
    const std::string uninstallerFolder = GetUninstallerFolder();
    const bool ignoreBackup = GetPatchProcessValues().ignoreBackup;

    void Line(const std::string& text) { WriteLine(writer, text, status); }
    // An uninstaller file cannot be addressed while the uninstaller's folder is unknown; its path
    // would come out as a bare relative name.
    bool Unplaceable(const PatchEntry& e) const { return e.uninstallerFile && uninstallerFolder.empty(); }
    const std::string& ReadFolder(const PatchEntry& e) const {
        return e.uninstallerFile ? uninstallerFolder : installFolder;
    }
    const std::string& WriteFolder(const PatchEntry& e) const {
        return e.uninstallerFile ? uninstallerFolder : foundInstallFolder;
    }
    bool KeepsBackup(const PatchEntry& e) const { return !ignoreBackup && !e.noBackup; }
};

// A file that keeps its name has an empty targetName, so a result equal to key means not renamed.
std::string TargetName(const std::string& key, const PatchEntry& e) {
    return e.targetName.empty() ? key : e.targetName;
}
const char* Prefix(bool optional) {
    return optional ? "<nonfatal>" : "";
}
const char* Suffix(bool optional) {
    return optional ? "</nonfatal>" : "";
}
const char* UninstallAttribute(bool runOnce) {
    return runOnce ? " uninstall=\"skip\"" : "";
}
// An entry of locale "base" fits every code, so the first pass that reaches it takes it.
bool LocaleMatches(const PatchEntry& e, const char* code) {
    return String::Equals(e.locale, "base") || String::Equals(e.locale, code);
}
// Reverted entries wait for WriteFromComponentArchive, the one pass that takes them.
bool IsHardDiskPatch(const PatchEntry& e) {
    return e.onHardDisk && !e.revert;
}

// The bare patch element, used for the lines that rebuild the backup archive; paths are escaped
// here, so callers pass them plain.
std::string PatchLine(const char* indent, bool optional, const std::string& input0, const std::string& input1,
                      const std::string& to, uint32_t size) {
    return FormatString("%s%s", indent, Prefix(optional)) +
           FormatString(kPatchInner, XmlEscape(input0).c_str(), XmlEscape(input1).c_str(), XmlEscape(to).c_str(),
                        size) +
           Suffix(optional);
}
// The same patch wrapped so that it replaces a file on disk. The nonfatal tags enclose the whole
// wrapper, and runOnce marks it to be skipped on uninstall.
std::string FilePatchLine(const char* indent, bool optional, bool runOnce, const std::string& input0,
                          const std::string& input1, const std::string& to, uint32_t size) {
    return FormatString("%s%s<repack_into type=\"file\" conflict=\"replace\"%s>", indent, Prefix(optional),
                        UninstallAttribute(runOnce)) +
           FormatString(kPatchInner, XmlEscape(input0).c_str(), XmlEscape(input1).c_str(), XmlEscape(to).c_str(),
                        size) +
           "</repack_into>" + Suffix(optional);
}
PendingLine Pending(const char* code, const PatchEntry& e, std::string line) {
    return {code, XmlEscape(e.source), std::move(line)};
}

bool HasEntry(const PatchEntryMap& entries, bool revert) {
    for (const auto& item : entries) {
        if (item.second.onHardDisk && (revert ? item.second.revert : !item.second.revert))
            return true;
    }
    return false;
}

void CollectBackupCopies(const char* code, const HdFileMap& hdFiles, PendingLineMap& copies) {
    const ArchiveContents* contents = GetArchiveContents(code);
    for (const auto& [name, file] : hdFiles) {
        // A copy line is added only for a file that is in the backup, is listed in the archive's
        // contents and has no line yet; without contents nothing is added.
        if (!(String::Equals(file.locale, "base") || String::Equals(file.locale, code)) || !file.inBackup ||
            contents == nullptr || contents->count(name) == 0 || copies.count(name) != 0)
            continue;
        copies.emplace(name, PendingLine{code, "",
                                         FormatString("      <repack type=\"tnkcopy\" input0=\"%s\" size=\"%u\" />",
                                                      XmlEscape(name).c_str(), file.size)});
    }
}

void WriteFromBackup(Section& s, size_t slot, const char* code, const std::string& backupPath, PatchEntryMap& entries,
                     HdFileMap& hdFiles, DiskPatchList& diskPatches, BackupLines& lines) {
    // The copies come first, because the loop below then removes those of files that get a patched
    // version under the same name.
    CollectBackupCopies(code, hdFiles, lines.backupCopyLines[slot]);
    for (auto it = entries.begin(); it != entries.end();) {
        const std::string& key = it->first;
        const PatchEntry& e = it->second;
        auto file = hdFiles.end();
        if (LocaleMatches(e, code) && IsHardDiskPatch(e) && !s.Unplaceable(e))
            file = FindHdFile(hdFiles, key, code);
        // file stays at end for an entry this pass may not take, which leaves it in the map for
        // the next pass.
        if (file == hdFiles.end() || !file->second.inBackup) {
            ++it;
            continue;
        }
        // The larger of the two sizes counts: 900 in the entry and 1200 in the file record give
        // 1200.
        const uint32_t size = std::max(e.size, file->second.size);
        const std::string target = TargetName(key, e);
        diskPatches.push_back({key, e.source, s.WriteFolder(e) + target, size, e.optional, e.runOnce});
        lines.backupSourced.push_back(Pending(code, e, PatchLine("      ", e.optional, key, e.source, target, size)));
        // A renamed file keeps its copy line: old name and new name are then two files in the
        // backup.
        if (key == target)
            lines.backupCopyLines[slot].erase(key);
        it = entries.erase(it);
    }
    // The lines were gathered first so that an archive element is written only when it has
    // content.
    if (diskPatches.empty())
        return;
    s.Line(FormatString("    <!-- patching HD files with backup-%s.TNK -->", XmlEscape(code).c_str()));
    s.Line(FormatString("    <archive origin=\"root\" channel=\"0\" path=\"%s\">", XmlEscape(backupPath).c_str()));
    for (const DiskPatchItem& r : diskPatches)
        s.Line(FilePatchLine("     ", r.optional, r.runOnce, r.input0, r.input1, r.target, r.size));
    s.Line("    </archive>");
    diskPatches.clear();
}

void WriteFromHardDrive(Section& s, size_t slot, const char* code, PatchEntryMap& entries, BackupLines& lines) {
    s.Line(FormatString("    <!-- patching HD files for %s from the hard drive -->", XmlEscape(code).c_str()));
    for (auto it = entries.begin(); it != entries.end();) {
        const std::string& key = it->first;
        const PatchEntry& e = it->second;
        if (!LocaleMatches(e, code) || !IsHardDiskPatch(e)) {
            ++it;
            continue;
        }
        // An unplaceable entry gets no line but is erased all the same.
        if (!s.Unplaceable(e)) {
            const std::string old = s.ReadFolder(e) + key;
            const std::string target = TargetName(key, e);
            s.Line(FilePatchLine("    ", e.optional, e.runOnce, old, e.source, s.WriteFolder(e) + target, e.size));
            if (s.KeepsBackup(e)) {
                lines.diskSourced.push_back(
                    Pending(code, e, PatchLine("     ", e.optional, old, e.source, target, e.size)));
                // When the slot is a base one the copy line goes from every slot, else only from
                // this one; it would store the old file beside the patched one.
                for (size_t i = 0; i < kLocaleSlots; ++i) {
                    if (IsBaseLocale(code) || i == slot)
                        lines.backupCopyLines[i].erase(key);
                }
            }
        }
        it = entries.erase(it);
    }
}

// A universal patch skips WriteFromHardDrive, so its entries arrive here. All of them share one
// repack_into element.
void WriteCopyPatches(Section& s, const LocaleCodeTable& locales, PatchEntryMap& entries, BackupLines& lines) {
    if (!HasEntry(entries, false))
        return;
    s.Line("    <!-- copy patching HD files -->");
    s.Line("\t  <repack_into type=\"file\" conflict=\"replace\">");
    for (auto it = entries.begin(); it != entries.end();) {
        const std::string& key = it->first;
        const PatchEntry& e = it->second;
        // An uninstaller file without the uninstaller's folder has nowhere inside the install to go.
        if (!IsLocaleCodeInList(e.locale, locales) || !IsHardDiskPatch(e) || e.archiveTag != nullptr ||
            s.Unplaceable(e)) {
            ++it;
            continue;
        }
        // No old file is read: the source alone holds the new file's content, hence one input.
        s.Line("\t\t\t" + FormatString("<repack type=\"copypatch\" input0_channel1=\"%s\" to=\"%s\" size=\"%u?\" />",
                                       XmlEscape(e.source).c_str(), XmlEscape(s.WriteFolder(e) + key).c_str(), e.size));
        if (s.KeepsBackup(e) && IsBaseLocale(e.locale)) {
            lines.diskSourced.push_back(
                Pending(e.locale, e,
                        PatchLine("     ", e.optional, s.ReadFolder(e) + key, e.source, TargetName(key, e), e.size)));
        }
        it = entries.erase(it);
    }
    s.Line("\t  </repack_into>");
}

// The key with the build after "Versions\Base" replaced by the patch's source build.
std::string InSourceBuild(const std::string& key, const std::string& sourceBaseBuild) {
    // With source build 90, "Versions\Base100\Game.exe" becomes "Versions\Base90\Game.exe". A key
    // without the marker, or without a separator after the build, comes back unchanged.
    const std::string marker = "Versions\\Base";
    const size_t at = key.find(marker);
    if (at == std::string::npos)
        return key;
    const size_t end = key.find('\\', at + marker.size());
    if (end == std::string::npos)
        return key;
    return key.substr(0, at) + marker + sourceBaseBuild + key.substr(end);
}

bool WriteFromComponentArchive(Section& s, size_t slot, bool lastSlot, const char* code, const PatchCommand& command,
                               PatchEntryMap& entries, BackupLines& lines) {
    const std::string name = ToBackslashes(GetComponentArchivePath(code));
    const std::string path = s.installFolder + name;
    if (File::GetKind(path.c_str()) != File::kKindFile) {
        s.status.Merge(InstallerStatus::Error(FormatLocalized("{File%sNotFound} {ContactTechSupport}", name.c_str())));
        return false;
    }
    s.Line("    <!-- patching HD files from base.TNK -->");
    s.Line(FormatString("    <archive origin=\"root\" channel=\"0\" path=\"%s\">", XmlEscape(path).c_str()));
    for (auto it = entries.begin(); it != entries.end();) {
        const std::string& key = it->first;
        const PatchEntry& e = it->second;
        if (!LocaleMatches(e, code) || !e.onHardDisk) {
            ++it;
            continue;
        }
        if (!s.Unplaceable(e)) {
            const std::string target = TargetName(key, e);
            s.Line(FilePatchLine("     ", e.optional, e.runOnce, InSourceBuild(key, command.sourceBaseBuild), e.source,
                                 s.WriteFolder(e) + target, e.size));
            if (s.KeepsBackup(e)) {
                lines.baseSourced.push_back(
                    Pending(code, e, PatchLine("     ", e.optional, key, e.source, target, e.size)));
                if (key == target)
                    lines.backupCopyLines[slot].erase(key);
            }
        }
        // With two base slots filled, a base entry written for slot 0 stays, so that slot 1 can
        // write it too, and is erased there.
        if (lastSlot || !IsBaseLocale(e.locale))
            it = entries.erase(it);
        else
            ++it;
    }
    s.Line("    </archive>");
    return true;
}

// The codes fill the table from the front, so the first empty one ends the count: "base", "enUS",
// "" gives 2.
size_t FilledSlots(const LocaleCodeTable& locales) {
    size_t count = 0;
    while (count < kLocaleSlots && locales.codes[count][0] != '\0')
        ++count;
    return count;
}

}  // namespace

InstallerStatus WriteHardDiskPatches(LineWriter& writer, const std::string& foundInstallFolder,
                                     const LocaleCodeTable& locales, const std::string& installFolder,
                                     PatchEntryMap& entries, HdFileMap& hdFiles, DiskPatchList& diskPatches,
                                     BackupLines& lines, const PatchCommand& command) {
    Section s{writer, {}, foundInstallFolder, installFolder};
    const size_t filled = FilledSlots(locales);
    s.Line("");
    s.Line(Separator(3));
    s.Line("   <!-- Patching to files on disk -->");
    s.Line(Separator(3));
    s.Line("   <target location=\"root\">");

    for (size_t i = 0; i < filled && !s.ignoreBackup; ++i) {
        const char* code = locales.codes[i];
        const std::string backup =
            ToBackslashes(GetSourceBackupArchivePath(code, command.sourceBaseBuild.c_str(), command.patchType));
        // Only base locales whose backup archive was found use this pass; the rest of the entries
        // fall to the later ones.
        if (IsBaseLocale(code) && lines.backupFound[i] && !backup.empty())
            WriteFromBackup(s, i, code, installFolder + backup, entries, hdFiles, diskPatches, lines);
    }
    // A failure returns with the target element still open, so the script text is of use only with
    // a successful status.
    if (s.status.IsFailure())
        return s.status;
    for (size_t i = 0; i < filled && !command.universal; ++i)
        WriteFromHardDrive(s, i, locales.codes[i], entries, lines);
    if (s.status.IsFailure())
        return s.status;
    WriteCopyPatches(s, locales, entries, lines);
    // The component archive is needed, and its absence an error, only while a reverted entry is
    // left.
    if (HasEntry(entries, true)) {
        for (size_t i = 0; i < filled; ++i) {
            if (IsBaseLocale(locales.codes[i]) &&
                !WriteFromComponentArchive(s, i, i + 1 == filled, locales.codes[i], command, entries, lines))
                return s.status;
        }
    }
    s.Line("   </target>");
    return s.status;
}

}  // namespace PatchScript
