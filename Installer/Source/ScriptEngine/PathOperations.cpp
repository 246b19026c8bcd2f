/*
 * Carries the current source and target folders through the engine passes and records deletions
 * against them. The opening operations look their folder up again in each pass and write it to the
 * shared InstallerState; the closing ones empty the same field, so the operations between them
 * must run in script order. DeleteFile reads those fields in ConflictCheck, builds the full path
 * and leaves the deletion to the conflict manager, which is why its Execute does nothing. The
 * nonfatal pair switches a mode in the same shared state, at Execute only.
 */
#include "ScriptEngine/PathOperations.h"

#include <cstdlib>

#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/ShellFolders.h"
#include "Services/TextUtils.h"
#include "ScriptEngine/ConflictManager.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"

namespace {

// Values start at 1 because 0 in OpenSourceOrTargetPath::location means that no location was
// given. They must match the cases of ResolveLocation.
const KeywordTable& LocationKeywords() {
    static const KeywordTable table = [] {
        KeywordTable built;
        built.Init({{"root", 1},
                    {"user", 2},
                    {"uninstall", 3},
                    {"desktop", 4},
                    {"start_menu", 5},
                    {"start_menu_user", 6},
                    {"start_menu_user_root", 7},
                    {"my_documents_user", 8},
                    {"appdata_user", 9},
                    {"appdata_common", 10}});
        return built;
    }();
    return table;
}

std::string Expanded(const char* value) {
    return ::Symbols.Expand(value ? value : "");
}

}  // namespace

// Reading stops at the first character that is no digit: "12abc" gives 12 and "abc" gives 0, with
// no error for either. Callers that need a valid range check it themselves.
int32_t ReadScriptNumber(const std::string& text) {
    return int32_t(strtol(text.c_str(), nullptr, 10));
}

// An unknown value leaves the folder argument as it was, so the result must be checked before the
// folder is used.
bool ResolveLocation(int32_t location, std::string& folder) {
    switch (location) {
    case 1:
        // An empty folder is a valid answer here, which is why failure is told by the return value
        // and not by an empty string.
        folder.clear();
        return true;
    case 2:
        folder = GetInstallFolder();
        return true;
    case 3:
        folder = ::InstallerState.uninstallFolder;
        return true;
    case 4:
        folder = GetDesktopFolder();
        return true;
    case 5:
        folder = GetCommonStartMenuGroupFolder();
        return true;
    case 6:
        folder = GetUserStartMenuGroupFolder();
        return true;
    // The system gives this one without a separator; the paths inside are appended directly.
    case 7:
        folder = EnsureTrailingChar(GetProgramsFolder(), '\\');
        return true;
    case 8:
        folder = GetMyDocumentsFolder();
        return true;
    case 9:
        folder = GetLocalAppDataFolder();
        return true;
    case 10:
        folder = GetCommonAppDataFolder();
        return true;
    default:
        return false;
    }
}

// ---- source and target -----------------------------------------------------------------------

InstallerStatus OpenSourceOrTargetPath::SetLocation(const char* value) {
    int32_t found = 0;
    // The keyword is looked up as written, without expanding script variables. On an unknown one,
    // location keeps its earlier value.
    if (!LocationKeywords().Lookup(value ? value : "", found)) {
        return InstallerStatus::Error(
            FormatString("Unrecognized location \"%s\". (OpenSourceOrTargetPath::SetLocation)", value ? value : ""));
    }
    location = found;
    return InstallerStatus();
}

InstallerStatus OpenSourceOrTargetPath::Validate() {
    if (location == 0) {
        return InstallerStatus::Error(
            FormatLocalized("Location not specified. {ContactTechSupport} (OpenSourceOrTargetPath::Validate)"));
    }
    // Validation sets the folder too, so that the operations inside the element already find it in
    // their own Validate.
    return InternalExecute();
}

InstallerStatus OpenSourceOrTargetPath::InternalExecute() {
    std::string folder;
    // The folder is asked for in each pass instead of being stored with the operation: the closing
    // operation has emptied the field since the last pass, and the answer may have changed.
    if (!ResolveLocation(location, folder)) {
        return InstallerStatus::Error("Unknown target location. (OpenSourceOrTargetPath::InternalExecute)");
    }
    SetFolder(folder);
    return InstallerStatus();
}

const AttributeParser<OpenSourcePath>& OpenSourcePath::Table() {
    // Both attribute names lead to the same setter and the same field; if an element gives both,
    // the one handled last wins.
    static const AttributeParser<OpenSourcePath> table(
        {{"location", &OpenSourcePath::SetLocation}, {"destination", &OpenSourcePath::SetLocation}});
    return table;
}

void OpenSourcePath::SetFolder(const std::string& folder) {
    ::InstallerState.SetSourcePath(folder);
}

const AttributeParser<OpenTargetPath>& OpenTargetPath::Table() {
    static const AttributeParser<OpenTargetPath> table(
        {{"location", &OpenTargetPath::SetLocation}, {"destination", &OpenTargetPath::SetLocation}});
    return table;
}

void OpenTargetPath::SetFolder(const std::string& folder) {
    ::InstallerState.targetPath = folder;
}

// After this, paths are taken against an empty folder, the same state that location "root" sets.
InstallerStatus CloseSourcePath::ClearPath() {
    ::InstallerState.sourcePath.clear();
    return InstallerStatus();
}

InstallerStatus CloseTargetPath::ClearPath() {
    ::InstallerState.targetPath.clear();
    return InstallerStatus();
}

// ---- delete ----------------------------------------------------------------------------------

