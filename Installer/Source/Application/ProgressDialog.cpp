// The progress dialog and the progress state it shows: the overall progress, a status line and
// the Cancel button that becomes OK at the end. The window exists where a display is; the values
// are kept either way, and in hidden mode they go to the launcher.
// The window system's headers first: their GDI region codes include ERROR, which the
// installer's status levels also name.
#include "Platform/Window/Dialog.h"
#include "Platform/Window/RichEdit.h"
#undef ERROR

#include "Shared/CommChannel/ProgressDialog.h"

#include <iterator>
#include <mutex>

#include "Application/DialogLayout.h"
#include "Application/DialogTemplates.h"
#include "Application/InstallEngine.h"
#include "Services/InstallerState.h"
#include "Application/InstallerWindow.h"
#include "Application/LanguageFont.h"
#include "Services/Localization.h"
#include "Services/LocalizedTexts.h"
#include "Application/MessageDialogs.h"
#include "Application/SkinnedDialogs.h"
#include "Services/TextUtils.h"
#include "Application/WebBrowserHost.h"
#include "Application/WindowPlacement.h"
#include "Platform/Display/Display.h"
#include "Platform/Process/Sync.h"
#include "System/File/File.h"
#include "Services/SymbolTable.h"
#include "Shared/CommChannel/CommClient.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Shared/SkinHandling/SkinArchive.h"

