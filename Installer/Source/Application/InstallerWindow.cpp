// The window system's header first: its GDI region codes include ERROR, which the installer's
// status levels also name.
#include "Platform/Resource/IconFile.h"
#include "Platform/NotifyIcon/NotifyIcon.h"
#include "Platform/Window/Window.h"
#undef ERROR

#include "Application/InstallerWindow.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Application/InstallEngine.h"
#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/LocalizedTexts.h"
#include "Application/MediaFiles.h"
#include "Application/MessageDialogs.h"
#include "Services/TextUtils.h"
#include "Application/TrayIcon.h"
#include "Services/WindowsIntegration.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Display/Display.h"
#include "Platform/Core/LastError.h"
#include "Platform/Queue/Message.h"
#include "Platform/System/Shutdown.h"
#include "Platform/Process/Sync.h"
#include "Platform/Process/Thread.h"
#include "ScriptEngine/Conditions.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"
#include "System/File/File.h"
#include "System/Thread/Thread.h"

namespace {

// A waiting call carries the event its poster waits on, and the poster frees it.
struct UICall {
    UICallFunction function;
    uintptr_t argument;
    // Null marks a call nobody waits for, which RunPostedCall deletes after running it.
    HANDLE done = nullptr;
    uintptr_t result = 0;
};

// Runs a call posted to the UI thread: a waiting caller gets its result, a posted one is freed.
void RunPostedCall(UICall* call) {
    const uintptr_t result = call->function(call->argument);
    if (call->done) {
        // The result is stored before the event is set: the waiting caller keeps the call on its
        // stack, and the object may be gone as soon as that caller wakes.
        call->result = result;
        (void)SetEvent(call->done);
    } else {
        delete call;
    }
}

struct Application {
    HINSTANCE instance = nullptr;
    // Atomic because RunOnUIThread and PostCloseToMainWindow read it from other threads; null
    // means there is no window to post to.
    std::atomic<HWND> window{nullptr};
    DWORD uiThread = 0;
    // Kept after creation, as DestroyMainWindow unregisters the class by this name.
    std::u16string className;
    // Held open while the process counts as the running instance, since a named event lasts only
    // as long as some handle to it.
    HANDLE instanceEvent = nullptr;
    bool instanceChecked = false;
};

Application& App() {
    static Application application;
    return application;
}

}  // namespace

std::string GetSingleInstanceName() {
    // The first key present wins. With only "ProductName" set, the text to expand is "(Halvorix
    // Entertainment) {ProductName} Installer". The result names both the window class and the
    // single-instance event, so changing it affects both.
    for (const char* key : {"ApplicationName", "DisplayProductName", "ProductName"}) {
        if (::InstallerProductData.Has(key)) {
            return ::InstallerProductData.Expand(FormatString("(Halvorix Entertainment) {%s} Installer", key).c_str());
        }
    }
    return std::string();
}

namespace {

InstallerIcons MakeInstallerIcons() {
    InstallerStatus ignored;
    // The icon file from the installer's data comes first, then the icon inside the bootstrap
    // program. A candidate that is missing or yields no icon is passed over, and the system's
    // standard application icon is the last resort for both sizes.
    for (const std::string& file : {FindInstallerDataFile("Installer.ico", ignored, false), GetBootstrapEXE()}) {
        if (file.empty() || File::GetKind(file.c_str()) != File::kKindFile)
            continue;
        const std::u16string wide = Utf8ToWide(file);
        InstallerIcons icons{nullptr, nullptr};
        if (ExtractIconExW(reinterpret_cast<LPCWSTR>(wide.c_str()), 0, &icons.large, &icons.small, 1) == 1)
            return icons;
    }
    HICON standard = LoadIconW(nullptr, IDI_APPLICATION);
    return {standard, standard};
}

}  // namespace