const AttributeParser<DeleteFile>& DeleteFile::Table() {
    static const AttributeParser<DeleteFile> table({{"type", &DeleteFile::SetType},
                                                    {"path", &DeleteFile::SetPath},
                                                    {"warning", &DeleteFile::SetWarning},
                                                    {"optional", &DeleteFile::SetOptional},
                                                    {"__use_source_path__", &DeleteFile::SetUseSourcePath}});
    return table;
}

InstallerStatus DeleteFile::SetType(const char* value) {
    static const KeywordTable types = [] {
        KeywordTable built;
        built.Init({{"file", kFile}, {"folder", kFolder}, {"recursive_folder", kRecursiveFolder}});
        return built;
    }();
    int32_t found = 0;
    if (!types.Lookup(value ? value : "", found)) {
        return InstallerStatus::Error(
            FormatString("Unrecognized delete type \"%s\". (DeleteFile::SetType)", value ? value : ""));
    }
    type = found;
    return InstallerStatus();
}

InstallerStatus DeleteFile::SetPath(const char* value) {
    path = Expanded(value);
    return InstallerStatus();
}

InstallerStatus DeleteFile::SetWarning(const char* value) {
    // Only stored here; ConflictCheck reports it together with the outcome of the deletion.
    warning = InstallerStatus::Warning(Expanded(value));
    return InstallerStatus();
}

InstallerStatus DeleteFile::SetOptional(const char* value) {
    optional = ReadScriptNumber(Expanded(value)) != 0;
    return InstallerStatus();
}

InstallerStatus DeleteFile::SetUseSourcePath(const char* value) {
    useSourcePath = ReadScriptNumber(Expanded(value)) != 0;
    return InstallerStatus();
}

InstallerStatus DeleteFile::Validate() {
    // Only the file type needs a path; both folder types pass without one.
    if (type == kFile && path.empty()) {
        return InstallerStatus::Error(
            FormatLocalized("Path not specified. {ContactTechSupport} (DeleteFile::Validate)"));
    }
    return InstallerStatus();
}

InstallerStatus DeleteFile::CalculateDiskSpaceAndInstallDuration() {
    installDuration = 1024.0f;
    diskSpace = 0;
    return InstallerStatus();
}

InstallerStatus DeleteFile::ConflictCheck() {
    // Starting from the warning makes a successful deletion still report it. The early returns for
    // optional items give an empty status instead, so nothing is said about an item that was not
    // there.
    InstallerStatus result = warning;
    const std::string& folder = useSourcePath ? ::InstallerState.sourcePath : ::InstallerState.targetPath;
    std::string full;
    InstallerStatus contained = ResolveScriptPath("delete", folder, path, full);
    // Returns before anything is recorded with the conflict manager, and without the script's
    // warning.
    if (contained.IsFailure()) {
        return contained;
    }
    const uint32_t pass = ::InstallerState.passNumber;
    switch (type) {
    case kFile:
        // The kind is asked for the current pass. An optional item of another kind, such as a
        // folder where a file is named, is skipped as well.
        if (optional && ::ConflictManager.GetCurrentObjectKind(pass, full) != 1) {
            return InstallerStatus();
        }
        return result.Merge(::ConflictManager.DeleteFile(pass, full));
    case kFolder:
        return DeleteFolder(pass, full, result);
    // Handles recursive_folder, which is recorded without asking whether the folder is empty; that
    // check is what sets the plain folder type apart.
    default:
        if (optional && ::ConflictManager.GetCurrentObjectKind(pass, full) != 2) {
            return InstallerStatus();
        }
        return result.Merge(::ConflictManager.DeleteFolder(pass, full));
    }
}

// Takes the warning as its starting result. An empty folder is recorded for deletion; one with
// contents is an error, or is left alone if optional.
InstallerStatus DeleteFile::DeleteFolder(uint32_t pass, const std::string& full, InstallerStatus result) {
    bool empty = true;
    result.Merge(::ConflictManager.IsFolderEmpty(pass, full, empty));
    if (!result.IsFailure() && empty) {
        if (optional && ::ConflictManager.GetCurrentObjectKind(pass, full) != 2) {
            return InstallerStatus();
        }
        return result.Merge(::ConflictManager.DeleteFolder(pass, full));
    }
    // Reached when the folder has contents or the check failed. For an optional folder both end
    // quietly, without the warning.
    if (optional) {
        return InstallerStatus();
    }
    // Still empty at this point means that the check itself failed, since an empty folder without
    // a failure has returned above. The result therefore holds that failure.
    if (empty) {
        return result;
    }
    return InstallerStatus::Error(
        FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} (DeleteFile::ConflictCheck/not empty)",
                        ToBackslashes(full).c_str()));
}

// ---- nonfatal --------------------------------------------------------------------------------

InstallerStatus BeginNonfatal::Create(const char** attributes, std::unique_ptr<FileOperation>& out) {
    // The list may be null or have a null first entry; both count as no attributes.
    if (attributes && attributes[0]) {
        return InstallerStatus::Error(
            FormatLocalized("Unrecognized attribute. {ContactTechSupport} (BeginNonfatal::Create)"));
    }
    out = std::make_unique<BeginNonfatal>();
    return InstallerStatus();
}

// Entered at Execute and not in Validate, so errors found while validating keep their level.
// EndNonfatal must run in the same pass to leave the mode again.
InstallerStatus BeginNonfatal::Execute() {
    ::InstallerState.EnterNonfatal();
    return InstallerStatus();
}

InstallerStatus EndNonfatal::Execute() {
    ::InstallerState.LeaveNonfatal();
    return InstallerStatus();
}
