// The last error that successful calls leave behind, as Windows leaves it. Builds for the stand-in
// and for wine.
#include "wine/Win32Check.h"

#ifdef _WIN32
#include <tlhelp32.h>
#else
#include "Platform/System/CodePage.h"
#include "Platform/Core/Library.h"
#include "Platform/System/Machine.h"
#include "Platform/Queue/Message.h"
#include "Platform/Process/Process.h"
#include "Platform/Shell/Shell.h"
#include "Platform/Process/Sync.h"
#include "Platform/Process/Thread.h"
#include "Platform/Process/Toolhelp.h"
#endif

using namespace Win32Check;

namespace {

// Set before each row runs, so finding it afterwards means the call wrote no error. In a failure
// message it reads as 57005.
const DWORD kUntouched = 0xDEAD;

// Returns at once, so the CreateThread row can wait for it without a limit.
DWORD WINAPI Nothing(LPVOID) {
    return 0;
}

}  // namespace

WIN32_TEST(Win32LastError, SuccessfulCalls) {
    Scratch scratch;
    WIN32_REQUIRE(MakeFile(WIDE("f"), "data"));
    WIN32_REQUIRE(CreateDirectoryW(WIDE("d"), nullptr));
    struct Row {
        const char* call;
        bool (*run)();
        DWORD error;  // what GetLastError gives after the call succeeded
    };
    // The rows run in order and lean on each other: "e" is created and then removed, and "f" is
    // moved to "g" and back, so that the last row can still delete it. Moving or dropping one row
    // can make a later one fail.
    const Row rows[] = {
        {"GetFileAttributesW", [] { return GetFileAttributesW(WIDE("f")) != INVALID_FILE_ATTRIBUTES; }, kUntouched},
        {"SetFileAttributesW", [] { return SetFileAttributesW(WIDE("f"), FILE_ATTRIBUTE_NORMAL) != FALSE; },
         kUntouched},
        {"CreateDirectoryW", [] { return CreateDirectoryW(WIDE("e"), nullptr) != FALSE; }, kUntouched},
        {"RemoveDirectoryW", [] { return RemoveDirectoryW(WIDE("e")) != FALSE; }, kUntouched},
        {"MoveFileExW", [] { return MoveFileExW(WIDE("f"), WIDE("g"), 0) != FALSE; }, kUntouched},
        {"MoveFileW", [] { return MoveFileW(WIDE("g"), WIDE("f")) != FALSE; }, kUntouched},
        {"FindFirstFileW",
         [] {
             WIN32_FIND_DATAW data;
             HANDLE find = FindFirstFileW(WIDE("*"), &data);
             const bool found = find != INVALID_HANDLE_VALUE;
             // The error is saved before the handle is closed and put back afterwards, so the
             // cleanup cannot hide what the tested call left. Other rows that clean up do the
             // same.
             const DWORD error = GetLastError();
             FindClose(find);
             SetLastError(error);
             return found;
         },
         kUntouched},
        {"GetFullPathNameW",
         [] {
             WCHAR buffer[MAX_PATH];
             return GetFullPathNameW(WIDE("x"), MAX_PATH, buffer, nullptr) > 0;
         },
         kUntouched},
        {"GetCurrentDirectoryW",
         [] {
             WCHAR buffer[MAX_PATH];
             return GetCurrentDirectoryW(MAX_PATH, buffer) > 0;
         },
         kUntouched},
        {"SetCurrentDirectoryW", [] { return SetCurrentDirectoryW(WIDE(".")) != FALSE; }, kUntouched},
        {"GetDiskFreeSpaceExW",
         [] {
             ULARGE_INTEGER free;
             return GetDiskFreeSpaceExW(nullptr, &free, nullptr, nullptr) != FALSE;
         },
         kUntouched},
        {"MultiByteToWideChar",
         [] {
             WCHAR out[4];
             // The length of 2 leaves out the terminator, so exactly two characters are converted
             // and counted.
             return MultiByteToWideChar(CP_UTF8, 0, "ab", 2, out, 4) == 2;
         },
         kUntouched},
        {"WideCharToMultiByte",
         [] {
             char out[4];
             return WideCharToMultiByte(CP_UTF8, 0, WIDE("ab"), 2, out, 4, nullptr, nullptr) == 2;
         },
         kUntouched},
        {"CreateThread",
         [] {
             HANDLE thread = CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr);
             const DWORD error = GetLastError();
             WaitForSingleObject(thread, INFINITE);
             CloseHandle(thread);
             SetLastError(error);
             return thread != nullptr;
         },
         kUntouched},
        {"WaitForSingleObject", [] { return WaitForSingleObject(GetCurrentProcess(), 0) == WAIT_TIMEOUT; }, kUntouched},
        {"SetEvent",
         [] {
             HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
             // Creating the event may itself set the last error, so the marker is set again here
             // to leave SetEvent alone under test.
             SetLastError(kUntouched);
             const bool set = SetEvent(event) != FALSE;
             const DWORD error = GetLastError();
             CloseHandle(event);
             SetLastError(error);
             return set;
         },
         kUntouched},
        {"TlsAlloc",
         [] {
             const DWORD slot = TlsAlloc();
             const DWORD error = GetLastError();
             TlsFree(slot);
             SetLastError(error);
             return slot != TLS_OUT_OF_INDEXES;
         },
         kUntouched},
        {"GetModuleHandleW", [] { return GetModuleHandleW(WIDE("kernel32.dll")) != nullptr; }, kUntouched},
        {"GetProcAddress",
         [] { return GetProcAddress(GetModuleHandleW(WIDE("kernel32.dll")), "GlobalMemoryStatusEx") != nullptr; },
         kUntouched},
        {"GetModuleFileNameW",
         [] {
             WCHAR path[MAX_PATH];
             return GetModuleFileNameW(nullptr, path, MAX_PATH) > 0;
         },
         0},
        {"GetComputerNameW",
         [] {
             WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
             DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
             return GetComputerNameW(name, &size) != FALSE;
         },
         kUntouched},
        {"GetTempPathW",
         [] {
             WCHAR path[MAX_PATH];
             return GetTempPathW(MAX_PATH, path) > 0;
         },
         kUntouched},
        {"CreateToolhelp32Snapshot",
         [] {
             HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
             const DWORD error = GetLastError();
             CloseHandle(snapshot);
             SetLastError(error);
             return snapshot != INVALID_HANDLE_VALUE;
         },
         0},
        {"PeekMessageW",
         [] {
             MSG message;
             PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE);
             // PeekMessageW returns FALSE for an empty queue, which is no failure, so the row
             // reports success whatever it found.
             return true;
         },
         kUntouched},
        {"DeleteFileW", [] { return DeleteFileW(WIDE("f")) != FALSE; }, kUntouched},
    };
    // A row that fails shows "failed" in place of a number, so a broken call is not mistaken for a
    // wrong error code. Putting the call's name into both strings makes a mismatch say which row
    // it came from, such as "SetEvent: 0" against "SetEvent: 57005".
    for (const Row& row : rows) {
        SetLastError(kUntouched);
        const bool ok = row.run();
        const std::string call = row.call;
        const std::string error = ok ? std::to_string(GetLastError()) : "failed";
        WIN32_CHECK_EQ(call + ": " + error, call + ": " + std::to_string(row.error));
    }
}
