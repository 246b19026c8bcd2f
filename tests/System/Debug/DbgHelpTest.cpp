// The debugging-help library comes only from the system's module table, never from a file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Platform/Core/Library.h"
#include "Platform/File/Path.h"
#include "System/Debug/DbgHelp.h"
#include "Support/TempFolder.h"

namespace {

const char* const kNames[] = {
    "StackWalk64",
    "SymFunctionTableAccess64",
    "SymGetLineFromAddr64",
    "SymGetModuleBase64",
    "SymGetModuleInfo64",
    "SymGetOptions",
    "SymGetSymFromAddr64",
    "SymInitialize",
    "SymCleanup",
    "SymSetOptions",
    "SymEnumerateModules64",
    "SymEnumerateSymbols64",
    "MiniDumpWriteDump",
};

INT_PTR Stub() {
    return 0;
}

void RegisterDbgHelp(const char* except) {
    for (const char* name : kNames) {
        if (!except || std::string(name) != except) {
            Platform::RegisterLibraryExport("dbghelp.dll", name, &Stub);
        }
    }
}

// A file of that name in the current folder is never taken for it: nothing is loaded from a path.
TEST(DbgHelp, AFileNamedLikeTheLibraryIsNotLoaded) {
    TestSupport::TempFolder folder;
    std::ofstream(folder.Join("dbghelp.dll")) << "MZ";
    WCHAR previous[4096];
    GetCurrentDirectoryW(4096, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(Platform::ToWide(folder.Path()).c_str()));
    EXPECT_FALSE(Debug::LoadDbgHelp());
    EXPECT_EQ(Debug::GetDbgHelp(), nullptr);
    SetCurrentDirectoryW(previous);
}

TEST(DbgHelp, LoadsOnceFromTheTable) {
    EXPECT_EXIT(
        {
            RegisterDbgHelp(nullptr);
            const Debug::DbgHelpFunctions* functions = Debug::GetDbgHelp();
            const bool ok = Debug::LoadDbgHelp() && functions && functions->stackWalk64 == &Stub &&
                            functions->miniDumpWriteDump == &Stub;
            Debug::ShutdownDebug();
            std::exit(ok && !Debug::LoadDbgHelp() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// One missing function fails the load for good, even when it turns up later.
TEST(DbgHelp, AMissingFunctionFailsForGood) {
    EXPECT_EXIT(
        {
            RegisterDbgHelp("MiniDumpWriteDump");
            const bool first = Debug::LoadDbgHelp();
            RegisterDbgHelp(nullptr);
            std::exit(!first && !Debug::LoadDbgHelp() && !Debug::GetDbgHelp() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
