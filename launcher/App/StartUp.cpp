/*
 * Holds separate start-up steps; where one returns false, the launcher lacks something it needs to
 * go on. The window title is cached under a lock, and ActivateRunningLauncher looks for a window
 * with that same text. RepairGameRegistry compares the stored paths with the launcher's own folder
 * and turns to CheckRegistryWriteAccess only when a value has to be written.
 */
#include "App/StartUp.h"

#include <mutex>
#include <vector>

#include "App/Access.h"
#include "App/CommandLine.h"
#include "App/Elevation.h"
#include "App/Locales.h"
#include "App/Paths.h"
#include "Framework/MessageBox.h"
#include "Platform/Display/Display.h"
#include "Product/Product.h"
#include "Shared/Version/ComponentVersion.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "Texts/LocalizedText.h"

namespace Launcher {

namespace {

constexpr size_t kTitleCapacity = 100;

// An empty title means "not computed yet"; both fields are used only with the lock held.
struct TitleState {
    std::mutex lock;
    std::string title;
};

TitleState& Title() {
    static TitleState state;
    return state;
}

HWND FindTopLevelWindow(const std::string& title) {
    if (title.empty())
        return nullptr;
    const String::WideBuffer wanted(title.c_str());
    std::vector<HWND> windows;
    Platform::TopLevelWindows(&windows);
    for (HWND window : windows) {
        // Room for 255 units and the terminator; a computed title has at most 99 bytes, so it is
        // not cut here.
        WCHAR text[256] = {};
        GetWindowTextW(window, text, 256);
        if (std::u16string(text) == std::u16string(wanted.Get()))
            return window;
    }
    return nullptr;
}

enum class RepairMark { kNone, kRepair };

// An empty value counts as missing. Otherwise a copy is compared without regard to case, as
// Windows paths are. With addSeparator, a stored "C:\Game" still matches the expected "C:\Game\",
// because the game directory carries its trailing separator.
RepairMark CheckValue(const char* name, const std::string& value, const std::string& expected, bool addSeparator) {
    if (value.empty()) {
        LauncherLog("Cannot find %s registry key entry for Kelmspire II.\n", name);
        return RepairMark::kRepair;
    }
    char compared[kPathCapacity];
    String::Copy(compared, value.c_str(), sizeof(compared));
    if (addSeparator)
        String::AddTrailingSeparator(compared, sizeof(compared), 0);
    if (!String::EqualsNoCase(compared, expected.c_str())) {
        LauncherLog("Found incorrect %s registry key entry for Kelmspire II ('%s').\n", name, value.c_str());
        return RepairMark::kRepair;
    }
    return RepairMark::kNone;
}

// Logs the outcome and hands the write's result back unchanged, so the caller can chain it.
bool Repair(const char* name, bool written, const std::string& value) {
    if (written)
        LauncherLog("Fixed incorrect %s registry key entry for Kelmspire II (now '%s').\n", name, value.c_str());
    else
        LauncherLog(
            "Failed to update %s registry key for Kelmspire II.  Ensure that Launcher has correct permissions "
            "to alter the Registry.\n",
            name);
    return written;
}

void ShowRegistryAccessMessage() {
    const std::string title = GetLocalizedText("Title");
    (void)Framework::MessageBox(nullptr, FormatLocalizedText("LauncherNeedsRegistryWriteAccess", title.c_str()), title,
                                MB_OK);
}

}  // namespace

std::string ComputeWindowTitle(bool recompute) {
    TitleState& state = Title();
    std::lock_guard<std::mutex> hold(state.lock);
    if (recompute || state.title.empty()) {
        Product* product = GetProduct();
        std::string version;
        Version::ComponentVersion found;
        const std::string binary = product->GetGameBinaryPath();
        if (!binary.empty() && Version::ReadFileVersion(binary.c_str(), &found))
            version = found.ToString();
        std::string key = product->GetTitleKey();
        const std::string text = GetLocalizedText(key.empty() ? "Title" : key.c_str());
        char title[kTitleCapacity];
        if (version.empty())
            String::Copy(title, text.c_str(), sizeof(title));
        else
            String::Format(title, sizeof(title), "%s v%s", text.c_str(), version.c_str());
        state.title = title;
    }
    return state.title;
}

void ResetWindowTitle() {
    TitleState& state = Title();
    std::lock_guard<std::mutex> hold(state.lock);
    // The next ComputeWindowTitle finds the title empty and computes it again, even without
    // recompute.
    state.title.clear();
}

void ActivateRunningLauncher() {
    // The full title goes first; the bare one finds a launcher whose title carries no version.
    HWND window = FindTopLevelWindow(ComputeWindowTitle(false));
    if (!window)
        window = FindTopLevelWindow(GetLocalizedText("Title"));
    if (window) {
        // SetForegroundWindow does not restore a minimized window, so that has to come before it.
        if (IsIconic(window))
            (void)ShowWindow(window, SW_RESTORE);
        (void)SetForegroundWindow(window);
        return;
    }
    // The running launcher is another process: its window is reached through the display.
    if (!Platform::ActivateDisplayWindowNamed(ComputeWindowTitle(false)))
        (void)Platform::ActivateDisplayWindowNamed(GetLocalizedText("Title"));
}

bool CheckRegistryWriteAccess() {
    ProductRegistrySettings* settings = GetProduct()->GetRegistrySettings();
    // An administrator goes on to secure the key; any other user only has the access tested.
    if (IsUserAdministrator()) {
        if (SecureRegistryKey(settings->GetFlags() == 1, settings->GetKeyName()))
            return true;
        ShowRegistryAccessMessage();
        return false;
    }
    if (CheckRegistryKeyAccess(false, settings->GetKeyName(), 2))
        return true;
    // False even when elevation is granted: a running process gains no rights from it, so this one
    // cannot go on to write.
    if (IsVistaOrLater()) {
        (void)RequestElevation();
        return false;
    }
    ShowRegistryAccessMessage();
    return false;
}

bool RepairGameRegistry() {
    const std::string installPath = GetGameDirectory();
    const std::string gamePath = CombinePath(installPath, "Kelmspire II.exe");
    // Without the game's start program beside the launcher there is no path to record: the
    // registry stays untouched and start-up goes on.
    if (!File::IsFile(gamePath.c_str()))
        return true;
    ProductRegistrySettings* settings = GetProduct()->GetRegistrySettings();
    const uint8_t flags = 4;
    // Both values are checked before access is asked for, so both faults reach the log and a
    // correct registry needs no write rights.
    const bool repairInstall =
        CheckValue("InstallPath", settings->ReadInstallPath(flags), installPath, true) == RepairMark::kRepair;
    const bool repairGame =
        CheckValue("GamePath", settings->ReadGamePath(flags), gamePath, false) == RepairMark::kRepair;
    if (!repairInstall && !repairGame)
        return true;
    if (!CheckRegistryWriteAccess())
        return false;
    bool written = true;
    if (repairInstall)
        written = Repair("InstallPath", settings->WriteInstallPath(installPath, flags), installPath) && written;
    // Repair stands left of the && so that this write is tried and logged even after the first one
    // failed; a false from either stays.
    if (repairGame)
        written = Repair("GamePath", settings->WriteGamePath(gamePath, flags), gamePath) && written;
    // Values left wrong would send the game's other programs elsewhere: the run stops here.
    if (!written)
        ShowRegistryAccessMessage();
    return written;
}

bool CheckLauncherLocation() {
    const std::string binary = GetProduct()->GetGameBinaryPath();
    if (!binary.empty() && File::IsFile(binary.c_str()))
        return true;
    (void)Framework::MessageBox(nullptr, GetLocalizedText("LauncherIsAlone"), GetLocalizedText("Title"),
                                MB_ICONINFORMATION);
    return false;
}

int GetStartMode() {
    // Any non-empty value counts, even "0".
    return GetOption(kOptionForceShowUi).empty() ? 2 : 1;
}

int32_t GetSkinLocaleIndex() {
    const int32_t index = GetProduct()->GetLocaleIndex();
    // Valid indexes are 0 to 16: 16 is returned as it is, while -1 and 17 both give 0.
    if (index < 0 || index > 16) {
        LauncherLog("Launcher cannot determine the correct display language, so it chose US English.\n");
        return 0;
    }
    return index;
}

}  // namespace Launcher
