/*
 * Formats printf-style messages into a fixed buffer, prints them to stderr and appends them to the
 * log file that SetFile chose. One mutex guards the file name and the append, so SetFile and Line
 * may run on different threads.
 */
#include "Downloaders/ProgramLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "System/File/File.h"

namespace {

std::mutex g_lock;
std::string g_file;  // under g_lock

}  // namespace

void ProgramLog::SetFile(const std::string& folder, const std::string& program) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Cleared first, so an empty folder or a failed creation turns file logging off.
    g_file.clear();
    if (folder.empty()) {
        return;
    }
    const std::string logs = folder + "/Logs";
    if (File::IsDirectory(logs.c_str()) || File::CreateDirectory(logs.c_str(), true, false)) {
        g_file = logs + "/" + program + ".log";
    }
}

void ProgramLog::Line(const char* format, ...) {
    char text[2048];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof(text) - 1, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "%s\n", text);
    std::lock_guard<std::mutex> guard(g_lock);
    File::Handle handle = nullptr;
    if (g_file.empty() || length < 0 || !File::Open(g_file.c_str(), File::kOpenWrite | File::kOpenAppend, handle)) {
        return;
    }
    // Measured again because length counts the text before truncation and may exceed the buffer.
    // The newline then overwrites the terminating zero.
    const size_t size = std::strlen(text);
    text[size] = '\n';
    uint32_t count = uint32_t(size + 1);
    (void)File::Write(handle, text, count);  // the line went to the error stream too
    (void)File::Close(handle);
}
