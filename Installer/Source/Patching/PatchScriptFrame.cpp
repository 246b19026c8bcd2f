/*
 * Writes the parts of the install script that surround the actual patch lines, from the XML header
 * to the closing tag. The functions must share one LineWriter: WriteScriptHeader creates its file
 * and WriteScriptEnd closes it. In between, WriteOpenPatchArchives counts the archive elements it
 * leaves open, and WriteScriptEnd needs that count to close them. The result of each line is
 * merged into a status, so a section runs on after a failed write and reports it when it returns.
 */
#include "Patching/PatchScriptFrame.h"

#include "Services/ArchiveNames.h"
#include "Services/InstallLocation.h"
#include "Services/TextUtils.h"
#include "Patching/ArchiveExtraction.h"
#include "Patching/PatchLists.h"
#include "Patching/PatchRecords.h"
#include "Patching/ProductLayout.h"
#include "Services/SymbolTable.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "packages/tarnok/SignatureKeys.h"

namespace PatchScript {
namespace {

// Registry layer flag: the local machine only, below the maker's base key.
constexpr uint8_t kLocalMachineBelowMaker = 4;

std::string Hex(const uint8_t* bytes, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // The high half of a byte comes first, so 0x3F becomes "3F" and each byte takes exactly two
    // characters.
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Every "{Name}" becomes its localized text, escaped, so a translation cannot break the markup.
std::string ExpandEscaped(const std::string& line) {
    std::string out;
    size_t at = 0;
    while (at < line.size()) {
        const size_t open = line.find('{', at);
        // Without an opening brace close is npos as well, so one test covers both cases: the rest
        // of the line, even with an unclosed '{', is copied as it is.
        const size_t close = open == std::string::npos ? open : line.find('}', open);
        if (close == std::string::npos) {
            out += line.substr(at);
            break;
        }
        out += line.substr(at, open - at);
        // Only the translation is escaped; the text around it is markup and must keep its quotes
        // and angle brackets. In "a{X}b" open is 1 and close is 3, so "{X}" is expanded and the
        // search goes on at 4.
        out += XmlEscape(InstallerLocalization.Expand(line.substr(open, close - open + 1)));
        at = close + 1;
    }
    return out;
}

// The start-menu entries of the game, re-created after a tools patch. Each locale's block stands
// on its own inside the Win32 condition, so every locale's entries are made.
void WriteShortcutFixups(LineWriter& writer, InstallerStatus& status) {
    const std::string uninstall = ReadRegistryFolder("Kelmspire II Retail", "UninstallPath", kLocalMachineBelowMaker);
    // The order of the lines is the nesting of the elements: a source closes before its target,
    // and a target before its condition. The last "</if>" closes the Win32 condition, so a new
    // locale block has to go before it.
    const std::string lines[] = {
        "<if true_condition=\"Win32\"><target destination=\"start_menu_user\"><source location=\"user\">",
        ExpandEscaped("<create_shortcut path=\"Kelmspire II Public Test.exe\" shortcut_name=\"{StartMenu_KM2PTR}\" "
                      "tooltip=\"{StartMenu_KM2PTRToolTip}\" optional=\"1\" />"),
        "</source></target>",
        "<if true_condition=\"koKR\"><target destination=\"start_menu_user_root\">",
        ExpandEscaped("<delete type=\"file\" path=\"\\Kelmspire II\\{StartMenu_KM2PTR}.lnk\" optional=\"1\" />"),
        "<delete type=\"folder\" path=\"\\Kelmspire II\" optional=\"1\" />",
        "</target></if>",
        "<if true_condition=\"zhCN\"><target destination=\"start_menu_user_root\">",
        ExpandEscaped("<create_folder path=\"\\{StartMenuFolderName}\" />"),
        ExpandEscaped("<delete type=\"recursive_folder\" path=\"\\{BadStartMenuFolderName}\" />"),
        "</target></if>",
        "<if true_condition=\"zhCN\"><target destination=\"start_menu_user\">",
        // The registry's path is a literal: escaped, never expanded.
        "<create_shortcut path=\"" + XmlEscape(uninstall) +
            ExpandEscaped("\" shortcut_name=\"{StartMenuUninstallShortcutName}\" "
                          "tooltip=\"{StartMenuUninstallShortcutName}\" optional=\"1\" />"),
        "<source location=\"user\">",
        ExpandEscaped("<create_shortcut path=\"Kelmspire II.exe\" shortcut_name=\"{StartMenuShortcutName}\" "
                      "tooltip=\"{StartMenuShortcutName}\" optional=\"1\" />"),
        ExpandEscaped("<create_shortcut path=\"\\Support\\Repair.exe\" shortcut_name=\"{StartMenuRepairShortcutName}\" "
                      "tooltip=\"{StartMenuRepairShortcutName}\" optional=\"1\" />"),
        ExpandEscaped("<create_shortcut path=\"\\Support\\KM2Editor.exe\" "
                      "shortcut_name=\"{StartMenuKM2EditorShortcutName}\" "
                      "tooltip=\"{StartMenuKM2EditorShortcutName}\" optional=\"1\" />"),
        ExpandEscaped("<create_shortcut path=\"Support\\Manual.pdf\" shortcut_name=\"{StartMenuManualShortcutName}\" "
                      "tooltip=\"{StartMenuManualShortcutName}\" optional=\"1\" />"),
        ExpandEscaped("<create_shortcut path=\"Support\\KettlemoorAccount.url\" "
                      "shortcut_name=\"{KettlemoorAccountShortcutName}\" "
                      "tooltip=\"{KettlemoorAccountShortcutTooltip}\" optional=\"1\" />"),
        ExpandEscaped("<create_shortcut path=\"Support\\TechSupport.url\" shortcut_name=\"{TechSupportShortcutName}\" "
                      "tooltip=\"{TechSupportShortcutTooltip}\" optional=\"1\" />"),
        "</source></target></if>",
        "</if>",
        "",
    };
    for (const std::string& line : lines) {
        WriteLine(writer, line, status);
    }
}

void WriteArchiveOpen(LineWriter& writer, const std::string& path, int32_t& archiveCount, InstallerStatus& status) {
    // Each call leaves one archive element open, so the count must grow with it or the end tags
    // will not balance.
    ++archiveCount;
    // "{PublicKey}" goes into the script unexpanded; it names the symbol that the header's replace
    // element defines. The path is an argument, not part of the format, so a '%' in it is copied
    // literally.
    WriteLine(writer,
              FormatString("  <archive origin=\"root\" channel=\"1\" path=\"%s\" signature=\"{PublicKey}\">",
                           XmlEscape(path).c_str()),
              status);
}

// An empty line and the comment between two separators.
void WriteBanner(LineWriter& writer, int blanks, const char* comment, InstallerStatus& status) {
    WriteLine(writer, "", status);
    WriteLine(writer, Separator(blanks), status);
    // The comment text is not escaped, and XML forbids "--" inside a comment, so callers must pass
    // plain wording. blanks must not be negative, because it is converted to size_t.
    WriteLine(writer, std::string(size_t(blanks), ' ') + "<!-- " + comment + " -->", status);
    WriteLine(writer, Separator(blanks), status);
}

// "delete.lst" of one patch archive, added to names.
InstallerStatus ReadArchiveDeleteList(ArchiveHandle archive, DeleteList& names) {
    Halvorix::Util::Buffer<0, unsigned char> buffer;
    // When the read fails, names keeps what earlier archives added and the caller gets the error.
    const InstallerStatus read = ReadTNKFile("delete.lst", archive, buffer);
    if (read.IsFailure()) {
        return read;
    }
    return ReadDeleteListText(reinterpret_cast<const char*>(buffer.Data()), uint32_t(buffer.Size()), names);
}

}  // namespace

std::string Separator(int blanks) {
    // The rule itself has a fixed width, so with two blanks the line is 2 + 5 + 72 + 4 = 83
    // characters long.
    return std::string(size_t(blanks), ' ') + "<!-- " + std::string(72, '=') + " -->";
}

void WriteLine(LineWriter& writer, const std::string& line, InstallerStatus& status) {
    // Merging instead of returning lets callers write a run of lines and look at the status once.
    status.Merge(writer.WriteLine(line));
}

std::string GetArchiveKeyText() {
    using namespace Halvorix::Tarnok;
    // sizeof yields the full byte count only while both key parts are declared as arrays; a
    // pointer would cut the text short.
    return Hex(kStrongModulus, sizeof(kStrongModulus)) + "/" + Hex(kStrongExponent, sizeof(kStrongExponent));
}

InstallerStatus WriteScriptHeader(LineWriter& writer, const PatchCommand& command) {
    const std::string path = GetInstallerTempFolder() + "InstallerFileList.xml";
    InstallerStatus status = writer.Create(path.c_str());
    // Without a file no line can be written, so this failure ends the function at once, unlike
    // those of the lines below.
    if (status.IsFailure()) {
        return status;
    }
    WriteLine(writer, "<?xml version=\"1.0\" encoding=\"utf-8\"?>", status);
    WriteLine(writer, "<install>", status);
    WriteBanner(writer, 2, "Setup", status);
    WriteLine(writer, "  <pad_install_size megabytes=\"50\" />", status);
    WriteLine(writer, FormatString("  <log message=\"%s\" />", XmlEscape(command.patchVersion).c_str()), status);
    // This must come before the first archive element, whose signature refers to the symbol.
    WriteLine(writer, "  <replace symbol=\"PublicKey\" with=\"" + GetArchiveKeyText() + "\" />", status);
    return status;
}

InstallerStatus WriteOpenPatchArchives(LineWriter& writer, const std::vector<ArchiveHandle>& patchArchives,
                                       int32_t& archiveCount) {
    InstallerStatus status;
    WriteBanner(writer, 2, "Patching", status);
    WriteLine(writer, "  <!-- Open patch archives -->", status);
    if (patchArchives.empty()) {
        return status;  // no folder to look for partial archives in
    }
    const std::string folder = GetPathFolder(GetArchiveDisplayName(patchArchives.front()).c_str());
    // Partial archives are numbered from 1 without gaps: if 1 and 2 exist and 3 does not, two are
    // opened and 4 is never looked for.
    for (int32_t n = 1;; ++n) {
        const std::string partial = folder + GetPartialArchiveName(n);
        if (File::GetKind(partial.c_str()) != File::kKindFile) {
            break;
        }
        WriteArchiveOpen(writer, partial, archiveCount, status);
    }
    // The archives passed in are nested inside the partial ones. Two partial archives and one
    // patch archive add 3 to archiveCount, which is added to and not reset here.
    for (ArchiveHandle archive : patchArchives) {
        WriteArchiveOpen(writer, GetArchiveDisplayName(archive), archiveCount, status);
    }
    return status;
}

InstallerStatus WriteHardDiskRemovals(LineWriter& writer, const std::string& installFolder,
                                      const std::vector<ArchiveHandle>& patchArchives) {
    InstallerStatus status;
    WriteBanner(writer, 2, "Remove hard disk files", status);
    DeleteList names;
    for (ArchiveHandle archive : patchArchives) {
        // The names of all archives are collected before any is written, so a file listed by
        // several patches gets one delete line, and an unreadable list stops the section before
        // its target element opens.
        status.Merge(ReadArchiveDeleteList(archive, names));
        if (status.IsFailure()) {
            return status;
        }
    }
    WriteLine(writer, "  <!-- handle delete list -->", status);
    WriteLine(writer, "  <target location=\"user\">", status);
    for (const std::string& name : names) {
        // "F:Cache" means the folder "Cache" is to be removed with its contents; the prefix is
        // case-sensitive and must be cut off before the path is used.
        const bool forced = name.compare(0, 2, "F:") == 0;
        const std::string path = forced ? name.substr(2) : name;
        // No separator is added, so installFolder has to end with one when the listed path does
        // not start with one. The script gets the relative path only.
        const std::string full = installFolder + path;
        const std::string shown = XmlEscape(path);
        switch (File::GetKind(full.c_str())) {
        case File::kKindFile:
            WriteLine(writer, FormatString("   <delete type=\"file\" path=\"%s\" />", shown.c_str()), status);
            break;
        case File::kKindDirectory:
            // A macOS application bundle is a directory that always has contents, so "app" folders
            // take the recursive form even without the prefix.
            if (forced || String::EqualsNoCase(String::FindExtension(full.c_str()), "app")) {
                WriteLine(writer, FormatString("   <delete type=\"recursive_folder\" path=\"%s\" />", shown.c_str()),
                          status);
            } else {
                WriteLine(writer,
                          FormatString("   <delete type=\"folder\" path=\"%s\" optional=\"1\" />", shown.c_str()),
                          status);
            }
            break;
        default:
            // A path that is neither file nor directory gets no line, so the section depends on
            // the disk as it is while the script is being generated.
            break;
        }
    }
    WriteLine(writer, "  </target>", status);
    return status;
}

InstallerStatus WriteArchivePatchingStart(LineWriter& writer) {
    InstallerStatus status;
    WriteBanner(writer, 3, "Patching to files in archives", status);
    // This element stays open for the lines that follow, until WriteArchivePatchingEnd closes it.
    WriteLine(writer, "   <target location=\"user\">", status);
    return status;
}

InstallerStatus WriteArchivePatchingEnd(LineWriter& writer) {
    InstallerStatus status;
    WriteLine(writer, "   </target>", status);
    return status;
}

InstallerStatus WritePostPatchActions(LineWriter& writer, const PatchCommand& command) {
    InstallerStatus status;
    WriteBanner(writer, 3, "Post-patch actions", status);
    const PatchProcessValues& values = GetPatchProcessValues();
    // A tools patch leaves the displayed program version alone, and without a target version there
    // is nothing to show.
    if (!values.toolsPatch && !values.targetVersion.empty()) {
        // The product key is expanded here, before escaping, so the script holds the final value
        // rather than a symbol.
        WriteLine(writer,
                  FormatString("<update_add_remove_programs_version product=\"%s\" version=\"%s\" />",
                               XmlEscape(InstallerProductData.Expand("{AddRemoveProgramsKey}")).c_str(),
                               XmlEscape(values.targetVersion).c_str()),
                  status);
    }
    if (!command.launcher.empty()) {
        WriteLine(writer, FormatString("    <launch_on_shutdown path=\"%s\" />", XmlEscape(command.launcher).c_str()),
                  status);
    }
    return status;
}

InstallerStatus WriteScriptEnd(LineWriter& writer, int32_t archiveCount) {
    InstallerStatus status;
    // The end tags come only now because the sections written since the archives were opened lie
    // inside those elements.
    for (int32_t i = 0; i < archiveCount; ++i) {
        WriteLine(writer, "  </archive>", status);
    }
    WriteLine(writer, "", status);
    // The shortcuts stand outside all archive elements but must still precede the end of the
    // install element.
    if (GetPatchProcessValues().toolsPatch) {
        WriteShortcutFixups(writer, status);
    }
    WriteLine(writer, "</install>", status);
    // The result of closing is merged too, so a file that fails to close makes the whole script a
    // failure.
    status.Merge(writer.Close());
    return status;
}

}  // namespace PatchScript
