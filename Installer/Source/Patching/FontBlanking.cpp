/*
 * Zeroes the stored bytes of a fixed list of font members in a copy of an archive, and writes the
 * script lines that put such a copy in place of the installed archive. StageFontFix copies the
 * archive, blanks the copy and adds it to a list held in a function-local static. WriteFontFixes
 * turns that list into script lines and empties it, so staging has to come before writing.
 */
#include "Patching/FontBlanking.h"

#include <algorithm>
#include <vector>

#include "Services/TextUtils.h"
#include "Patching/ArchiveExtraction.h"
#include "Patching/PatchScriptFrame.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "packages/tarnok/KFile.h"

namespace {

constexpr uint32_t kPieceSize = 32768;

const char* const kChineseFonts[] = {"Fonts\\FZBWJW.TTF", "Fonts\\FZJZJW.TTF", "Fonts\\FZLBJW.TTF", "Fonts\\FZXHJW.TTF",
                                     "Fonts\\FZXHLJW.ttf"};

std::vector<PatchScript::FontFix>& Fixes() {
    static std::vector<PatchScript::FontFix> fixes;
    return fixes;
}

// Where the member's stored bytes lie in the archive file; false when it has none.
bool FindStoredData(const std::string& archivePath, const char* fileName, uint64_t& offset, uint64_t& size) {
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive(archivePath.c_str(), 0, 0, &archive))
        return false;
    KFileHandle* file = nullptr;
    bool found = KFileOpenFileEx(archive, fileName, 0, &file) != 0 && file != nullptr;
    if (found) {
        // An offset into the archive file itself, so the bytes can be overwritten with plain file
        // writes, past the archive library.
        offset = KFileGetFileArchiveOffset(file);
        const int64_t stored = KFileGetFileCompressedSize(file);
        size = stored > 0 ? uint64_t(stored) : 0;
        (void)KFileCloseFile(file);  // read only
    }
    (void)KFileCloseArchive(archive);  // read only: nothing to write back
    // A member of no stored bytes, or an offset of 0, is refused: at 0 the zeros would land on the
    // start of the archive file.
    return found && size >= 1 && offset >= 1;
}

bool CopyWholeFile(const std::string& from, const std::string& to, uint64_t& size) {
    File::Handle source = nullptr, target = nullptr;
    if (!File::Open(from.c_str(), File::kOpenReadExisting, source))
        return false;
    bool copied = File::Open(to.c_str(), File::kOpenWriteNew, target);
    std::vector<char> piece(kPieceSize);
    size = 0;
    while (copied) {
        uint32_t count = kPieceSize;
        // Read turns count from the bytes wanted into the bytes got; 0 is the end of the file and
        // leaves copied true.
        copied = File::Read(source, piece.data(), count);
        if (!copied || count == 0)
            break;
        uint32_t written = count;
        copied = File::Write(target, piece.data(), written) && written == count;
        size += count;
    }
    (void)File::Close(source);  // read only
    // The target is closed even after a failed copy, and a failing close fails the copy as well.
    return target != nullptr && File::Close(target) && copied;
}

}  // namespace

bool BlankArchiveFileData(const std::string& archivePath, const char* fileName) {
    uint64_t offset = 0, size = 0;
    if (!FindStoredData(archivePath, fileName, offset, size))
        return false;
    File::Handle disk = nullptr;
    if (!File::Open(archivePath.c_str(), File::kOpenWrite | File::kOpenExisting, disk))
        return false;
    const std::vector<char> zeros(kPieceSize, 0);
    bool written = true;
    for (uint64_t done = 0; written && done < size;) {
        // A member of 70000 stored bytes takes three writes: 32768, 32768 and 4464.
        uint32_t count = uint32_t(std::min<uint64_t>(kPieceSize, size - done));
        // A count of 0 ends the loop as a failure; done would otherwise stand still.
        written = File::WriteToOffset(disk, zeros.data(), int64_t(offset + done), count, 0) && count > 0;
        done += count;
    }
    return File::Close(disk) && written;
}

bool BlankChineseFontFiles(const std::string& archivePath) {
    for (const char* font : kChineseFonts) {
        if (!BlankArchiveFileData(archivePath, font))
            return false;
    }
    return true;
}

namespace PatchScript {

bool StageFontFix(const std::string& installFolder, const std::string& relative) {
    FontFix fix;
    fix.archive = installFolder + relative;
    // The relative path is kept below the temporary folder, so archives of one name in different
    // folders do not overwrite each other.
    fix.blanked = GetInstallerTempFolder() + "BlankedFonts\\" + relative;
    if (!File::CreateDirectoryPath(GetPathFolder(fix.blanked.c_str()).c_str(), true) ||
        !CopyWholeFile(fix.archive, fix.blanked, fix.size))
        return false;
    (void)BlankChineseFontFiles(fix.blanked);  // what it blanked goes in; its result is ignored
    Fixes().push_back(fix);
    return true;
}

// A reference to the live list: staging, writing or discarding changes what the caller sees.
const std::vector<FontFix>& GetFontFixes() {
    return Fixes();
}

void DiscardFontFixes() {
    Fixes().clear();
}

InstallerStatus WriteFontFixes(LineWriter& writer) {
    InstallerStatus status;
    if (Fixes().empty())
        return status;
    WriteLine(writer, "   <!-- blanking the Chinese fonts -->", status);
    WriteLine(writer, "   <target location=\"root\">", status);
    for (const FontFix& fix : Fixes()) {
        // The script's size is a 32-bit number, so a larger archive is given as 4294967295.
        WriteLine(
            writer,
            FormatString("    <repack_into type=\"file\" conflict=\"replace\"><repack input0=\"%s\" to=\"%s\" "
                         "size=\"%u\" /></repack_into>",
                         XmlEscape(ToBackslashes(fix.blanked)).c_str(), XmlEscape(ToBackslashes(fix.archive)).c_str(),
                         uint32_t(std::min<uint64_t>(fix.size, UINT32_MAX))),
            status);
    }
    WriteLine(writer, "   </target>", status);
    Fixes().clear();
    return status;
}

}  // namespace PatchScript