namespace ProgressState {

namespace {

using namespace InstallerDialogs;

constexpr int kCollapsedHeight = 76;  // the plain dialog's client without release notes
constexpr int kNotesHeight = 300;     // its least height with them
constexpr uint32_t kShowWindowWhenHidden = 0x100;

struct State {
    std::mutex lock;
    bool exists = false;
    bool cancelEnabled = false;
    HANDLE doneEvent = nullptr;  // the OK button's action once set
    bool done = false;
    std::string notesPath;
    std::string caption;
    std::string text;
    int percent = 0;
    int position = 0;
};

State& Progress() {
    static State state;
    return state;
}

// The window and the mode it was made in; touched on the UI thread (and the channel's receive
// thread toggling it).
std::atomic<HWND> g_window{nullptr};
bool g_skinned = false;
// The notes are to be shown (the path names a file), then whether the browser came up.
bool g_notesWanted = false;
bool g_notesShown = false;

DialogLayout g_progressLayout[] = {
    {kNotesFrame, 0, DialogLayout::kWidth | DialogLayout::kHeight, 0, 0, 0, 0, 0, 0},
    {kButton1, 0, DialogLayout::kTopGap | DialogLayout::kLeftGap, 0, 0, 0, 0, 0, 0},
    {kStatusText, 0, DialogLayout::kWidth | DialogLayout::kTopGap, 0, 0, 0, 0, 0, 0},
    {kProgressBar, 0, DialogLayout::kWidth | DialogLayout::kTopGap, 0, 0, 0, 0, 0, 0},
};

CommClient* Channel() {
    return ::InstallerState.hiddenProcessing ? ::InstallerState.commClient : nullptr;
}

bool WindowWantedWhenHidden() {
    uint32_t flags = 0;
    return KRegCompatLoadNumber("Halvorix Downloader", "Logging", 1, &flags) && (flags & kShowWindowWhenHidden);
}

// The release notes' browser is not embedded: the plain dialog keeps only its bottom strip.
void Collapse(HWND dialog) {
    RECT place{};
    RECT client{};
    GetWindowRect(dialog, &place);
    GetClientRect(dialog, &client);
    const int frame = (place.bottom - place.top) - client.bottom;
    SetWindowPos(dialog, nullptr, 0, 0, place.right - place.left, frame + kCollapsedHeight,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void FitBrowser(HWND dialog) {
    HWND notes = GetDlgItem(dialog, kNotesFrame);
    RECT client{};
    GetClientRect(notes, &client);
    (void)WebBrowserHost::Resize(notes, client.right, client.bottom);
}

// The release notes page for the product's locale; a browser that does not come up leaves the
// dialog without notes.
void ShowNotes(HWND dialog) {
    g_notesShown = false;
    if (!g_notesWanted)
        return;
    HWND notes = GetDlgItem(dialog, kNotesFrame);
    if (WebBrowserHost::Embed(notes) != 0)
        return;
    g_notesShown = true;
    std::string path;
    {
        State& state = Progress();
        std::lock_guard<std::mutex> hold(state.lock);
        path = state.notesPath;
    }
    const std::string locale = ::InstallerProductData.Expand("{ProductLocaleCode}");
    (void)WebBrowserHost::Navigate(notes, Utf8ToWide(FormatString("%s?%s", path.c_str(), locale.c_str())).c_str());
}

void InitDialog(HWND dialog) {
    g_window = dialog;
    CenterWindowOn(dialog, ::GetWindow(dialog, GW_OWNER));
    SetInstallerIcon(dialog);
    SetDlgItemTextW(dialog, kButton1, LocalizeWide("{Cancel}").c_str());
    ShowNotes(dialog);
    if (!g_skinned && !g_notesShown)
        Collapse(dialog);
    if (g_skinned) {
        CProgressDlg& skin = GetSkinnedDialogs().progress;
        skin.SetNotes(g_notesShown);
        skin.Attach(dialog);
        if (g_notesShown)
            FitBrowser(dialog);
    }
    SendDlgItemMessageW(dialog, kProgressBar, PBM_SETRANGE, 0, MAKELPARAM(0, 10000));
    SetProgress(0.0f, std::string());
    CenterWindowOnWorkArea(dialog);
}

// A cancel undoes everything the run made so far: the player says so once more. The run goes on
// while the question is up; one that ended meanwhile has nothing left to cancel.
bool ConfirmCancel() {
    const InstallerStatus question = InstallerStatus::Message(FormatLocalized("{CancelUndoesInstall}"));
    if (ShowStatusMessage(question, FormatLocalized("{ReallyCancelInstall}").c_str(), FormatLocalized("{OK}").c_str(),
                          FormatLocalized("{Cancel}").c_str()) != 1)
        return false;
    State& state = Progress();
    std::lock_guard<std::mutex> hold(state.lock);
    return !state.done;
}

void PressButton() {
    HANDLE done = nullptr;
    bool signal = false;
    {
        State& state = Progress();
        std::lock_guard<std::mutex> hold(state.lock);
        if (!state.cancelEnabled)
            return;
        signal = state.done;
        done = state.doneEvent;
        state.doneEvent = nullptr;
    }
    if (!signal) {
        if (ConfirmCancel())
            ::InstallEngine.RequestCancel();
    } else if (done) {
        SetEvent(done);
    }
}

INT_PTR DialogProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    ApplyLanguageFont(dialog, message);
    if (!g_skinned)
        HandleDialogLayout(dialog, message, wParam, lParam, 400, g_notesShown ? kNotesHeight : kCollapsedHeight,
                           kUnlimitedSize, g_notesShown ? kUnlimitedSize : kCollapsedHeight, g_progressLayout,
                           int(std::size(g_progressLayout)));
    switch (message) {
    case WM_INITDIALOG:
        InitDialog(dialog);
        return TRUE;
    case WM_SIZE:
        if (!g_skinned && g_notesShown)
            FitBrowser(dialog);
        return FALSE;
    case WM_COMMAND:
        if (LOWORD(wParam) == kButton1) {
            PressButton();
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        // Hidden, the launcher owns the run: closing only hides the window, even one the
        // logging flags asked for.
        if (::InstallerState.hiddenProcessing)
            ShowWindow(dialog, SW_HIDE);
        else
            PressButton();
        return TRUE;
    case WM_DESTROY:
        if (g_skinned && GetSkinnedDialogs().progress.GetHwnd() == dialog)
            GetSkinnedDialogs().progress.Detach();
        g_window = nullptr;
        return FALSE;
    default:
        return FALSE;
    }
}

void Reveal(HWND window) {
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
    SetFocus(window);
}

class Window final : public ProgressDialog {
public:
    void ToggleVisible() override { Show(true); }
};
Window g_registered;

}  // namespace

void Create(const std::string& notesPath) {
    {
        State& state = Progress();
        std::lock_guard<std::mutex> hold(state.lock);
        state.exists = true;
        state.cancelEnabled = true;
        state.done = false;
        state.doneEvent = nullptr;
        state.notesPath = notesPath;
    }
    if (!Platform::DisplayActive())
        return;
    HWND window = g_window.load();
    if (window) {
        EnableWindow(GetDlgItem(window, kButton1), TRUE);
    } else {
        g_skinned = SkinArchive::Instance()->IsOpen();
        g_notesWanted = !notesPath.empty() && File::GetKind(notesPath.c_str()) == File::kKindFile;
        const std::vector<DWORD>& bytes = Template(g_skinned ? kProgressSkinned : kProgressPlain);
        window = CreateDialogIndirectParamW(nullptr, DialogTemplate::AsTemplate(bytes), nullptr, DialogProcedure, 0);
        if (!window)
            return;
        ProgressDialog::Set(&g_registered);
    }
    Show(false);
    SetWindowTextW(window, Utf8ToWide(GetInstallerTitle()).c_str());
    RegisterModelessDialog(window);
}

void Destroy() {
    {
        State& state = Progress();
        std::lock_guard<std::mutex> hold(state.lock);
        state.exists = false;
    }
    if (HWND window = g_window.load()) {
        ProgressDialog::Set(nullptr);
        if (g_notesShown)
            WebBrowserHost::Unembed(GetDlgItem(window, kNotesFrame));
        g_notesShown = false;
        UnregisterModelessDialog(window);
        DestroyWindow(window);
        g_window = nullptr;
    }
}

bool Exists() {
    State& state = Progress();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.exists;
}

void SetProgress(float fraction, const std::string& text) {
    if (!(fraction >= 0.0f))
        fraction = 0.0f;
    if (fraction > 1.0f)
        fraction = 1.0f;
    State& state = Progress();
    int percent = 0;
    int position = 0;
    std::string caption;
    {
        std::lock_guard<std::mutex> hold(state.lock);
        position = state.position = int(fraction * 10000.0f);
        percent = int(fraction * 100.0f + 0.499999f);
        state.percent = percent;
        const std::string title = GetInstallerTitle();
        caption = state.caption = text.empty() ? FormatString("%d%% - %s", percent, title.c_str())
                                               : FormatString("%d%% - %s - %s", percent, title.c_str(), text.c_str());
    }
    if (HWND window = g_window.load()) {
        SendDlgItemMessageW(window, kProgressBar, PBM_SETPOS, WPARAM(position), 0);
        SetWindowTextW(window, Utf8ToWide(caption).c_str());
    }
    if (CommClient* channel = Channel())
        (void)channel->SendProgress(uint32_t(percent) * 10000u, 1000000u);
}

void SetText(const std::string& text) {
    {
        State& state = Progress();
        std::lock_guard<std::mutex> hold(state.lock);
        state.text = text;
    }
    if (HWND window = g_window.load())
        SetDlgItemTextW(window, kStatusText, Utf8ToWide(text).c_str());
    if (CommClient* channel = Channel())
        (void)channel->SendStatusText(text.c_str(), 0, false);
}

void EnableCancel(bool enable) {
    {
        State& state = Progress();
        std::lock_guard<std::mutex> hold(state.lock);
        state.cancelEnabled = enable;
    }
    if (HWND window = g_window.load())
        EnableWindow(GetDlgItem(window, kButton1), enable);
}

bool IsCancelEnabled() {
    State& state = Progress();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.cancelEnabled;
}

namespace {

uintptr_t ShowOkButtonOnUIThread(uintptr_t) {
    // Here, after the calls posted before it: the commit's disabling of the cancel may still have
    // been waiting, and would leave an OK button that nothing can press.
    EnableCancel(true);
    if (HWND window = g_window.load()) {
        HWND button = GetDlgItem(window, kButton1);
        SetWindowTextW(button, LocalizeWide("{OK}").c_str());
        // The default button by the dialog's default id: a push-button style would take the
        // skinned button's owner drawing away.
        if (g_skinned)
            GetSkinnedDialogs().progress.SetOkButtonImages();
        else
            SendMessageW(button, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
        SendMessageW(window, DM_SETDEFID, kButton1, 0);
        InvalidateRect(button, nullptr, TRUE);
        SetFocus(button);
    }
    return 0;
}

}  // namespace

void SetDone(HANDLE done) {
    {
        State& state = Progress();
        std::lock_guard<std::mutex> hold(state.lock);
        state.done = true;
        state.doneEvent = done;
    }
    // The install thread ends the run; the button, its skin pictures and the focus are the UI's.
    (void)RunOnUIThread(ShowOkButtonOnUIThread, 0, true);
    if (CommClient* channel = Channel()) {
        (void)channel->SendComplete();
        State& state = Progress();
        std::lock_guard<std::mutex> hold(state.lock);
        if (state.doneEvent)
            SetEvent(state.doneEvent);
        state.doneEvent = nullptr;
    }
}

void Show(bool toggle) {
    HWND window = g_window.load();
    if (!window)
        return;
    if (toggle) {
        if (IsWindowVisible(window))
            ShowWindow(window, SW_HIDE);
        else
            Reveal(window);
    } else if (::InstallerState.hiddenProcessing && !WindowWantedWhenHidden()) {
        ShowWindow(window, SW_HIDE);
    } else {
        Reveal(window);
    }
}

HWND GetWindow() {
    return g_window.load();
}

std::string GetCaption() {
    State& state = Progress();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.caption;
}

int GetPercent() {
    State& state = Progress();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.percent;
}

int GetBarPosition() {
    State& state = Progress();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.position;
}

}  // namespace ProgressState
