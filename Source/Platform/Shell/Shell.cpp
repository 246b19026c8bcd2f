// Special folders on drive C: of the machine root, the temporary folder, and the run-time
// library's command-line rules.
#include "Platform/Shell/Shell.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "Platform/File/File.h"
#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"
#include "Platform/Process/Process.h"
#include "Platform/Registry/Registry.h"
#include "Platform/System/UserInfo.h"

namespace {

using Platform::WideString;

WideString UserName() {
    // The reentrant account query: shell folders are asked for from several threads.
    char name[256];
    DWORD size = sizeof name;
    // The buffer is read only when the query succeeded; otherwise the name is "User".
    return Platform::ToWide(GetUserNameA(name, &size) ? name : "User");
}

WideString UserProfile() {
    return u"C:\\Users\\" + UserName();
}

// The folder of a CSIDL; empty for one the stand-in does not know.
WideString FolderPath(int folder) {
    // The Start Menu folders build on each other by recursion, so Programs and Startup follow when
    // their parent's path changes.
    switch (folder) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY:
        return UserProfile() + u"\\Desktop";
    case CSIDL_PERSONAL:
        return UserProfile() + u"\\Documents";
    case CSIDL_APPDATA:
        return UserProfile() + u"\\AppData\\Roaming";
    case CSIDL_LOCAL_APPDATA:
        return UserProfile() + u"\\AppData\\Local";
    case CSIDL_STARTMENU:
        return UserProfile() + u"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu";
    case CSIDL_PROGRAMS:
        return FolderPath(CSIDL_STARTMENU) + u"\\Programs";
    case CSIDL_STARTUP:
        return FolderPath(CSIDL_PROGRAMS) + u"\\Startup";
    case CSIDL_COMMON_APPDATA:
        return u"C:\\ProgramData";
    case CSIDL_COMMON_STARTMENU:
        return u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu";
    case CSIDL_COMMON_PROGRAMS:
        return FolderPath(CSIDL_COMMON_STARTMENU) + u"\\Programs";
    case CSIDL_COMMON_DESKTOPDIRECTORY:
        return u"C:\\Users\\Public\\Desktop";
    case CSIDL_COMMON_DOCUMENTS:
        return u"C:\\Users\\Public\\Documents";
    case CSIDL_WINDOWS:
        return u"C:\\Windows";
    case CSIDL_SYSTEM:
        return u"C:\\Windows\\System32";
    case CSIDL_PROGRAM_FILES:
        return u"C:\\Program Files";
    case CSIDL_PROGRAM_FILES_COMMON:
        return u"C:\\Program Files\\Common Files";
    default:
        return WideString();
    }
}

// Guards g_missing, the folders that SHGetFolderPathW is to report as failing.
std::mutex g_missingLock;
std::set<int> g_missing;

bool IsMissing(int folder) {
    std::lock_guard<std::mutex> hold(g_missingLock);
    return g_missing.count(folder) != 0;
}

// Makes the folder and every folder above it.
[[nodiscard]] bool MakeFolders(const WideString& path) {
    const DWORD before = GetLastError();  // folders already there are no error of the caller's
    // The search starts at index 3, behind "C:\", so the drive itself is not created. For
    // C:\Users\Public\Desktop the parts are C:\Users, C:\Users\Public and then the whole path,
    // where find gives npos and substr takes everything.
    for (size_t next = path.find(u'\\', 3);; next = path.find(u'\\', next + 1)) {
        const WideString part = path.substr(0, next);
        // On a failure the last error stays that of CreateDirectoryW, for the caller to see.
        if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
        if (next == WideString::npos) {
            SetLastError(before);
            return true;
        }
    }
}

// Copies text with its terminator when it fits: the length, else the capacity needed.
DWORD CopyOut(const WideString& text, DWORD capacity, LPWSTR buffer) {
    const DWORD length = DWORD(text.size());
    // The two results can be told apart by the capacity: a text of 8 characters needs 9, so
    // capacity 9 gives 8 and capacity 8 gives 9 with the buffer untouched.
    if (!buffer || capacity < length + 1) {
        return length + 1;
    }
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return length;
}

bool IsBlank(WCHAR c) {
    return c == u' ' || c == u'\t';
}

}  // namespace

// Creates the folder whether or not CSIDL_FLAG_CREATE is given; the flag is only masked off. An
// unknown folder gives E_INVALIDARG and leaves path alone, while a later failure gives E_FAIL and
// an empty path.
HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD, LPWSTR path) {
    const WideString found = FolderPath(folder & ~CSIDL_FLAG_CREATE);
    if (!path || found.empty()) {
        return E_INVALIDARG;
    }
    // MAX_PATH counts the terminator, so a path of exactly that many characters is already too
    // long.
    if (found.size() >= MAX_PATH || IsMissing(folder & ~CSIDL_FLAG_CREATE) || !MakeFolders(found)) {
        path[0] = 0;
        return E_FAIL;
    }
    std::memcpy(path, found.c_str(), (found.size() + 1) * sizeof(WCHAR));
    return S_OK;
}

