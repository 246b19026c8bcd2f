/*
 * Reads the keyword lines of a "patch.cmd" and turns them into settings and version checks.
 * ParsePatchCommand fetches the text, ParsePatchCommandText splits it into keyword and value, and
 * HandleKeyword acts on one line; the first failure ends the parse. Results go to two places: the
 * caller's PatchCommand and the process-wide PatchProcessValues, which outlives a single parse.
 * FindComponentPatchFolder uses the same path to decide which folder of an archive serves a
 * component, reading the target version back from the shared values.
 */
#include "Patching/PatchCommand.h"

#include <cstdlib>

#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "Patching/ExistingInstall.h"
#include "ScriptEngine/InstallerFile.h"
#include "Patching/PatchArchive.h"
#include "Patching/ProductLayout.h"
#include "Services/TextLineReader.h"
#include "ScriptEngine/AttributeParser.h"
#include "Services/Localization.h"
#include "Shared/Version/ComponentVersion.h"

namespace {

// The numbers serve only to link the table below with the switch in HandleKeyword; their order
// carries no meaning.
enum Keyword : int32_t {
    kPatchIndex,
    kDmlPatchIndex,
    kFileLess,
    kFileEqual,
    kFileNotEqual,
    kProductLess,
    kProductEqual,
    kProductNotEqual,
    kComponentLess,
    kComponentEqual,
    kComponentNotEqual,
    kSetLauncher,
    kLanguage,
    kTest,
    kComponentPatch,
    kComponent,
    kUniversal,
    kTargetVersion,
    kSourceVersion,
    kPatchVersion,
    kClosedBetaHack,
    kToolsPatch,
    kIgnoreBackupTnk,
    kFixFonts,
    kRepairlist,
    kProductCode,
    kDestBaseBuild,
    kSourceBaseBuild,
    kStandaloneBundle,
    kPatchType,
};

// Built on the first call and then reused for each parse; the language guarantees that the static
// is initialised once even with several threads.
const KeywordTable& Keywords() {
    static const KeywordTable table = [] {
        KeywordTable made;
        made.Init({{"PatchIndex", kPatchIndex},
                   {"DmlPatchIndex", kDmlPatchIndex},
                   {"FileVersionLessThan", kFileLess},
                   {"FileVersionEqualTo", kFileEqual},
                   {"FileVersionNotEqualTo", kFileNotEqual},
                   {"ProductVersionLessThan", kProductLess},
                   {"ProductVersionEqualTo", kProductEqual},
                   {"ProductVersionNotEqualTo", kProductNotEqual},
                   {"ComponentVersionLessThan", kComponentLess},
                   {"ComponentVersionEqualTo", kComponentEqual},
                   {"ComponentVersionNotEqualTo", kComponentNotEqual},
                   {"SetLauncher", kSetLauncher},
                   {"Language", kLanguage},
                   {"Test", kTest},
                   {"ComponentPatch", kComponentPatch},
                   {"Component", kComponent},
                   {"Universal", kUniversal},
                   {"TargetVersion", kTargetVersion},
                   {"SourceVersion", kSourceVersion},
                   {"PatchVersion", kPatchVersion},
                   {"ClosedBetaHack", kClosedBetaHack},
                   {"ToolsPatch", kToolsPatch},
                   {"IgnoreBackupTnk", kIgnoreBackupTnk},
                   {"FixFonts", kFixFonts},
                   {"Repairlist", kRepairlist},
                   {"ProductCode", kProductCode},
                   {"DestBaseBuildNumber", kDestBaseBuild},
                   {"SourceBaseBuildNumber", kSourceBaseBuild},
                   {"StandaloneBundle", kStandaloneBundle},
                   {"PatchType", kPatchType}});
        return made;
    }();
    return table;
}

// Ends a keyword and an unquoted launcher path. The gap between keyword and value is narrower:
// only spaces and tabs are skipped there.
bool IsWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

const char kInstallPathPrefix[] = "$(InstallPath)\\";

// Takes the program's path and drops its arguments: "$(InstallPath)\Game.exe" -x gives Game.exe.
// Quotes let the path contain spaces, and with no closing quote the rest of the line is taken. The
// prefix is removed because the result is relative to the install folder; it is compared
// case-sensitively, after the cut to 255 characters.
std::string LauncherPath(const std::string& value) {
    std::string path;
    if (!value.empty() && value[0] == '"') {
        const size_t close = value.find('"', 1);
        path = value.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        size_t end = 0;
        while (end < value.size() && !IsWhiteSpace(value[end]))
            ++end;
        path = value.substr(0, end);
    }
    path = path.substr(0, 255);
    if (path.compare(0, sizeof(kInstallPathPrefix) - 1, kInstallPathPrefix) == 0) {
        path.erase(0, sizeof(kInstallPathPrefix) - 1);
    }
    return path;
}

// Stores one less than the number in the text, so "5" becomes 4. The lowest number accepted is 2;
// text without leading digits reads as 0 and is refused like any other number out of range.
InstallerStatus PatchIndex(const std::string& value, PatchCommand& command) {
    const int number = std::atoi(value.c_str());
    if (number < 2 || number > GetHighestPatchNumber()) {
        return InstallerStatus::Error(FormatLocalized("Invalid PatchIndex \"%d\". {ContactTechSupport}", number));
    }
    command.patchIndex = number - 1;
    return InstallerStatus();
}

// For these components the base build lines are ignored. The test uses the component known so far,
// so the component line has to come before the build lines to have this effect.
bool IsServiceComponent(const std::string& component) {
    return component == "kmor-bin" || component == "kmor-base";
}

// Built anew for each line and holds a reference and a bare pointer, so it must not be kept beyond
// the call to HandleKeyword.
struct LineContext {
    const std::string& installFolder;
    const char* fileName;
    uint32_t line;
};

// Version conditions change nothing in the command: their status is the outcome, and a failing one
// stops the parse in ParsePatchCommandText.
InstallerStatus HandleKeyword(int32_t keyword, const std::string& value, PatchCommand& command, const LineContext& at) {
    PatchProcessValues& values = GetPatchProcessValues();
    switch (keyword) {
    case kPatchIndex:
    case kDmlPatchIndex:
        return PatchIndex(value, command);
    case kFileLess:
        // The first function selects which version is read from the file, the second how it is
        // compared; the six file and product cases differ only in this pair.
        return CompareVersion(value, at.installFolder, &Version::GetFileVersion, &CheckVersionLessThan, at.line);
    case kFileEqual:
        return CompareVersion(value, at.installFolder, &Version::GetFileVersion, &CheckVersionEqualTo, at.line);
    case kFileNotEqual:
        return CompareVersion(value, at.installFolder, &Version::GetFileVersion, &CheckVersionNotEqualTo, at.line);
    case kProductLess:
        return CompareVersion(value, at.installFolder, &Version::ReadProductVersion, &CheckVersionLessThan, at.line);
    case kProductEqual:
        return CompareVersion(value, at.installFolder, &Version::ReadProductVersion, &CheckVersionEqualTo, at.line);
    case kProductNotEqual:
        return CompareVersion(value, at.installFolder, &Version::ReadProductVersion, &CheckVersionNotEqualTo, at.line);
    case kComponentLess:
        return CompareComponentVersion(value, at.installFolder, &CheckVersionLessThan);
    case kComponentEqual:
        return CompareComponentVersion(value, at.installFolder, &CheckVersionEqualTo);
    case kComponentNotEqual:
        return CompareComponentVersion(value, at.installFolder, &CheckVersionNotEqualTo);
    case kSetLauncher: {
        // The program started when the installer ends must be the game's own.
        const std::string path = LauncherPath(value);
        // Checked before it is stored, so a refused path leaves the earlier launcher in place.
        InstallerStatus inside = CheckPatchPath(at.fileName, at.line, path);
        if (!inside.IsFailure())
            command.launcher = path;
        return inside;
    }
    case kLanguage: {
        // Four letters and the terminator.
        char code[5];
        InstallerStatus status = SetLanguage(value, code);
        if (!status.IsFailure())
            command.language = code;
        return status;
    }
    case kComponentPatch:
        command.component = value;
        // An exact match; any other component name leaves the flag as it was.
        if (value == "tools")
            values.toolsPatch = true;
        return InstallerStatus();
    case kComponent:
        command.component = value;
        return InstallerStatus();
    case kUniversal:
        // A PatchIndex line further down would replace this 0 again. The source version is set
        // only after the last line, so that a SourceVersion line cannot override it.
        command.patchIndex = 0;
        command.universal = true;
        return InstallerStatus();
    case kTargetVersion:
        values.targetVersion = value;
        return InstallerStatus();
    case kSourceVersion:
        values.sourceVersion = value;
        return InstallerStatus();
    case kPatchVersion:
        command.patchVersion = value;
        return InstallerStatus();
    case kClosedBetaHack:
    case kToolsPatch:
        values.toolsPatch = true;
        return InstallerStatus();
    case kIgnoreBackupTnk:
        values.ignoreBackup = true;
        return InstallerStatus();
    case kFixFonts:
        values.fixFonts = true;
        return InstallerStatus();
    case kRepairlist: {
        const std::string path = value.substr(0, 259);
        InstallerStatus inside = CheckPatchPath(at.fileName, at.line, path);
        if (inside.IsFailure())
            return inside;
        values.repairList = path;
        // The library receives a pointer into the stored string, which is why the path is kept in
        // the process-wide values. Assigning repairList can move its characters, so a change has
        // to be followed by this call again.
        KFileSetCallbackData(const_cast<char*>(values.repairList.c_str()));
        return InstallerStatus();
    }
    case kDestBaseBuild:
        if (!IsServiceComponent(command.component))
            command.destBaseBuild = value;
        return InstallerStatus();
    case kSourceBaseBuild:
        if (!IsServiceComponent(command.component))
            command.sourceBaseBuild = value;
        return InstallerStatus();
    case kStandaloneBundle:
        // Also turns off the target version check at the end of ParsePatchCommandText.
        InstallerState.runAgain = 1;
        return InstallerStatus();
    case kPatchType:
        // Exact spelling only; any other value counts as 0.
        command.patchType = value == "RetailToPTR" ? 1 : value == "PTRToPTR" ? 2 : 0;
        return InstallerStatus();
    default:  // "Test", "ProductCode"
        return InstallerStatus();
    }
}

}  // namespace

