/*
 * Brings an installed game up to date by reading each file of an update archive through the patch
 * layer, with the results gathered in a new archive per locale. StartLegacyPatch hands a context
 * to one detached thread, which starts the cache, patches the installed locales in turn and then
 * asks the UI thread to close the main window. For a locale, LegacyArchiveSet opens the game
 * archives, the update, a view into it and the target, and LegacyPatchWalker walks the view twice,
 * first to count and then to load. Cache writes must be drained before the target is closed, and
 * the marker file is written only when every locale succeeded.
 */
#include "Patching/LegacyPatch.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/ProgressModel.h"
#include "Services/TextUtils.h"
#include "Patching/ExistingInstall.h"
#include "Patching/PatchArchive.h"
#include "Patching/ProductLayout.h"
#include "Shared/CommChannel/CommClient.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "packages/tarnok/KFileEnum.h"
#include "packages/tarnok/PatchOnDemand.h"

namespace {

constexpr char kDialogTitle[] = "Magic progress notes!";
constexpr uint32_t kEnumerateFilesInDataOrder = 0x13;
constexpr uint32_t kCreateOrTruncate = 0x40f;
constexpr size_t kNameCapacity = 260;

// Borrowed, not owned: the host must outlive the detached thread, which reads it until its last
// step. A null host or an unset callback skips that notification.
const LegacyPatchHost* g_host = nullptr;
std::atomic<bool> g_started{false};

bool IsCancelRequested() {
    return g_host && g_host->isCancelRequested && g_host->isCancelRequested();
}

void DrainCacheWrites() {
    PatchOnDemand::Cache::WaitForWrites();
}

// A failed or cancelled run is never reported as complete.
void ReportToLauncher(bool allDone) {
    // Only a hidden run with a connected launcher has anyone to report to.
    if (!::InstallerState.hiddenProcessing || !::InstallerState.commClient)
        return;
    if (allDone)
        (void)::InstallerState.commClient->SendComplete();  // the window closes either way
    else
        (void)::InstallerState.commClient->SendStatusText("The update could not be applied.", 0, false);
}

}  // namespace

void SetLegacyPatchHost(const LegacyPatchHost* host) {
    g_host = host;
}

// Lets a later StartLegacyPatch pass its guard again; it neither stops nor waits for a thread that
// is still running.
void ResetLegacyPatchStart() {
    g_started.store(false);
}

// Takes the digits after the last dash, and atoi stops at the first character that is no digit: a
// name ending in "-1234.tnk" gives 1234. No dash, or no number after it, gives -1, the value for
// "not known" throughout this code; a number of 0 counts as not known too.
int32_t ReadLegacyPatchNumber(const std::string& updateTemplate) {
    const size_t dash = updateTemplate.find_last_of('-');
    if (dash == std::string::npos)
        return -1;
    const int32_t number = int32_t(std::atoi(updateTemplate.c_str() + dash + 1));
    return number == 0 ? -1 : number;
}

// Fills in the number only while it is -1, so a number set beforehand wins over the one in the
// template.
void MakePatchNumberKnown(LegacyPatchContext& context) {
    if (context.patchNumber == -1)
        context.patchNumber = ReadLegacyPatchNumber(context.updateTemplate);
}

// Relative to the installer folder. With patch number 12, "base" gives Data\patch_base_12.tnk,
// while "enUS" gives Data\enUS\patch_enUS_12.tnk. An unknown number gives an empty name, on which
// PatchLocale gives up before it opens anything.
std::string LegacyPatchArchiveName(const LegacyPatchContext& context, const std::string& code) {
    if (context.patchNumber == -1)
        return std::string();
    const std::string prefix =
        String::CompareNoCase(code.c_str(), "base") == 0 ? std::string() : code.substr(0, 6) + "\\";
    return FormatString("Data\\%spatch_%s_%d.tnk", prefix.c_str(), code.c_str(), context.patchNumber);
}

