// The window system's headers first: their GDI region codes include ERROR, which the
// installer's status levels also name.
#include "Platform/Window/Dialog.h"
#include "Platform/Display/Display.h"
#include "Platform/File/Drives.h"
#include "Platform/File/File.h"
#include "Platform/Core/Library.h"
#include "Platform/Shell/Shell.h"
#undef ERROR

#include "Application/DirectXPrompt.h"

#include <type_traits>

#include "Application/DataArchive.h"
#include "Application/DialogTemplates.h"
#include "Application/InstallEngine.h"
#include "Application/InstallerWindow.h"
#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/LocalizedTexts.h"
#include "Services/TextUtils.h"
#include "Application/LanguageFont.h"
#include "ScriptEngine/InstallerFile.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"

namespace {

using namespace InstallerDialogs;

constexpr DWORD kSetupFlags = 0x00010018;  // DSETUP_DIRECTX
// Stands for the result when the library or its function is missing. Being neither 0 nor 1, it
// ends in the error at the end of RunDirectXSetupWithPrompts.
constexpr INT kMissingSetup = -9;          // DSETUPERR_INTERNAL
// The largest signed 32-bit value. Put into both version numbers, it meets any requirement up to
// itself, so no question is asked.
constexpr DWORD kUpToDate = 0x7FFFFFFF;
constexpr uint64_t kSetupSpace = 78643200;  // 75 MiB on the Windows folder's drive

using GetVersionCall = INT (*)(DWORD* version, DWORD* revision);
using ShowEulaCall = INT (*)(HWND owner);
using SetupCall = INT (*)(HWND owner, LPWSTR root, DWORD flags);

// The texts live outside the dialog because QuestionProcedure reads them from here at
// WM_INITDIALOG. AskTheUser must fill them before it opens the dialog.
struct Question {
    std::u16string caption;
    std::u16string message;
    std::u16string install;
    std::u16string goOn;
    std::u16string cancel;
};
Question g_question;

// Both a missing path and a folder of that name give false.
bool IsFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(Utf8ToWide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The plain file test comes first, so a drive without the archive costs no open. The verification
// needs the open handle, hence its result is kept before the archive is closed.
bool IsInstallerMedium(const std::string& root) {
    const std::string tome = root + "Installer Tome.tnk";
    if (!IsFile(tome))
        return false;
    TNKArchive archive;
    if (archive.Open(tome.c_str(), kDataArchivePriority, 0).IsFailure())
        return false;
    const bool signedTome = !VerifyDataArchive(archive.GetHandle(), tome).IsFailure();
    (void)archive.Close();
    return signedTome;
}

// One call of the set-up library, loaded from the folder for it and freed after it; the
// library missing from the folder, or the function from the library, gives the fallback.
template <typename Call, typename Use>
INT WithSetupLibrary(const std::string& folder, const char* name, INT fallback, Use use) {
    // The folder is part of the path that is loaded, so a library of the same name elsewhere on
    // the search path is not taken in its place.
    const std::string path = folder + "dsetup.dll";
    if (!IsFile(path))
        return fallback;
    HMODULE library = LoadLibraryW(Utf8ToWide(path).c_str());
    if (!library)
        return fallback;
    const FARPROC found = GetProcAddress(library, name);
    // The function pointer is valid only until FreeLibrary below, so the callable must finish its
    // work here and keep nothing of the library.
    const INT result = found ? use(Platform::FromFarProc<std::remove_pointer_t<Call>>(found)) : fallback;
    FreeLibrary(library);
    return result;
}

// Splits the packed version: 0x00040009 gives major 4 and minor 9. The revision is fetched because
// the call wants a place for it, and is then dropped. A result of 0, which is also the fallback,
// reports kUpToDate for both numbers.
void InstalledVersion(const std::string& folder, uint32_t* major, uint32_t* minor) {
    DWORD version = kUpToDate;
    DWORD revision = 0;
    const INT found = WithSetupLibrary<GetVersionCall>(folder, "DirectXSetupGetVersion", 0,
                                                       [&](GetVersionCall call) { return call(&version, &revision); });
    if (!found) {
        *major = *minor = kUpToDate;
        return;
    }
    *major = version >> 16;  // the library gives the major number in the high word
    *minor = version & 0xFFFF;
}

// Gives an empty string when the shell cannot name the folder.
std::string WindowsFolder() {
    WCHAR path[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_WINDOWS, nullptr, 0, path) != S_OK)
        return std::string();
    return WideToUtf8(path);
}

// The value passed to EndDialog is the answer RunDirectXSetupWithPrompts reads: 0 installs, 1 goes
// on without DirectX, 2 cancels the install.
INT_PTR QuestionProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    ApplyLanguageFont(dialog, message);
    switch (message) {
    case WM_INITDIALOG:
        SetWindowTextW(dialog, g_question.caption.c_str());
        SetDlgItemTextW(dialog, kDirectXText, g_question.message.c_str());
        SetDlgItemTextW(dialog, kButton1, g_question.install.c_str());
        SetDlgItemTextW(dialog, kButton2, g_question.goOn.c_str());
        SetDlgItemTextW(dialog, kButton3, g_question.cancel.c_str());
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case kButton1:
            EndDialog(dialog, 0);
            return TRUE;
        case kButton2:
            EndDialog(dialog, 1);
            return TRUE;
        case kButton3:
            EndDialog(dialog, 2);
            return TRUE;
        default:
            return FALSE;
        }
    // Closing the window counts as the first button.
    case WM_CLOSE:
        EndDialog(dialog, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

// Fills g_question, then blocks in the modal dialog until one of the buttons ends it. The result
// uses the codes of QuestionProcedure, and the paths that open no dialog return 0, the code for
// installing.
INT_PTR AskTheUser(HINSTANCE instance, const std::string& requiredText) {
    const std::string product = ::InstallerProductData.Expand("{DisplayProductName}");
    g_question.caption = Utf8ToWide(product);
    g_question.message = LocalizeWide("{Win32_DirectX%sRequiredFor%s}", requiredText.c_str(), product.c_str());
    g_question.install = LocalizeWide("{Win32_YesInstallDirectX}");
    g_question.goOn = LocalizeWide("{Win32_NoButContinueInstall}");
    g_question.cancel = LocalizeWide("{Win32_CancelInstall}");
    // Hidden by the launcher no one is asked: the launcher hears the question, and the default
    // (install) is taken, as where no display is.
    if (::InstallerState.hiddenProcessing)
        ::InstallEngine.SendStatusText(WideToUtf8(g_question.message));
    if (!Platform::DisplayActive() || ::InstallerState.hiddenProcessing)
        return 0;
    return DialogBoxIndirectParamW(instance, DialogTemplate::AsTemplate(Template(kDirectXQuestion)), nullptr,
                                   QuestionProcedure, 0);
}

}  // namespace

// The installer's own folder wins over any drive. Only the presence of dxsetup.exe is tested here;
// WithSetupLibrary looks for dsetup.dll itself.
std::string GetDirectXFolder() {
    const std::string own = std::string(GetBootstrapPath()) + "DirectX\\";
    if (IsFile(own + "dxsetup.exe"))
        return own;
    const DWORD drives = GetLogicalDrives();
    // Bit 0 of the mask is drive A, so C is tested with 1 << 2 = 4. The tests run from cheap to
    // costly: the mask, then the file, then the verification of the medium's archive.
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
        const std::string root = std::string(1, letter) + ":\\";
        if ((drives & (1u << (letter - 'A'))) && IsFile(root + "DirectX\\dxsetup.exe") && IsInstallerMedium(root))
            return root + "DirectX\\";
    }
    return std::string();
}