// Made once for the folder the installer's files are found in (start-up sets it once).
const InstallerIcons& GetInstallerIcon() {
    static std::mutex making;
    static InstallerIcons icons{nullptr, nullptr};
    static std::string madeFor;
    std::lock_guard<std::mutex> hold(making);
    // A null large icon marks the first call; after that the icons are made again only when the
    // program folder differs from the one they were made for.
    if (!icons.large || madeFor != GetProgramFolder()) {
        icons = MakeInstallerIcons();
        madeFor = GetProgramFolder();
    }
    return icons;
}

void SetInstallerIcon(HWND window) {
    (void)SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(GetInstallerIcon().large));
    (void)SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(GetInstallerIcon().small));
}

// Has to be called before CreateMainWindow, which registers the class and creates the window with
// this handle.
void SetInstanceHandle(HINSTANCE instance) {
    App().instance = instance;
}

HINSTANCE GetInstanceHandle() {
    return App().instance;
}

// Call this on the thread that will run RunMessageLoop: Windows delivers a window's messages to
// the thread that created it, and that thread is recorded here as the UI thread. On failure the
// error text is filled in and no window is stored.
bool CreateMainWindow(std::string& error) {
    Application& app = App();
    const std::string name = GetSingleInstanceName();
    app.className = Utf8ToWide(name.empty() ? std::string("InstallerWindow") : name);
    const std::u16string title = Utf8ToWide(GetInstallerTitle());
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = InstallerWindowProc;
    windowClass.hInstance = app.instance;
    windowClass.hIcon = GetInstallerIcon().large;
    windowClass.hIconSm = GetInstallerIcon().small;
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(uintptr_t(COLOR_WINDOW + 1));
    windowClass.lpszClassName = reinterpret_cast<LPCWSTR>(app.className.c_str());
    // A class left over from an earlier window of this process is accepted and used again.
    if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        error =
            FormatString("The installer's window class could not be registered (error %u).", unsigned(GetLastError()));
        return false;
    }
    // Created without WS_VISIBLE and with no size: it receives messages but does not appear by
    // itself.
    HWND window = CreateWindowExW(0, reinterpret_cast<LPCWSTR>(app.className.c_str()),
                                  reinterpret_cast<LPCWSTR>(title.c_str()), WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                                  CW_USEDEFAULT, 0, 0, 0, nullptr, nullptr, app.instance, nullptr);
    if (!window) {
        error = FormatString("The installer's main window could not be created (error %u).", unsigned(GetLastError()));
        return false;
    }
    // The thread id is set before the window is published, so a thread that sees the window also
    // sees the right id.
    app.uiThread = GetCurrentThreadId();
    app.window = window;
    return true;
}

HWND GetMainWindow() {
    return App().window;
}

HWND GetPromptOwner() {
    HWND progress = ProgressState::GetWindow();
    // The progress window owns prompts while it exists, so that they open above it.
    return progress ? progress : GetMainWindow();
}

DWORD GetMainWindowProcessId() {
    DWORD process = 0;
    HWND window = App().window;
    // GetWindowThreadProcessId returns 0 for a handle that is no longer a window, and the answer
    // is then 0 too.
    return window && GetWindowThreadProcessId(window, &process) ? process : 0;
}

void DestroyMainWindow() {
    Application& app = App();
    // The handle is taken away first. From here on RunOnUIThread runs new calls on the caller's
    // own thread, and WM_DESTROY finds no window and leaves the message loop alone. This must run
    // on the UI thread, because only the creating thread can peek the window's messages or destroy
    // it.
    HWND window = app.window.exchange(nullptr);
    if (window) {
        // Calls still queued would go with the window: their callers wait, or own nothing else.
        // A peek hands out a pending quit whatever its filter says: it is no call, and stays.
        MSG message;
        bool quit = false;
        WPARAM exitCode = 0;
        while (PeekMessageW(&message, window, WM_INSTALLER_UI_CALL, WM_INSTALLER_UI_CALL, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                // The quit is only remembered here and posted again after the loop; posted inside
                // it, the next peek would fetch it again without end.
                quit = true;
                exitCode = message.wParam;
            } else {
                RunPostedCall(reinterpret_cast<UICall*>(message.wParam));
            }
        }
        if (quit)
            PostQuitMessage(int(exitCode));
        (void)DestroyWindow(window);
    }
    (void)UnregisterClassW(reinterpret_cast<LPCWSTR>(app.className.c_str()), app.instance);
}