// One object for the whole process: apart from toolsPatch, which each parse clears, a value stays
// until another line sets it.
PatchProcessValues& GetPatchProcessValues() {
    static PatchProcessValues values;
    return values;
}

InstallerStatus ParsePatchCommandText(const std::string& installFolder, const char* data, uint32_t size,
                                      PatchCommand& command, const char* fileName) {
    PatchProcessValues& values = GetPatchProcessValues();
    // The flag may still be set from an earlier "patch.cmd", and it would switch off the version
    // check below.
    values.toolsPatch = false;
    TextLineReader reader;
    InstallerStatus kept = reader.SetBuffer(data, size);
    if (kept.IsFailure())
        return kept;
    const KeywordTable& keywords = Keywords();
    // Skipped lines count too, so that messages name the line number as it stands in the text.
    for (uint32_t number = 1; !reader.AtEnd(); ++number) {
        const std::string line = reader.ReadLine();
        size_t end = 0;
        while (end < line.size() && !IsWhiteSpace(line[end]) && line[end] != '\0')
            ++end;
        // Covers blank lines and also indented ones: a line that starts with white space has an
        // empty keyword and is passed over.
        if (end == 0)
            continue;
        int32_t keyword = 0;
        // Unknown keywords are ignored rather than refused.
        if (!keywords.Lookup(line.substr(0, end).c_str(), keyword))
            continue;
        size_t start = end;
        // For "PatchIndex   5" the keyword ends at 10 and the value starts at 13. A keyword with
        // nothing after it gets an empty value, and trailing blanks stay part of the value.
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
            ++start;
        kept.Merge(HandleKeyword(keyword, line.substr(start), command, LineContext{installFolder, fileName, number}));
        if (kept.IsFailure())
            return kept;
    }
    if (command.universal)
        values.sourceVersion = "Universal";
    // Raises a lower index to 2, including the 0 that Universal sets.
    if (!GetOptionString("forceincremental").empty() && command.patchIndex < 2)
        command.patchIndex = 2;
    if (!values.toolsPatch && InstallerState.runAgain == 0) {
        const Version::ComponentVersion target = Version::ComponentVersion::Parse(values.targetVersion.c_str());
        // Refuses a target of another product generation: with a major version of 2, a target
        // starting with 3 fails, while 2, 0 and anything from 4 up pass.
        if (target[0] < 4 && target[0] != 0 && target[0] != GetProductMajorVersion()) {
            return MakeExpectedVersionError(GetProductMajorVersion());
        }
    }
    return kept;
}

