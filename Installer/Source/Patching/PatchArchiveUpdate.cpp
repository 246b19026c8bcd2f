/*
 * Writes the part of a patch script that rebuilds the patch archives, one repack_into element for
 * each locale that has entries to place. WritePatchArchiveUpdates walks the locale table and,
 * within a block, calls the section writers in a fixed order: delete markers, migrated files,
 * whole files, then patches. The sections share the entry map and erase what they write, so each
 * sees only what the earlier ones left. A Block carries the writer, the status and the progress
 * state between them.
 */
#include "Patching/PatchArchiveUpdate.h"

#include <cstring>
#include <set>

#include "Services/TextUtils.h"
#include "Patching/PatchScriptFrame.h"
#include "Patching/PatchScriptServices.h"
#include "Patching/ProductLayout.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace PatchScript {
namespace {

const char kBlockSeparator[] = "    <!-- ====================================== -->";

// The state of one locale's block.
struct Block {
    // Writer and status belong to the caller, so a failed write in any section shows in the status
    // that WritePatchArchiveUpdates tests between sections.
    LineWriter& writer;
    InstallerStatus& status;
    const char* code;
    std::string container;  // the locale's patch archive
    // The angle brackets cannot occur in a Windows file name, so this start value equals no file's
    // extension. It is set again at the start of the migration and apply sections.
    std::string lastExtension = "<none>";