InstallerStatus RunDirectXSetupWithPrompts(HINSTANCE instance, HWND parent, uint32_t requiredMajor,
                                           uint32_t requiredMinor, const std::string& requiredText, bool& restart) {
    // Cleared first, so every early return leaves it false.
    restart = false;
    const std::string folder = GetDirectXFolder();
    if (folder.empty())
        return InstallerStatus::Error(FormatLocalized("{ErrorInstallingDirectX}"));
    uint32_t major = 0;
    uint32_t minor = 0;
    InstalledVersion(folder, &major, &minor);
    // The minor number counts only when the major numbers are equal. With 9.0 required, an
    // installed 9.1 returns here, while 8.1 goes on to the question although its minor number is
    // larger.
    if (major > requiredMajor || (major == requiredMajor && minor >= requiredMinor))
        return InstallerStatus();
    // Only 1 and 2 leave here; any other answer goes on to the installation.
    const INT_PTR answer = AskTheUser(instance, requiredText);
    if (answer == 1)
        return InstallerStatus();
    if (answer == 2)
        return InstallerStatus::Cancel(FormatLocalized("{InstallCanceled}"));
    // Asked only once the installation is wanted. A warning stops it just as an error does, and
    // the status goes back to the caller unchanged.
    const InstallerStatus space =
        CheckDiskSpace(WindowsFolder().c_str(), "DirectX", "{CertainDiskHas%sButNeeds%sToInstall%s}", kSetupSpace);
    if (space.GetLevel() >= InstallerStatus::WARNING)
        return space;
    // The fallback of 0 is not IDYES, so a licence that cannot be shown counts as declined.
    const INT eula = WithSetupLibrary<ShowEulaCall>(folder, "DirectXSetupShowEULA", 0,
                                                    [&](ShowEulaCall call) { return call(parent); });
    if (eula != IDYES)
        return InstallerStatus::Cancel(FormatLocalized("{InstallCanceled}"));
    // The set-up function takes a writable string, so it gets a copy of its own.
    std::u16string root = Utf8ToWide(folder);
    // A result of 0 is success and 1 is success that needs a restart; anything else, kMissingSetup
    // included, is reported as an error.
    const INT result = WithSetupLibrary<SetupCall>(folder, "DirectXSetupW", kMissingSetup,
                                                   [&](SetupCall call) { return call(parent, &root[0], kSetupFlags); });
    if (result == 0)
        return InstallerStatus();
    if (result == 1) {
        restart = true;
        return InstallerStatus();
    }
    return InstallerStatus::Error(FormatLocalized("{ErrorInstallingDirectX}"));
}

namespace {

// Carries the arguments to the UI thread and the results back. The text is a reference and the
// record lies on the caller's stack, so both must outlive the call.
struct DirectXRequest {
    uint32_t major;
    uint32_t minor;
    const std::string& text;
    bool restart;
    InstallerStatus status;
};

uintptr_t RunDirectXPrompts(uintptr_t record) {
    auto* request = reinterpret_cast<DirectXRequest*>(record);
    request->status = RunDirectXSetupWithPrompts(GetInstanceHandle(), GetPromptOwner(), request->major, request->minor,
                                                 request->text, request->restart);
    return 0;
}

}  // namespace

// The question and the licence are windows of the UI thread, over the progress window; the
// script's thread waits for them.
InstallerStatus RunDirectXSetupOnUIThread(uint32_t minimumMajor, uint32_t minimumMinor, const std::string& versionText,
                                         bool& restart) {
    // The call below waits for the UI thread. Without that wait the record could be gone while the
    // prompts still use it, and the results would be read too early.
    DirectXRequest request{minimumMajor, minimumMinor, versionText, false, InstallerStatus()};
    (void)RunOnUIThread(RunDirectXPrompts, reinterpret_cast<uintptr_t>(&request), true);
    restart = request.restart;
    return request.status;
}
