/*
 * Checks the video driver on a worker thread while the UI thread waits for the verdict.
 * CheckSystemStatus runs RunCheck, which probes the adapter, gets the rule table through
 * UpdateDriverInfoFile and hands the first matching rule to ApplyRule. A warning travels to the UI
 * thread as a message carrying a pointer to a request on the worker's stack, and the answer comes
 * back through an event. The UI thread should open the warning window and call ExpectDriverVerdict
 * before the check starts, then pump messages in WaitForDriverVerdict.
 */
#include "Driver/DriverCheck.h"

#include <atomic>
#include <mutex>

#include "App/CommandLine.h"
#include "App/Helpers.h"
#include "App/Paths.h"
#include "App/SystemCheck.h"
#include "Driver/DriverRules.h"
#include "Driver/RegistryValue.h"
#include "Driver/SystemCheckEngine.h"
#include "Framework/MessageBox.h"
#include "Platform/Display/Display.h"
#include "Platform/Core/Library.h"
#include "Platform/System/Machine.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Process/Sync.h"
#include "Platform/Window/Window.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Shared/SkinHandling/SkinBitmaps.h"
#include "Shared/SystemIdentity.h"
#include "System/File/File.h"
#include "System/Process/Process.h"
#include "System/String/String.h"
#include "System/Thread/Sync.h"
#include "System/URL/URL.h"
#include "Texts/LocalizedText.h"
#include "Window/MessageBoxes.h"

namespace Launcher {

namespace {

// Holds the table's stamp and, beside it, one value for each driver already warned about, named by
// its detected key.
constexpr const char* kDriverInfoKey = "Launcher\\DriverInfo";
constexpr const char* kStampValue = "modifieddate";
constexpr uint32_t kDatabaseTimeoutMs = 3000;
// The engine's timeout counts only silence: a server that drips the table would hold the check,
// and the game's start behind it, for ever. The whole table has this long.
constexpr uint32_t kDatabaseAnswerMs = 4 * kDatabaseTimeoutMs;
// A rule table is a few lines of text; past this the server has gone wrong.
constexpr uint32_t kTableLimit = 1024 * 1024;
// Its lParam is a WarningRequest pointer, so it must be posted within this process and by code
// that keeps the request alive.
constexpr UINT kAskMessage = WM_APP + 108;

class SimpleSystemCheckEngine : public SystemCheckEngine {
public:
    ~SimpleSystemCheckEngine() override = default;
};

// Shared by the check's thread and the UI thread, with the fields read and written under the lock.
// Functions copy what they need and release it before they wait or show a box, so neither thread
// holds up the other for long.
struct CheckState {
    std::mutex lock;
    std::string address;
    HANDLE verdict = nullptr;
    HWND window = nullptr;
};

CheckState& State() {
    static CheckState state;
    return state;
}

// Lets the waiting thread tell the verdict from a wake-up by a window message. It is atomic
// because the check sets it without taking the state's lock.
std::atomic<bool> g_verdictKnown{true};

// Collects the body of the rule table and its modification stamp.
class SimpleCallback : public Halvorix::URL::DownloadCallback {
public:
    explicit SimpleCallback(std::string stamp) : m_sentStamp(std::move(stamp)) {}
    ~SimpleCallback() override {
        if (m_done)
            (void)Event::Close(&m_done);
    }

    // Turns the engine's callbacks into one blocking call: it starts the download and sleeps until
    // OnComplete signals, at most 12 seconds before it cancels. An object serves one fetch, since
    // the body and the late flag are not reset.
    uint32_t Fetch(const std::string& address) {
        if (!Event::Create(&m_done))
            return Halvorix::URL::kStatusFailed;
        if (!::DownloadURL(address.c_str(), this))
            return Halvorix::URL::kStatusFailed;
        if (!Event::WaitTimeout(kDatabaseAnswerMs, &m_done)) {
            // IsCancelled reports this flag to the engine. The second wait has no limit because
            // the engine still holds a pointer to this object, which lives on the caller's stack,
            // so returning before OnComplete would leave it dangling.
            m_late = true;
            (void)Event::Wait(m_done);  // the engine ends a cancelled request at once
            if (m_status == Halvorix::URL::kStatusCancelled)
                LauncherLog("The driver database's answer did not come whole within %u ms.\n", kDatabaseAnswerMs);
        }
        if (m_status == Halvorix::URL::kStatusRefused)
            LauncherLog("The driver database's answer is longer than %u bytes.\n", kTableLimit);
        return m_status;
    }
    const char* GetIfModifiedSince() override { return m_sentStamp.empty() ? nullptr : m_sentStamp.c_str(); }
    void SetLastModified(const char* text) override { m_stamp = text ? text : ""; }
    uint32_t GetTimeoutMs() override { return kDatabaseTimeoutMs; }
    bool IsCancelled() override { return m_late; }
    bool OnData(const unsigned char* bytes, uint32_t count) override {
        // The subtraction cannot wrap, because the body is never let past the limit. With
        // 1,048,000 bytes collected, a piece of 576 still fits and one of 577 is refused.
        if (count > kTableLimit - m_body.size())
            return false;
        m_body.append(reinterpret_cast<const char*>(bytes), count);
        return true;
    }
    void OnComplete(uint32_t status) override {
        // Stored before the event is set, so Fetch reads the final status once it wakes.
        m_status = status;
        (void)Event::Set(m_done);
    }