std::string LegacyPatchMarkerName(const LegacyPatchContext& context) {
    if (context.patchNumber == -1)
        return std::string();
    const std::string marker =
        FormatString("%sdml-update-%d.applied", context.installerFolder.c_str(), context.patchNumber);
    // A path above 259 characters leaves no room for the terminator in a 260 character buffer, so
    // it comes back empty rather than cut.
    return marker.size() > 259 ? std::string() : marker;
}

// An empty code takes every component. "base" takes those that are neither per locale nor service,
// "kmor" the service ones that are not per locale, and any other code all per-locale ones, service
// or not.
bool MatchesArchiveComponent(bool perLocale, bool service, const std::string& code) {
    if (code.empty())
        return true;
    if (code == "base")
        return !perLocale && !service;
    if (code == "kmor")
        return service && !perLocale;
    return perLocale;
}

void StartLegacyPatch() {
    if (g_started.load())
        return;
    auto context = std::make_unique<LegacyPatchContext>();
    context->updateTemplate = GetOptionString("optout");
    if (context->updateTemplate.empty())
        return;
    context->installerFolder = GetBootstrapPath();
    std::string uninstaller;
    if (FindExistingInstall(context->installFolder, uninstaller).IsFailure())
        return;
    // The flag is raised only after the lookups above succeeded, so an attempt that returned early
    // can be repeated. The exchange lets a single caller through when two get past the first check
    // together.
    if (g_started.exchange(true))
        return;
    // Ownership travels as a raw pointer: release gives the context up here and the thread wraps
    // it again at once, so it is freed when the thread procedure ends.
    std::thread(
        [](LegacyPatchContext* owned) { (void)LegacyPatchThreadProc(std::unique_ptr<LegacyPatchContext>(owned)); },
        context.release())
        .detach();
}

uint32_t CloseMainWindowOnUI(void*) {
    if (g_host && g_host->postCloseToMainWindow)
        g_host->postCloseToMainWindow();
    return 0;
}

namespace {

// The run once the cache is up: true when every locale was done and the marker written.
bool PatchEveryLocale(LegacyPatchContext& context) {
    if (g_host && g_host->createProgressDialog)
        g_host->createProgressDialog(kDialogTitle);
    MakePatchNumberKnown(context);
    // Without a patch number no target or marker can be named: nothing is patched.
    bool allDone = context.patchNumber != -1;
    std::vector<std::string> codes;
    // A failed read leaves the list empty and allDone true, so the run counts as complete and the
    // marker is still written.
    if (allDone)
        (void)CollectInstalledLocales(codes);  // none read: nothing to patch
    for (const std::string& code : codes) {
        if (!PatchLocale(context, code)) {
            allDone = false;
            break;
        }
    }
    // Runs after a failed locale as well. The cache is drained and shut down before the marker is
    // created, so the marker never appears while writes are pending.
    DrainCacheWrites();
    PatchOnDemand::Cache::Shutdown();
    if (allDone)
        allDone = File::TestOpen(LegacyPatchMarkerName(context).c_str(), kCreateOrTruncate);
    ReportToLauncher(allDone);
    return allDone;
}

}  // namespace

uint32_t LegacyPatchThreadProc(std::unique_ptr<LegacyPatchContext> context) {
    bool allDone = false;
    try {
        // Without the cache nothing is patched, and the window still closes: the hidden main
        // window would otherwise wait for no one.
        if (PatchOnDemand::Cache::Start())
            allDone = PatchEveryLocale(*context);
    } catch (...) {
        // The context goes with the thread; the window is still closed.
        allDone = false;
    }
    // The host learns the result before the close is requested, and both happen on success,
    // failure and exception alike.
    if (g_host && g_host->finished)
        g_host->finished(allDone);
    if (g_host && g_host->runOnUIThread)
        g_host->runOnUIThread(&CloseMainWindowOnUI, nullptr, false);
    return 0;
}

// Appends to codes without clearing it; on failure the list is left as it was.
bool CollectInstalledLocales(std::vector<std::string>& codes) {
    std::string installFolder, uninstaller;
    if (FindExistingInstall(installFolder, uninstaller).IsFailure())
        return false;
    LocaleCodeTable table;
    if (GetProductLocales(installFolder.c_str(), table).IsFailure())
        return false;
    for (const auto& slot : table.codes) {
        // The first empty slot ends the table.
        if (slot[0] == 0)
            break;
        codes.emplace_back(slot);
    }
    return true;
}

