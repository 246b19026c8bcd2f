#pragma once
// The Chinese fonts of a font archive blanked for a "FixFonts" patch: the five font members are
// overwritten with zeros where their data is stored, and keep their entries. The installed
// archive is never written while the script is generated: its copy in the installer's temporary
// folder is blanked, and the script replaces the archive with that copy, so that the change
// commits or rolls back with the rest of the patch. UI thread, start-up.
#include <cstdint>
#include <string>
#include <vector>

#include "Services/InstallerStatus.h"
#include "ScriptEngine/LineWriter.h"

// Zeros over the member's stored bytes, in pieces of at most 32768 bytes; false when the member
// is not there, stores nothing, or a write fails.
bool BlankArchiveFileData(const std::string& archivePath, const char* fileName);
// The five fonts in turn, up to the first that cannot be blanked; true when all five were.
bool BlankChineseFontFiles(const std::string& archivePath);

namespace PatchScript {

struct FontFix {
    std::string archive;  // the installed archive (full path)
    std::string blanked;  // its blanked copy in the temporary folder
    uint64_t size = 0;
};

// Copies the installed archive (relative to the install folder, which ends with a separator)
// into the temporary folder and blanks the copy; the fix is kept for the script whatever the
// blanking gave, as the scan ignores it. False when the copy could not be made.
bool StageFontFix(const std::string& installFolder, const std::string& relative);
// The fixes staged since the last WriteFontFixes or DiscardFontFixes.
const std::vector<FontFix>& GetFontFixes();
void DiscardFontFixes();
// One replacement of each installed archive by its blanked copy; empties the fixes. Nothing when
// there is none.
InstallerStatus WriteFontFixes(LineWriter& writer);

}  // namespace PatchScript