    const std::string& Body() const { return m_body; }
    const std::string& Stamp() const { return m_stamp; }

private:
    std::string m_sentStamp;
    std::string m_stamp;
    std::string m_body;
    uint32_t m_status = Halvorix::URL::kStatusFailed;
    HANDLE m_done = nullptr;
    std::atomic<bool> m_late{false};
};

std::string DriverInfoPath() {
    return CombinePath(CombinePath(GetGameDirectory(), "Support"), "driverinfo.txt");
}

// The whole file (read in blocks of 1024 bytes); empty when it is missing.
std::string ReadTable(const std::string& path) {
    File::Handle file = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead, file))
        return std::string();
    std::string text;
    char block[1024];
    for (;;) {
        uint32_t count = sizeof block;
        if (!File::Read(file, block, count) || count == 0)
            break;
        text.append(block, count);
    }
    (void)File::Close(file);
    return text;
}

// The new table goes beside the old one and takes its place only once it is written whole.
bool WriteTable(const std::string& path, const std::string& text) {
    char folder[kPathCapacity] = {};
    String::SplitPath(path.c_str(), folder, sizeof folder, nullptr, 0);
    (void)File::CreateDirectoryPath(folder, true);
    const std::string partial = path + ".download";
    File::Handle file = nullptr;
    if (!File::Open(partial.c_str(), File::kOpenWrite | File::kOpenCreateOrTruncate, file))
        return false;
    uint32_t count = static_cast<uint32_t>(text.size());
    bool written = File::Write(file, text.data(), count) && count == text.size();
    // Close stands first in the expression so that the file is closed even after a failed write,
    // and a failed close counts as a failed write.
    written = File::Close(file) && written;
    // The old table is removed to make room for the move. If the move then fails, no table is
    // left, and the next update sends no stamp and so asks for the whole table again.
    if (written && File::IsFile(path.c_str()))
        (void)File::Delete(path.c_str());
    written = written && File::Move(partial.c_str(), path.c_str());
    (void)File::Delete(partial.c_str());
    return written;
}

std::string DatabaseAddress() {
    CheckState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.address.empty() ? GetLocalizedText("SystemCheckURLKM2") : state.address;
}

// Asks for the machine's architecture rather than the process's, since a 32-bit program on 64-bit
// Windows is told otherwise by the plain call. The function is looked up at run time, and a system
// without it counts as 32-bit.
bool IsNative64Bit() {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    auto native =
        Platform::FromFarProc<void(LPSYSTEM_INFO)>(kernel ? GetProcAddress(kernel, "GetNativeSystemInfo") : nullptr);
    if (!native)
        return false;
    SYSTEM_INFO info{};
    native(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
}

// Builds the message from the rule's paragraph, the system's name and the adapter's description.
// An empty first paragraph leaves the text starting with the blank line.
std::string WarningText(const std::string& firstParagraph, const VideoAdapter& adapter) {
    OSVersionInfo version{};
    GetOSVersionInfo(version);
    const std::string system = GetOSDisplayName(version) + " " + GetLocalizedText(IsNative64Bit() ? "64bit" : "32bit");
    return firstParagraph + "\r\n\r\n" + FormatLocalizedText("OperatingSystemKM2", system.c_str()) + "\r\n" +
           FormatLocalizedText("VideoCardKM2", adapter.description) + "\r\n\r\n" + GetLocalizedText("VisitSupportSite");
}

struct WarningRequest {
    std::string text;
    int answer = IDNO;
    HANDLE answered = nullptr;
};

// The skinned box where the skin and a display are there, else the class layer's.
int ShowWarning(const std::string& text) {
    if (GetSkinBitmapManager() && Platform::DisplayActive())
        return ShowSkinMessageBox(text, "text_videodriver.png", kBoxYesNo);
    return Framework::MessageBox(nullptr, text, GetLocalizedText("Title"), MB_YESNO | MB_ICONWARNING);
}

LRESULT WarningWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != kAskMessage)
        return DefWindowProcW(window, message, wParam, lParam);
    auto* request = reinterpret_cast<WarningRequest*>(lParam);
    // The answer is written before the event is set. The request belongs to the waiting thread's
    // stack and may be gone right after the signal, so nothing may touch it later.
    request->answer = ShowWarning(request->text);
    (void)Event::Set(request->answered);
    return 0;
}

