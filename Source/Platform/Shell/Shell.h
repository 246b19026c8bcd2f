#pragma once
// The shell's folders and command lines.
//
// Special folders lie on drive C: of the machine root (Path.h) as on an English Windows 7:
// "C:\ProgramData", "C:\Program Files", "C:\Windows", "C:\Users\<user>\AppData\Roaming", ...
// where <user> is the host's user name. A folder is made on first use, as Windows always has
// them. The temporary folder is "C:\Users\<user>\AppData\Local\Temp\".
#include "Platform/Core/Types.h"

#ifndef S_OK
#define S_OK (static_cast<HRESULT>(0))
#define S_FALSE (static_cast<HRESULT>(1))
#define E_FAIL (static_cast<HRESULT>(0x80004005u))
#define E_INVALIDARG (static_cast<HRESULT>(0x80070057u))
#endif

#define CSIDL_DESKTOP 0x0000
#define CSIDL_PROGRAMS 0x0002
#define CSIDL_PERSONAL 0x0005
#define CSIDL_STARTUP 0x0007
#define CSIDL_STARTMENU 0x000B
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_COMMON_STARTMENU 0x0016
#define CSIDL_COMMON_PROGRAMS 0x0017
#define CSIDL_COMMON_DESKTOPDIRECTORY 0x0019
#define CSIDL_APPDATA 0x001A
#define CSIDL_LOCAL_APPDATA 0x001C
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_PROGRAM_FILES_COMMON 0x002B
#define CSIDL_COMMON_DOCUMENTS 0x002E
#define CSIDL_FLAG_CREATE 0x8000

#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

// path receives at most MAX_PATH characters. S_OK; E_INVALIDARG for a folder the stand-in does
// not know or a null path; E_FAIL when the folder cannot be made.
HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);

// The temporary folder with its trailing '\': the length without the terminator, or the
// capacity needed with it when the buffer is too small; 0 on failure.
DWORD GetTempPathW(DWORD capacity, LPWSTR buffer);

// The arguments of a command line by the rules of the C run-time library: the program name up
// to the first blank or tab, or within double quotes when it starts with one; then arguments
// separated by blanks and tabs, where double quotes group, 2n backslashes before a quote give n
// backslashes and the quote groups, 2n + 1 give n backslashes and a literal quote, backslashes
// elsewhere are literal, and inside quotes a doubled quote gives one literal quote and ends the
// quotes. An empty
// command line gives the executable's path. One block for LocalFree (Platform/File/FileSecurity.h);
// null with ERROR_INVALID_PARAMETER for a null count.
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* count);

// Starts a program file (verb "open", "runas" or null) with the parameters, parsed as
// CommandLineToArgvW parses them, in the directory (null: the current one). There is no
// elevation here: "runas" starts the program as the same user. Anything but a program file
// ("exe", "com", "bat") has no program to open it: SE_ERR_NOASSOC. The result is a value above
// 32 on success, else ERROR_FILE_NOT_FOUND (2), ERROR_PATH_NOT_FOUND (3), SE_ERR_ACCESSDENIED (5)
// or SE_ERR_NOASSOC (31), as Windows gives them. The show command is ignored.
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_NOASSOC 31
// "C:\\Windows\\System32", as CSIDL_SYSTEM gives it; the length without the terminator, or
// the size needed when the buffer is too small.
UINT GetSystemDirectoryA(LPSTR buffer, UINT size);
HINSTANCE ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int show);
// The program that opens the file (relative to the directory, null: the current one): the class
// that the default value of HKEY_CLASSES_ROOT "\.ext" names, whose "shell\open\command" default
// value is a command line whose first argument is the program. A value above 32 with the
// program's path (UTF-8, MAX_PATH bytes) in result; ERROR_FILE_NOT_FOUND (2) when the file or the
// program is missing, SE_ERR_NOASSOC (31) when no class or command is registered.
HINSTANCE FindExecutableA(LPCSTR file, LPCSTR directory, LPSTR result);

#include <string>
#include <vector>

namespace Platform {

// From now on SHGetFolderPathW fails (E_FAIL) for the folder, as it does where the shell cannot
// give it; false makes it found again.
void SetSpecialFolderMissing(int folder, bool missing);
void ResetSpecialFolders();  // every folder found again

// The arguments of a command line as CommandLineToArgvW has them (empty for an empty line).
std::vector<std::basic_string<WCHAR>> ParseCommandLine(const WCHAR* commandLine);

}  // namespace Platform
