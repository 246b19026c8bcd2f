#pragma once
// Processes: starting programs, their handles, the executable's path and the process's
// arguments.
//
// A child is a host program started with the arguments that CommandLineToArgvW (Shell.h) finds in
// its command line, so it sees exactly what a Windows program would. It inherits no handle and no
// descriptor beyond the standard streams (the console, as on Windows), and the environment
// unless one is given. Its process handle is signalled when it ends; GetExitCodeProcess then
// reports its exit status (128 + the signal when a signal ended it, or the code given to
// TerminateProcess). The thread handle names its main thread and is signalled at the same time.
//
// Children have no message queue the stand-in could see, so WaitForInputIdle treats every one of
// them as a console program: it fails at once with ERROR_NOT_GUI_PROCESS.
#include <string>

#include "Platform/Core/Handle.h"
#include "Platform/Core/Types.h"

#define CREATE_SUSPENDED 0x00000004u
#define CREATE_NEW_CONSOLE 0x00000010u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_NO_WINDOW 0x08000000u
#define DETACHED_PROCESS 0x00000008u
#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259u
#endif

#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// applicationName names the program (a null one is taken from the command line's first argument,
// with ".exe" tried when it has no extension); commandLine (may be null) gives its arguments,
// argv[0] included. The start-up record must be given; its fields (window, standard handles) are
// not used. Creation flags other than CREATE_UNICODE_ENVIRONMENT are accepted and ignored.
// Failures: ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED (a folder, or not
// executable), ERROR_BAD_EXE_FORMAT, ERROR_DIRECTORY (a missing current folder),
// ERROR_INVALID_PARAMETER.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);

// STILL_ACTIVE while the process runs. GetCurrentProcess() is accepted.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// Ends the process; GetExitCodeProcess then reports exitCode.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
DWORD GetProcessId(HANDLE process);
DWORD GetCurrentProcessId();

// 0 when the process became idle, WAIT_TIMEOUT, or WAIT_FAILED (ERROR_NOT_GUI_PROCESS for every
// child here, ERROR_INVALID_HANDLE).
DWORD WaitForInputIdle(HANDLE process, DWORD milliseconds);

// The executable's full path (a null module or the executable's own handle; other modules of the
// stand-in's table have no file: ERROR_MOD_NOT_FOUND). A path that does not fit is cut to
// capacity - 1 characters and terminated; the result is then capacity, with
// ERROR_INSUFFICIENT_BUFFER. Otherwise the length without the terminator, with the last error 0.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD capacity);

// The process's arguments as the run-time library keeps them (__argc, __wargv).
int* __p___argc();
WCHAR*** __p___wargv();
#define __argc (*__p___argc())
#define __wargv (*__p___wargv())

namespace Platform {

// The full path a child of this process was started with ("\\?\" kept as given), which its
// module snapshots report for its executable; empty for any other process.
std::basic_string<WCHAR> LaunchedImagePath(DWORD processId);

}  // namespace Platform
