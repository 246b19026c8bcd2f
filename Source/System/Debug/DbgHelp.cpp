// Loading the debugging-help library, once and only from the system's own module table.
#include "System/Debug/DbgHelp.h"

#include "Platform/Core/Library.h"
#include "Platform/Process/Sync.h"
#include "System/Module/Using.h"
#include "System/Thread/Thread.h"

namespace Debug {
namespace {

// NotTried is left once, for Loaded or Failed, and never returns; a failed load is not tried
// again.
enum class State { NotTried, Loaded, Failed };

CRITICAL_SECTION g_lock;
Thread::Once g_lockOnce;
// True from InitializeLock until ShutdownDebug. The once guard does not create the lock a second
// time, so false after RunOnce means that the shutdown has happened.
bool g_lockReady = false;
State g_state = State::NotTried;
HMODULE g_library = nullptr;
DbgHelpFunctions g_functions;

void InitializeLock() {
    InitializeCriticalSection(&g_lock);
    g_lockReady = true;
}

// Pairs an exported name with the member that receives its address, so that one loop can fill the
// whole table.
struct Entry {
    const char* name;
    FARPROC DbgHelpFunctions::*slot;
};

// Every name here is required: adding one that some installed library lacks makes the whole load
// fail there.
const Entry kEntries[] = {
    {"StackWalk64", &DbgHelpFunctions::stackWalk64},
    {"SymFunctionTableAccess64", &DbgHelpFunctions::symFunctionTableAccess64},
    {"SymGetLineFromAddr64", &DbgHelpFunctions::symGetLineFromAddr64},
    {"SymGetModuleBase64", &DbgHelpFunctions::symGetModuleBase64},
    {"SymGetModuleInfo64", &DbgHelpFunctions::symGetModuleInfo64},
    {"SymGetOptions", &DbgHelpFunctions::symGetOptions},
    {"SymGetSymFromAddr64", &DbgHelpFunctions::symGetSymFromAddr64},
    {"SymInitialize", &DbgHelpFunctions::symInitialize},
    {"SymCleanup", &DbgHelpFunctions::symCleanup},
    {"SymSetOptions", &DbgHelpFunctions::symSetOptions},
    {"SymEnumerateModules64", &DbgHelpFunctions::symEnumerateModules64},
    {"SymEnumerateSymbols64", &DbgHelpFunctions::symEnumerateSymbols64},
    {"MiniDumpWriteDump", &DbgHelpFunctions::miniDumpWriteDump},
};

// Lock held.
State Load() {
    g_library = LoadLibraryA("dbghelp.dll");
    if (!g_library) {
        return State::Failed;
    }
    for (const Entry& entry : kEntries) {
        FARPROC found = GetProcAddress(g_library, entry.name);
        // One missing function undoes everything. The table is cleared as well, since the
        // addresses found so far point into the library just unloaded.
        if (!found) {
            FreeLibrary(g_library);
            g_library = nullptr;
            g_functions = DbgHelpFunctions{};
            return State::Failed;
        }
        g_functions.*entry.slot = found;
    }
    return State::Loaded;
}

Using::ModuleUse g_debugModule("Halvorix::Debug", &ShutdownDebug, {});

}  // namespace

bool LoadDbgHelp() {
    Thread::RunOnce(g_lockOnce, InitializeLock);
    if (!g_lockReady) {
        return false;  // after the module's shutdown
    }
    EnterCriticalSection(&g_lock);
    if (g_state == State::NotTried) {
        g_state = Load();
    }
    // The result is taken while the lock is still held, as g_state is shared between threads.
    const bool loaded = g_state == State::Loaded;
    LeaveCriticalSection(&g_lock);
    return loaded;
}

// The table is shared, not copied. Its addresses are good only until ShutdownDebug, after which
// this returns null.
const DbgHelpFunctions* GetDbgHelp() {
    return LoadDbgHelp() ? &g_functions : nullptr;
}

// Does not take the lock it deletes, so no other thread may be inside LoadDbgHelp by then. A
// second call finds nothing left to do.
void ShutdownDebug() {
    if (g_library) {
        FreeLibrary(g_library);
        g_library = nullptr;
    }
    if (g_lockReady) {
        DeleteCriticalSection(&g_lock);
        g_lockReady = false;
    }
}

}  // namespace Debug
