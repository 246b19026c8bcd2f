#pragma once
// Run-time libraries, served from a table of modules that the stand-in provides.
//
// Nothing is ever loaded from disk: LoadLibrary finds a module only when it was registered
// with its exported functions. A module or export that is absent makes LoadLibrary and
// GetModuleHandle fail with ERROR_MOD_NOT_FOUND and GetProcAddress with ERROR_PROC_NOT_FOUND,
// so every fallback of a caller can be reached. Module names compare without letter case and
// a name without an extension gets ".dll", as on Windows; a path before the name is ignored.
//
// "kernel32.dll" and "rpcrt4.dll" are always present with the exports the system looks up by name;
// "user32.dll" in every program that has windows.
#include "Platform/Core/Types.h"

HMODULE LoadLibraryA(LPCSTR fileName);
HMODULE LoadLibraryW(LPCWSTR fileName);
BOOL FreeLibrary(HMODULE module);
// A null name gives the executable's module.
HMODULE GetModuleHandleA(LPCSTR moduleName);
HMODULE GetModuleHandleW(LPCWSTR moduleName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

namespace Platform {

struct LibraryExport {
    const char* name;
    FARPROC function;
};

// Adds a module (if new) and its exports; an export of the same name is replaced.
// Register from code that certainly runs before the lookup (not from a static initialiser of
// an object file nothing else references: the linker drops those from static libraries).
void RegisterLibrary(const char* moduleName, const LibraryExport* exports, size_t count);
void RegisterLibraryExport(const char* moduleName, const char* exportName, FARPROC function);

// Tests take modules and exports away to reach the callers' fallbacks.
void UnregisterLibrary(const char* moduleName);
void UnregisterLibraryExport(const char* moduleName, const char* exportName);

// The exports of "user32.dll", defined by the windowing code. The reference is weak: the module
// table alone does not bring the windowing code (and the display, font and image libraries it
// needs) into a program that opens no window.
[[gnu::weak]] const LibraryExport* User32Exports(size_t* count);

// Turns a function pointer into the FARPROC that the export table holds, and back.
template <class F>
FARPROC ToFarProc(F* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}
template <class F>
F* FromFarProc(FARPROC function) {
    return reinterpret_cast<F*>(reinterpret_cast<void (*)()>(function));
}

}  // namespace Platform
