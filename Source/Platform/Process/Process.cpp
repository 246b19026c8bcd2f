// Child processes on posix_spawn, their kernel objects, and the executable's own path and
// arguments.
#include "Platform/Process/Process.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/System/CodePage.h"
#include "Platform/Core/LastError.h"
#include "Platform/Core/Library.h"
#include "Platform/File/Path.h"
#include "Platform/Shell/Shell.h"
#include "Platform/Process/Sync.h"

extern char** environ;

namespace {

using Platform::WideString;

class ChildThread;

// A child process; signalled once it has ended and been reaped.
class ChildProcess : public Platform::Waitable {
public:
    // The pid belongs to a child already started; nothing here waits for it until StartReaper is
    // called.
    explicit ChildProcess(pid_t pid) : m_pid(pid) {}

    pid_t Pid() const { return m_pid; }
    bool IsSignalled() const override { return m_ended; }

    // Wait lock held.
    bool Ended() const { return m_ended; }
    DWORD ExitCode() const { return m_exitCode; }

    // Must be called before the reaper starts: Finish runs once, and without the link it could not
    // wake those waiting on the thread.
    void SetThread(const std::shared_ptr<ChildThread>& thread) { m_thread = thread; }
    // Takes the wait lock itself, so a caller must not hold it. The first requested code stands;
    // later requests leave it as it is.
    void RequestTermination(DWORD exitCode) {
        std::lock_guard<std::mutex> guard(Platform::WaitLock());
        if (!m_terminationCode) {
            m_terminationCode = exitCode;
        }
    }

    // Called once, by the reaper, with the status from waitpid.
    void Finish(int status);

private:
    const pid_t m_pid;
    bool m_ended = false;
    DWORD m_exitCode = STILL_ACTIVE;
    // Optional, because 0 is a valid code to ask for and must differ from no request.
    std::optional<DWORD> m_terminationCode;
    // Weak, because the thread holds its process by a shared pointer; two strong links would keep
    // both alive for good.
    std::weak_ptr<ChildThread> m_thread;
};

// The child's main thread: ends with the process.
class ChildThread : public Platform::Waitable {
public:
    explicit ChildThread(std::shared_ptr<ChildProcess> process) : m_process(std::move(process)) {}