namespace {

void EndMessageLoop() {
    // Cleared before the question is asked: the prompt handles messages while it is open, and a
    // second close arriving then must not ask again.
    if (::Conditions.IsSet("PromptForRestart")) {
        ::Conditions.Set("PromptForRestart", false);
        AskForRestart(FormatLocalized("{Win32_GenericRestartMessage}"));
    }
    RemoveTrayIcon();
    PostQuitMessage(0);
}

}  // namespace

LRESULT InstallerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        return 0;
    case WM_CLOSE:
        // While an install runs, closing only asks for a cancel, and the window stays. Otherwise
        // the loop is ended, and the window still remains until DestroyMainWindow, because the
        // message is not passed on to DefWindowProcW.
        if (::InstallEngine.InstallRunning()) {
            ::InstallEngine.RequestCancel();
            return 0;
        }
        EndMessageLoop();
        return 0;
    case WM_DESTROY:
        // DestroyMainWindow lets the window go after its loop has ended: no loop to end then.
        if (App().window)
            EndMessageLoop();
        return 0;
    case WM_INSTALLER_UI_CALL:
        RunPostedCall(reinterpret_cast<UICall*>(wParam));
        return 0;
    case WM_INSTALLER_TRAYNOTIFY:
        // The tray icon is there for its balloon, so it goes once the balloon times out or is
        // clicked.
        if (lParam == NIN_BALLOONTIMEOUT || lParam == NIN_BALLOONUSERCLICK)
            RemoveTrayIcon();
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

namespace {
std::vector<HWND>& ModelessDialogs() {  // the UI thread's
    static std::vector<HWND> dialogs;
    return dialogs;
}

bool IsModelessDialogMessage(MSG& message) {
    for (HWND dialog : ModelessDialogs()) {
        // A true answer means the dialog has already dealt with the message, such as Tab moving
        // the focus, so RunMessageLoop must not dispatch it again.
        if (IsDialogMessageW(dialog, &message))
            return true;
    }
    return false;
}
}  // namespace

void RegisterModelessDialog(HWND dialog) {
    // A dialog registered twice is listed once, so one unregistration is enough.
    if (std::find(ModelessDialogs().begin(), ModelessDialogs().end(), dialog) == ModelessDialogs().end())
        ModelessDialogs().push_back(dialog);
}

void UnregisterModelessDialog(HWND dialog) {
    auto& dialogs = ModelessDialogs();
    // A handle that is not in the list changes nothing.
    dialogs.erase(std::remove(dialogs.begin(), dialogs.end(), dialog), dialogs.end());
}

