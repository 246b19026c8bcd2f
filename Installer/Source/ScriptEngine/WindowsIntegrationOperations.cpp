/*
 * Turns script elements for shortcuts, registry values, DirectX, the installed-programs entry,
 * Games Explorer, the firewall and file associations into changes to Windows. A Table maps an
 * element's attributes to setters. Apart from shortcuts and DirectX, Execute changes nothing in
 * Windows itself: it hands the conflict manager a Registration, a list of strings whose first
 * names its kind. ApplyRegistration carries that list out at the commit, so both ends must agree
 * on the order of the fields. Several operations also add a line to InstallerState.uninstallLines,
 * which has to be there before the uninstall record is written.
 */
#include "ScriptEngine/WindowsIntegrationOperations.h"

#include <cstdio>

#include "Services/InstallLocation.h"
#include "Services/InstallServices.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "Services/WindowsIntegration.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Shell/ShellObjects.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "ScriptEngine/Conditions.h"
#include "ScriptEngine/ConflictManager.h"
#include "Services/Localization.h"
#include "ScriptEngine/PathOperations.h"
#include "Services/SymbolTable.h"
#include "System/File/File.h"
#include "packages/streaming/StreamingLayer.h"

namespace {

// Looks the value up in the keyword table; the error names the value.
InstallerStatus ReadKeyword(const KeywordTable& table, const char* value, const char* format, int32_t& out) {
    // The text is expanded before the lookup, so a script may give a keyword through a symbol. The
    // format needs a single %s, which takes the expanded text.
    const std::string text = ExpandAttribute(value);
    if (!table.Lookup(text.c_str(), out))
        return InstallerStatus::Error(FormatLocalized(format, text.c_str()));
    return InstallerStatus();
}

void AddUninstallLine(const std::string& line) {
    ::InstallerState.uninstallLines.push_back(line);
}

std::string FileNamePart(const std::string& path) {
    // Both kinds of slash end a folder name. "bin/Game.exe" gives "Game.exe" and a name without
    // slashes comes back whole, but "bin/" gives an empty text, which is why RecordShortcut strips
    // trailing slashes first.
    const size_t last = path.find_last_of("\\/");
    return last == std::string::npos ? path : path.substr(last + 1);
}

// A WARNING for an ERROR or worse; anything milder as it is.
InstallerStatus NoWorseThanWarning(InstallerStatus status) {
    return status.GetLevel() >= InstallerStatus::ERROR ? InstallerStatus::Warning(status.Text()) : status;
}

// The GUID that the text names, without braces; false for any other text.
bool ParseGuidText(const std::string& text, GUID& out) {
    const std::u16string wide = Utf8ToWide(text);
    return !text.empty() && UuidFromStringW(wide.c_str(), &out) == RPC_S_OK;
}

// The task folders of both scopes that the system has.
std::vector<std::string> TaskFolders() {
    std::vector<std::string> folders;
    // The user's own folder comes first, then the one for all users. A folder that cannot be found
    // is left out, so the list may be empty; NextTaskIndex then finds nothing taken and answers 0.
    for (bool allUsers : {false, true}) {
        std::string folder;
        if (GetKnownFolderPath(folder, allUsers))
            folders.push_back(folder);
    }
    return folders;
}

InstallerStatus TaskFailed(const std::string& task, const std::string& reason) {
    return InstallerStatus::Warning(
        FormatString("The Games Explorer task \"%s\" could not be made: %s.", task.c_str(), reason.c_str()));
}

}  // namespace

std::string ExpandAttribute(const char* value) {
    return ::Symbols.Expand(value ? value : "");
}

bool ExpandFlagAttribute(const char* value) {
    return ReadScriptNumber(ExpandAttribute(value)) != 0;
}

// ---- create_shortcut -------------------------------------------------------------------------

const AttributeParser<CreateShortcut>& CreateShortcut::Table() {
    static const AttributeParser<CreateShortcut> table(
        {{"origin", &CreateShortcut::SetOrigin},
         {"path", &CreateShortcut::SetText<&CreateShortcut::path>},
         {"shortcut_name", &CreateShortcut::SetText<&CreateShortcut::shortcutName>},
         {"tooltip", &CreateShortcut::SetText<&CreateShortcut::tooltip>},
         {"is_desktop_shortcut", &CreateShortcut::SetFlag<&CreateShortcut::isDesktopShortcut>},
         {"conflict", &CreateShortcut::SetConflict},
         {"uninstall", &CreateShortcut::SetUninstall},
         {"optional", &CreateShortcut::SetFlag<&CreateShortcut::optional>}});
    return table;
}

InstallerStatus CreateShortcut::SetOrigin(const char* value) {
    static const KeywordTable origins = [] {
        KeywordTable built;
        built.Init({{"source", kSource}, {"user", kUser}, {"uninstall", kUninstall}});
        return built;
    }();
    return ReadKeyword(origins, value,
                       "Unrecognized shortcut origin \"%s\". {ContactTechSupport} (CreateShortcut::SetOrigin)", origin);
}

InstallerStatus CreateShortcut::SetConflict(const char* value) {
    return conflict.Parse(ExpandAttribute(value).c_str());
}

InstallerStatus CreateShortcut::SetUninstall(const char* value) {
    return uninstall.SetUninstallType(ExpandAttribute(value).c_str());
}

