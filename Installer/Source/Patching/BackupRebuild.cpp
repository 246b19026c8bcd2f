/*
 * Writes one repack_into element for the base locale, with the collected lines grouped by the
 * archive they are read from. WriteBackupRebuild walks the locale slots and sets up a Rebuild for
 * the base one, which filters lines by locale and puts progress messages between them. Each write
 * is handed the same status, which is not tested on the way and goes back to the caller at the
 * end.
 */
#include "Patching/BackupRebuild.h"

#include "Services/TextUtils.h"
#include "Patching/PatchScriptFrame.h"
#include "Patching/PatchScriptServices.h"
#include "Patching/ProductLayout.h"
#include "System/String/String.h"

namespace PatchScript {
namespace {

struct Rebuild {
    LineWriter& writer;
    InstallerStatus& status;
    const std::string code;
    const std::string container;
    // No Windows file name can contain '<', so this start value differs from the extension of the
    // first line's source file.
    std::string lastExtension = "<none>";

    bool Belongs(const PendingLine& line) const { return line.locale == "base" || line.locale == code; }
    void Line(const std::string& text) { WriteLine(writer, text, status); }
    void Pending(const PendingLine& line) {
        std::string message;
        if (DescribeRepackProgress(lastExtension, String::FindExtension(String::FindFilename(line.source.c_str())),
                                   true, container, message)) {
            Line(FormatString("     <progress message=\"%s\" />", message.c_str()));
        }
        Line(line.line);
    }
    // Takes both the lists and the multimap: the Value overloads give the PendingLine of either
    // kind of item. Lines keep the container's order.
    template <typename Lines>
    void PendingOfSlot(const Lines& lines) {
        for (const auto& item : lines) {
            const PendingLine& line = Value(item);
            if (Belongs(line)) {
                Pending(line);
            }
        }
    }
    static const PendingLine& Value(const PendingLine& line) { return line; }
    static const PendingLine& Value(const PendingLineMap::value_type& item) { return item.second; }
    bool AnyOfSlot(const PendingLineList& lines) const {
        for (const PendingLine& line : lines) {
            if (Belongs(line)) {
                return true;
            }
        }
        return false;
    }
    void Group(const std::string& archive) {
        Line(FormatString("     <archive origin=\"root\" channel=\"0\" path=\"%s\">", XmlEscape(archive).c_str()));
    }
};

}  // namespace

InstallerStatus WriteBackupRebuild(LineWriter& writer, const LocaleCodeTable& locales, const std::string& installFolder,
                                   const PatchCommand& command, const BackupLines& lines) {
    InstallerStatus status;
    WriteLine(writer, "", status);
    WriteLine(writer, Separator(4), status);
    WriteLine(writer, "    <!-- Update (rebuild) backup.TNK archives -->", status);
    WriteLine(writer, Separator(4), status);
    for (size_t slot = 0; slot < kLocaleSlots; ++slot) {
        const char* code = locales.codes[slot];
        // Codes fill the table from the front, so the first empty one ends the walk. With
        // ignoreBackup set, only the heading above is written.
        if (code[0] == '\0' || GetPatchProcessValues().ignoreBackup) {
            break;
        }
        if (!IsBaseLocale(code)) {
            continue;
        }
        // Copies out of the old backup do not count here: without a line in one of these three
        // lists the archive is not rebuilt.
        if (lines.backupSourced.empty() && lines.baseSourced.empty() && lines.diskSourced.empty()) {
            continue;
        }
        const char* build = command.sourceBaseBuild.c_str();
        Rebuild rebuild{writer, status, code, GetDestBackupArchivePath(code, build, command.patchType)};
        rebuild.Line("    <!-- updating backup.TNK -->");
        rebuild.Line(
            FormatString("    <repack_into type=\"tnk\" options=\"type_and_creator/T!nkDml!\" conflict=\"replace\" "
                         "container=\"%s\">",
                         XmlEscape(rebuild.container).c_str()));
        const PendingLineMap& copies = lines.backupCopyLines[slot];
        // Lines read from the old backup need that archive to hold files. When backupFound is
        // false for the slot, they are left out of the script.
        if ((!copies.empty() || rebuild.AnyOfSlot(lines.backupSourced)) && lines.backupFound[slot]) {
            rebuild.Group(installFolder + GetSourceBackupArchivePath(code, build, command.patchType));
            rebuild.PendingOfSlot(copies);
            rebuild.PendingOfSlot(lines.backupSourced);
            rebuild.Line("     </archive>");
        }
        if (!lines.baseSourced.empty()) {
            rebuild.Group(installFolder + GetComponentArchivePath(code));
            rebuild.PendingOfSlot(lines.baseSourced);
            rebuild.Line("     </archive>");
        }
        // Loose files are read from the disk, so their lines stand directly in repack_into,
        // without an archive element around them.
        rebuild.PendingOfSlot(lines.diskSourced);
        rebuild.Line("    </repack_into>");
    }
    return status;
}

}  // namespace PatchScript
