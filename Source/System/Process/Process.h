#pragma once
// The running process and other programs: the executable's path, the process's arguments in
// UTF-8, Toolhelp walks, whether a program is running, and starting a program with a call when
// it ends. Texts are UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Core/Types.h"

namespace Process {

// The executable's full path. False for a null destination or a capacity of 0, and when the
// path does not fit (it is never cut).
bool GetExecutablePath(char* destination, size_t capacity);
// The executable's folder, up to and including its last separator.
bool GetExecutableFolder(char* destination, size_t capacity);

// Whether the program at this full path runs: some process's executable has its file name and
// its first executable module (exe or com) has this path, letter case ignored. Only paths ending
// in "exe" or "com" can run.
bool IsProgramRunning(const char* path);

// Called on the launching thread's message loop once the program has ended.
typedef void (*LaunchCallback)(void* argument);

// Starts the program with the arguments of a newline-separated text (runs of newlines separate;
// null or empty: none). Every argument reaches the program exactly as given, whatever blanks,
// quotes or backslashes it holds. With a callback the program must become idle within 10 s (a
// program without a message loop counts as idle once started), and the launching thread must
// run a message loop: a timer of 250 ms on it calls callback(argument) after the program ended.
// True when the program was started.
bool Launch(const char* programPath, const char* arguments, LaunchCallback callback, void* callbackArgument);
bool LaunchSimple(const char* programPath, LaunchCallback callback, void* callbackArgument);

// The command line Launch gives the program: the program path in double quotes, then each
// argument after a blank, quoted by the run-time library's rules where it needs to be.
std::string BuildCommandLine(const char* programPath, const std::vector<std::string>& arguments);
// One argument as it appears in a command line.
std::string QuoteArgument(const std::string& argument);
// The arguments of Launch's newline-separated text.
std::vector<std::string> SplitArguments(const char* arguments);

// ---- Toolhelp walks -----------------------------------------------------------------------

constexpr size_t kToolhelpNameSize = 260;

// Each gives the process id (of the process, or of the module) and the executable's file name
// (or the module's path) in kToolhelpNameSize bytes; false at the end of the walk.
bool FirstProcess(HANDLE snapshot, uint32_t* processId, char* name);
bool NextProcess(HANDLE snapshot, uint32_t* processId, char* name);
bool FirstModule(HANDLE snapshot, uint32_t* processId, char* path);
bool NextModule(HANDLE snapshot, uint32_t* processId, char* path);

}  // namespace Process

namespace System {

// The process's arguments in UTF-8: one buffer with every argument and its terminator, and the
// pointers into it (count of them, then a null), for the option parser.
struct Utf8Arguments {
    int count = 0;
    char** values = nullptr;
    std::vector<char> buffer;
    std::vector<char*> pointers;
};

bool GetUtf8Arguments(Utf8Arguments* out);

}  // namespace System
