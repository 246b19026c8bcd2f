// Toolhelp snapshots from /proc: this process and a child appear with their executables, module
// walks start at the executable, and the walks fail as Windows's do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Platform/Core/LastError.h"
#include "Platform/Core/Library.h"
#include "Platform/File/Path.h"
#include "Platform/Process/Process.h"
#include "Platform/Process/Sync.h"
#include "Platform/Process/Toolhelp.h"
#include "Support/EchoChild.h"
#include "Support/TempFolder.h"

namespace {

using Platform::ToWide;
using Platform::WideString;

// Walks process and module snapshots and compares them with facts the test can learn another way:
// its own path, getppid and the ids CreateProcessW returned. Processes and Modules copy a whole
// walk into a vector, so the tests can search or index entries after the snapshot is closed.
// FindProcess then picks one process by id. The later tests make the calls directly, to see error
// codes, the ANSI forms and the exports.
WideString OwnPath() {
    WCHAR path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// Gives the part after the last backslash, so "Z:\bin\a.exe" becomes "a.exe". With no backslash,
// find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole text.
WideString FileName(const WideString& path) {
    return path.substr(path.find_last_of(u'\\') + 1);
}

std::vector<PROCESSENTRY32W> Processes() {
    std::vector<PROCESSENTRY32W> all;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    // The size has to be set before the first call; WalksFailAsWindowsWalksDo shows that a wrong
    // one is refused.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        all.push_back(entry);
    }
    // A walk that ran to its end leaves this code, which tells it from one that broke off. It is
    // read before CloseHandle, which might change the last error.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    CloseHandle(snapshot);
    return all;
}

// Keeps the entries in walk order, which the tests rely on when they take modules[0] for the
// executable. A processId of 0 means the calling process.
std::vector<MODULEENTRY32W> Modules(DWORD processId) {
    std::vector<MODULEENTRY32W> all;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, processId);
    EXPECT_NE(snapshot, INVALID_HANDLE_VALUE) << GetLastError();
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
        all.push_back(entry);
    }
    CloseHandle(snapshot);
    return all;
}

// The result points into the given vector, so callers keep that vector in a named local for as
// long as they use the entry. An id that is not listed gives null.
const PROCESSENTRY32W* FindProcess(const std::vector<PROCESSENTRY32W>& all, DWORD processId) {
    for (const PROCESSENTRY32W& entry : all) {
        if (entry.th32ProcessID == processId) {
            return &entry;
        }
    }
    return nullptr;
}

TEST(Toolhelp, ThisProcessIsListedWithItsExecutable) {
    const std::vector<PROCESSENTRY32W> all = Processes();
    const PROCESSENTRY32W* self = FindProcess(all, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(WideString(self->szExeFile), FileName(OwnPath()));
    // getppid asks the system directly, so the parent id is checked against a source outside the
    // snapshot.
    EXPECT_EQ(self->th32ParentProcessID, DWORD(getppid()));
    EXPECT_GE(self->cntThreads, 1u);

    const std::vector<MODULEENTRY32W> modules = Modules(0);
    ASSERT_GE(modules.size(), 2u);  // the executable and at least the C library
    EXPECT_EQ(WideString(modules[0].szExePath), OwnPath());
    EXPECT_EQ(WideString(modules[0].szModule), FileName(OwnPath()));
    for (const MODULEENTRY32W& module : modules) {
        EXPECT_EQ(module.th32ProcessID, GetCurrentProcessId());
        EXPECT_GT(module.modBaseSize, 0u);
    }
}

// A child started under a "\\?\" path is reported with that path, as Windows reports it.
TEST(Toolhelp, ChildIsListedUnderThePathItWasStartedWith) {
    TestSupport::TempFolder folder;
    TestSupport::SetEchoEnvironment(folder.Join("out"), 60000);
    const WideString image = u"\\\\?\\" + ToWide(TestSupport::OnDriveZ(TestSupport::EchoProgram()));
    // CreateProcessW may write to its command line, so this is a mutable buffer with its own
    // terminator. Its "x" differs from the program's name, so the names expected below cannot have
    // come from it.
    std::vector<WCHAR> line = {u'x', 0};
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(
        CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));

    const PROCESSENTRY32W* entry = nullptr;
    // Taken while the child is still to be terminated, since both walks need it running.
    const std::vector<PROCESSENTRY32W> all = Processes();
    entry = FindProcess(all, child.dwProcessId);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(WideString(entry->szExeFile), u"hx_echo_args.exe");
    EXPECT_EQ(entry->th32ParentProcessID, GetCurrentProcessId());
    const std::vector<MODULEENTRY32W> modules = Modules(child.dwProcessId);
    ASSERT_FALSE(modules.empty());
    // The module's path is compared with the prefix included, while szExeFile above holds just the
    // file name.
    EXPECT_EQ(WideString(modules[0].szExePath), image);

    TerminateProcess(child.hProcess, 1);
    // TerminateProcess does not wait for the end, so the test gives the child up to 10 seconds to
    // be gone before it lets go of the handles.
    WaitForSingleObject(child.hProcess, 10000);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
}

TEST(Toolhelp, WalksFailAsWindowsWalksDo) {
    // Clears the last error so that the code checked below must come from the failing call.
    SetLastError(0);
    EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0x7FFFFFF0u), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    // One byte short of the structure is enough to be refused.
    entry.dwSize = sizeof entry - 1;
    EXPECT_FALSE(Process32FirstW(snapshot, &entry));
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    // A process snapshot has no modules.
    MODULEENTRY32W module{};
    // The size is right here, so the failure comes from the kind of snapshot. It reads as a walk
    // with no entries, not as a bad handle.
    module.dwSize = sizeof module;
    EXPECT_FALSE(Module32FirstW(snapshot, &module));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    CloseHandle(snapshot);

    // The entry was given the short size above, yet the handle error is expected: the handle is
    // judged before the size.
    EXPECT_FALSE(Process32FirstW(reinterpret_cast<HANDLE>(uintptr_t(0x99)), &entry));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Pairs the two walks by position, which needs both snapshots to list the same modules in the same
// order.
TEST(Toolhelp, AnsiWalksGiveTheSameEntries) {
    const std::vector<MODULEENTRY32W> wide = Modules(0);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    MODULEENTRY32 narrow{};
    narrow.dwSize = sizeof narrow;
    size_t index = 0;
    for (BOOL more = Module32First(snapshot, &narrow); more; more = Module32Next(snapshot, &narrow), ++index) {
        // Stops the test before wide is indexed past its end if the ANSI walk gives more entries.
        ASSERT_LT(index, wide.size());
        EXPECT_EQ(ToWide(narrow.szExePath), WideString(wide[index].szExePath));
        EXPECT_EQ(ToWide(narrow.szModule), WideString(wide[index].szModule));
        EXPECT_EQ(narrow.modBaseAddr, wide[index].modBaseAddr);
    }
    // Catches the opposite case, an ANSI walk that ends early.
    EXPECT_EQ(index, wide.size());
    CloseHandle(snapshot);
}

// The process list of the system layer finds the walks by name, as on Windows.
TEST(Toolhelp, Kernel32ExportsTheWalksByName) {
    // The name has no extension; GetModuleHandleA adds ".dll" itself.
    HMODULE kernel32 = GetModuleHandleA("kernel32");
    ASSERT_NE(kernel32, nullptr);
    for (const char* name : {"Process32FirstW", "Process32NextW", "Module32FirstW", "Module32NextW"}) {
        EXPECT_NE(GetProcAddress(kernel32, name), nullptr) << name;
    }
}

}  // namespace