InstallerStatus CreateShortcut::Validate() {
    // Each message names the attribute that may be present, since the missing one has nothing to
    // show: without a path the shortcut's name is given, without a name the path.
    if (path.empty()) {
        return InstallerStatus::Error(FormatLocalized(
            "Shortcut source path for \"%s\" not specified. {ContactTechSupport} (CreateShortcut::Validate)",
            ToBackslashes(shortcutName).c_str()));
    }
    if (shortcutName.empty()) {
        return InstallerStatus::Error(
            FormatLocalized("Shortcut path for \"%s\" not specified. {ContactTechSupport} (CreateShortcut::Validate)",
                            ToBackslashes(path).c_str()));
    }
    return uninstall.ValidateForFile();
}

InstallerStatus CreateShortcut::CalculateDiskSpaceAndInstallDuration() {
    installDuration = 32768.0f;
    diskSpace = 2048;
    return InstallerStatus();
}

InstallerStatus CreateShortcut::ResolvePaths(std::string& source, std::string& shortcut) const {
    // The source is resolved against the install folder for kUser, the uninstall folder for
    // kUninstall and the source path otherwise, while the link itself goes under the target path.
    // ".lnk" is added without a look at the name: "Play" becomes "Play.lnk", and "Play.lnk" would
    // become "Play.lnk.lnk". The link path is formed even after its resolve failed, so a caller
    // has to test the status before using it.
    const std::string& folder = origin == kUser        ? GetInstallFolder()
                                : origin == kUninstall ? ::InstallerState.uninstallFolder
                                                       : ::InstallerState.sourcePath;
    InstallerStatus status = ResolveScriptPath("create_shortcut", folder, path, source);
    if (status.IsFailure())
        return status;
    std::string link;
    status = ResolveScriptPath("create_shortcut", ::InstallerState.targetPath, shortcutName, link);
    shortcut = FormatString("%s.lnk", link.c_str());
    return status;
}

// Runs one step of the shortcut with its resolved paths. ConflictCheck and Execute both go through
// here, so they work out the paths in the same way and leave out the same shortcuts. An unwanted
// desktop shortcut counts as a success; were it left out in the check alone, Execute would ask for
// a staged file that was not recorded.
InstallerStatus CreateShortcut::ForWantedShortcut(Step step) {
    if (isDesktopShortcut && !::InstallerState.desktopShortcuts)
        return InstallerStatus();
    std::string source, shortcut;
    const InstallerStatus status = ResolvePaths(source, shortcut);
    if (status.IsFailure())
        return status;
    return (this->*step)(source, shortcut, ::InstallerState.passNumber);
}

InstallerStatus CreateShortcut::ConflictCheck() {
    return ForWantedShortcut(&CreateShortcut::RecordShortcut);
}

InstallerStatus CreateShortcut::RecordShortcut(const std::string& source, const std::string& shortcut, uint32_t pass) {
    InstallerStatus status;
    // Kind 0 is taken as nothing being there: a source that does not exist as of this pass is an
    // error, and no file is recorded for the link.
    if (::ConflictManager.GetCurrentObjectKind(pass, source) == 0) {
        status = InstallerStatus::Error(
            FormatLocalized("{CouldntCreateShortcut%s}", ToBackslashes(shortcut).c_str()) +
            FormatLocalized(" {File%sNotFound}", FileNamePart(StripTrailingSlashes(source)).c_str()));
    } else {
        status = ::ConflictManager.AddFileOptional(pass, shortcut, uninstall, conflict, optional);
    }
    // An optional shortcut does not hold up the install: a warning or worse from either branch
    // becomes SUCCESS with its text kept. MakeShortcut therefore has to find out for itself
    // whether a file was recorded.
    if (optional && status.GetLevel() >= InstallerStatus::WARNING)
        status = InstallerStatus(InstallerStatus::SUCCESS, status.Text());
    return status;
}

InstallerStatus CreateShortcut::Execute() {
    return ForWantedShortcut(&CreateShortcut::MakeShortcut);
}

InstallerStatus CreateShortcut::MakeShortcut(const std::string& source, const std::string& shortcut, uint32_t pass) {
    // RecordShortcut may have passed over an optional shortcut, and then there is no staged file
    // to fill.
    if (optional && !::ConflictManager.HasCreatedFile(pass, shortcut))
        return InstallerStatus();
    // When a later pass changes the same link, what this pass would write is not the final state,
    // so nothing is made here.
    if (::ConflictManager.IsChangedAfterPass(pass, shortcut))
        return InstallerStatus();
    // Every change is recorded by now: what the install leaves at the target is known.
    if (::ConflictManager.GetCurrentObjectKind(::ConflictManager.GetLastPass(), source) == 0) {
        return InstallerStatus::Warning(
            FormatLocalized("{CouldntCreateShortcut%s} ", shortcutName.c_str()) +
            FormatLocalized("{File%sNotFound} {ContactTechSupport} (CreateShortcut::Execute)",
                            ToBackslashes(source).c_str()));
    }
    // The link names its target where the commit puts it; its bytes go into the staged file, so
    // the commit places a whole shortcut or none.
    const std::string staged = ::ConflictManager.GetObjectPath(pass, shortcut);
    return NoWorseThanWarning(CreateShortcutWithStatus(source, staged, tooltip, shortcut));
}

// ---- registry_key ----------------------------------------------------------------------------

