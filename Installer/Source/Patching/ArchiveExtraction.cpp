/*
 * Copies members of the installer's data archives into a temporary folder named after the process.
 * UnpackArchive and EnsureUnpackedFile choose an archive by kind through OpenUnpackArchive, then
 * hand over to the extract functions, which end in ExtractTNKFile. A single wav is looked up as
 * ogg, and ogg members are decoded to WAV on the way out. The folder name, the wait counter source
 * and the kind 3 names already unpacked are kept in statics for the process.
 */
#include "Patching/ArchiveExtraction.h"

#include "Services/InstallLocation.h"
#include "Services/InstallServices.h"
#include "Services/TextUtils.h"
#include "Services/WindowsIntegration.h"
#include "Patching/InstallerOgg.h"
#include "Platform/Process/Process.h"
#include "Platform/Shell/Shell.h"
#include "ScriptEngine/AttributeParser.h"
#include "ScriptEngine/FileOperation.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace {

constexpr uint32_t kArchiveTag = 2000;
constexpr uint32_t kEnumerateFilesRecursively = 3;

std::string& TempFolder() {
    static std::string folder;
    return folder;
}

uint32_t (*g_waitCounter)() = nullptr;

KeywordTable& UnpackedNames() {
    static KeywordTable names;
    return names;
}

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && String::CompareNoCaseN(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// The dot counts only after the last separator: in "C:\a.b\file" the dot is at 4 and the separator
// at 6, so the file has no extension.
bool HasExtension(const std::string& path, const char* extension) {
    const size_t dot = path.find_last_of('.');
    const size_t separator = path.find_last_of("\\/");
    return dot != std::string::npos && (separator == std::string::npos || dot > separator) &&
           String::CompareNoCase(path.c_str() + dot + 1, extension) == 0;
}

// A file of the run's temporary folder goes with the folder, so nothing needs it after a crash:
// it is left to the system's cache. Anywhere else its bytes are on the disk once it is written.
InstallerStatus WriteWhole(const std::string& path, const Halvorix::Util::Buffer<0, unsigned char>& bytes) {
    InstallerFile file;
    InstallerStatus status = file.Create(path.c_str());
    if (status.IsFailure())
        return status;
    status.Merge(file.Overwrite(uint32_t(bytes.Size()), bytes.Data()));
    if (status.IsFailure())
        return status;
    const std::string temp = GetInstallerTempFolderName();
    const bool temporary = !temp.empty() && StartsWithIgnoringCase(ToBackslashes(path), temp);
    return status.Merge(temporary ? file.CloseUnflushed() : file.Close());
}

}  // namespace

std::string GetInstallerTempFolderName() {
    std::string& folder = TempFolder();
    if (folder.empty()) {
        WCHAR system[MAX_PATH] = {};
        // GetTempPathW returns 0 on failure and the size it needs when the buffer is too small.
        // Both give an empty name and leave the cache empty, so the next call tries again.
        const DWORD length = GetTempPathW(MAX_PATH, system);
        if (length == 0 || length >= MAX_PATH)
            return std::string();
        // The process id keeps two running installers apart. It is written as eight hex digits:
        // process 4660 gets "00001234".
        folder = FormatString("%sHalvorix Installer Temporary Data - %08x\\",
                              WideToUtf8(reinterpret_cast<const char16_t*>(system)).c_str(),
                              unsigned(GetCurrentProcessId()));
    }
    return folder;
}

std::string GetInstallerTempFolder() {
    const std::string folder = GetInstallerTempFolderName();
    if (!folder.empty())
        (void)File::CreateDirectoryPath(folder.c_str(), true);  // a missing folder fails the first write
    return folder;
}

// An empty folder clears the cached name, and the next use works it out from the system's
// temporary path again.
void SetInstallerTempFolder(const std::string& folder) {
    TempFolder() = folder.empty() ? folder : EnsureTrailingChar(ToBackslashes(folder), '\\');
}

void SetWaitCounterSource(uint32_t (*source)()) {
    g_waitCounter = source;
}

void ResetUnpackedNames() {
    UnpackedNames() = KeywordTable();
}