// folder must be given without CSIDL_FLAG_CREATE, since SHGetFolderPathW strips the flag before it
// looks here.
void Platform::SetSpecialFolderMissing(int folder, bool missing) {
    std::lock_guard<std::mutex> hold(g_missingLock);
    if (missing)
        g_missing.insert(folder);
    else
        g_missing.erase(folder);
}

void Platform::ResetSpecialFolders() {
    std::lock_guard<std::mutex> hold(g_missingLock);
    g_missing.clear();
}

// The result ends in a backslash, which is added only after the folders are made. Returns 0 when
// they cannot be made, else what CopyOut gives: the length, or the capacity needed.
DWORD GetTempPathW(DWORD capacity, LPWSTR buffer) {
    const WideString folder = FolderPath(CSIDL_LOCAL_APPDATA) + u"\\Temp";
    if (!MakeFolders(folder)) {
        return 0;
    }
    return CopyOut(folder + u"\\", capacity, buffer);
}

// Splits a command line into the program name and its arguments. A null or empty line gives no
// arguments at all; a line that starts with a blank gives an empty program name.
std::vector<WideString> Platform::ParseCommandLine(const WCHAR* commandLine) {
    std::vector<WideString> arguments;
    const WCHAR* p = commandLine;
    if (!p || !*p) {
        return arguments;
    }
    // The program name: no escapes at all.
    WideString program;
    if (*p == u'"') {
        for (++p; *p && *p != u'"'; ++p) {
            program += *p;
        }
        if (*p == u'"') {
            ++p;
        }
    } else {
        for (; *p && !IsBlank(*p); ++p) {
            program += *p;
        }
    }
    arguments.push_back(program);

    for (;;) {
        while (IsBlank(*p)) {
            ++p;
        }
        if (!*p) {
            return arguments;
        }
        WideString argument;
        bool quoted = false;
        // Blanks end the argument only outside quotes, and quotes may open and close inside it. A
        // pair of quotes alone gives an empty argument, not none.
        while (*p && (quoted || !IsBlank(*p))) {
            size_t backslashes = 0;
            // Backslashes are counted first because their meaning depends on whether a quote
            // follows the run.
            while (*p == u'\\') {
                ++backslashes;
                ++p;
            }
            if (*p == u'"') {
                // Before a quote two backslashes make one, and an odd one left over makes the
                // quote literal: three and a quote give one backslash and a quote character, while
                // two and a quote give one backslash and switch the quoting.
                argument.append(backslashes / 2, u'\\');
                if (backslashes % 2 == 1) {
                    argument += u'"';
                    ++p;
                } else if (quoted && p[1] == u'"') {
                    // A doubled quote inside quotes is one literal quote, and it ends the quotes.
                    argument += u'"';
                    // So "a""b c" gives a"b as one argument, and the blank after it separates
                    // again.
                    quoted = false;
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
            } else {
                // With no quote behind them backslashes stand for themselves, as in C:\dir\file.
                argument.append(backslashes, u'\\');
                // The run of backslashes may have ended at the end of the line or at a separating
                // blank; neither belongs to the argument.
                if (*p && (quoted || !IsBlank(*p))) {
                    argument += *p++;
                }
            }
        }
        arguments.push_back(argument);
    }
}

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* count) {
    if (!count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<WideString> arguments = Platform::ParseCommandLine(commandLine);
    // A null or empty command line gives the path of the running program as the only argument.
    if (arguments.empty()) {
        WCHAR path[MAX_PATH];
        const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
        arguments.emplace_back(path, length);
    }
    // One block: the pointers, a null, then the texts.
    size_t bytes = (arguments.size() + 1) * sizeof(LPWSTR);
    for (const WideString& argument : arguments) {
        bytes += (argument.size() + 1) * sizeof(WCHAR);
    }
    // A single allocation, so that the caller frees pointers and texts together. For "a" and "bc"
    // it holds three pointers, then 2 and 3 characters with their terminators.
    LPWSTR* block = static_cast<LPWSTR*>(std::malloc(bytes));
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The pointers come first because they need the stricter alignment; the texts start right
    // behind the null pointer.
    WCHAR* text = reinterpret_cast<WCHAR*>(block + arguments.size() + 1);
    for (size_t i = 0; i < arguments.size(); ++i) {
        block[i] = text;
        std::memcpy(text, arguments[i].c_str(), (arguments[i].size() + 1) * sizeof(WCHAR));
        text += arguments[i].size() + 1;
    }
    block[arguments.size()] = nullptr;
    *count = int(arguments.size());
    return block;
}

// Starts programs only and looks up no file associations. As in Windows, a result above 32 means
// success and a smaller one is an error code.
HINSTANCE ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int) {
    const auto result = [](uintptr_t value) { return reinterpret_cast<HINSTANCE>(value); };
    const WideString open = u"open";
    const WideString runas = u"runas";
    // A null verb counts as "open". "runas" is taken too and goes the same way, without any
    // raising of rights here. The comparison is case-sensitive.
    if (verb && open != verb && runas != verb) {
        return result(SE_ERR_NOASSOC);
    }
    if (!file || !*file) {
        return result(ERROR_FILE_NOT_FOUND);
    }
    const WideString path = file;
    const size_t dot = path.find_last_of(u'.');
    WideString extension = dot == WideString::npos ? WideString() : path.substr(dot + 1);
    for (WCHAR& unit : extension) {
        if (unit >= u'A' && unit <= u'Z') {
            unit = WCHAR(unit - u'A' + u'a');
        }
    }
    if (extension != u"exe" && extension != u"com" && extension != u"bat") {
        // A missing document is reported as missing, an existing one as having no program for it.
        return result(GetFileAttributesW(file) == INVALID_FILE_ATTRIBUTES ? ERROR_FILE_NOT_FOUND : SE_ERR_NOASSOC);
    }
    // The quotes keep a path with spaces together as the first argument of the new process.
    WideString commandLine = u"\"" + path + u"\"";
    if (parameters && *parameters) {
        commandLine += u" ";
        commandLine += parameters;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // CreateProcessW may write to its command line, so it gets the string's own buffer and not a
    // constant.
    if (!CreateProcessW(file, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, directory, &startup, &process)) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return result(error);
        }
        // Failures other than a missing file or path are all reported as access denied.
        return result(SE_ERR_ACCESSDENIED);
    }
    // The process runs on without these handles; left open, they would leak with each start.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result(42);
}