const AttributeParser<CreateRegistryKey>& CreateRegistryKey::Table() {
    static const AttributeParser<CreateRegistryKey> table(
        {{"key_name", &CreateRegistryKey::SetText<&CreateRegistryKey::keyName>},
         {"value_name", &CreateRegistryKey::SetText<&CreateRegistryKey::valueName>},
         {"where", &CreateRegistryKey::SetWhere},
         {"string", &CreateRegistryKey::SetString},
         {"dword", &CreateRegistryKey::SetDword},
         {"target_path", &CreateRegistryKey::SetTargetPath},
         {"target_alias", &CreateRegistryKey::SetTargetAlias}});
    return table;
}

InstallerStatus CreateRegistryKey::SetWhere(const char* value) {
    static const KeywordTable places = [] {
        KeywordTable built;
        // Validate takes 0 for an unset place, so a new place needs a nonzero value. SaveValue
        // narrows it to a byte, so it must not go above 255 either.
        built.Init({{"user", 1}, {"kettlemoor", 2}, {"machine", 4}});
        return built;
    }();
    return ReadKeyword(places, value,
                       "Unknown registry key destination \"%s\"! {ContactTechSupport} "
                       "(CreateRegistryKey::SetRegistryDestination)",
                       where);
}

// The four value setters each set valueType, so if a script gives more than one of these
// attributes, the last one read decides. The string and the two targets share the field text,
// while the dword has its own in number; Execute picks between them by valueType.
InstallerStatus CreateRegistryKey::SetString(const char* value) {
    text = ExpandAttribute(value);
    valueType = kString;
    return InstallerStatus();
}

InstallerStatus CreateRegistryKey::SetDword(const char* value) {
    number = uint32_t(ReadScriptNumber(ExpandAttribute(value)));
    valueType = kDword;
    return InstallerStatus();
}

InstallerStatus CreateRegistryKey::SetTargetPath(const char* value) {
    text = ExpandAttribute(value);
    valueType = kTargetPath;
    return InstallerStatus();
}

InstallerStatus CreateRegistryKey::SetTargetAlias(const char* value) {
    text = ExpandAttribute(value);
    valueType = kTargetAlias;
    return InstallerStatus();
}

InstallerStatus CreateRegistryKey::Validate() {
    // The first gap in this order is the one reported. An empty value name is refused, so a key's
    // default value cannot be set through this element.
    const char* missing = where == 0           ? "Registry key flags left unspecified."
                          : valueType == kNone ? "Registry key type left unspecified."
                          : keyName.empty()    ? "Registry key name left unspecified."
                          : valueName.empty()  ? "Registry value name left unspecified."
                                               : nullptr;
    if (missing) {
        return InstallerStatus::Error(
            FormatLocalized("%s {ContactTechSupport} (CreateRegistryKey::Validate)", missing));
    }
    // The place goes into the line as its number, the form that RemoveRegistryKey::SetFlags reads:
    // "machine" is written as flags="4". A line added after create_uninstall_data has executed
    // would be missing from the record, so it is added as early as validation.
    AddUninstallLine(FormatString("<remove_registry_key key=\"%s\" value=\"%s\" flags=\"%u\" />",
                                  XmlEscape(keyName).c_str(), XmlEscape(valueName).c_str(), unsigned(where)));
    return InstallerStatus();
}

InstallerStatus CreateRegistryKey::CalculateDiskSpaceAndInstallDuration() {
    installDuration = 1024.0f;
    diskSpace = 256;
    return InstallerStatus();
}

InstallerStatus CreateRegistryKey::Execute() {
    // The data travels as text whatever its type. A dword 5 for the machine becomes "value", key,
    // name, "4", "dword", "5", and SaveValue turns the numbers back. Both target kinds are
    // resolved against the target path and sent as plain strings with backslashes; if the resolve
    // fails, the value is not queued and a warning at worst comes back.
    std::string data = valueType == kDword ? std::to_string(number) : text;
    if (valueType == kTargetPath || valueType == kTargetAlias) {
        std::string full;
        InstallerStatus contained = ResolveScriptPath("registry_key", ::InstallerState.targetPath, text, full);
        if (contained.IsFailure())
            return NoWorseThanWarning(contained);
        data = ToBackslashes(full);
    }
    ::ConflictManager.AddRegistration(
        {"value", keyName, valueName, std::to_string(where), valueType == kDword ? "dword" : "string", data});
    return InstallerStatus();
}

// ---- remove_registry_key ---------------------------------------------------------------------

const AttributeParser<RemoveRegistryKey>& RemoveRegistryKey::Table() {
    static const AttributeParser<RemoveRegistryKey> table(
        {{"key", &RemoveRegistryKey::SetText<&RemoveRegistryKey::keyName>},
         {"value", &RemoveRegistryKey::SetText<&RemoveRegistryKey::valueName>},
         {"flags", &RemoveRegistryKey::SetFlags},
         {"optional", &RemoveRegistryKey::SetFlag<&RemoveRegistryKey::optional>}});
    return table;
}

InstallerStatus RemoveRegistryKey::SetFlags(const char* value) {
    flags = ReadScriptNumber(ExpandAttribute(value));
    return InstallerStatus();
}

