/*
 * Generates the patch script for one start-up cycle. GeneratePatchFileList finds the installed
 * game, opens the patch archives and parses their command files into one shared PatchCommand. When
 * runAgain is non-zero after a parse, that archive counts as a bundle, and ChooseBundleComponents
 * opens views of the component folders to write instead. WritePatchFileList then reads the lists
 * of the chosen archives, scans the installed files and writes the script's sections in order
 * through one LineWriter. Versions in PatchProcessValues and the texts in FlowState outlast a
 * call, so a later cycle sees what an earlier one left.
 */
#include "Patching/PatchFileList.h"

#include <deque>
#include <memory>

#include "Services/CommandLine.h"
#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/LocalizedTexts.h"
#include "Services/TextUtils.h"
#include "Patching/ArchiveContentScan.h"
#include "Patching/BackupRebuild.h"
#include "Patching/ExistingInstall.h"
#include "Patching/FontBlanking.h"
#include "Patching/HardDiskPatches.h"
#include "ScriptEngine/LineWriter.h"
#include "Patching/PatchArchive.h"
#include "Patching/PatchArchiveUpdate.h"
#include "Patching/PatchLists.h"
#include "Patching/PatchScriptFrame.h"
#include "Patching/PatchScriptServices.h"
#include "Patching/ProductLayout.h"
#include "Patching/SourceFileScan.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"
#include "Shared/Version/ComponentBlueprint.h"
#include "Shared/Version/ComponentVersion.h"
#include "Shared/Version/ProductBlueprints.h"
#include "System/String/String.h"

namespace {

constexpr uint32_t kExeArchiveFlags = 0x20;
constexpr size_t kArchiveNameCapacity = 260;

// Static for the whole process, so it carries over from one generation to the next until
// ResetPatchFileListState. A non-empty appliedComponentFolder means that some cycle has already
// chosen a component patch.
struct FlowState {
    std::string displayVersion;
    std::string appliedComponentFolder;
};

FlowState& Flow() {
    static FlowState state;
    return state;
}

// Closes what it holds when it goes, so that no return path leaves a patch archive open.
class ArchiveSet {
public:
    ArchiveSet() = default;
    // Not copyable, because two sets holding the same handles would close each archive twice.
    ArchiveSet(const ArchiveSet&) = delete;
    ArchiveSet& operator=(const ArchiveSet&) = delete;
    explicit ArchiveSet(std::vector<ArchiveHandle> handles) : m_handles(std::move(handles)) {}
    ~ArchiveSet() { CloseAll(); }