UINT GetSystemDirectoryA(LPSTR buffer, UINT size) {
    const char folder[] = "C:\\Windows\\System32";
    const UINT length = UINT(sizeof folder - 1);
    // The folder has 19 characters: size 20 copies it and returns 19, size 19 copies nothing and
    // returns 20, the size needed.
    if (!buffer || size <= length) {
        return length + 1;
    }
    std::memcpy(buffer, folder, length + 1);
    return length;
}

namespace {

// The default value of a key of HKEY_CLASSES_ROOT; empty when either is missing.
WideString ClassesDefault(const WideString& subKey) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return WideString();
    }
    WCHAR value[1024] = {};
    // One character is held back from the zeroed buffer, so the text stays terminated even if the
    // stored value has no terminator. A value that does not fit fails the read and gives an empty
    // text.
    DWORD size = sizeof(value) - sizeof(WCHAR);
    DWORD type = 0;
    const LONG read = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
    RegCloseKey(key);
    return read == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) ? WideString(value) : WideString();
}

}  // namespace

HINSTANCE FindExecutableA(LPCSTR file, LPCSTR directory, LPSTR result) {
    const auto answer = [](uintptr_t value) { return reinterpret_cast<HINSTANCE>(value); };
    if (result) {
        *result = '\0';
    }
    if (!file || !*file || !result) {
        return answer(ERROR_FILE_NOT_FOUND);
    }
    std::string path = file;
    // A leading separator or a colon in second place keeps directory from being put in front.
    const bool absolute = path[0] == '\\' || path[0] == '/' || (path.size() > 1 && path[1] == ':');
    if (directory && *directory && !absolute) {
        path = std::string(directory) + "\\" + path;
    }
    if (GetFileAttributesW(Platform::ToWide(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
        return answer(ERROR_FILE_NOT_FOUND);
    }
    const size_t dot = path.find_last_of('.');
    const size_t separator = path.find_last_of("\\/");
    // A dot in a folder name is no extension: in C:\v1.2\readme the dot is at 5 and the last
    // separator at 7.
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) {
        return answer(SE_ERR_NOASSOC);
    }
    const WideString fileClass = ClassesDefault(Platform::ToWide(path.substr(dot)));
    const WideString command = fileClass.empty() ? WideString() : ClassesDefault(fileClass + u"\\shell\\open\\command");
    // Drops the quotes around the program and leaves parameters such as "%1" in later arguments.
    // An empty command gives no arguments and so SE_ERR_NOASSOC.
    const std::vector<WideString> arguments = Platform::ParseCommandLine(command.c_str());
    if (arguments.empty() || arguments[0].empty()) {
        return answer(SE_ERR_NOASSOC);
    }
    const std::string program = Platform::ToUtf8(arguments[0]);
    // The length is checked after the conversion to UTF-8, which can take more bytes than the wide
    // text has characters. result is expected to hold MAX_PATH bytes.
    if (program.size() >= MAX_PATH || GetFileAttributesW(arguments[0].c_str()) == INVALID_FILE_ATTRIBUTES) {
        return answer(ERROR_FILE_NOT_FOUND);
    }
    std::memcpy(result, program.c_str(), program.size() + 1);
    return answer(42);
}