InstallerStatus RemoveRegistryKey::Validate() {
    const char* missing = flags == 0          ? "Registry key flags left unspecified."
                          : keyName.empty()   ? "Registry key name left unspecified."
                          : valueName.empty() ? "Registry value name left unspecified."
                                              : nullptr;
    if (missing) {
        return InstallerStatus::Error(
            FormatLocalized("%s {ContactTechSupport} (RemoveRegistryKey::Validate)", missing));
    }
    return InstallerStatus();
}

// The optional flag goes along as "1" or "0": at the commit, RemoveValue accepts a failed removal
// when it is "1".
InstallerStatus RemoveRegistryKey::Execute() {
    ::ConflictManager.AddRegistration({"remove", keyName, valueName, std::to_string(flags), optional ? "1" : "0"});
    return InstallerStatus();
}

// ---- install_directx -------------------------------------------------------------------------

const AttributeParser<InstallDirectX>& InstallDirectX::Table() {
    static const AttributeParser<InstallDirectX> table(
        {{"minimum_version", &InstallDirectX::SetMinimumVersion},
         {"version_string", &InstallDirectX::SetText<&InstallDirectX::versionString>},
         {"using_cd_title", &InstallDirectX::SetText<&InstallDirectX::cdTitle>},
         {"cd_file", &InstallDirectX::SetText<&InstallDirectX::cdFile>},
         {"cd_name", &InstallDirectX::SetText<&InstallDirectX::cdName>}});
    return table;
}

InstallerStatus InstallDirectX::SetMinimumVersion(const char* value) {
    unsigned major = 0;
    unsigned minor = 0;
    // Both numbers are hexadecimal: "9,1c" gives 9 and 28, and "10" gives 16 with a minor of 0.
    // Text that does not begin with a number changes neither field, so a major that was not set
    // before stays 0 and Validate reports the version as missing.
    if (std::sscanf(ExpandAttribute(value).c_str(), "%x,%x", &major, &minor) >= 1) {
        minimumMajor = major;
        minimumMinor = minor;
    }
    return InstallerStatus();
}

InstallerStatus InstallDirectX::Validate() {
    // These two fields carry the outcome to Execute and are reset so that a repeated validation
    // starts afresh. runSetup means that the setup files were found; without it Execute returns
    // result, which stays a success unless the user chose to go on without the files.
    runSetup = false;
    result = InstallerStatus();
    if (minimumMajor == 0) {
        return InstallerStatus::Error(
            FormatLocalized("No minimum version specified. {ContactTechSupport} (InstallDirectX::Validate)"));
    }
    // With streaming initialized, DirectX setup is passed over without a question.
    if (Streaming::IsInitialized())
        return InstallerStatus();
    const std::string folder = std::string(GetBootstrapPath()) + "DirectX\\";
    bool found = File::GetKind(folder.c_str()) == File::kKindDirectory;
    if (!found && !cdFile.empty() && !cdName.empty()) {
        InstallerStatus named = CheckScriptPathNames("install_directx", cdFile);
        if (named.IsFailure())
            return named;
        // The || stops at the first success, so the user is prompted for the media only if no
        // volume was found by title and file. This step is reached when there is no DirectX folder
        // under the bootstrap path and the script gives both cd_file and cd_name.
        found = !QueryVolumeName(cdTitle, cdFile).empty() || !PromptForMedia(cdTitle, cdFile, cdName).empty();
    }
    if (found) {
        runSetup = true;
        return InstallerStatus();
    }
    const InstallerStatus question = InstallerStatus::Warning(FormatLocalized("{Folder%sNotFound}", "DirectX"));
    // Any answer but 1 cancels. With 1 the install goes on, and the missing folder is put into
    // result as a message for Execute to return.
    if (ShowStatusMessage(question, "{ConflictWarning}", "{Install}", "{Cancel}") != 1)
        return InstallerStatus::Cancel(std::string());
    result = InstallerStatus::Message(FormatLocalized("{ErrorInstallingDirectX} {Folder%sNotFound}", "DirectX"));
    return InstallerStatus();
}

InstallerStatus InstallDirectX::Execute() {
    if (!runSetup)
        return result;
    bool restart = false;
    InstallerStatus status = RunDirectXSetup(minimumMajor, minimumMinor, versionString, restart);
    if (status.GetLevel() == InstallerStatus::CANCEL)
        RequestInstallCancel();  // the user's answer: the run stops as cancelled, not as failed
    // Checked apart from the status, so a restart that setup asks for is noted even when it failed
    // or was cancelled.
    if (restart) {
        ::Conditions.Set("PromptForRestart", true);
        ::Conditions.Set("RestartRequired", true);
    }
    return status;
}

// ---- add_remove_programs and its version -----------------------------------------------------

const AttributeParser<CreateAddRemoveProgramsEntry>& CreateAddRemoveProgramsEntry::Table() {
    static const AttributeParser<CreateAddRemoveProgramsEntry> table(
        {{"product", &CreateAddRemoveProgramsEntry::SetProduct},
         {"icon_path", &CreateAddRemoveProgramsEntry::SetText<&CreateAddRemoveProgramsEntry::iconPath>},
         {"uninstaller_path", &CreateAddRemoveProgramsEntry::SetText<&CreateAddRemoveProgramsEntry::uninstallerPath>}});
    return table;
}