bool RunMessageLoop() {
    MSG message;
    for (;;) {
        // The BOOL has three outcomes: 0 for WM_QUIT, -1 for an error and anything else for a
        // message. Testing it as true or false would take the error for a message.
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0)
            return true;
        if (got == -1)
            return false;
        if (IsModelessDialogMessage(message))
            continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

uintptr_t RunOnUIThread(UICallFunction function, uintptr_t argument, bool wait) {
    Application& app = App();
    HWND window = app.window;
    // On the UI thread the call runs directly, since waiting for a message that only this thread
    // can handle would never end. Without a window there is nobody to post to, so it runs here as
    // well.
    if (!window || GetCurrentThreadId() == app.uiThread)
        return function(argument);
    if (!wait) {
        UICall* call = new UICall{function, argument};
        // Once posted, the call belongs to RunPostedCall. If posting fails it is freed here and
        // the function runs on the calling thread, so it is not lost. A posted call returns 0,
        // whatever the function will answer later.
        if (!PostMessageW(window, WM_INSTALLER_UI_CALL, WPARAM(call), 0)) {
            delete call;
            return function(argument);
        }
        return 0;
    }
    // Posted too, so that it runs after every call posted before it, then waited for.
    UICall call{function, argument, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    // The call may live on this stack because the function does not return before the event is
    // set. If the event or the post fails, the UI thread never sees the call, and the function
    // runs here instead.
    if (!call.done || !PostMessageW(window, WM_INSTALLER_UI_CALL, WPARAM(&call), 0)) {
        if (call.done)
            (void)CloseHandle(call.done);
        return function(argument);
    }
    (void)WaitForSingleObject(call.done, INFINITE);
    (void)CloseHandle(call.done);
    return call.result;
}

void PostCloseToMainWindow() {
    // Posted rather than sent, so the caller does not wait; the window procedure then chooses
    // between cancelling and ending the loop.
    if (HWND window = App().window)
        (void)PostMessageW(window, WM_CLOSE, 0, 0);
}

bool StartDetachedThread(uint32_t (*procedure)(void*), void* argument, const char* name) {
    return Thread::CreateSimple(procedure, argument, name);
}

bool IsAnotherInstanceRunning() {
    Application& app = App();
    // Only the first check asks Windows. This process holds the event afterwards, and a second
    // CreateEventW would find that very event and take it for another instance.
    if (app.instanceChecked)
        return false;
    app.instanceChecked = true;
    const std::u16string name = Utf8ToWide(GetSingleInstanceName());
    app.instanceEvent = CreateEventW(nullptr, FALSE, FALSE, reinterpret_cast<LPCWSTR>(name.c_str()));
    // Creating an event whose name exists still succeeds and only sets this error code, so it must
    // be read before any other call can change it.
    if (GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    // The first instance's window is not visible to this process here: wait out its tries.
    for (int attempt = 0; attempt < 40; ++attempt)
        (void)Thread::Sleep(250);
    // Reached after 40 sleeps of 250 ms, which is about 10 seconds.
    return true;
}

void ResetSingleInstanceCheck() {
    Application& app = App();
    // Closing the last handle removes the named event, so the next check starts from nothing.
    if (app.instanceEvent)
        (void)CloseHandle(app.instanceEvent);
    app.instanceEvent = nullptr;
    app.instanceChecked = false;
}

void AskForRestart(const std::string& text) {
    const std::string caption = FormatLocalized("{Win32_RestartRequired}");
    // Hidden processing only reports the text, with no question asked. With the "errors" option
    // set or no active display, the status message is used. Only a Yes in the message box leads to
    // RestartWindows.
    if (::InstallerState.hiddenProcessing) {
        (void)::InstallEngine.ReportMessage(StatusList{InstallerStatus::Message(text)}, caption.c_str(), nullptr);
        return;
    }
    if (!GetOptionString("errors").empty() || !Platform::DisplayActive()) {
        (void)ShowStatusMessage(InstallerStatus::Message(text), caption.c_str(), "Yes", "No", 2);
        return;
    }
    const std::u16string wide = Utf8ToWide(text);
    if (MessageBoxW(GetPromptOwner(), reinterpret_cast<LPCWSTR>(wide.c_str()),
                    reinterpret_cast<LPCWSTR>(LocalizeWide("{Win32_RestartRequired}").c_str()), MB_YESNO) == IDYES)
        (void)RestartWindows();  // refused: the user restarts later
}

bool RestartWindows() {
    // Windows NT and its successors let a process restart the machine only with the shutdown
    // privilege enabled in its token; other systems go straight to the restart.
    if (IsWindowsNT()) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
            return false;
        TOKEN_PRIVILEGES privileges = {1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
        const bool found =
            LookupPrivilegeValueW(nullptr, reinterpret_cast<LPCWSTR>(SE_SHUTDOWN_NAME), &privileges.Privileges[0].Luid);
        // AdjustTokenPrivileges also returns success when it could not grant the privilege and
        // says so only through GetLastError, so both are tested, before CloseHandle can alter the
        // code.
        const bool enabled =
            found && AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) && GetLastError() == 0;
        (void)CloseHandle(token);
        if (!enabled)
            return false;
    }
    // True means that the restart has been started, not that it is complete; without a force flag,
    // running programs can still hold it up.
    return ExitWindowsEx(EWX_REBOOT, 0);
}