    // The thread has no state of its own: it counts as ended exactly when its process does.
    bool IsSignalled() const override { return m_process->Ended(); }
    // Wait lock held.
    void ProcessEnded() { NotifyWaiters(); }

private:
    // Keeps the process object alive for as long as a thread handle needs its state.
    const std::shared_ptr<ChildProcess> m_process;
};

// Settles the exit code, then wakes the waiters of the process and of its thread, under one hold
// of the wait lock, so that whoever wakes finds the final code.
void ChildProcess::Finish(int status) {
    std::lock_guard<std::mutex> guard(Platform::WaitLock());
    // A requested code comes first: after TerminateProcess the status would only tell of SIGKILL,
    // not of the code the caller gave.
    if (m_terminationCode) {
        m_exitCode = *m_terminationCode;
    } else if (WIFEXITED(status)) {
        m_exitCode = DWORD(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        // An end by signal is reported as a shell does: signal 9 gives 137.
        m_exitCode = DWORD(128 + WTERMSIG(status));
    } else {
        m_exitCode = 0;
    }
    m_ended = true;
    NotifyWaiters();
    // The thread object may already be gone if its handle was closed; then nobody is left to wake.
    if (std::shared_ptr<ChildThread> thread = m_thread.lock()) {
        thread->ProcessEnded();
    }
}

void ForgetImagePath(DWORD processId);

// Each child has a host thread that waits for it, so that no zombie stays behind and the
// process handle is signalled however many handles there are.
void StartReaper(std::shared_ptr<ChildProcess> child) {
    // The detached thread holds its own reference, so the child object lasts until it is reaped,
    // even after its handles are closed.
    std::thread([child] {
        int status = 0;
        pid_t result;
        do {
            // A signal to this process can interrupt the wait without the child having ended,
            // hence the repeat on EINTR.
            result = waitpid(child->Pid(), &status, 0);
        } while (result < 0 && errno == EINTR);
        // Forgotten before the handle is signalled: a waiter may end the process right after.
        ForgetImagePath(DWORD(child->Pid()));
        // Finish is called even if waitpid failed, with status 0, so that waiters do not hang on a
        // child that can no longer be reaped.
        child->Finish(result < 0 ? 0 : status);
    }).detach();
}

// ---- Image paths of the children ----------------------------------------------------------

std::mutex g_imageLock;
// Made at the first record and not deleted, so detached reapers can still reach it while this
// process exits.
std::map<DWORD, WideString>* g_imagePaths;

void RecordImagePath(DWORD processId, const WideString& path) {
    std::lock_guard<std::mutex> hold(g_imageLock);
    if (!g_imagePaths) {
        g_imagePaths = new std::map<DWORD, WideString>;
    }
    (*g_imagePaths)[processId] = path;
}

void ForgetImagePath(DWORD processId) {
    std::lock_guard<std::mutex> hold(g_imageLock);
    if (g_imagePaths) {
        g_imagePaths->erase(processId);
    }
}

// ---- Starting ----------------------------------------------------------------------------

struct Program {
    // Zero when the program was found and may be run; otherwise the Windows error that
    // CreateProcessW passes on.
    DWORD error = 0;
    std::string host;
    WideString image;  // the full Windows path, "\\?\" kept
};

// Only a dot after the last separator counts: "tool.exe" has an extension, "C:\a.b\tool" has none.
bool HasExtension(const WideString& path) {
    const size_t dot = path.find_last_of(u'.');
    const size_t separator = path.find_last_of(u"\\/");
    return dot != WideString::npos && (separator == WideString::npos || dot > separator);
}

// Looks for the name as given first, then once more with ".exe" if that is allowed. The second
// search passes false, so it cannot recurse further, and its error is the one reported.
Program FindProgram(const WideString& name, bool tryExe) {
    Program program;
    Platform::HostPath found = Platform::ResolvePath(name.c_str());
    // A file that exists under the bare name wins over one with ".exe", and an error in resolving
    // the path is not retried.
    if (!found.error && !found.exists && tryExe && !HasExtension(name)) {
        return FindProgram(name + u".exe", false);
    }
    if (found.error) {
        program.error = found.error;
    } else if (!found.exists) {
        // Folders are tested apart because access() grants X_OK on a folder that may be searched.
        program.error = ERROR_FILE_NOT_FOUND;
    } else if (S_ISDIR(found.status.st_mode) || access(found.host.c_str(), X_OK) != 0) {
        program.error = ERROR_ACCESS_DENIED;
    }
    program.host = found.host;
    const bool prefixed = name.compare(0, 4, u"\\\\?\\") == 0;
    program.image = (prefixed ? u"\\\\?\\" : u"") + found.full;
    return program;
}

// The block is a run of terminated texts closed by an empty one: "A=1", "B=2" and an empty text
// give two variables. Each step goes past a text and its terminator.
std::vector<std::string> EnvironmentBlock(LPVOID environment, bool unicode) {
    std::vector<std::string> variables;
    if (unicode) {
        for (const WCHAR* p = static_cast<const WCHAR*>(environment); *p; p += std::char_traits<WCHAR>::length(p) + 1) {
            variables.push_back(Platform::ToUtf8(p));
        }
        return variables;
    }
    for (const char* p = static_cast<const char*>(environment); *p; p += std::strlen(p) + 1) {
        // The length of -1 makes the count include the terminator. If the conversion fails, the
        // buffer still gets one zero character, and the variable becomes an empty text.
        const int units = MultiByteToWideChar(CP_ACP, 0, p, -1, nullptr, 0);
        WideString wide(size_t(units > 0 ? units : 1), u'\0');
        MultiByteToWideChar(CP_ACP, 0, p, -1, wide.data(), units);
        // Drops the terminator that the conversion wrote inside the string.
        wide.resize(std::char_traits<WCHAR>::length(wide.c_str()));
        variables.push_back(Platform::ToUtf8(wide));
    }
    return variables;
}

// The pointers lead into texts, which must outlive them and stay unchanged until the spawn is
// over. The null at the end is how posix_spawn finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Takes the error number that posix_spawn returns, not errno.
DWORD SpawnError(int error) {
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
    case EAGAIN:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

bool IsScript(const std::string& program) {
    std::ifstream file(program, std::ios::binary);
    char start[2] = {};
    // A file shorter than two bytes fails the read and counts as no script.
    return file.read(start, 2) && start[0] == '#' && start[1] == '!';
}

// A child that has ended but is not yet reaped still has its stat file, so the state letter
// decides: Z and X count as ended. A file that cannot be read gives an empty line and false.
bool IsRunning(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program's name stands in parentheses and may hold a ')' itself, so the last one is
    // taken. In "12 (sh) S 1" the state lies two characters after it.
    const size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z' && line[end + 2] != 'X';
}

// Compares device and inode rather than names, so the file is recognised whatever path the
// interpreter opened it by.
bool HoldsFile(pid_t pid, const struct stat& wanted) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
    DIR* descriptors = opendir(folder.c_str());
    if (!descriptors)
        return false;
    bool held = false;
    struct stat open;
    for (dirent* entry = readdir(descriptors); entry && !held; entry = readdir(descriptors)) {
        // stat follows the descriptor's link to the open file; a descriptor closed in the meantime
        // merely fails to match.
        held = stat((folder + entry->d_name).c_str(), &open) == 0 && open.st_dev == wanted.st_dev &&
               open.st_ino == wanted.st_ino;
    }
    closedir(descriptors);
    return held;
}

// Windows holds a started program's file from the start; a script's interpreter opens it by its
// path only once it runs, and a start followed at once by the file's removal would fail. So a
// script's start returns once its interpreter holds it, has ended, or half a second has passed.
void WaitForTheInterpreter(pid_t pid, const std::string& program) {
    struct stat wanted;
    if (stat(program.c_str(), &wanted) != 0 || !IsScript(program))
        return;
    // The steady clock keeps the half second from stretching or shrinking when the system time is
    // changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (IsRunning(pid) && !HoldsFile(pid, wanted) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Starts the program with a clean signal state, in the given folder, with no descriptor beyond
// the standard streams.
int Spawn(const std::string& program, std::vector<std::string>& arguments, std::vector<std::string>* environment,
          const std::string* folder, pid_t* pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The child changes folder on its own side of the spawn, so this process keeps its current
    // folder.
    if (folder) {
        posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A blocked signal mask and ignored signals would otherwise pass through exec into the new
    // program. The two sets take effect only through the flags set below.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv = Pointers(arguments);
    std::vector<char*> envp;
    if (environment) {
        envp = Pointers(*environment);
    }
    // Without a block of its own the child gets this process's variables as they are now. Failure
    // comes back as the returned number, which SpawnError translates.
    const int result =
        posix_spawn(pid, program.c_str(), &actions, &attributes, argv.data(), environment ? envp.data() : environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

std::shared_ptr<ChildProcess> ReferenceChild(HANDLE process) {
    return Platform::ReferenceHandleAs<ChildProcess>(process);
}

// ---- The executable -----------------------------------------------------------------------

const WideString& ExecutablePath() {
    // Worked out at the first call and kept for the life of the process. If the link cannot be
    // read, the path is empty.
    static const WideString* path = [] {
        char buffer[4096];
        // readlink writes no terminator, so the text is built from the returned length.
        const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        return new WideString(length > 0 ? Platform::HostToWindowsPath(std::string(buffer, size_t(length)))
                                         : WideString());
    }();
    return *path;
}

// values and pointers lead into texts, so neither vector may change once they are set.
struct Arguments {
    int count = 0;
    std::vector<WideString> texts;
    std::vector<WCHAR*> pointers;
    WCHAR** values = nullptr;
};

Arguments& ProcessArguments() {
    static Arguments* arguments = [] {
        Arguments* made = new Arguments;
        std::ifstream file("/proc/self/cmdline", std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Each argument ends with a zero byte, and empty ones are kept: a, nothing, b gives three
        // texts. If the last has no terminator, it takes the rest.
        for (size_t start = 0; start < all.size();) {
            const size_t end = all.find('\0', start);
            made->texts.push_back(Platform::ToWide(all.substr(start, end - start)));
            start = end == std::string::npos ? all.size() : end + 1;
        }
        // Pointers are taken only once the list is complete: while it grows, the strings may move,
        // and short ones carry their characters along.
        for (WideString& text : made->texts) {
            made->pointers.push_back(text.data());
        }
        made->pointers.push_back(nullptr);
        made->count = int(made->texts.size());
        made->values = made->pointers.data();
        return made;
    }();
    return *arguments;
}

}  // namespace

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                    DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation) {
    std::vector<WideString> arguments = Platform::ParseCommandLine(commandLine);
    if (!startupInfo || !processInformation || (!applicationName && arguments.empty())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // An application name is taken exactly as given; a name from the command line may gain ".exe".
    const Program program = applicationName ? FindProgram(applicationName, false) : FindProgram(arguments[0], true);
    if (program.error) {
        SetLastError(program.error);
        return FALSE;
    }
    if (arguments.empty()) {
        // A program started by application name alone still gets its own name as first argument.
        arguments.push_back(applicationName);
    }
    std::optional<std::string> folder;
    if (currentDirectory) {
        Platform::HostPath found = Platform::ResolvePath(currentDirectory);
        // Checked before the spawn, whose own failure to enter the folder would look like a
        // missing program.
        if (found.error || !found.exists || !S_ISDIR(found.status.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
        folder = found.host;
    }
    std::optional<std::vector<std::string>> variables;
    if (environment) {
        variables = EnvironmentBlock(environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
    }
    std::vector<std::string> argv;
    for (const WideString& argument : arguments) {
        argv.push_back(Platform::ToUtf8(argument));
    }

    pid_t pid = 0;
    const int result = Spawn(program.host, argv, variables ? &*variables : nullptr, folder ? &*folder : nullptr, &pid);
    if (result != 0) {
        SetLastError(SpawnError(result));
        return FALSE;
    }
    // This comes before the reaper starts: a child that ends early then stays a zombie, and its
    // pid cannot pass to another process while it is being watched.
    WaitForTheInterpreter(pid, program.host);
    // The path and the thread link are both set before StartReaper. A quick child could otherwise
    // be reaped first, leaving a path that nothing erases and a thread whose waiters are not
    // woken.
    RecordImagePath(DWORD(pid), program.image);
    auto child = std::make_shared<ChildProcess>(pid);
    auto thread = std::make_shared<ChildThread>(child);
    child->SetThread(thread);
    StartReaper(child);
    processInformation->hProcess = Platform::CreateHandle(child);
    processInformation->hThread = Platform::CreateHandle(thread);
    processInformation->dwProcessId = DWORD(pid);
    // On Linux a process's first thread has the same id as the process.
    processInformation->dwThreadId = DWORD(pid);
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller is still running, so its own code can only be STILL_ACTIVE.
    if (Platform::NamesThisProcess(process)) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    std::shared_ptr<ChildProcess> child = ReferenceChild(process);
    if (!child) {
        return FALSE;
    }
    // Finish writes the code under this lock; until then it reads STILL_ACTIVE.
    std::lock_guard<std::mutex> guard(Platform::WaitLock());
    *exitCode = child->ExitCode();
    return TRUE;
}

// Returns once the signal is sent, not once the child is gone: its handle is signalled later, when
// the reaper has collected it.
BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    std::shared_ptr<ChildProcess> child = ReferenceChild(process);
    if (!child) {
        return FALSE;
    }
    {
        // The lock is let go at the end of this block because RequestTermination takes it again,
        // and a std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> guard(Platform::WaitLock());
        if (child->Ended()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    // The code is stored before the signal goes out, so that a reaper waking at once finds it in
    // Finish.
    child->RequestTermination(exitCode);
    kill(child->Pid(), SIGKILL);
    return TRUE;
}

DWORD GetProcessId(HANDLE process) {
    if (Platform::NamesThisProcess(process)) {
        return GetCurrentProcessId();
    }
    std::shared_ptr<ChildProcess> child = ReferenceChild(process);
    return child ? DWORD(child->Pid()) : 0;
}

DWORD GetCurrentProcessId() {
    return DWORD(getpid());
}

// Fails in each case without waiting. A handle to this process or to a child gets
// ERROR_NOT_GUI_PROCESS.
DWORD WaitForInputIdle(HANDLE process, DWORD) {
    if (!Platform::NamesThisProcess(process) && !ReferenceChild(process)) {
        return WAIT_FAILED;
    }
    SetLastError(ERROR_NOT_GUI_PROCESS);
    return WAIT_FAILED;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD capacity) {
    if (module && module != GetModuleHandleW(nullptr)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    const WideString& path = ExecutablePath();
    if (!fileName || capacity == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The terminator needs a place too: a path of 4 characters with capacity 4 is cut to 3 and a
    // terminator, and 4 is returned. The same path with capacity 5 is copied whole.
    if (path.size() >= capacity) {
        std::memcpy(fileName, path.c_str(), (capacity - 1) * sizeof(WCHAR));
        fileName[capacity - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return capacity;
    }
    std::memcpy(fileName, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    SetLastError(ERROR_SUCCESS);  // what tells a whole path from a cut one
    return DWORD(path.size());
}

// The address leads into the list kept by ProcessArguments, which is not freed, so callers may
// hold on to it.
int* __p___argc() {
    return &ProcessArguments().count;
}

WCHAR*** __p___wargv() {
    return &ProcessArguments().values;
}

// Returns a copy made under the lock, since the reaper may erase the entry at any time. Empty for
// a process that was not started here or has been reaped.
WideString Platform::LaunchedImagePath(DWORD processId) {
    std::lock_guard<std::mutex> hold(g_imageLock);
    if (!g_imagePaths) {
        return WideString();
    }
    auto found = g_imagePaths->find(processId);
    return found == g_imagePaths->end() ? WideString() : found->second;
}