InstallerStatus CreateAddRemoveProgramsEntry::SetProduct(const char* value) {
    // Product data is asked here, not Symbols. It gives an empty text for an unknown name other
    // than DisplayProductName, so product="{NoSuchKey}" ends up empty and Validate reports the
    // product name as missing.
    product = ::InstallerProductData.Expand(value ? value : "");
    return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::Validate() {
    const char* missing = product.empty()           ? "Product name left unspecified."
                          : iconPath.empty()        ? "Path to icon file left unspecified."
                          : uninstallerPath.empty() ? "Path to uninstaller left unspecified."
                                                    : nullptr;
    if (missing) {
        return InstallerStatus::Error(
            FormatLocalized("%s {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)", missing));
    }
    AddUninstallLine(FormatString("<uninstall_add_remove_programs product=\"%s\" />", XmlEscape(product).c_str()));
    return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::CalculateDiskSpaceAndInstallDuration() {
    installDuration = 32768.0f;
    diskSpace = 1024;
    return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::Execute() {
    std::string icon, uninstaller;
    InstallerStatus status = ResolveScriptPath("add_remove_programs", ::InstallerState.targetPath, iconPath, icon);
    // The icon lies under the target path and the uninstaller under the uninstall folder, so each
    // has its own base. The second is resolved if the first passed, and a failure of either gives
    // a warning at worst and no entry.
    if (!status.IsFailure()) {
        status =
            ResolveScriptPath("add_remove_programs", ::InstallerState.uninstallFolder, uninstallerPath, uninstaller);
    }
    if (status.IsFailure())
        return NoWorseThanWarning(status);
    // Has is asked first so that an absent key gives an empty version, not the text that Expand
    // puts in place of a missing name.
    const std::string version = ::PageLocalization.Has("DisplayedInstallerVersion")
                                    ? ::PageLocalization.Expand("{DisplayedInstallerVersion}")
                                    : std::string();
    ::ConflictManager.AddRegistration({"uninstall", product, icon, uninstaller, ::InstallerState.targetPath, version});
    return InstallerStatus();
}

const AttributeParser<UpdateAddRemoveProgramsVersion>& UpdateAddRemoveProgramsVersion::Table() {
    static const AttributeParser<UpdateAddRemoveProgramsVersion> table(
        {{"version", &UpdateAddRemoveProgramsVersion::SetText<&UpdateAddRemoveProgramsVersion::version>},
         {"product", &UpdateAddRemoveProgramsVersion::SetText<&UpdateAddRemoveProgramsVersion::product>}});
    return table;
}

InstallerStatus UpdateAddRemoveProgramsVersion::Execute() {
    ::ConflictManager.AddRegistration({"version", product, version});
    return InstallerStatus();
}

// ---- register_games_explorer -----------------------------------------------------------------

const AttributeParser<RegisterInGamesExplorer>& RegisterInGamesExplorer::Table() {
    static const AttributeParser<RegisterInGamesExplorer> table(
        {{"guid", &RegisterInGamesExplorer::SetGuid},
         {"executable", &RegisterInGamesExplorer::SetText<&RegisterInGamesExplorer::executable>}});
    return table;
}

// The GUID goes into the shared state and not into this object, because the play and support tasks
// have no guid attribute and take theirs from there when they are built. This element therefore
// has to be read before the task elements.
InstallerStatus RegisterInGamesExplorer::SetGuid(const char* value) {
    ::InstallerState.gamesExplorerGuid = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus RegisterInGamesExplorer::Validate() {
    // The same version test stands in Execute: where the game is not registered, the record gets
    // no line to unregister it.
    if (IsWindowsVistaOrLater()) {
        AddUninstallLine(FormatString("<unregister_game_explorer guid=\"%s\" />",
                                      XmlEscape(::InstallerState.gamesExplorerGuid).c_str()));
    }
    return InstallerStatus();
}

// The product name goes along for the text of a possible warning; RegisterGame works from the
// definition path, the install folder and the GUID. A path that cannot be resolved drops the
// registration.
InstallerStatus RegisterInGamesExplorer::Execute() {
    if (!IsWindowsVistaOrLater())
        return InstallerStatus();
    std::string definition;
    const InstallerStatus status =
        ResolveScriptPath("register_games_explorer", GetInstallFolder(), executable, definition);
    if (status.IsFailure())
        return NoWorseThanWarning(status);
    ::ConflictManager.AddRegistration({"games_explorer", definition, GetInstallFolder(),
                                       ::InstallerState.gamesExplorerGuid,
                                       ::InstallerProductData.Expand("{DisplayProductName}")});
    return InstallerStatus();
}

// ---- play_task and support_task --------------------------------------------------------------

namespace {

// Symbols, then the product data when that changed nothing, then the page texts when empty.
std::string TaskText(const char* value) {
    const std::string raw = value ? value : "";
    std::string text = ::Symbols.Expand(raw);
    // An unchanged text is taken to mean that Symbols had nothing to fill in. With "{A} {B}" and A
    // alone known to Symbols, the text has changed, so the product data is not asked for B.
    // Product data turns an unknown name into nothing, so a text made of just such a placeholder
    // comes out empty and goes on to the page texts. Text without placeholders passes through
    // unchanged.
    if (text == raw)
        text = ::InstallerProductData.Expand(raw);
    if (text.empty())
        text = ::PageLocalization.Expand(raw);
    return text;
}

}  // namespace

GamesExplorerTask::GamesExplorerTask() : guid(::InstallerState.gamesExplorerGuid) {}

InstallerStatus GamesExplorerTask::SetName(const char* value) {
    name = TaskText(value);
    return InstallerStatus();
}

InstallerStatus GamesExplorerTask::SetFile(const char* value) {
    file = TaskText(value);
    return InstallerStatus();
}

InstallerStatus GamesExplorerTask::Execute() {
    if (!IsWindowsVistaOrLater())
        return InstallerStatus();
    // The name becomes the link's file name: it stays inside the task's folder.
    const InstallerStatus named = CheckScriptPath("play_task", "\\", name);
    if (named.IsFailure())
        return NoWorseThanWarning(named);
    // The parsed GUID is not used further: the check stops a bad one before anything is queued,
    // and the registration carries the text, which the commit parses again. ReadGuid reports a bad
    // GUID as a warning, hence the test on the level.
    GUID instance;
    const InstallerStatus read = ReadGuid(instance);
    return read.GetLevel() >= InstallerStatus::WARNING ? read : CreateTask();
}

InstallerStatus GamesExplorerTask::ReadGuid(GUID& out) const {
    out = GUID{};
    if (!ParseGuidText(guid, out)) {
        return TaskFailed(name, FormatString("the Games Explorer GUID \"%s\" is not a GUID; <register_games_explorer> "
                                             "must come first",
                                             guid.c_str()));
    }
    return InstallerStatus();
}

const AttributeParser<GamesExplorerPlayTask>& GamesExplorerPlayTask::Table() {
    static const AttributeParser<GamesExplorerPlayTask> table(
        {{"name", &GamesExplorerPlayTask::SetName},
         {"file", &GamesExplorerPlayTask::SetFile},
         {"args", &StoredAttributes<GamesExplorerPlayTask>::SetText<&GamesExplorerPlayTask::args>},
         {"working_dir", &StoredAttributes<GamesExplorerPlayTask>::SetText<&GamesExplorerPlayTask::workingDir>},
         {"all_users", &GamesExplorerTask::SetFlag<&GamesExplorerTask::allUsers>}});
    return table;
}

// The file is resolved under the target path, while the arguments and a given working directory
// are queued as the fields hold them. An empty working directory means the target path.
InstallerStatus GamesExplorerPlayTask::CreateTask() {
    std::string target;
    const InstallerStatus status =
        ResolveScriptPath("play_task", EnsureTrailingChar(::InstallerState.targetPath, '\\'), file, target);
    if (status.IsFailure())
        return NoWorseThanWarning(status);
    const std::string working = workingDir.empty() ? ::InstallerState.targetPath : workingDir;
    ::ConflictManager.AddRegistration({"play_task", guid, name, target, args, working, allUsers ? "1" : "0"});
    return InstallerStatus();
}

const AttributeParser<GamesExplorerSupportTask>& GamesExplorerSupportTask::Table() {
    static const AttributeParser<GamesExplorerSupportTask> table(
        {{"name", &GamesExplorerSupportTask::SetName},
         {"file", &GamesExplorerSupportTask::SetFile},
         {"all_users", &GamesExplorerTask::SetFlag<&GamesExplorerTask::allUsers>}});
    return table;
}

// Unlike the play task's, the file is queued as it stands, without being resolved against a
// folder.
InstallerStatus GamesExplorerSupportTask::CreateTask() {
    ::ConflictManager.AddRegistration({"support_task", guid, name, file, allUsers ? "1" : "0"});
    return InstallerStatus();
}

// ---- windows_firewall_add_app ----------------------------------------------------------------

const AttributeParser<WindowsFirewallAddApp>& WindowsFirewallAddApp::Table() {
    static const AttributeParser<WindowsFirewallAddApp> table(
        {{"display_name", &WindowsFirewallAddApp::SetText<&WindowsFirewallAddApp::displayName>},
         {"executable", &WindowsFirewallAddApp::SetText<&WindowsFirewallAddApp::executable>}});
    return table;
}

InstallerStatus WindowsFirewallAddApp::Validate() {
    if (executable.empty()) {
        return InstallerStatus::Error(
            FormatLocalized("Executable left unspecified. {ContactTechSupport} (WindowsFirewallAddApp::Validate)"));
    }
    if (displayName.empty()) {
        return InstallerStatus::Error(
            FormatLocalized("Display name left unspecified. {ContactTechSupport} (WindowsFirewallAddApp::Validate)"));
    }
    return InstallerStatus();
}

// The uninstall line holds the full program path with backslashes, so the path is resolved here as
// well as in Execute. A failure is returned with its own level here, whereas Execute makes it a
// warning at worst.
InstallerStatus WindowsFirewallAddApp::Preflight() {
    std::string program;
    InstallerStatus status = ResolveScriptPath("windows_firewall_add_app", GetInstallFolder(), executable, program);
    if (!status.IsFailure()) {
        AddUninstallLine(FormatString("<windows_firewall_remove_app executable=\"%s\" />",
                                      XmlEscape(ToBackslashes(program)).c_str()));
    }
    return status;
}

InstallerStatus WindowsFirewallAddApp::Execute() {
    std::string program;
    const InstallerStatus status =
        ResolveScriptPath("windows_firewall_add_app", GetInstallFolder(), executable, program);
    if (status.IsFailure())
        return NoWorseThanWarning(status);
    ::ConflictManager.AddRegistration({"firewall", program, displayName});
    return InstallerStatus();
}

// ---- register_file_association ---------------------------------------------------------------

const AttributeParser<RegisterFileAssociation>& RegisterFileAssociation::Table() {
    static const AttributeParser<RegisterFileAssociation> table(
        {{"extension", &RegisterFileAssociation::SetText<&RegisterFileAssociation::extension>},
         {"file_type", &RegisterFileAssociation::SetText<&RegisterFileAssociation::fileType>},
         {"executable", &RegisterFileAssociation::SetText<&RegisterFileAssociation::executable>},
         {"icon_index", &RegisterFileAssociation::SetText<&RegisterFileAssociation::iconIndex>}});
    return table;
}

InstallerStatus RegisterFileAssociation::Execute() {
    std::string full;
    InstallerStatus status =
        ResolveScriptPath("register_file_association", ::InstallerState.targetPath, executable, full);
    if (status.IsFailure())
        return status;
    executable = full;
    // The uninstall line gets just the file name, the same part that WriteAssociation puts under
    // "Applications". The line is added in Execute, so this operation has to run before
    // create_uninstall_data for it to reach the record.
    const std::string exeName = FileNamePart(executable);
    ::ConflictManager.AddRegistration({"association", extension, fileType, executable, iconIndex});
    AddUninstallLine(FormatString("<remove_file_association extension=\"%s\" file_type=\"%s\" executable=\"%s\" />",
                                  XmlEscape(extension).c_str(), XmlEscape(fileType).c_str(),
                                  XmlEscape(exeName).c_str()));
    return status;
}

// ---- the registrations, as the commit makes them ----------------------------------------------

namespace {

uint32_t ReadNumberField(const std::string& text) {
    // The number fields are made with std::to_string, which fits base 10; text that is no number
    // gives 0.
    return uint32_t(strtoul(text.c_str(), nullptr, 10));
}

InstallerStatus SaveValue(const Registration& r) {
    const std::string &key = r[1], &value = r[2];
    const uint8_t where = uint8_t(ReadNumberField(r[3]));
    // Fields 1 to 5 are key, value name, place, type and data, in the order in which
    // CreateRegistryKey::Execute lists them. Any type but "dword" is saved as a string.
    const bool saved = r[4] == "dword" ? KRegCompatSaveNumber(key.c_str(), value.c_str(), where, ReadNumberField(r[5]), true)
                                       : KRegCompatSaveString(key.c_str(), value.c_str(), where, r[5].c_str(), true);
    if (saved)
        return InstallerStatus();
    return InstallerStatus::Warning(
        FormatLocalized("{CouldntCreateRegistryKey%s%s} (Windows error %u) (CreateRegistryKey::Postflight)",
                        key.c_str(), value.c_str(), unsigned(GetLastError())));
}

InstallerStatus RemoveValue(const Registration& r, bool again) {
    // Three outcomes count as done: the value was deleted, the registration is optional, or this
    // is a repeated run and the value is no longer there, since the earlier run may have removed
    // it. On a first run, a missing value that is not optional gives a warning.
    if (KRegCompatDeleteValue(r[1].c_str(), r[2].c_str(), uint8_t(ReadNumberField(r[3]))) || r[4] == "1" ||
        (again && GetLastError() == ERROR_FILE_NOT_FOUND))
        return InstallerStatus();
    return InstallerStatus::Warning(FormatLocalized("{ErrorRemovingRegistryKey%s%s} (Windows error %u)", r[1].c_str(),
                                                    r[2].c_str(), unsigned(GetLastError())));
}

InstallerStatus WriteAssociation(const Registration& r) {
    const std::string &extension = r[1], &fileType = r[2], &executable = r[3], &iconIndex = r[4];
    // The quotes keep a path with blanks together as one argument, and the shell puts the opened
    // file in place of %1. For C:\Game\Run.exe the command is "C:\Game\Run.exe" "%1", and the icon
    // entry with index 0 is "C:\Game\Run.exe",0. The same command goes under the file type and
    // under the program's own name in Applications.
    const std::string command = "\"" + executable + "\" \"%1\"";
    const std::pair<std::string, std::string> keys[] = {
        {extension, fileType},
        {fileType + "\\shell\\open\\command", command},
        {fileType + "\\DefaultIcon", "\"" + executable + "\"," + iconIndex},
        {"Applications\\" + FileNamePart(executable) + "\\shell\\open\\command", command},
    };
    InstallerStatus status;
    for (const auto& key : keys) {
        // A nonzero error code adds a warning and the loop goes on, so one failed key does not
        // keep the others from being written.
        if (const DWORD error = SetRegistryText(HKEY_CLASSES_ROOT, key.first, std::string(), key.second)) {
            status.Merge(InstallerStatus::Warning(FormatString(
                "The file association key \"HKEY_CLASSES_ROOT\\%s\" could not be written (Windows error %u).",
                key.first.c_str(), unsigned(error))));
        }
    }
    // Tells the shell that associations have changed, so that it does not go on using the old
    // ones. It is sent even after errors, as some of the keys may have been written.
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    return status;
}

// Added to Games Explorer, or updated there when it knows the game; its task folders are cleared
// for the tasks made after it, so that making it again makes the same tasks.
InstallerStatus RegisterGame(const Registration& r) {
    const std::string &definition = r[1], &installFolder = r[2], &guidText = r[3], &product = r[4];
    GUID guid = {};
    const bool named = ParseGuidText(guidText, guid);
    InstallerStatus status;
    // Adding is tried first, and its failure leads to an update. A game that can be updated
    // therefore gives no warning; when both calls fail, the text shows both codes.
    const HRESULT added = GamesExplorerAddGame(definition, installFolder, guid);
    if (FAILED(added)) {
        const HRESULT updated = GamesExplorerUpdateGame(guid);
        if (FAILED(updated)) {
            const std::string text = FormatLocalized("{Win32_UnableToAdd%sToGamesExplorer}", product.c_str()) +
                                     FormatString(" (0x%08X, 0x%08X)", unsigned(added), unsigned(updated));
            AddInstallLogEntry(text);
            status = InstallerStatus::Warning(text);
        }
    }
    // Only a real GUID names a task folder: any other text could name a folder elsewhere.
    if (named) {
        for (const std::string& folder : TaskFolders()) {
            // The registration holds the GUID without braces, as ParseGuidText needs it, but the
            // name of the task folder has them. A folder that cannot be removed is passed over;
            // NextTaskIndex then goes past the indexes still taken in it.
            const std::string tasks = folder + "\\{" + guidText + "}";
            if (File::GetKind(tasks.c_str()) != File::kKindNone)
                (void)File::RemoveDirectoryRecursive(tasks.c_str(), true);
        }
    }
    return status;
}

// The smallest index from 0 that neither task folder holds for the game and folder name.
int32_t NextTaskIndex(const std::string& guid, const char* folderName) {
    const std::vector<std::string> folders = TaskFolders();
    // An index is free when none of the folders holds it. With 0 taken for the user and 1 for all
    // users the answer is 2; with 0 and 2 taken it is 1. The search is made afresh for each task,
    // so each one's folder has to exist before the next index is asked for, or two tasks would get
    // the same number.
    for (int32_t index = 0;; ++index) {
        bool taken = false;
        for (const std::string& folder : folders) {
            const std::string path = StripTrailingSlashes(GetGameTaskFolder(folder, guid, folderName, index));
            taken = taken || File::GetKind(path.c_str()) != File::kKindNone;
        }
        if (!taken)
            return index;
    }
}

InstallerStatus MakePlayTask(const Registration& r) {
    const std::string &guid = r[1], &name = r[2], &target = r[3], &args = r[4], &working = r[5];
    GUID instance = {};
    std::string reason = "the Games Explorer GUID is not a GUID";
    // reason starts with the text for a GUID that cannot be parsed, and the shortcut call is
    // handed the same string for its own failures. When the GUID is bad, the || skips that call
    // and with it the search for a free index.
    if (!ParseGuidText(guid, instance) ||
        !CreateGamePlayTaskShortcut(instance, NextTaskIndex(guid, "PlayTasks"), name, target, args, working,
                                    r[6] == "1", reason))
        return TaskFailed(name, reason);
    return InstallerStatus();
}

// Support tasks are numbered apart from play tasks, under "SupportTasks", so an index used by one
// kind does not block the other.
InstallerStatus MakeSupportTask(const Registration& r) {
    const std::string &guid = r[1], &name = r[2], &file = r[3];
    GUID instance = {};
    std::string reason = "the Games Explorer GUID is not a GUID";
    if (!ParseGuidText(guid, instance) ||
        !CreateGameSupportTaskShortcut(instance, NextTaskIndex(guid, "SupportTasks"), name, file, r[4] == "1", reason))
        return TaskFailed(name, reason);
    return InstallerStatus();
}

InstallerStatus AllowThroughFirewall(const Registration& r) {
    const std::string &program = r[1], &displayName = r[2];
    const HRESULT result = WindowsFirewallAddApplication(program, displayName);
    if (FAILED(result)) {
        return InstallerStatus::Warning(FormatString("\"%s\" could not be allowed through Windows Firewall (0x%08X).",
                                                     ToBackslashes(program).c_str(), unsigned(result)));
    }
    return InstallerStatus();
}

}  // namespace

// Picks the function by kind and by exact field count, the kind included, so the functions above
// can index their fields without a check of their own. A new field has to be added both in the
// Execute that queues it and in the count here; otherwise the registration ends in the warning
// below, as an empty one does. The flag for a repeated run is passed on to RemoveValue alone.
InstallerStatus ApplyRegistration(const Registration& r, bool again) {
    const std::string kind = r.empty() ? std::string() : r[0];
    if (kind == "value" && r.size() == 6)
        return SaveValue(r);
    if (kind == "remove" && r.size() == 5)
        return RemoveValue(r, again);
    if (kind == "uninstall" && r.size() == 6)
        return WriteAddRemoveProgramsEntry(r[1], r[2], r[3], r[4], r[5]);
    if (kind == "version" && r.size() == 3)
        return WriteAddRemoveProgramsVersion(r[1], r[2]);
    if (kind == "association" && r.size() == 5)
        return WriteAssociation(r);
    if (kind == "games_explorer" && r.size() == 5)
        return RegisterGame(r);
    if (kind == "play_task" && r.size() == 7)
        return MakePlayTask(r);
    if (kind == "support_task" && r.size() == 5)
        return MakeSupportTask(r);
    if (kind == "firewall" && r.size() == 3)
        return AllowThroughFirewall(r);
    return InstallerStatus::Warning(FormatString("A registration of the kind \"%s\" is not known. (ApplyRegistration)",
                                                 kind.c_str()));
}