// With the folder "C:\T\", "C:/T/Sounds/a.wav" becomes "Sounds\a.ogg". Separators are turned first
// because the folder name has backslashes. Asking for the folder also creates it.
std::string GetMediaName(const std::string& path) {
    std::string name = ToBackslashes(path);
    const std::string temp = GetInstallerTempFolder();
    if (!temp.empty() && StartsWithIgnoringCase(name, temp))
        name = name.substr(temp.size());
    ReplaceExtension(name, "wav", "ogg");
    return name;
}

InstallerStatus ResolveArchiveLocation(const std::string& location, std::string& path) {
    if (location.empty()) {
        path = ::Symbols.Expand("{InternalArchive}");
        return InstallerStatus();
    }
    // In "Disc 1:DISC_ID:Data\x.tnk" the fields are the name passed to the prompt, the identity to
    // look for and the path, in which symbols are expanded.
    const std::string mediumName = GetDelimitedField(location.c_str(), ':', 0);
    const std::string identity = GetDelimitedField(location.c_str(), ':', 1);
    const std::string relative = ::Symbols.Expand(GetDelimitedField(location.c_str(), ':', 2));
    path = GetBootstrapPath() + relative;
    const std::string shown = ToBackslashes(path);
    // A file next to the installer is taken at once only when its drive is neither removable nor a
    // CD drive. Otherwise the volume is looked up by identity, with a prompt if none is found.
    // After CANCEL, path still holds the location next to the installer, so test the status first.
    if (!IsRemovableOrCDDrive(shown) && File::GetKind(path.c_str()) == File::kKindFile)
        return InstallerStatus();
    std::string root = QueryVolumeName(identity, relative);
    if (root.empty())
        root = PromptForMedia(identity, relative, mediumName);
    if (root.empty())
        return InstallerStatus::Cancel(std::string());
    path = root + relative;
    return InstallerStatus();
}

InstallerStatus OpenUnpackArchive(TNKArchive& archive, int32_t kind, uint32_t openFlags) {
    const char* symbol = kind == kPreloadUIData ? "Win32_PreloadUIData"
                         : kind == kMainUIData  ? "Win32_MainUIData"
                                                : "Win32_InstallerData";
    std::string location;
    // The kind's own symbol comes first, the installer data symbol second. If neither gives a
    // text, location stays empty and ResolveArchiveLocation picks the installer's own archive.
    for (const char* name : {symbol, "Win32_InstallerData"}) {
        if (::InstallerProductData.Has(name)) {
            location = ::InstallerProductData.Expand(std::string("{") + name + "}");
            if (!location.empty())
                break;
        }
    }
    std::string path;
    InstallerStatus status = ResolveArchiveLocation(location, path);
    if (status.IsFailure())
        return status;
    return archive.OpenUnit(path.c_str(), kArchiveTag, openFlags);
}

InstallerStatus UnpackArchive(const std::string& name, bool wholeFolder, int32_t kind, uint32_t openFlags) {
    int32_t seen = 0;
    // The name alone is the key: a kind 3 name unpacked as a file counts as done when it is later
    // asked for as a folder.
    if (kind == kInstallerData && UnpackedNames().Lookup(name.c_str(), seen))
        return InstallerStatus();
    TNKArchive archive;
    InstallerStatus status = OpenUnpackArchive(archive, kind, openFlags);
    if (status.IsFailure())
        return status;
    // Recorded only once the archive is open, so a failed open or a cancelled prompt can be tried
    // again.
    if (kind == kInstallerData)
        (void)UnpackedNames().Add(name.c_str(), 1);  // not retried after a failure either
    const std::string folder = GetInstallerTempFolder();
    return wholeFolder ? ExtractFolderToFolder(archive.GetHandle(), name, folder)
                       : ExtractFileToFolder(name, archive.GetHandle(), folder);
}

