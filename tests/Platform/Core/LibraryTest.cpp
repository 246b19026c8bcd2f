/*
 * Looks up modules and their exports by name, and checks what a missing one leaves in the last
 * error. Tests add and remove entries through the Register and Unregister calls, then observe the
 * effect through the Windows functions. That registry outlives a single test, so the first test
 * unregisters its module at the end.
 */
#include <gtest/gtest.h>

#include "Platform/Core/LastError.h"
#include "Platform/Core/Library.h"
#include "Platform/Process/Sync.h"

namespace {

int Answer() {
    return 42;
}

TEST(Library, RegisteredModulesAreFoundByAnySpelling) {
    Platform::RegisterLibraryExport("Test.DLL", "Answer", Platform::ToFarProc(&Answer));
    // The spellings vary in case, leave out the extension or add a folder.
    const char* names[] = {"test.dll", "TEST", "C:\\Windows\\System32\\Test.dll"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        HMODULE module = LoadLibraryA(name);
        ASSERT_NE(nullptr, module) << name;
        FARPROC function = GetProcAddress(module, "Answer");
        ASSERT_NE(nullptr, function);
        EXPECT_EQ(42, Platform::FromFarProc<int()>(function)());
        EXPECT_TRUE(FreeLibrary(module));
    }
    // The narrow and wide calls must give the same handle, not merely a valid one each.
    EXPECT_EQ(LoadLibraryA("test.dll"), LoadLibraryW(u"Test.dll"));
    EXPECT_EQ(nullptr, GetProcAddress(LoadLibraryA("test.dll"), "Missing"));
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());
    Platform::UnregisterLibrary("test.dll");
}

TEST(Library, AbsentModuleIsReported) {
    EXPECT_EQ(nullptr, LoadLibraryA("powrprof-not-here.dll"));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
    EXPECT_EQ(nullptr, GetModuleHandleW(u"powrprof-not-here.dll"));
    EXPECT_NE(nullptr, GetModuleHandleA(nullptr));
}

TEST(Library, KernelExportCanBeTakenAwayAndRestored) {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    ASSERT_NE(nullptr, kernel);
    FARPROC tryEnter = GetProcAddress(kernel, "TryEnterCriticalSection");
    ASSERT_EQ(Platform::ToFarProc(&TryEnterCriticalSection), tryEnter);
    Platform::UnregisterLibraryExport("kernel32", "TryEnterCriticalSection");
    // The handle obtained earlier stays usable while the export is gone; only the lookup fails.
    EXPECT_EQ(nullptr, GetProcAddress(kernel, "TryEnterCriticalSection"));
    Platform::RegisterLibraryExport("kernel32.dll", "TryEnterCriticalSection", tryEnter);
    EXPECT_EQ(tryEnter, GetProcAddress(kernel, "TryEnterCriticalSection"));

    Platform::UnregisterLibrary("kernel32.dll");
    EXPECT_EQ(nullptr, LoadLibraryA("kernel32.dll"));
    Platform::RegisterLibraryExport("kernel32.dll", "TryEnterCriticalSection", tryEnter);
    // Registering again after the whole module was removed brings back the same handle, so code
    // that kept the old one still matches.
    EXPECT_EQ(kernel, LoadLibraryA("kernel32.dll"));
}

}  // namespace