    void Add(ArchiveHandle handle) { m_handles.push_back(handle); }
    void Clear() { m_handles.clear(); }
    const std::vector<ArchiveHandle>& Handles() const { return m_handles; }
    // Hands the handles to a new owner.
    std::vector<ArchiveHandle> Release() { return std::move(m_handles); }
    // Emptying the list afterwards makes a second call harmless, so the destructor may still run
    // after an explicit close.
    void CloseAll() {
        for (ArchiveHandle handle : m_handles)
            (void)KFileCloseArchive(handle);  // read only: nothing to write back
        m_handles.clear();
    }

private:
    std::vector<ArchiveHandle> m_handles;
};

// Discards the run's locale list and the fonts it staged on every return of the writer.
struct RunRelease {
    ~RunRelease() {
        PatchScript::ReleasePatchLocaleList();
        PatchScript::DiscardFontFixes();
    }
};

// A status below ERROR lets the generation go on and stays merged in the caller's worst status.
bool Stops(const InstallerStatus& status) {
    return status.GetLevel() >= InstallerStatus::ERROR;
}

bool HasExeExtension(const std::string& path) {
    return String::EqualsNoCase(String::FindExtension(path.c_str()), "exe");
}

// "{InternalArchive}" with '\' separators, relative to the installer's folder when inside it.
std::string DefaultPatchListEntry() {
    std::string name = ToBackslashes(::Symbols.Expand("{InternalArchive}")).substr(0, kArchiveNameCapacity);
    const std::string bootstrap = GetBootstrapPath();
    if (!bootstrap.empty() && name.size() >= bootstrap.size() &&
        String::EqualsNoCaseN(name.c_str(), bootstrap.c_str(), bootstrap.size())) {
        // The folder comes off because PatchArchivePath puts it in front again. With the folder
        // "C:\Setup\", "c:\setup\a.exe" becomes "a.exe".
        name = name.substr(bootstrap.size());
    }
    return name;
}

// The installer's folder joined with a patch list entry, its ".." steps taken out: the launcher
// names its downloads from the installer's folder ("..\Updates\..."), and the script takes only a
// plain absolute path. A step above the drive stays, for the script's check to refuse.
std::string PatchArchivePath(const std::string& name) {
    // The two texts are joined without a separator and then split at each '\'. "C:\Game\Setup\"
    // with "..\Updates\a.exe" gives C:, Game, Setup; the ".." removes Setup, and the result is
    // "C:\Game\Updates\a.exe".
    const std::string joined = ToBackslashes(GetBootstrapPath() + name);
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t end = joined.find('\\', start);
        const std::string part = joined.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The first part, the drive, is never removed. Once a ".." had to stay, further ones are
        // added after it instead of cancelling it: "C:\..\..\a.exe" comes out unchanged.
        if (part == ".." && parts.size() > 1 && parts.back() != "..")
            parts.pop_back();
        else if (part != ".")
            parts.push_back(part);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::string path;
    for (const std::string& part : parts)
        path += (path.empty() ? "" : "\\") + part;
    return path;
}

// The order counts: GeneratePatchFileList parses the command files in this order into the same
// PatchCommand. The built-in archive is used only when the command line names none.
std::vector<std::string> GetPatchArchiveNames() {
    std::vector<std::string> names = CommandLine::GetPatchList();
    if (names.empty())
        names.push_back(DefaultPatchListEntry());
    return names;
}

// "patchLocale"'s own command file when the archive holds it, else the root one.
std::string CommandFileName(ArchiveHandle archive) {
    if (::InstallerProductDefs.Has("patchLocale")) {
        const std::string localized = ::InstallerProductDefs.Expand("{patchLocale}\\patch.cmd");
        if (KFileLocateFile(archive, localized.c_str(), 0, nullptr) != 0)
            return localized;
    }
    return "patch.cmd";
}

// A component found on disk with a copy of the blueprint that found it. It owns the record, which
// FindComponent hands out as a plain pointer.
struct Candidate {
    Version::ComponentBlueprint blueprint;
    std::unique_ptr<Version::ComponentRecord> record;
};

// The components found on disk, tools first (the one found last ahead), then the others in the
// registry's order.
std::deque<Candidate> FindCandidates(Version::BlueprintRegistry& registry) {
    std::deque<Candidate> candidates;
    for (const Version::ComponentBlueprint& blueprint : registry.GetBlueprints()) {
        Version::ComponentRecord* found = nullptr;
        if (!blueprint.FindComponent(&found) || found == nullptr)
            continue;
        Candidate candidate{blueprint, std::unique_ptr<Version::ComponentRecord>(found)};
        // Tools go to the front because ChooseBundleComponents stops after the first tool it
        // applies, which leaves the other components to a later cycle. Found in the order Win,
        // tool A, Mac, tool B, the result is tool B, tool A, Win, Mac.
        if (Version::CodeToString(blueprint.GetProduct()) == "Tool")
            candidates.push_front(std::move(candidate));
        else
            candidates.push_back(std::move(candidate));
    }
    return candidates;
}

// The versions of the game's own patch, set aside because the command files of components parsed
// after it write to the same variables. They are put back only when all three are filled, so a
// partial set never replaces anything.
struct SavedVersions {
    std::string source;
    std::string target;
    std::string patch;
    bool Complete() const { return !source.empty() && !target.empty() && !patch.empty(); }
};

bool IsGameComponent(const std::string& product, const std::string& component, const std::string& productCode) {
    return product == productCode && (component == "Win" || component == "Mac");
}

// Chooses the component patches of a bundle for this cycle and reads their command files; the
// views of the chosen folders become the archives to write.
// Each status is merged into worst; the choice stops at the first ERROR.
void ChooseBundleComponents(const std::string& installFolder, ArchiveHandle bundle, PatchCommand& command,
                            ArchiveSet& views, SavedVersions& saved, InstallerStatus& worst) {
    std::string installed;
    // At this point the language is still the one from the bundle's own command file; the
    // component files parsed below go into the same command.
    if (!CheckInstalledLocale(command.language.c_str(), installed)) {
        worst.Merge(InstallerStatus::Error(FormatLocalized("{InstallationIsLocale%sButPatchIsForLocale%s}",
                                                           GetPrettyName(installed.c_str()).c_str(),
                                                           GetPrettyName(command.language.c_str()).c_str())));
        return;
    }
    Version::BlueprintRegistry* registry = GetProductBlueprintRegistry();
    if (registry == nullptr)
        return;
    std::deque<Candidate> candidates = FindCandidates(*registry);
    const std::string programCode = registry->GetProgramCode();
    PatchProcessValues& values = GetPatchProcessValues();
    for (const Candidate& candidate : candidates) {
        const std::string folder = FindComponentPatchFolder(installFolder, *candidate.record, bundle);
        // A component is passed over, with no message, when the bundle has no folder for it or the
        // folder holds no command file.
        if (folder.empty() || KFileLocateFile(bundle, (folder + "\\patch.cmd").c_str(), 0, nullptr) == 0)
            continue;
        ::InstallerState.SetLaunchOnShutdown(nullptr);
        ::InstallerState.runAgain = 2;
        // With runAgain now at 2, GeneratePatchFileList knows that something was chosen; if it is
        // still 1 after the loop, the run ends with the "{NoPatch}" text.
        Flow().appliedComponentFolder = folder;
        ArchiveHandle view = 0;
        // Only a view that opened is read; a failed one stops the generation.
        worst.Merge(OpenPatchArchiveView(bundle, folder.c_str(), view));
        if (Stops(worst))
            break;
        // From here the set owns the view and closes it on every early return, so it is added
        // before the command file is parsed.
        views.Add(view);
        worst.Merge(ParsePatchCommand(installFolder, view, command, "patch.cmd"));
        if (Stops(worst))
            break;
        const std::string product = Version::CodeToString(candidate.record->GetProduct());
        const std::string component = Version::CodeToString(candidate.record->GetComponent());
        if (IsGameComponent(product, component, "K2"))
            saved = SavedVersions{values.sourceVersion, values.targetVersion, command.patchVersion};
        const bool tool = product == "Tool";
        // The first component chosen fills an empty text; after that only the game or a tool
        // replaces it. If another component comes first and the game second, the game's target
        // version is shown, and a third one leaves it alone.
        if (Flow().displayVersion.empty() || IsGameComponent(product, component, programCode) || tool)
            Flow().displayVersion = values.targetVersion;
        if (tool)
            break;  // a cycle applies at most one tool patch
    }
    // Both breaks above lead here too, so the registry is also released when a view or a command
    // file fails.
    Version::ReleaseBlueprintRegistry();
}

}  // namespace

