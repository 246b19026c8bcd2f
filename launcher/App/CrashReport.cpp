/*
 * Records unhandled exceptions and failed assertions in log files. InstallExceptionFilter stores a
 * report function and hooks the process; on an unhandled exception the filter classifies the code,
 * calls that function and ends the process with the kind as exit code. WriteCrashReport has the
 * signature of such a function, while WriteAssertReport works on its own and returns to its
 * caller.
 */
#include "App/CrashReport.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "App/Paths.h"
#include "Platform/System/Time.h"
#include "System/File/File.h"
#include "System/Log/Log.h"
#include "System/String/String.h"

namespace Launcher {

namespace {

std::atomic<CrashReport> g_report{nullptr};
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;

LONG ReportException(EXCEPTION_POINTERS* exception) {
    const CrashReport report = g_report.load();
    if (!report || !exception || !exception->ExceptionRecord)
        return EXCEPTION_CONTINUE_SEARCH;
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    const int kind = ExceptionKindOfCode(record.ExceptionCode);
    report(kind, record.ExceptionCode, record.ExceptionAddress, *exception->ContextRecord);
    // _Exit runs no destructors or atexit handlers, which could fail in a process whose state is
    // already broken.
    std::_Exit(kind);
}

}  // namespace

int ExceptionKindOfCode(uint32_t code) {
    switch (code) {
    case 0x80000002u:
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
        return 3;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case 0xC0000096u:
        return 2;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
        return 4;
    default:
        // Both ends of the range count: 0xC000008D and 0xC0000093 give 5, while 0xC0000094, the
        // integer division, has its own case above.
        return code >= 0xC000008Du && code <= 0xC0000093u ? 5 : 1;
    }
}

const char* ExceptionKindName(int kind) {
    static const char* const kNames[] = {
        "no exception",   "unknown exception",        "illegal instruction", "memory access violation",
        "divide by zero", "floating-point exception", "interrupt/break"};
    // A kind outside 0 to 6, such as 7 or -1, is named "unknown exception" instead of reading past
    // the table.
    return kind >= 0 && kind < 7 ? kNames[kind] : kNames[1];
}

void InstallExceptionFilter(CrashReport report) {
    if (report) {
        // The report is set before the filter goes in and cleared after it comes out, so that an
        // installed filter finds one to call.
        g_report = report;
        LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(&ReportException);
        // A second install gets ReportException itself back; storing that would lose the original
        // filter and make a later null call put this one back.
        if (previous != &ReportException)
            g_previousFilter = previous;
    } else {
        (void)SetUnhandledExceptionFilter(g_previousFilter);
        g_report = nullptr;
    }
}

void WriteCrashReport(int kind, uint32_t code, const void* address, const CONTEXT& registers) {
    const std::string path = GetLogFilePath("LauncherExceptions.log");
    Log::Printf(kLauncherLogChannel, path.c_str(),
                "Halvorix Core Exception: %s\nNative Exception Code: 0x%x\nException Address=%p\nEAX    = 0x%04lx\n"
                "EBX    = 0x%04lx\nECX    = 0x%04lx\nEDX    = 0x%04lx\nEDI    = 0x%04lx\nESI    = 0x%04lx\n"
                "ESP    = 0x%04lx\nEBP    = 0x%04lx\nEIP    = 0x%04lx\nEFLAGS = 0x%04lx\n",
                ExceptionKindName(kind), code, address, (unsigned long)registers.Eax, (unsigned long)registers.Ebx,
                (unsigned long)registers.Ecx, (unsigned long)registers.Edx, (unsigned long)registers.Edi,
                (unsigned long)registers.Esi, (unsigned long)registers.Esp, (unsigned long)registers.Ebp,
                (unsigned long)registers.Eip, (unsigned long)registers.EFlags);
    // Pushes the text out now, since ReportException ends the process right after the report
    // returns.
    Log::Flush(kLauncherLogChannel);
}

void WriteAssertReport(const char* file, int line, const char* expression, const char* message) {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    // snprintf cuts longer text to 2047 characters and still terminates it, which strlen below
    // relies on.
    char report[2048];
    (void)std::snprintf(report, sizeof(report), "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n",
                        local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond,
                        file ? file : "", line, expression ? expression : "", message ? message : "");
    // Goes to stderr first, so the line is written there even when the log file cannot be opened.
    std::fputs(report, stderr);
    const std::string path = GetLogFilePath("Assert.log");
    char folder[File::kAbsolutePathCapacity] = {};
    String::SplitPath(path.c_str(), folder, sizeof(folder), nullptr, 0);
    (void)File::CreateDirectoryPath(folder, true);
    File::Handle handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenWrite | File::kOpenAppend, handle))
        return;
    uint32_t count = static_cast<uint32_t>(std::strlen(report));
    (void)File::Write(handle, report, count);
    (void)File::Close(handle);
}

}  // namespace Launcher