// On the UI thread when its window is there (the check waits, looking that the window still
// is), else on the check's own thread.
int AskOnUIThread(const std::string& text) {
    HWND window = nullptr;
    {
        CheckState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        window = state.window;
    }
    WarningRequest request;
    request.text = text;
    if (window && Event::Create(&request.answered)) {
        bool answered = false;
        if (PostMessageW(window, kAskMessage, 0, reinterpret_cast<LPARAM>(&request))) {
            HANDLE holder = request.answered;
            // Each second without an answer checks that the window still exists. If it was
            // destroyed, the posted message will not be handled, and without this test the check
            // would wait for ever; the question is then asked on this thread instead.
            while (!(answered = Event::WaitTimeout(1000, &holder) != nullptr) && IsWindow(window)) {
            }
        }
        (void)Event::Close(&request.answered);
        if (answered)
            return request.answer;
    }
    return ShowWarning(text);
}

void Warn(const std::string& firstParagraph, const VideoAdapter& adapter, const DriverRule& rule,
          const std::string& detectedKey) {
    // The user's yes also stops the game from starting after the check, even when the page cannot
    // be opened.
    if (AskOnUIThread(WarningText(firstParagraph, adapter)) == IDYES) {
        StartGameAfterCheck = false;
        if (!OpenDriverDownloadPage(rule.argument))
            LauncherLog("The driver download page '%s' is not a web address and was not opened.\n",
                        rule.argument.c_str());
    }
    // Recorded after either answer, so a refusal counts as warned too. The detected key includes
    // the driver version, so a changed driver is judged afresh.
    if (!KRegCompatSaveString(kDriverInfoKey, detectedKey.c_str(), 0, "warned", false))
        LauncherLog("Could not record the warning about %s.\n", detectedKey.c_str());
}

bool WasWarned(const std::string& detectedKey) {
    char value[KREGCOMPAT_SHORT_BUFFER] = {};
    return KRegCompatLoadString(kDriverInfoKey, detectedKey.c_str(), 0, value, sizeof value);
}

void ApplyRule(const DriverRule& rule, const VideoAdapter& adapter, const std::string& detectedKey) {
    if (IsAnyVersionRule(rule.key)) {
        // One argument whatever the code holds: it cannot add options of its own.
        AddGameArgument(Process::QuoteArgument("--driverwarning=" + rule.argument));
        return;
    }
    // A good verdict still uses up the match, because RunCheck stops at the first one. A good rule
    // placed above a broader bad one therefore exempts its versions.
    if (rule.verdict == "DRIVER_GOOD")
        return;
    const bool known = rule.verdict == "DRIVER_OUT_OF_DATE" || rule.verdict == "DRIVER_INCOMPATIBLE";
    if (!known) {
        Warn(std::string(), adapter, rule, detectedKey);
        return;
    }
    if (WasWarned(detectedKey))
        return;
    const char* paragraph =
        rule.verdict == "DRIVER_OUT_OF_DATE" ? "SystemCheckVideoOutOfDateKM2" : "SystemCheckVideoIncompatibleKM2";
    Warn(GetLocalizedText(paragraph), adapter, rule, detectedKey);
}

// Any failed probe ends the check without a warning, and so does an empty table. The order of the
// table matters, as later rules are not looked at after a match.
void RunCheck() {
    SimpleSystemCheckEngine engine;
    if (!engine.ProbeVideoAdapters())
        return;
    const VideoAdapter& adapter = engine.Adapter(0);
    LauncherLog("Video driver detected: %s (%X) %d.%d.%d.%d.\n", adapter.description, unsigned(adapter.vendorId),
                int(adapter.driverVersion[0]), int(adapter.driverVersion[1]), int(adapter.driverVersion[2]),
                int(adapter.driverVersion[3]));
    const std::string detectedKey = BuildDetectedKey(adapter);
    if (!engine.ProbeProcessor() || !engine.ProbeOperatingSystem())
        return;
    for (const DriverRule& rule : ParseDriverRules(UpdateDriverInfoFile())) {
        if (MatchDriverRule(rule.key, detectedKey)) {
            ApplyRule(rule, adapter, detectedKey);
            return;
        }
    }
}

// The program of an association's command ("\"C:\\browser.exe\" \"%1\"" or one without quotes).
std::string ProgramOfCommand(const std::string& command) {
    if (!command.empty() && command[0] == '"') {
        // The search starts at 1 to skip the opening quote. A missing closing quote gives an empty
        // program, which sends OpenDriverDownloadPage to its fallback.
        const size_t end = command.find('"', 1);
        return end == std::string::npos ? std::string() : command.substr(1, end - 1);
    }
    return command.substr(0, command.find(' '));
}