const std::string& GetPatchDisplayVersion() {
    return Flow().displayVersion;
}

const std::string& GetAppliedComponentFolder() {
    return Flow().appliedComponentFolder;
}

void ResetPatchFileListState() {
    Flow() = FlowState();
}

InstallerStatus GeneratePatchFileList() {
    InstallerStatus worst;
    const std::string subKey = ::InstallerProductData.Expand("{SubNameRegistryKey}");
    if (!subKey.empty())
        Version::SetKM2RegistryKey(subKey.c_str());
    std::string installFolder;
    std::string uninstallerFolder;
    worst.Merge(FindExistingInstall(installFolder, uninstallerFolder));  // the install destination now
    if (Stops(worst))
        return worst;
    Version::SetKM2InstallPath(installFolder.c_str());
    ::InstallerState.uninstallFolder = uninstallerFolder;
    // Nothing below changes installFolder, so the writer gets the same folder twice: once to read
    // the old files from and once to write the new ones to.
    const std::string foundInstallFolder = installFolder;
    // ReadPatchLists uses this count to decide which expansion lists take files out of the patch.
    const int32_t campaignCount = GetCampaignCount(installFolder.c_str());

    ArchiveSet opened;
    InstallerStatus refusal;
    for (const std::string& name : GetPatchArchiveNames()) {
        const std::string path = PatchArchivePath(name);
        ArchiveHandle archive = 0;
        // Each archive's strong signature is checked as it opens; one that fails is skipped like
        // one that is missing.
        const InstallerStatus status = OpenPatchArchive(path, HasExeExtension(path) ? kExeArchiveFlags : 0, archive);
        // The failure is kept apart from worst, so one unusable archive does not stop the others.
        // As soon as any archive opens, the refusal is dropped.
        if (status.IsFailure())
            refusal = status;
        else
            opened.Add(archive);
    }
    if (opened.Handles().empty())
        return refusal;  // why the last one could not be used

    PatchCommand command;
    ArchiveSet views;
    bool bundle = false;
    SavedVersions saved;
    for (ArchiveHandle archive : opened.Handles()) {
        worst.Merge(ParsePatchCommand(installFolder, archive, command, CommandFileName(archive).c_str()));
        if (Stops(worst))
            return worst;
        if (::InstallerState.runAgain == 0)
            continue;
        bundle = true;
        // Only the views of the last bundle reach the writer; those chosen from an earlier bundle
        // are closed here.
        views.CloseAll();
        ChooseBundleComponents(installFolder, archive, command, views, saved, worst);
        if (Stops(worst))
            return worst;
    }
    // Components parsed after the game may have left their own versions in the process values and
    // in command. The script is written from both, so the game's versions go back in first.
    if (saved.Complete()) {
        PatchProcessValues& values = GetPatchProcessValues();
        values.sourceVersion = saved.source;
        values.targetVersion = saved.target;
        command.patchVersion = saved.patch;
    }
    // Nothing was chosen in this cycle. That is an error if no earlier cycle chose a component
    // patch either; otherwise the bundle is simply finished and the run ends with a Cancel status.
    if (::InstallerState.runAgain == 1) {
        const std::string text = FormatLocalized("{NoPatch}");
        return Flow().appliedComponentFolder.empty() ? InstallerStatus::Error(text) : InstallerStatus::Cancel(text);
    }
    // The writer closes the archives it is given; a bundle's own archives stay open until the end.
    std::vector<ArchiveHandle> toWrite = bundle ? views.Release() : opened.Release();
    worst = WritePatchFileList(campaignCount, installFolder, command, foundInstallFolder, std::move(toWrite));
    ResetProductLayoutCaches();
    return worst;
}