InstallerStatus ParsePatchCommand(const std::string& installFolder, ArchiveHandle archive, PatchCommand& command,
                                  const char* fileName) {
    // Cleared here as well, so that a failed read does not leave the flag from an earlier parse.
    GetPatchProcessValues().toolsPatch = false;
    Halvorix::Util::Buffer<0, unsigned char> buffer;
    const std::string external = GetOptionString("externalpatchcmd");
    InstallerStatus read;
    // The option replaces the archive's own text with that of a file; otherwise the archive has to
    // be one that OpenPatchArchive accepted before it is read.
    if (!external.empty()) {
        read = ReadInstallerFile(external.c_str(), buffer);
    } else {
        read = CheckPatchArchive(archive);
        if (!read.IsFailure())
            read = ReadTNKFile(fileName, archive, buffer);
    }
    if (read.IsFailure())
        return read;
    // The buffer is not a terminated string, so its size goes along.
    return ParsePatchCommandText(installFolder, reinterpret_cast<const char*>(buffer.Data()), uint32_t(buffer.Size()),
                                 command, fileName);
}

// Prefers the bundle folder for all versions when its target is newer than the component, then the
// folder named after the component's own version; empty when neither applies.
std::string FindComponentPatchFolder(const std::string& installFolder, const Version::ComponentRecord& component,
                                     ArchiveHandle archive) {
    const std::string product = Version::CodeToString(component.GetProduct());
    const std::string name = Version::CodeToString(component.GetComponent());
    const std::string versionText = component.GetVersionText();
    const std::string bundle = product + "." + name + ".All";
    PatchProcessValues& values = GetPatchProcessValues();
    // The names tried so far are kept as one text, such as "A.B.All|C.D.All|". A bundle is noted
    // before it is parsed, so it is parsed once per process, and a later call goes straight to the
    // versioned folder.
    if (values.triedComponentFolders.find(bundle) == std::string::npos) {
        values.triedComponentFolders += bundle + "|";
        const std::string file = bundle + "\\patch.cmd";
        if (KFileLocateFile(archive, file.c_str(), 0, nullptr) != 0) {
            // Only catches what the parse writes to a command, so the caller's command is
            // unaffected; the target version arrives through the shared values.
            PatchCommand own;
            const InstallerStatus status = ParsePatchCommand(installFolder, archive, own, file.c_str());
            if (status.GetLevel() <= InstallerStatus::MESSAGE) {
                const Version::ComponentVersion target = Version::ComponentVersion::Parse(values.targetVersion.c_str());
                // Compares the component's leading number with the target's fourth: against 9183,
                // a component at "8600" takes the bundle, while one at "9183" is already there and
                // falls through.
                if (target.IsValid() && std::atoi(versionText.c_str()) < target[3])
                    return bundle;
            }
        }
    }
    const std::string versioned = product + "." + name + "." + versionText;
    if (KFileLocateFile(archive, (versioned + "\\patch.cmd").c_str(), 0, nullptr) != 0)
        return versioned;
    return {};
}
