#pragma once
// The legacy patch mode ("optout"): no install script runs; one update archive is applied to the
// installed game locale by locale. For every file the update archive's view of a locale carries,
// the file is loaded from the open archives, so that the archive library's patch-on-demand
// machinery assembles the patched file and its cache stores it in the locale's target archive.
// When every locale was done, a marker file is left beside the installer. All of it runs on one
// detached thread; dialog, progress and the close request go to the UI thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "packages/tarnok/KFile.h"

// What the installer application provides to the thread.
struct LegacyPatchHost {
    // Creates the progress dialog on the UI thread and waits until it exists.
    void (*createProgressDialog)(const std::string& title);
    // Runs the function on the UI thread; posted without waiting when wait is false.
    void (*runOnUIThread)(uint32_t (*function)(void*), void* argument, bool wait);
    void (*postCloseToMainWindow)();
    bool (*isCancelRequested)();
    // The run's end, just before the close request: whether every locale was done.
    void (*finished)(bool allDone);
};
void SetLegacyPatchHost(const LegacyPatchHost* host);  // null: none (nothing is shown or asked)

struct LegacyPatchContext {
    std::string updateTemplate;  // relative to the installer's folder; '*' the locale code
    std::string installFolder;
    std::string installerFolder;  // ends with a separator
    int32_t patchNumber = -1;     // -1 until known, and when the template names none
};

// The number after the last '-' of the template (its leading digits); -1 for none or 0.
int32_t ReadLegacyPatchNumber(const std::string& updateTemplate);
// Sets the context's patch number when it is not known yet.
void MakePatchNumberKnown(LegacyPatchContext& context);

// Starts the thread at most once per process: not without an "optout" value, nor when no
// install is found (and a later call tries again).
void StartLegacyPatch();
// The thread's work; the context is its own.
uint32_t LegacyPatchThreadProc(std::unique_ptr<LegacyPatchContext> context);
// Posts the close request to the main window; for the UI thread.
uint32_t CloseMainWindowOnUI(void* unused);

bool CollectInstalledLocales(std::vector<std::string>& codes);
std::vector<std::string> ListLocaleArchives(const std::string& code);
// True only when every file of the locale was visited and its target archive was written back.
bool PatchLocale(LegacyPatchContext& context, const std::string& code);
// "Data\patch_base_N.tnk" or "Data\<code>\patch_<code>_N.tnk"; empty while the number is -1.
std::string LegacyPatchArchiveName(const LegacyPatchContext& context, const std::string& code);
// "<installerFolder>dml-update-N.applied"; empty while the number is -1.
std::string LegacyPatchMarkerName(const LegacyPatchContext& context);

// An empty code matches every archive; "base" the shared ones, "kmor" the service's, any other
// code the per-locale ones.
bool MatchesArchiveComponent(bool perLocale, bool service, const std::string& code);

// The archives held open for one locale, in the order opened.
class LegacyArchiveSet {
public:
    explicit LegacyArchiveSet(std::string folder) : m_folder(std::move(folder)) {}
    ~LegacyArchiveSet() { (void)CloseAll(); }
    LegacyArchiveSet(const LegacyArchiveSet&) = delete;
    LegacyArchiveSet& operator=(const LegacyArchiveSet&) = delete;

    ArchiveHandle Open(const std::string& name);
    // The update archive: opened only when it carries the publisher's strong signature.
    ArchiveHandle OpenUpdate(const std::string& name);
    // The view of the archive's folder; it joins the set.
    ArchiveHandle OpenView(ArchiveHandle archive, const std::string& folder);
    // Opens (or creates) the target archive and publishes it for the cache's write jobs.
    ArchiveHandle OpenTarget(const std::string& name);
    // Withdraws the published target, then closes every archive from the last opened; false
    // when the target's changes could not be written back.
    [[nodiscard]] bool CloseAll();
    const std::string& GetFolder() const { return m_folder; }

private:
    std::string m_folder;
    std::vector<ArchiveHandle> m_handles;
    ArchiveHandle m_target = 0;
};

// One walk over the files of a locale's update view.
struct LegacyPatchWalker {
    ArchiveHandle archive = 0;
    ArchiveHandle target = 0;
    int32_t total = 0;
    int32_t done = 0;
    bool missed = false;  // a file could not be loaded

    // True when the end of the list was reached (and, for VisitFile, every file was loaded).
    bool Walk(bool (LegacyPatchWalker::*visitor)(uint32_t kind, const char* name));
    bool CountFile(uint32_t kind, const char* name);
    bool VisitFile(uint32_t kind, const char* name);
    // False when the file could not be loaded.
    bool TouchFile(const char* name);
};

// Forgets that the thread was started (tests).
void ResetLegacyPatchStart();
