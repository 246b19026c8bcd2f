// The window system's headers first: their GDI region codes include ERROR, which the
// installer's status levels also name.
#include "Platform/Window/Dialog.h"
#include "Platform/Display/Display.h"
#include "Platform/File/Drives.h"
#undef ERROR

#include "Application/MediaPrompt.h"

#include "Application/DataArchive.h"
#include "Application/DialogTemplates.h"
#include "Application/InstallEngine.h"
#include "Services/InstallerState.h"
#include "Services/LocalizedTexts.h"
#include "Application/MessageDialogs.h"
#include "Services/TextUtils.h"
#include "Services/WindowsIntegration.h"
#include "Application/WindowPlacement.h"
#include "Application/LanguageFont.h"
#include "ScriptEngine/InstallerFile.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"
#include "ScriptEngine/XMLParser.h"
#include "Services/InstallLocation.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace {

using namespace InstallerDialogs;

constexpr UINT kShellIconIndex = 11;

// The prompt while it runs.
struct MediaPromptState {
    std::string label;
    std::string file;
    std::string found;
    std::u16string prompt;
};
MediaPromptState g_prompt;

// The volume check, then the installer's own folder, where the install found the disc's
// check file at its start (a copy of the disc, or the disc put back where it was run from):
// keeps the root of the medium found.
bool LookForMedium() {
    g_prompt.found = FindMediumDrive(g_prompt.label, g_prompt.file);
    const std::string own = GetBootstrapPath();
    if (g_prompt.found.empty() && !g_prompt.file.empty() && !own.empty() &&
        File::GetKind((own + ToBackslashes(g_prompt.file)).c_str()) == File::kKindFile)
        g_prompt.found = own;
    return !g_prompt.found.empty();
}

void InitPrompt(HWND dialog) {
    CenterWindowOn(dialog, GetWindow(dialog, GW_OWNER));
    SetWindowTextW(dialog, Utf8ToWide(GetInstallerTitle()).c_str());
    HICON icon = ExtractIconW(nullptr, u"shell32.dll", kShellIconIndex);
    if (!icon)
        icon = LoadIconW(nullptr, IDI_APPLICATION);
    SendDlgItemMessageW(dialog, kPromptIcon, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
    SetDlgItemTextW(dialog, kButton1, LocalizeWide("{OK}").c_str());
    SetDlgItemTextW(dialog, kButton2, LocalizeWide("{Cancel}").c_str());
    SetDlgItemTextW(dialog, kPromptText, g_prompt.prompt.c_str());
}

bool IsMediaArrival(WPARAM event, LPARAM data) {
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    if (event != DBT_DEVICEARRIVAL || !header || header->dbch_devicetype != DBT_DEVTYP_VOLUME)
        return false;
    return (reinterpret_cast<const DEV_BROADCAST_VOLUME*>(data)->dbcv_flags & DBTF_MEDIA) != 0;
}

INT_PTR PromptProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    ApplyLanguageFont(dialog, message);
    switch (message) {
    case WM_INITDIALOG:
        InitPrompt(dialog);
        return TRUE;
    case WM_COMMAND: {
        const bool ok = LOWORD(wParam) == kButton1 && HIWORD(wParam) == BN_CLICKED;
        if (ok || (GetAsyncKeyState(VK_RETURN) & 0x8000)) {
            ShowWindow(dialog, SW_HIDE);
            if (LookForMedium()) {
                EndDialog(dialog, 1);
                return TRUE;
            }
            ShowWindow(dialog, SW_SHOW);
        }
        // Escape reaches a dialog as its cancel command.
        if (LOWORD(wParam) == kButton2 || LOWORD(wParam) == IDCANCEL || (GetAsyncKeyState(VK_ESCAPE) & 0x8000))
            EndDialog(dialog, 2);
        return TRUE;
    }
    case WM_DEVICECHANGE:
        if (IsMediaArrival(wParam, lParam) && LookForMedium())
            EndDialog(dialog, 1);
        return TRUE;
    case WM_CLOSE:
        EndDialog(dialog, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

namespace MediaPrompt {

std::string Run(HINSTANCE instance, HWND parent, const std::string& label, const std::string& file,
                const std::string& number) {
    g_prompt.label = label;
    g_prompt.file = file;
    if (LookForMedium())
        return g_prompt.found;
    g_prompt.prompt = ::InstallerLocalization.Has("PleaseInsertUSB%s")
                          ? LocalizeWide("{PleaseInsertUSB%s}", number.c_str())
                          : LocalizeWide("{PleaseInsertCD%s}", number.c_str());
    // Hidden by the launcher no one is asked: the launcher hears the request, and the answer is
    // the cancel.
    if (::InstallerState.hiddenProcessing) {
        ::InstallEngine.SendStatusText(WideToUtf8(g_prompt.prompt));
        return std::string();
    }
    // Where no display is, the request is reported as the message dialogs report theirs (into
    // the "errors" log, else the standard error stream) and answered with its Cancel.
    if (!Platform::DisplayActive()) {
        (void)ShowStatusMessage(InstallerStatus::Message(WideToUtf8(g_prompt.prompt)), GetInstallerTitle().c_str(),
                                FormatLocalized("{OK}").c_str(), FormatLocalized("{Cancel}").c_str(), 2);
        return std::string();
    }
    const std::vector<DWORD>& bytes = Template(kMediaPrompt);
    if (DialogBoxIndirectParamW(instance, DialogTemplate::AsTemplate(bytes), parent, PromptProcedure, 0) != 1)
        return std::string();
    LoadProductDataFromMedium(g_prompt.found);
    return g_prompt.found;
}

}  // namespace MediaPrompt

void LoadProductDataFromMedium(const std::string& path) {
    const std::string tome = String::JoinPathToString(path, "Installer Tome.tnk");
    TNKArchive archive;
    if (archive.Open(tome.c_str(), kDataArchivePriority, 0).IsFailure())
        return;
    if (!VerifyDataArchive(archive.GetHandle(), tome).IsFailure()) {
        SymbolTableParser parser(::InstallerProductData, "product_data", false);
        (void)parser.LoadNamed(archive.GetHandle(), "ProductData.xml", false);
    }
    (void)archive.Close();
}

std::string FindMediumDrive(const std::string& label, const std::string& file) {
    // A medium is known by its label and its file: without a label any labelled drive holding
    // the file would be taken for it.
    if (label.empty())
        return std::string();
    const DWORD drives = GetLogicalDrives();
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
        if (!(drives & (1u << (letter - 'A'))))
            continue;
        const std::string root = std::string(1, letter) + ":\\";
        const std::u16string wideRoot = Utf8ToWide(root);
        WCHAR name[MAX_PATH] = {};
        if (!GetVolumeInformationW(reinterpret_cast<LPCWSTR>(wideRoot.c_str()), name, MAX_PATH, nullptr, nullptr,
                                   nullptr, nullptr, 0) ||
            name[0] == 0 || String::CompareNoCase(WideToUtf8(name).c_str(), label.c_str()) != 0)
            continue;
        InstallerFile check;  // closed as it goes
        if (check.Open((root + file).c_str()).GetLevel() < InstallerStatus::WARNING)
            return root;
    }
    return std::string();
}