InstallerStatus WritePatchFileList(int32_t campaignCount, const std::string& installFolder, PatchCommand command,
                                   const std::string& foundInstallFolder, std::vector<ArchiveHandle> archives) {
    // Declared first and so destroyed last: the locale list and the staged fonts are there for
    // every step below and go on each return.
    RunRelease release;
    // Holds a second copy of the handles and does the closing, while archives stays available for
    // the steps that read from it.
    ArchiveSet owned(archives);
    InstallerStatus worst;
    PatchEntryMap entries;
    HdFileMap hdFiles;
    UninstallerFileNames uninstallerNames;
    // Taken by reference because ReadPatchLists passes the element's address on to
    // MakeListedEntry; the address of a loop copy would be invalid after each step. For the same
    // reason archives must not be resized below.
    for (ArchiveHandle& archive : archives) {
        worst.Merge(ReadPatchLists(archive, campaignCount, entries, hdFiles, uninstallerNames));
        if (Stops(worst))
            return worst;
    }
    LocaleCodeTable locales;
    worst.Merge(PatchScript::GetPatchLocaleList(locales, installFolder.c_str(), entries));
    if (Stops(worst))
        return worst;
    worst.Merge(PatchScript::FindSourceFiles(installFolder, entries, command));
    if (Stops(worst))
        return worst;
    PatchScript::BackupLines lines;
    const PatchProcessValues& values = GetPatchProcessValues();
    // Comparing five characters takes in the terminating zero, so only the exact code "base"
    // matches and not a longer one beginning with it. With ignoreBackup set the loop body never
    // runs.
    for (size_t i = 0; i < kLocaleSlots && !values.ignoreBackup; ++i) {
        if (!String::EqualsN(locales.codes[i], "base", 5))
            continue;
        const std::string backup =
            GetSourceBackupArchivePath(locales.codes[i], command.sourceBaseBuild.c_str(), command.patchType);
        if (backup.empty())
            continue;
        // The result goes into the slot with the locale's own index, and WriteBackupRebuild later
        // gets it through lines together with locales.
        worst.Merge(PatchScript::FindHdFilesInBackup(installFolder + backup, "base", lines.backupFound[i], hdFiles));
        if (Stops(worst))
            return worst;
    }

    LineWriter writer;
    DiskPatchList diskPatches;
    // Passed first to WriteOpenPatchArchives and then to WriteScriptEnd, as diskPatches goes from
    // WritePatchNotes to WriteHardDiskPatches. Those calls have to keep their order.
    int32_t archiveCount = 0;
    worst.Merge(PatchScript::WriteScriptHeader(writer, command));
    worst.Merge(PatchScript::WriteHardDiskRemovals(writer, foundInstallFolder, archives));
    worst.Merge(PatchScript::WriteOpenPatchArchives(writer, archives, archiveCount));
    if (Stops(worst))
        return worst;
    // The notes are looked up in the open patch archives, so those close only after them.
    worst.Merge(PatchScript::WritePatchNotes(writer, foundInstallFolder, diskPatches));
    // The handles in archives are closed after this line, so no later step may use them.
    owned.CloseAll();
    if (Stops(worst))
        return worst;
    worst.Merge(PatchScript::WriteHardDiskPatches(writer, foundInstallFolder, locales, installFolder, entries, hdFiles,
                                                  diskPatches, lines, command));
    if (Stops(worst))
        return worst;
    worst.Merge(PatchScript::WriteFontFixes(writer));
    worst.Merge(PatchScript::WriteArchivePatchingStart(writer));
    worst.Merge(PatchScript::WriteBackupRebuild(writer, locales, installFolder, command, lines));
    if (Stops(worst))
        return worst;
    worst.Merge(PatchScript::WritePatchArchiveUpdates(writer, foundInstallFolder, locales, command, entries));
    if (Stops(worst))
        return worst;
    worst.Merge(PatchScript::WritePostPatchActions(writer, command));
    if (Stops(worst))
        return worst;
    // Closes the section begun by WriteArchivePatchingStart; the backup rebuild, the archive
    // updates and the post-patch actions have to be written between the two.
    worst.Merge(PatchScript::WriteArchivePatchingEnd(writer));
    worst.Merge(PatchScript::WriteScriptEnd(writer, archiveCount));
    return worst;
}