    void Line(const std::string& line) { WriteLine(writer, line, status); }
    // Writes a line only when DescribeRepackProgress returns true for this file's extension, so
    // not each file needs to produce one.
    void Progress(const std::string& key, bool migrating, const char* indent) {
        std::string message;
        if (DescribeRepackProgress(lastExtension, String::FindExtension(String::FindFilename(key.c_str())), migrating,
                                   container, message)) {
            Line(FormatString("%s<progress message=\"%s\" />", indent, message.c_str()));
        }
    }
};

// Compares at most four characters, the length of a locale code such as "enUS" or of "base", and
// is case-sensitive. An empty code matches only entries whose locale is empty.
bool Matches(const PatchEntry& entry, const char* code) {
    return strncmp(entry.locale, code, 4) == 0;
}

// Has to run before the other sections: a marker that names no source archive would otherwise be
// taken by WriteCopyPatches as a whole file to ship.
void WriteDeleteMarkers(Block& block, PatchEntryMap& entries) {
    block.Line("     <!-- write delete markers -->");
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->second.deleteMarker && Matches(it->second, block.code)) {
            block.Line(FormatString("     <repack type=\"deletemarker\" to=\"%s\" size=\"0\" />",
                                    XmlEscape(it->first).c_str()));
            // erase returns the following entry, so this branch must not advance the iterator
            // again.
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

// One pass per source archive: each pass opens the archive of its first file and copies every
// file of that archive; the others wait for a later pass.
int WriteMigration(Block& block, PatchEntryMap& entries) {
    block.lastExtension = "<none>";
    block.Line("     <!-- migrate previous files -->");
    int written = 0;
    // Ends because a pass that opens an archive erases at least the file that opened it. With a
    // and c from archive A and b from archive B, the first pass writes a and c, the second b, and
    // the third opens nothing and returns 3.
    for (;;) {
        bool opened = false;
        const char* current = nullptr;
        for (auto it = entries.begin(); it != entries.end();) {
            const PatchEntry& entry = it->second;
            if (!entry.foundInArchive || !Matches(entry, block.code)) {
                ++it;
                continue;
            }
            if (!opened) {
                opened = true;
                // Keeps the pointer rather than the entry, because the entry is erased further
                // down in this same pass. Later entries are compared with it by address, not by
                // text; one with a different pointer waits for its own pass.
                current = entry.archiveTag;
                block.Line(FormatString("     <archive origin=\"target\" channel=\"0\" path=\"%s\">",
                                        XmlEscape(current ? current : "").c_str()));
            } else if (entry.archiveTag != current) {
                ++it;
                continue;
            }
            block.Progress(it->first, true, "     ");
            block.Line(FormatString("      <repack type=\"tnkcopy\" input0=\"%s\" size=\"%u?\" />",
                                    XmlEscape(it->first).c_str(), entry.size));
            // Comes after both lines, since the key and the entry reference end with the erased
            // element.
            it = entries.erase(it);
            ++written;
        }
        if (!opened) {
            return written;
        }
        block.Line("     </archive>");
    }
}

// Whole files shipped in the patch; the files still to patch name their archives in sources.
int WriteCopyPatches(Block& block, PatchEntryMap& entries, std::set<std::string>& sources) {
    // Whole files are moved here first, so that one walk over the map both picks them out and
    // collects the sources, and the writing below needs no erasing.
    PatchEntryMap copies;
    for (auto it = entries.begin(); it != entries.end();) {
        if (Matches(it->second, block.code) && !it->second.onHardDisk) {
            // No source archive means there is no installed file to patch, so the file is taken
            // whole from the patch.
            if (it->second.archiveTag == nullptr) {
                copies.insert(*it);
                it = entries.erase(it);
                continue;
            }
            // Stored as text, so an archive that many files share appears once and WritePatches
            // opens one element for it.
            sources.insert(it->second.archiveTag);
        }
        ++it;
    }
    block.Line("     <!-- apply copypatches -->");
    int written = 0;
    for (const auto& [key, entry] : copies) {
        block.Progress(key, false, "     ");
        block.Line(FormatString("     <repack type=\"copypatch\" input0_channel1=\"%s\" to=\"%s\" size=\"%u?\" />",
                                XmlEscape(entry.source).c_str(), XmlEscape(key).c_str(), entry.size));
        ++written;
    }
    return written;
}

// The older patch archives of the base build, read as views of the entry's folder.
void WriteViewedArchives(Block& block, const PatchCommand& command, const std::string& subfolder) {
    const std::string view = FormatString(" view=\"%s\"", XmlEscape(subfolder).c_str());
    // Gives Patch.KM2Archive for 1 and Patch-2 to Patch-4 after it; with a base build of "123" the
    // first is Versions\Base123\Patch.KM2Archive. The four elements are left open inside the
    // source's element, and WritePatches closes them. They are marked optional, so the script does
    // not demand that each exists.
    for (int n = 1; n <= 4; ++n) {
        std::string path = n == 1 ? std::string("Versions\\Base$\\Patch.KM2Archive")
                                  : FormatString("Versions\\Base$\\Patch-%d.KM2Archive", n);
        path = StripTrailingSlashes(ReplaceAll(path, "$", command.destBaseBuild));
        block.Line(FormatString("     <archive origin=\"target\" channel=\"0\" path=\"%s\"%s optional=\"1\">",
                                XmlEscape(path).c_str(), view.c_str()));
    }
}

// False when a check point found the section failed: the block stays open.
bool WritePatches(Block& block, const PatchCommand& command, PatchEntryMap& entries,
                  const std::set<std::string>& sources) {
    // Counts over all sources and is not reset, so once a file has been written the status is
    // tested after each further source.
    int written = 0;
    for (const std::string& source : sources) {
        bool opened = false;
        bool viewed = false;
        for (auto it = entries.begin(); it != entries.end();) {
            const PatchEntry& entry = it->second;
            // The same conditions under which WriteCopyPatches collected the sources, narrowed to
            // one source; files marked onHardDisk stay in the map.
            if (!Matches(entry, block.code) || entry.onHardDisk || entry.archiveTag == nullptr ||
                source != entry.archiveTag) {
                ++it;
                continue;
            }
            if (!opened) {
                opened = true;
                // Decided by the first file of the source and kept for the whole element. Without
                // a subfolder, or at patch index 0, no older patch archives are layered in.
                viewed = !entry.subfolder.empty() && command.patchIndex > 0;
                block.Line(FormatString("     <!-- apply patches to data from %s -->", XmlEscape(source).c_str()));
                block.Line(FormatString("     <archive origin=\"target\" channel=\"0\" path=\"%s\">",
                                        XmlEscape(source).c_str()));
                if (viewed) {
                    WriteViewedArchives(block, command, entry.subfolder);
                }
            }
            block.Progress(it->first, false, "      ");
            // input0 is the old file: the key itself when the name did not change, otherwise the
            // entry's own name. input1 is the patch, and the key is where the result goes.
            block.Line(
                FormatString("      <repack type=\"patch\" input0=\"%s\" input1=\"%s\" to=\"%s\" size=\"%u?\" />",
                             XmlEscape(entry.sameName ? it->first : entry.name).c_str(),
                             XmlEscape(entry.source).c_str(), XmlEscape(it->first).c_str(), entry.size));
            it = entries.erase(it);
            ++written;
        }
        if (written != 0 && block.status.IsFailure()) {
            return false;
        }
        if (opened) {
            // Five with views, the source and its four nested archives, or one without. The count
            // has to follow the loop in WriteViewedArchives, or the script's elements no longer
            // balance.
            for (int i = viewed ? 5 : 1; i > 0; --i) {
                block.Line("     </archive>");
            }
        }
    }
    return true;
}

// Files marked onHardDisk do not count, so a locale that has nothing else gets no block.
bool HasBlockEntries(const PatchEntryMap& entries, const char* code) {
    for (const auto& item : entries) {
        if (Matches(item.second, code) && !item.second.onHardDisk) {
            return true;
        }
    }
    return false;
}

}  // namespace

InstallerStatus WritePatchArchiveUpdates(LineWriter& writer, const std::string& foundInstallFolder,
                                         const LocaleCodeTable& locales, const PatchCommand& command,
                                         PatchEntryMap& entries) {
    InstallerStatus status;
    WriteLine(writer, "", status);
    WriteLine(writer, Separator(4), status);
    WriteLine(writer, "    <!-- Update patch.TNK archives -->", status);
    WriteLine(writer, Separator(4), status);
    // Stops early once the map is empty; whatever remains after the last slot is left for the
    // caller to see.
    for (size_t slot = 0; slot < kLocaleSlots && !entries.empty(); ++slot) {
        const char* code = locales.codes[slot];
        if (!HasBlockEntries(entries, code)) {
            continue;
        }
        // An unused slot normally fails the test above and is skipped; this is reached only when
        // an entry has an empty locale, and it ends the walk.
        if (code[0] == '\0') {
            break;
        }
        const bool isBase = String::EqualsNoCase(code, "base");
        const char* path =
            GetPatchArchivePath(isBase, command.patchIndex, code, command.destBaseBuild.c_str(), command.patchType);
        // Without an archive path for this locale its entries stay in the map unwritten.
        if (path[0] == '\0') {
            continue;
        }
        Block block{writer, status, code, path};
        block.Line("");
        block.Line(kBlockSeparator);
        block.Line(FormatString("    <!-- Write patches to %s -->", XmlEscape(path).c_str()));
        block.Line(kBlockSeparator);
        block.Line(
            FormatString("    <repack_into type=\"tnk\" options=\"type_and_creator/T!nkDml!\" conflict=\"replace\" "
                         "container=\"%s\">",
                         XmlEscape(path).c_str()));
        // Patch archives build on one another: index 3 looks for the archive of index 2 in the
        // install folder and only warns when it is not a file. Index 0 has no predecessor to look
        // for.
        if (command.patchIndex > 0) {
            const std::string before = GetPatchArchivePath(isBase, command.patchIndex - 1, code,
                                                           command.destBaseBuild.c_str(), command.patchType);
            if (File::GetKind((foundInstallFolder + before).c_str()) != File::kKindFile) {
                block.Line(
                    FormatString("     <warn message=\"The patch file being installed, &quot;%s,&quot; will be "
                                 "ignored by the game because &quot;%s&quot; does not exist.\" />",
                                 XmlEscape(String::FindFilename(path)).c_str(),
                                 XmlEscape(String::FindFilename(before.c_str())).c_str()));
            }
        }
        WriteDeleteMarkers(block, entries);
        // A failure stops the script here only when this section wrote something; the element is
        // then left unclosed, as the script is given up.
        if (WriteMigration(block, entries) != 0 && status.IsFailure()) {
            return status;
        }
        block.Line("     <!-- ========== apply patches ========== -->");
        // Starts the progress state afresh, so the first file to be applied is not judged against
        // the last one migrated.
        block.lastExtension = "<none>";
        std::set<std::string> sources;
        if (WriteCopyPatches(block, entries, sources) != 0 && status.IsFailure()) {
            return status;
        }
        if (!WritePatches(block, command, entries, sources)) {
            return status;
        }
        block.Line("    </repack_into>");
    }
    return status;
}

}  // namespace PatchScript