// Builds names relative to the installer folder, with the code put into each template: first the
// built-in components, then the patch archives. The names are candidates only, and the caller
// skips those that do not open.
std::vector<std::string> ListLocaleArchives(const std::string& code) {
    std::vector<std::string> names;
    const std::vector<ArchiveComponent> components = GetArchiveComponents("", 0, 0);
    const size_t rows = std::min(components.size(), size_t(GetBuiltInComponentCount()));
    for (size_t i = 0; i < rows; ++i) {
        if (MatchesArchiveComponent(components[i].perLocale, components[i].service, code))
            names.push_back(ExpandLayoutTemplate(components[i].path.c_str(), code.c_str(), nullptr));
    }
    const PatchArchiveKind* kinds = GetPatchArchiveKinds(0);
    for (int32_t k = 0; k < GetPatchArchiveKindCount(0); ++k) {
        if (!MatchesArchiveComponent(kinds[k].perLocale, kinds[k].service, code))
            continue;
        names.push_back(ExpandLayoutTemplate(kinds[k].pathTemplate, code.c_str(), nullptr));
        if (*kinds[k].numberedTemplate == 0)
            continue;
        // The plain template stands for the first archive of a kind, so numbering begins at 2:
        // with a highest number of 4, the numbered names are 2, 3 and 4. The number is formatted
        // in before the locale code is expanded.
        for (int32_t n = 2; n <= GetHighestPatchNumber(); ++n) {
            const std::string numbered = FormatString(kinds[k].numberedTemplate, n);
            names.push_back(ExpandLayoutTemplate(numbered.c_str(), code.c_str(), nullptr));
        }
    }
    return names;
}

// Returns true only when the walk reached the end of the view without a miss and the target closed
// properly.
bool PatchLocale(LegacyPatchContext& context, const std::string& code) {
    const std::string targetName = LegacyPatchArchiveName(context, code);
    if (targetName.empty())
        return false;
    LegacyArchiveSet set(context.installerFolder);
    for (const std::string& name : ListLocaleArchives(code))
        (void)set.Open(name);  // a game archive that is not there is skipped
    const ArchiveHandle update =
        set.OpenUpdate(ExpandLayoutTemplate(context.updateTemplate.c_str(), code.c_str(), nullptr));
    const ArchiveHandle view = update ? set.OpenView(update, code) : 0;
    // The target comes last, so no target is opened for a locale whose update or view is missing.
    const ArchiveHandle target = view ? set.OpenTarget(targetName) : 0;
    if (target == 0) {
        (void)set.CloseAll();  // nothing was written
        return false;
    }
    PostProgressText("Patching '" + code + "'", std::string(), 1);
    // The first walk only sets the total for the progress display. Its result can be ignored,
    // because the second walk meets the same enumeration errors and decides the outcome.
    LegacyPatchWalker walker{view, target, 0, 0};
    (void)walker.Walk(&LegacyPatchWalker::CountFile);
    ProgressModel.Reset();
    const bool result = walker.Walk(&LegacyPatchWalker::VisitFile);
    DrainCacheWrites();
    // CloseAll stands first so that the archives are closed even when the walk failed.
    return set.CloseAll() && result;
}

ArchiveHandle LegacyArchiveSet::Open(const std::string& name) {
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive((m_folder + name).c_str(), 0, 0, &archive))
        return 0;
    m_handles.push_back(archive);
    return archive;
}

ArchiveHandle LegacyArchiveSet::OpenUpdate(const std::string& name) {
    ArchiveHandle archive = 0;
    if (OpenPatchArchive(m_folder + name, 0, archive).IsFailure())
        return 0;
    m_handles.push_back(archive);
    return archive;
}

ArchiveHandle LegacyArchiveSet::OpenView(ArchiveHandle archive, const std::string& folder) {
    ArchiveHandle view = 0;
    if (OpenPatchArchiveView(archive, folder.c_str(), view).IsFailure())
        return 0;
    m_handles.push_back(view);
    return view;
}

