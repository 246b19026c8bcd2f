#pragma once
// The launcher's crash report: an unhandled exception appends what happened, where, and the
// registers of the moment to "Logs/LauncherExceptions.log" in the game directory, and ends the
// process with the exception's kind as its exit code. A broken check of the core's is reported
// in "Logs/Assert.log", stamped with the local time.
#include <cstdint>

#include "Platform/Core/Exception.h"

namespace Launcher {

typedef void (*CrashReport)(int kind, uint32_t code, const void* address, const CONTEXT& registers);

// 1 unknown, 2 illegal instruction, 3 memory access violation, 4 divide by zero, 5 floating
// point.
int ExceptionKindOfCode(uint32_t code);
const char* ExceptionKindName(int kind);
// Installs the report as the process's unhandled-exception filter; null puts back the filter
// that was there before.
void InstallExceptionFilter(CrashReport report);
void WriteCrashReport(int kind, uint32_t code, const void* address, const CONTEXT& registers);
// The core's assertion hook: the report line on the standard error stream and appended to
// "Logs/Assert.log" (the folder made when missing).
void WriteAssertReport(const char* file, int line, const char* expression, const char* message);

}  // namespace Launcher
