#pragma once
// The last words of a process. Depends on nothing of the core, so that the allocator, the locks
// and the error state below everything else can use it.

namespace Debug {

// Writes the text to the standard error stream (nothing for null).
void Print(const char* text);
// Writes the text (if any), passes the debug-break hook and aborts the process.
[[noreturn]] void FatalPrint(const char* text);
// The place a debugger stops at before a fatal stop; does nothing by itself.
void BreakHook();

}  // namespace Debug
