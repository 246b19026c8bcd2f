// Child processes as Windows has them: their handles, waits and exit codes. Builds for the
// stand-in and for wine (where the child is this program run with --child).
#include "wine/Win32Check.h"

#ifndef _WIN32
#include "Platform/System/CodePage.h"
#include "Platform/Process/Process.h"
#include "Platform/Process/Sync.h"
#endif

using namespace Win32Check;

namespace {

// Starts short-lived child processes and checks what their handles report while they run, after
// they end and once they are closed. Start chooses how long a child lives and its exit code,
// through arguments on Windows and through environment variables elsewhere, and returns the
// outcome in this structure. A test checks started before it uses the handles in info, and passes
// them to Close when done.
struct Child {
    bool started = false;
    DWORD error = 0;
    PROCESS_INFORMATION info = {};
};

// Puts each digit in front of the earlier ones, so 300 is built as "0", "00", "300". The do loop
// runs once even for 0, which gives "0" and not an empty text.
WString Digits(unsigned value) {
    WString digits;
    do {
        digits.insert(digits.begin(), static_cast<WCHAR>(WIDE('0') + value % 10));
        value /= 10;
    } while (value);
    return digits;
}

// A child that lives for the given time and ends with the given code.
Child Start(unsigned sleepMs, unsigned exitCode) {
    Child child;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
#ifdef _WIN32
    WCHAR self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const WString program = self;
    WString line = WIDE("child --child ") + Digits(sleepMs) + WIDE(" ") + Digits(exitCode);
    LPVOID environment = nullptr;
    const WString block;
#else
    WCHAR program16[MAX_PATH] = {};
    MultiByteToWideChar(CP_UTF8, 0, HX_ECHO_ARGS_PROGRAM, -1, program16, MAX_PATH);
    const WString program = program16;
    WString line = WIDE("child");
    // An environment block is a run of zero-terminated entries closed by one more zero. For 300
    // and 7 it reads HX_ECHO_SLEEP_MS=300, a zero, HX_ECHO_EXIT_CODE=7, then two zeros. The child
    // gets this block in place of the parent's environment.
    const WString block = WIDE("HX_ECHO_SLEEP_MS=") + Digits(sleepMs) + WString(1, 0) + WIDE("HX_ECHO_EXIT_CODE=") +
                          Digits(exitCode) + WString(2, 0);
    LPVOID environment = const_cast<WCHAR*>(block.c_str());
#endif
    // The command line is passed as &line[0] because CreateProcessW may write to it. The flag says
    // that the environment block, where there is one, is in wide characters.
    child.started = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                   environment, nullptr, &startup, &child.info) != FALSE;
    child.error = child.started ? 0 : GetLastError();
    return child;
}

// Closes the handles but leaves their values in child, which WaitsAndExitCodes uses to test a wait
// on a closed handle.
void Close(const Child& child) {
    CloseHandle(child.info.hThread);
    CloseHandle(child.info.hProcess);
}

}  // namespace

WIN32_TEST(Win32Process, WaitsAndExitCodes) {
    // The 300 ms must outlast the checks below that expect a running child.
    const Child child = Start(300, 7);
    WIN32_REQUIRE(child.started);
    WIN32_CHECK(child.info.dwProcessId != 0 && child.info.dwProcessId != GetCurrentProcessId());
    WIN32_CHECK_EQ(GetProcessId(child.info.hProcess), child.info.dwProcessId);
    DWORD code = 0;
    WIN32_CHECK(GetExitCodeProcess(child.info.hProcess, &code));
    WIN32_CHECK_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    WIN32_CHECK_EQ(WaitForSingleObject(child.info.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE both[2] = {event, child.info.hProcess};
    // The event is never set, so the wait can end only through the process, at index 1.
    WIN32_CHECK_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0 + 1);
    CloseHandle(event);
    WIN32_CHECK(GetExitCodeProcess(child.info.hProcess, &code));
    WIN32_CHECK_EQ(code, 7u);
    // The main thread ends with it; an ended process stays signalled.
    WIN32_CHECK_EQ(WaitForSingleObject(child.info.hThread, 5000), WAIT_OBJECT_0);
    WIN32_CHECK_EQ(WaitForSingleObject(child.info.hProcess, 0), WAIT_OBJECT_0);
    Close(child);
    // The handle's value is still in child, but it no longer names an open object.
    WIN32_CHECK_EQ(WaitForSingleObject(child.info.hProcess, 0), WAIT_FAILED);
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

WIN32_TEST(Win32Process, TerminatedChildren) {
    // The child would sleep for 20 seconds and end with 0, so the 9 found below must come from
    // TerminateProcess.
    const Child child = Start(20000, 0);
    WIN32_REQUIRE(child.started);
    // A console program never becomes idle; wine does not say why.
    SetLastError(0);
    WIN32_CHECK_EQ(WaitForInputIdle(child.info.hProcess, 0), WAIT_FAILED);
    WIN32_CHECK_EQ(GetLastError(), WindowsOrWine<DWORD>(ERROR_NOT_GUI_PROCESS, 0));
    WIN32_CHECK(TerminateProcess(child.info.hProcess, 9));
    WIN32_CHECK_EQ(WaitForSingleObject(child.info.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    WIN32_CHECK(GetExitCodeProcess(child.info.hProcess, &code));
    WIN32_CHECK_EQ(code, 9u);
    Close(child);
}

WIN32_TEST(Win32Process, ProgramsThatCannotStart) {
    Scratch scratch;
    // The folder is made by a relative name but looked up below through scratch.Join, so the test
    // needs the scratch folder to be the current one.
    WIN32_REQUIRE(CreateDirectoryW(WIDE("folder"), nullptr));
    struct Row {
        WString program;
        DWORD error;
    };
    // A missing file in an existing folder and a missing folder on the way have different error
    // codes.
    const Row rows[] = {
        {scratch.Join(WIDE("none.exe")), ERROR_FILE_NOT_FOUND},
        {scratch.Join(WIDE("missing\\none.exe")), ERROR_PATH_NOT_FOUND},
        // wine calls a folder an invalid handle.
        {scratch.Join(WIDE("folder")), WindowsOrWine<DWORD>(ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE)},
    };
    for (const Row& row : rows) {
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info = {};
        // A fresh, writable command line for each call, since CreateProcessW may change it.
        WString line = WIDE("x");
        WIN32_CHECK(!CreateProcessW(row.program.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                    &startup, &info));
        WIN32_CHECK_EQ(GetLastError(), row.error);
    }
}

WIN32_TEST(Win32Process, ArgumentsOfThisProcess) {
    WIN32_REQUIRE(__argc >= 1);
    // mingw's run-time library fills the wide arguments only for a wide main.
    if (!__wargv)
        return;
    WIN32_CHECK(__wargv[0] != nullptr && __wargv[0][0] != 0);
    // The argument array ends with a null pointer just past its __argc entries.
    WIN32_CHECK(__wargv[__argc] == nullptr);
}
