#pragma once
// The optional debugging-help library ("dbghelp.dll"), owned by the module "Halvorix::Debug",
// whose shutdown unloads it.
#include "Platform/Core/Types.h"

namespace Debug {

// The library's functions in use, as looked up (cast each to its own type before calling).
struct DbgHelpFunctions {
    FARPROC stackWalk64;
    FARPROC symFunctionTableAccess64;
    FARPROC symGetLineFromAddr64;
    FARPROC symGetModuleBase64;
    FARPROC symGetModuleInfo64;
    FARPROC symGetOptions;
    FARPROC symGetSymFromAddr64;
    FARPROC symInitialize;
    FARPROC symCleanup;
    FARPROC symSetOptions;
    FARPROC symEnumerateModules64;
    FARPROC symEnumerateSymbols64;
    FARPROC miniDumpWriteDump;
};

// Loads the library and resolves every function, once: when the library or any function is
// missing it is unloaded again and this and every later call fail.
bool LoadDbgHelp();
// The functions after a successful LoadDbgHelp, else null.
const DbgHelpFunctions* GetDbgHelp();

// The shutdown of "Halvorix::Debug": unloads the library and deletes the lock.
void ShutdownDebug();

}  // namespace Debug
