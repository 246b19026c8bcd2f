// Starting programs, and the executable's own path and arguments.
#include <cstring>
#include <memory>

#include "Platform/Core/Handle.h"
#include "Platform/Core/LastError.h"
#include "Platform/Queue/Message.h"
#include "Platform/Process/Process.h"
#include "Platform/Process/Sync.h"
#include "System/Process/Process.h"
#include "System/String/String.h"

namespace Process {
namespace {

// Only a launch with a callback waits this long, and its calling thread is blocked meanwhile.
constexpr DWORD kIdleTimeoutMs = 10000;
constexpr UINT kWatchPeriodMs = 250;

// One program whose end is awaited. The entry owns the process handle from the moment Watch stores
// it until CheckWatches closes it.
struct LaunchWatch {
    HANDLE process;
    LaunchCallback callback;
    void* callbackArgument;
};

// The watches of the calling thread and the timer that serves them: a thread timer fires only on
// its own thread, so each launching thread keeps its own.
struct WatchList {
    std::vector<LaunchWatch> watches;
    UINT_PTR timer = 0;
};

WatchList& Watches() {
    thread_local WatchList list;
    return list;
}

// Runs from the message loop of the thread that called Watch. It polls each handle with a zero
// timeout, takes the ended programs out of the list, stops the timer if nothing is left, and only
// then calls back.
void CheckWatches(HWND, UINT, UINT_PTR, DWORD) {
    WatchList& list = Watches();
    std::vector<LaunchWatch> ended;
    for (auto it = list.watches.begin(); it != list.watches.end();) {
        if (WaitForSingleObject(it->process, 0) == WAIT_OBJECT_0) {
            ended.push_back(*it);
            it = list.watches.erase(it);
        } else {
            ++it;
        }
    }
    if (list.watches.empty() && list.timer != 0) {
        // A timer without a window is known only by the id SetTimer returned. Zeroing the stored
        // id makes the next Watch, perhaps from a callback below, start a new timer.
        KillTimer(nullptr, list.timer);
        list.timer = 0;
    }
    // Callbacks may launch again, so they run after the list is settled.
    for (const LaunchWatch& watch : ended) {
        CloseHandle(watch.process);
        watch.callback(watch.callbackArgument);
    }
}

// Takes over the process handle only when it returns true; on false the caller still has to close
// it.
bool Watch(HANDLE process, LaunchCallback callback, void* callbackArgument) {
    WatchList& list = Watches();
    if (list.timer == 0) {
        // Without a window SetTimer ignores the id passed in and returns a new one, or zero on
        // failure.
        list.timer = SetTimer(nullptr, 0, kWatchPeriodMs, CheckWatches);
        if (list.timer == 0) {
            return false;
        }
    }
    list.watches.push_back(LaunchWatch{process, callback, callbackArgument});
    return true;
}

bool NeedsQuotes(const std::string& argument) {
    return argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string::npos;
}

// The whole text in UTF-8, or false.
bool WideToUtf8Whole(char* destination, size_t capacity, const WCHAR* text) {
    size_t written = 0, consumed = 0;
    if (capacity == 0 || String::WideToUtf8(destination, capacity, text, -1, &written, &consumed) != 0) {
        if (capacity != 0) {
            destination[0] = 0;
        }
        return false;
    }
    return true;
}

}  // namespace

std::string QuoteArgument(const std::string& argument) {
    if (!NeedsQuotes(argument)) {
        return argument;
    }
    // Backslashes are literal except before a quote, where each one must be doubled: before an
    // embedded quote (which itself is escaped) and before the closing quote.
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // For a\"b one backslash is pending when the quote comes, so 1 * 2 + 1 = 3 are
            // written: two stand for the literal one and the third escapes the quote.
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::vector<std::string> SplitArguments(const char* arguments) {
    std::vector<std::string> split;
    for (const char* p = arguments; p && *p;) {
        while (*p == '\n') {
            ++p;
        }
        const char* end = p;
        while (*end && *end != '\n') {
            ++end;
        }
        // Nothing is left between p and end after trailing newlines, so no empty argument is ever
        // added.
        if (end != p) {
            split.emplace_back(p, end);
        }
        p = end;
    }
    return split;
}

std::string BuildCommandLine(const char* programPath, const std::vector<std::string>& arguments) {
    std::string line = "\"";
    line += programPath ? programPath : "";
    line += '"';
    for (const std::string& argument : arguments) {
        line += ' ';
        line += QuoteArgument(argument);
    }
    return line;
}

bool Launch(const char* programPath, const char* arguments, LaunchCallback callback, void* callbackArgument) {
    if (!programPath) {
        return false;
    }
    const String::WideBuffer program(programPath);
    const String::WideBuffer line(BuildCommandLine(programPath, SplitArguments(arguments)).c_str());
    // CreateProcessW may write into its command line.
    std::vector<WCHAR> commandLine(line.Get(), line.Get() + line.Length());

    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started;
    std::memset(&started, 0, sizeof started);
    if (!CreateProcessW(program, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &started)) {
        return false;
    }
    // Closing a handle does not end the program or its thread; it only gives up this process's
    // reference.
    CloseHandle(started.hThread);
    if (!callback) {
        CloseHandle(started.hProcess);
        return true;
    }
    // A program without a message loop cannot become idle (WAIT_FAILED) but runs all the same.
    const DWORD idle = WaitForInputIdle(started.hProcess, kIdleTimeoutMs);
    // WaitForInputIdle gives 0 once the program is idle and WAIT_TIMEOUT when the time runs out.
    // If Watch succeeds the handle belongs to the watch list and must not be closed here.
    if ((idle != 0 && idle != WAIT_FAILED) || !Watch(started.hProcess, callback, callbackArgument)) {
        CloseHandle(started.hProcess);
        return false;
    }
    return true;
}

bool LaunchSimple(const char* programPath, LaunchCallback callback, void* callbackArgument) {
    return Launch(programPath, nullptr, callback, callbackArgument);
}

bool GetExecutablePath(char* destination, size_t capacity) {
    if (!destination || capacity < 1) {
        return false;
    }
    WCHAR path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A path that does not fit is cut and reported with a length equal to the buffer size, so
    // MAX_PATH itself already means failure.
    if (length == 0 || length >= MAX_PATH) {
        destination[0] = 0;
        return false;
    }
    return WideToUtf8Whole(destination, capacity, path);
}

bool GetExecutableFolder(char* destination, size_t capacity) {
    if (!destination || capacity < 1) {
        return false;
    }
    char stackBuffer[1024];
    std::unique_ptr<char[]> heapBuffer;
    char* path = stackBuffer;
    size_t size = sizeof stackBuffer;
    if (capacity > size) {
        heapBuffer.reset(new char[capacity]);
        path = heapBuffer.get();
        size = capacity;
    }
    if (!GetExecutablePath(path, size)) {
        destination[0] = 0;
        return false;
    }
    const char* separator = String::FindLastSeparator(path, String::kUnbounded);
    // The added 1 keeps the separator itself. Without any separator the length is 0 and the result
    // is an empty text.
    const size_t length = separator ? size_t(separator - path) + 1 : 0;
    if (length + 1 > capacity) {
        destination[0] = 0;
        return false;
    }
    std::memcpy(destination, path, length);
    destination[length] = 0;
    return true;
}

}  // namespace Process

bool System::GetUtf8Arguments(Utf8Arguments* out) {
    if (!out) {
        return false;
    }
    out->buffer.clear();
    std::vector<size_t> starts;
    for (int i = 0; i < __argc; ++i) {
        const WCHAR* argument = __wargv[i];
        size_t units = 0;
        while (argument[units]) {
            ++units;
        }
        // Up to three bytes per unit (a surrogate pair takes four for two) and the terminator.
        const size_t start = out->buffer.size();
        out->buffer.resize(start + units * 3 + 1);
        size_t written = 0, consumed = 0;
        if (String::WideToUtf8(out->buffer.data() + start, units * 3 + 1, argument, -1, &written, &consumed) != 0) {
            return false;
        }
        // Gives back the unused part of the worst-case space. The next argument starts right here,
        // so written has to include the terminator.
        out->buffer.resize(start + written);
        starts.push_back(start);
    }
    // Pointers are made only after the last resize, since growing the buffer may move it and leave
    // earlier pointers dangling; until then offsets stand in for them.
    out->pointers.clear();
    for (size_t start : starts) {
        out->pointers.push_back(out->buffer.data() + start);
    }
    out->pointers.push_back(nullptr);
    out->count = int(starts.size());
    out->values = out->pointers.data();
    return true;
}