const WCHAR kWindowClass[] = u"HalvorixDriverWarning";

}  // namespace

unsigned CheckSystemStatus(HANDLE verdictEvent) {
    RunCheck();
    // Set before the event, because the waiter tests this flag when it wakes. In the other order
    // it could wake, still see false and go back to waiting for a signal already spent.
    g_verdictKnown = true;
    (void)Event::Set(verdictEvent);
    return 0;
}

std::string UpdateDriverInfoFile() {
    const std::string path = DriverInfoPath();
    char stamp[KREGCOMPAT_SHORT_BUFFER] = {};
    // A stamp without its file must not be sent: the database could answer "not modified" and
    // there would be no table to read. An empty stamp makes the request unconditional.
    if (!File::IsFile(path.c_str()) || !KRegCompatLoadString(kDriverInfoKey, kStampValue, 0, stamp, sizeof stamp))
        stamp[0] = '\0';
    SimpleCallback request(stamp);
    const uint32_t status = request.Fetch(DatabaseAddress());
    if (status == Halvorix::URL::kStatusSuccess) {
        if (!WriteTable(path, request.Body()))
            return std::string();
        // Saved after the table is in place, so a failed write does not leave a new stamp beside
        // an old table. If saving fails, the next start merely compares against the older date.
        if (!KRegCompatSaveString(kDriverInfoKey, kStampValue, 0, request.Stamp().c_str(), false))
            LauncherLog("Could not record the driver table's date.\n");
        return ReadTable(path);
    }
    if (status == Halvorix::URL::kStatusNotModified)
        return ReadTable(path);
    // Other failures yield no rules, even when an older table is on disk, so the check then gives
    // no warning.
    return std::string();
}

void SetDriverDatabaseAddress(const std::string& address) {
    CheckState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.address = address;
}

bool OpenDriverWarningWindow() {
    CheckState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.window && IsWindow(state.window))
        return true;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &WarningWindowProc;
    windowClass.lpszClassName = kWindowClass;
    WNDCLASSEXW known{};
    // Registering a class name twice fails, so a class left from an earlier window is used again.
    if (!GetClassInfoExW(nullptr, kWindowClass, &known) && !RegisterClassExW(&windowClass))
        return false;
    // The window is never shown and serves just to receive messages. Creation calls
    // WarningWindowProc while the lock is held, which works because that procedure passes creation
    // messages on and does not take the lock.
    state.window = CreateWindowExW(0, kWindowClass, nullptr, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    return state.window != nullptr;
}

void CloseDriverWarningWindow() {
    HWND window = nullptr;
    {
        CheckState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        // Taken out under the lock and destroyed after its release. Windows lets a window be
        // destroyed only by the thread that created it, so this must run on the thread that opened
        // it.
        std::swap(window, state.window);
    }
    if (window)
        (void)DestroyWindow(window);
}

void ExpectDriverVerdict(HANDLE verdictEvent) {
    CheckState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.verdict = verdictEvent;
    // Must run before the check starts, or it could overwrite a verdict already given and leave
    // the waiter stuck.
    g_verdictKnown = verdictEvent == nullptr;
}

void WaitForDriverVerdict() {
    HANDLE event = nullptr;
    {
        CheckState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        event = state.verdict;
    }
    bool quit = false;
    int quitCode = 0;
    while (event && !g_verdictKnown) {
        (void)MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT);
        MSG message;
        // The queue is emptied in full because the wait wakes for new input, not for messages
        // already seen. Dispatching here is also what delivers the check's question to
        // WarningWindowProc.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                // Quitting is put off until the verdict is known. PM_REMOVE has taken the message
                // off the queue, so its exit code is kept and posted again at the end.
                quit = true;
                quitCode = int(message.wParam);
                continue;
            }
            (void)TranslateMessage(&message);
            (void)DispatchMessageW(&message);
        }
    }
    if (quit)
        PostQuitMessage(quitCode);  // for the loop that waits for it
}

bool OpenDriverDownloadPage(const std::string& address) {
    // Tested before anything is launched, since the address comes from the downloaded table. The
    // test also refuses quotes and spaces, which could otherwise split the single argument passed
    // to the browser.
    if (!IsWebAddress(address))
        return false;
    const std::string command = ReadRegistryValue(HKEY_CLASSES_ROOT, "http\\shell\\open\\command", nullptr, 1024);
    const std::string program = ProgramOfCommand(command);
    if (program.empty())
        return OpenUrlInBrowser(address);
    return ShellOpen(program, QuoteValue(address), std::string());
}

}  // namespace Launcher
