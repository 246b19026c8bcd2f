/*
 * Holds the program folder and bootstrap path in function-local statics and builds every search
 * path for the installer's files from them, the product definitions and the user's language. One
 * search goes through names inside an open archive, the other through files on disk; both try an
 * ordered list of candidates and return the first that exists, so the order decides which copy
 * wins. The program folder must be set before the disk search, which puts it in front of names as
 * it stands.
 */
#include "Application/MediaFiles.h"

#include "Services/TextUtils.h"
#include "Patching/ArchiveExtraction.h"
#include "Platform/Shell/Shell.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"
#include "System/File/File.h"
#include "System/Time/Time.h"

namespace {

std::string& ProgramFolder() {
    static std::string folder;
    return folder;
}

std::string& BootstrapEXE() {
    static std::string path;
    return path;
}

bool IsFile(const std::string& path) {
    return File::GetKind(path.c_str()) == File::kKindFile;
}

}  // namespace

const std::string& GetProgramFolder() {
    return ProgramFolder();
}

void SetProgramFolder(const std::string& folder) {
    // Callers append names directly, so the separator is added here: "C:/Setup" becomes
    // "C:\Setup\". An empty folder stays empty, as a lone "\" would point at the drive's root.
    ProgramFolder() = folder.empty() ? folder : EnsureTrailingChar(ToBackslashes(folder), '\\');
}

const std::string& GetBootstrapEXE() {
    return BootstrapEXE();
}

void SetBootstrapEXE(const std::string& path) {
    BootstrapEXE() = path;
}

std::string GetProductBase() {
    return ::InstallerProductDefs.Has("ProductCode") ? ::InstallerProductDefs.Expand("InstallCD\\{ProductCode}")
                                                     : std::string("InstallCD");
}

std::string GetLocaleFolder() {
    return ::InstallerProductDefs.Has("LocCode") ? GetProductBase() + ::InstallerProductDefs.Expand("\\{LocCode}")
                                                 : GetProductBase();
}

std::string GetGlobalFolder() {
    return GetProductBase() + "\\Global";
}

bool ArchiveContains(ArchiveHandle archive, const std::string& name) {
    // The null output asks only whether the name exists, so no file handle is left to close.
    return archive != 0 && KFileLocateFile(archive, name.c_str(), 0, nullptr) != 0;
}

std::string FindInArchive(ArchiveHandle archive, const std::string& name) {
    const std::string language = GetUserLanguageName();
    std::vector<std::string> candidates;
    if (::InstallerProductDefs.Has("patchLocale"))
        candidates.push_back(::InstallerProductDefs.Expand("{patchLocale}\\InstallCD\\Unpack\\") + name);
    candidates.push_back(GetUserLocaleCode() + "\\" + GetLocaleFolder() + "\\Unpack\\" + name);
    // With ProductCode "P", LocCode "L" and language "Lang", "a.txt" is tried here as
    // InstallCD\P\L\Unpack\Lang\a.txt, then without Lang, then both ways under InstallCD\P\Global,
    // and last as InstallCD\P\a.txt.
    candidates.push_back(GetLocaleFolder() + "\\Unpack\\" + language + "\\" + name);
    candidates.push_back(GetLocaleFolder() + "\\Unpack\\" + name);
    candidates.push_back(GetGlobalFolder() + "\\Unpack\\" + language + "\\" + name);
    candidates.push_back(GetGlobalFolder() + "\\Unpack\\" + name);
    candidates.push_back(GetProductBase() + "\\" + name);
    for (const std::string& candidate : candidates) {
        if (ArchiveContains(archive, candidate))
            return candidate;
    }
    return std::string();
}

// Unpacking from the data archives is not built here: with the flag, only loose copies and
// the temporary folder's are found.
std::string FindInstallerDataFile(const std::string& name, InstallerStatus& status, bool /*unpack*/) {
    const std::string language = GetUserLanguageName();
    // Loose copies are looked for before the status is checked, so a failure stops only the
    // temporary folder's search below.
    for (const std::string& candidate : {ProgramFolder() + language + "/" + name, ProgramFolder() + name}) {
        if (IsFile(candidate))
            return ToBackslashes(candidate);
    }
    if (status.IsFailure())
        return std::string();
    const std::string temp = GetInstallerTempFolder();
    for (const std::string& candidate : {temp + language + "/" + name, temp + name}) {
        if (IsFile(candidate))
            return ToBackslashes(candidate);
    }
    // The bare name means that no copy was found in either folder.
    return name;
}