// Creates the target's folder if needed. The handle is kept apart from m_handles because it is
// closed by its own function, whose result tells whether the target was written.
ArchiveHandle LegacyArchiveSet::OpenTarget(const std::string& name) {
    const std::string path = m_folder + name;
    const std::string folder = GetPathFolder(path.c_str());
    if (!folder.empty() && File::GetKind(folder.c_str()) != File::kKindDirectory &&
        !File::CreateDirectoryPath(folder.c_str(), true)) {
        return 0;
    }
    m_target = OpenLegacyPatchTargetArchive(path.c_str());  // published for the write jobs
    return m_target;
}

bool LegacyArchiveSet::CloseAll() {
    bool written = true;
    if (m_target != 0) {
        written = CloseLegacyPatchTargetArchive();  // withdrawn before it is closed
        m_target = 0;
    }
    // Reverse order of opening, so a view is closed before the archive it was opened on.
    for (auto handle = m_handles.rbegin(); handle != m_handles.rend(); ++handle)
        (void)KFileCloseArchive(*handle);  // read only: nothing to write back
    m_handles.clear();
    m_folder.clear();
    return written;
}

// Calls the visitor for each entry and once more for the end itself. A visitor that stops at a
// file leaves kind at that file's value, so a cancelled walk returns false, as does one in which a
// file was missed.
bool LegacyPatchWalker::Walk(bool (LegacyPatchWalker::*visitor)(uint32_t kind, const char* name)) {
    Halvorix::Tarnok::Enumerator* enumerator = nullptr;
    if (!KFileOpenArchiveEnumerator(archive, nullptr, kEnumerateFilesInDataOrder, &enumerator))
        return false;
    uint32_t kind = KFILE_ENUM_END;
    for (;;) {
        char name[kNameCapacity] = {};
        kind = KFileEnumeratorNext(enumerator, name, sizeof(name));
        // A name the buffer cannot hold, or an incomplete list, is no end reached.
        if (kind == KFILE_ENUM_BUFFER_TOO_SMALL || kind == KFILE_ENUM_END_INCOMPLETE) {
            (void)KFileCloseEnumerator(enumerator);
            return false;
        }
        const bool goOn = (this->*visitor)(kind, name);
        if (!goOn || kind < KFILE_ENUM_FILE)
            break;
    }
    (void)KFileCloseEnumerator(enumerator);  // the view is read only
    return kind == KFILE_ENUM_END && !missed;
}

bool LegacyPatchWalker::CountFile(uint32_t kind, const char*) {
    if (kind >= KFILE_ENUM_FILE)
        ++total;
    return true;
}

bool LegacyPatchWalker::VisitFile(uint32_t kind, const char* name) {
    if (IsCancelRequested())
        return false;
    if (kind >= KFILE_ENUM_FILE) {
        // TouchFile stands on the left so that it still runs after an earlier miss; one failed
        // file fails the locale but does not stop the others.
        missed = !TouchFile(name) || missed;
        ++done;
        // With 3 of 12 files done this posts 0.25; a total of 0 posts 1.0 instead of dividing by
        // zero.
        PostProgressValue(total > 0 ? float(done) / float(total) : 1.0f, 0.0f, std::string());
    }
    // Waiting after every file keeps queued writes from piling up across the walk.
    DrainCacheWrites();
    return true;
}

bool LegacyPatchWalker::TouchFile(const char* name) {
    // A file the target already holds counts as done and is not loaded again.
    if (KFileLocateFile(target, name, 0, nullptr) != KFILE_LOCATE_NOT_FOUND)
        return true;
    // Loaded through the update's view: the library searches its open archives in handle order,
    // so from all of them a game archive's older copy could win over the patch entry. The patch
    // layer then finds the older version by its digest among every open archive.
    void* data = nullptr;
    uint64_t size = 0;
    if (!KFileLoadFileData(archive, name, &data, &size, 0, 0))
        return false;
    // The bytes themselves are not needed here; the load is made for its effect in the patch
    // layer, so the buffer is freed at once.
    KFileFreeFileData(data);
    return true;
}