InstallerStatus EnsureUnpackedFile(const std::string& path) {
    const std::string temp = GetInstallerTempFolder();
    const std::string shown = ToBackslashes(path);
    // Only the test for an existing file uses this path; what is written is named by the member.
    const std::string full =
        ToUpper(shown).find(ToUpper(temp)) != std::string::npos ? path : String::JoinPathToString(temp, path);
    if (File::GetKind(full.c_str()) != File::kKindNone)
        return InstallerStatus();
    // A nonzero counter picks the main data first; 0 or no source picks the preload data. The
    // other kind is the fallback below.
    const int32_t kind = g_waitCounter && g_waitCounter() != 0 ? kMainUIData : kPreloadUIData;
    TNKArchive archive;
    // Tests whether the archive can be reached; UnpackArchive opens it again itself. A failure
    // here ends the call without trying the other kind.
    InstallerStatus status = OpenUnpackArchive(archive, kind, 0);
    if (status.GetLevel() > InstallerStatus::MESSAGE)
        return status;
    const std::string name = GetMediaName(path);
    status = UnpackArchive(name, false, kind, 0);
    if (status.IsFailure()) {
        InstallerStatus other = UnpackArchive(name, false, kind == kMainUIData ? kPreloadUIData : kMainUIData, 0);
        // The second result replaces the first only when it succeeded, so the caller otherwise
        // sees the failure of the preferred kind.
        if (other.GetLevel() <= InstallerStatus::MESSAGE)
            status = other;
    }
    return status;
}

InstallerStatus ExtractFileToFolder(const std::string& name, ArchiveHandle archive, const std::string& folder) {
    if (archive == 0)
        archive = KFileGetNextArchive(0);
    // Sounds are stored as ogg, so a request for "a.wav" reads "a.ogg". The destination gets the
    // ogg extension too, because ExtractTNKFile goes by it to decode the data.
    std::string stored = name;
    ReplaceExtension(stored, "wav", "ogg");
    std::string destination;
    InstallerStatus inside = ResolveScriptPath("extracted file", folder, GetMediaName(stored), destination);
    if (inside.IsFailure())
        return inside;
    return ExtractTNKFile(destination, archive, stored);
}

InstallerStatus ExtractFolderToFolder(ArchiveHandle archive, const std::string& prefix, const std::string& folder) {
    if (archive == 0)
        archive = KFileGetNextArchive(0);
    TNKEnumerator enumerator;
    InstallerStatus status = enumerator.Open(archive, prefix.c_str(), kEnumerateFilesRecursively);
    if (status.IsFailure())
        return status;
    // Enumerated names are relative to the prefix. With prefix "UI" and name "a\b.txt", the member
    // read is "UI\a\b.txt" and the destination is "a\b.txt" under the folder.
    const std::string memberPrefix = prefix.empty() ? prefix : EnsureTrailingChar(prefix, '\\');
    for (;;) {
        std::string name;
        // An empty name marks the end. The first failure stops the loop, and files already written
        // stay.
        status.Merge(enumerator.Next(name));
        if (status.IsFailure() || name.empty())
            return status;
        std::string destination;
        status.Merge(ResolveScriptPath("extracted file", folder, name, destination));
        if (status.IsFailure())
            return status;
        status.Merge(ExtractTNKFile(destination, archive, memberPrefix + name));
        if (status.IsFailure())
            return status;
    }
}

InstallerStatus ExtractTNKFile(const std::string& destination, ArchiveHandle archive, const std::string& name) {
    if (File::GetKind(destination.c_str()) != File::kKindNone)
        return InstallerStatus();
    Halvorix::Util::Buffer<0, unsigned char> bytes;
    InstallerStatus status = ReadTNKFile(name.c_str(), archive, bytes);
    if (status.IsFailure())
        return status;
    const std::string folder = GetPathFolder(destination.c_str());
    if (!folder.empty() && File::GetKind(folder.c_str()) != File::kKindDirectory &&
        !File::CreateDirectoryPath(folder.c_str(), true)) {
        return InstallerStatus::Error(FormatLocalized("{CouldntCreateFolder%s} {ContactTechSupport} (ExtractTNKFile)",
                                                      ToBackslashes(folder).c_str()));
    }
    if (!HasExtension(destination, "ogg"))
        return status.Merge(WriteWhole(destination, bytes));
    // HasExtension has made sure of a dot in the file name, so cutting after it turns "a\b.ogg"
    // into "a\b.wav". The length is tested before decoding starts.
    const std::string wav = destination.substr(0, destination.find_last_of('.') + 1) + "wav";
    if (wav.size() > 259)
        return InstallerStatus::Error(
            FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (ExtractTNKFile)", ToBackslashes(wav).c_str()));
    Halvorix::Util::Buffer<0, unsigned char> decoded;
    status.Merge(InstallerDecompressOgg(bytes.Data(), uint32_t(bytes.Size()), decoded));
    if (status.IsFailure())
        return status;
    return status.Merge(WriteWhole(wav, decoded));
}
