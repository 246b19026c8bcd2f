// The Win32 calls that the conflict manager's staging, commit, rollback and removal make, in the
// order it makes them, on the same trees: each call's result and error, and the tree afterwards.
// Builds for the stand-in and for wine, so both must agree on MoveFileW, RemoveDirectoryW,
// CreateDirectoryW, CREATE_NEW, read-only attributes and files in use.
#include <algorithm>

#include "wine/Win32Check.h"

using namespace Win32Check;

namespace {

// The tree under the current folder: one line per entry, sorted: name, "/" for a folder, "=" and
// the bytes for a file, " ro" when read-only.
void List(const WString& folder, const std::string& prefix, std::vector<std::string>& lines) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + WIDE("\\*")).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        const WString name = data.cFileName;
        if (name == WIDE(".") || name == WIDE(".."))
            continue;
        std::string narrow;
        for (WCHAR c : name)
            narrow += static_cast<char>(c);
        const WString path = folder + WIDE("\\") + name;
        const std::string readOnly = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? " ro" : "";
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            lines.push_back(prefix + narrow + "/" + readOnly);
            List(path, prefix + narrow + "/", lines);
        } else {
            lines.push_back(prefix + narrow + "=" + ReadAll(path) + readOnly);
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

std::vector<std::string> Tree() {
    std::vector<std::string> lines;
    List(WIDE("."), "", lines);
    std::sort(lines.begin(), lines.end());
    return lines;
}

DWORD Result(BOOL ok) {
    return ok ? 0 : GetLastError();
}

DWORD Staged(const WString& path, const std::string& bytes) {
    HANDLE file = Open(path, GENERIC_WRITE, 0, CREATE_NEW);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    DWORD written = 0;
    const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return Result(ok);
}

}  // namespace

WIN32_TEST(ConflictCommitCalls, ReplaceAFileAndDeleteTheOldOne) {
    Scratch scratch;
    WIN32_REQUIRE(MakeFile(WIDE("data.tnk"), "old"));
    WIN32_CHECK_EQ(Staged(WIDE("data.tnk.0badf00d.temp"), "new"), 0u);
    // Staging never takes a name that exists.
    WIN32_CHECK_EQ(Staged(WIDE("data.tnk.0badf00d.temp"), "again"), static_cast<DWORD>(ERROR_FILE_EXISTS));
    // A staged object never lands on an existing name: the old one is set aside first.
    WIN32_CHECK_EQ(Result(MoveFileW(WIDE("data.tnk.0badf00d.temp"), WIDE("data.tnk"))),
                   static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    WIN32_CHECK_EQ(Result(MoveFileW(WIDE("data.tnk"), WIDE("data.tnk.12345678.Trash"))), 0u);
    WIN32_CHECK_EQ(Result(MoveFileW(WIDE("data.tnk.0badf00d.temp"), WIDE("data.tnk"))), 0u);
    WIN32_CHECK_EQ(Result(DeleteFileW(WIDE("data.tnk.12345678.Trash"))), 0u);
    WIN32_CHECK_EQ(Tree(), (std::vector<std::string>{"data.tnk=new"}));
}

WIN32_TEST(ConflictCommitCalls, AStagedFolderCarriesItsContentsAndIsNeverTakenOver) {
    Scratch scratch;
    WIN32_CHECK_EQ(Result(CreateDirectoryW(WIDE("bin.00c0ffee.temp"), nullptr)), 0u);
    WIN32_CHECK_EQ(Result(CreateDirectoryW(WIDE("bin.00c0ffee.temp"), nullptr)),
                   static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    WIN32_CHECK_EQ(Staged(WIDE("bin.00c0ffee.temp\\game.exe.00000001.temp"), "exe"), 0u);
    // Contents first, while the folder still has its staging name; then the folder.
    WIN32_CHECK_EQ(
        Result(MoveFileW(WIDE("bin.00c0ffee.temp\\game.exe.00000001.temp"), WIDE("bin.00c0ffee.temp\\game.exe"))), 0u);
    WIN32_CHECK_EQ(Result(MoveFileW(WIDE("bin.00c0ffee.temp"), WIDE("bin"))), 0u);
    WIN32_CHECK_EQ(Tree(), (std::vector<std::string>{"bin/", "bin/game.exe=exe"}));
}

WIN32_TEST(ConflictCommitCalls, AFolderReplacedByAFileIsSetAsideWholeAndEmptiedBeforeItGoes) {
    Scratch scratch;
    WIN32_REQUIRE(CreateDirectoryW(WIDE("logs"), nullptr));
    WIN32_REQUIRE(MakeFile(WIDE("logs\\a.log"), "a"));
    WIN32_CHECK_EQ(Staged(WIDE("logs.0000beef.temp"), "file"), 0u);
    WIN32_CHECK_EQ(Result(MoveFileW(WIDE("logs"), WIDE("logs.11111111.Trash"))), 0u);
    WIN32_CHECK_EQ(Result(MoveFileW(WIDE("logs.0000beef.temp"), WIDE("logs"))), 0u);
    // Removal: a folder goes only when empty.
    WIN32_CHECK_EQ(Result(RemoveDirectoryW(WIDE("logs.11111111.Trash"))), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    WIN32_CHECK_EQ(Result(DeleteFileW(WIDE("logs.11111111.Trash\\a.log"))), 0u);
    WIN32_CHECK_EQ(Result(RemoveDirectoryW(WIDE("logs.11111111.Trash"))), 0u);
    WIN32_CHECK_EQ(Tree(), (std::vector<std::string>{"logs=file"}));
}

WIN32_TEST(ConflictCommitCalls, ReadOnlyFilesMoveButAreNotDeleted) {
    Scratch scratch;
    WIN32_REQUIRE(MakeFile(WIDE("ro.txt"), "ro", FILE_ATTRIBUTE_READONLY));
    WIN32_CHECK_EQ(Result(DeleteFileW(WIDE("ro.txt"))), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    WIN32_CHECK_EQ(Result(MoveFileW(WIDE("ro.txt"), WIDE("ro.txt.22222222.Trash"))), 0u);
    WIN32_CHECK_EQ(Tree(), (std::vector<std::string>{"ro.txt.22222222.Trash=ro ro"}));
    // The rollback puts it back, attribute and all.
    WIN32_CHECK_EQ(Result(MoveFileW(WIDE("ro.txt.22222222.Trash"), WIDE("ro.txt"))), 0u);
    WIN32_CHECK_EQ(Tree(), (std::vector<std::string>{"ro.txt=ro ro"}));
}

WIN32_TEST(ConflictCommitCalls, AFileInUseCannotBeSetAsideAndTheRollbackRestoresTheRest) {
    Scratch scratch;
    WIN32_REQUIRE(MakeFile(WIDE("a.dat"), "old a"));
    WIN32_REQUIRE(MakeFile(WIDE("b.dat"), "old b"));
    WIN32_CHECK_EQ(Staged(WIDE("a.dat.aaaaaaaa.temp"), "new a"), 0u);
    WIN32_CHECK_EQ(Staged(WIDE("b.dat.bbbbbbbb.temp"), "new b"), 0u);
    HANDLE held = Open(WIDE("a.dat"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    WIN32_REQUIRE(held != INVALID_HANDLE_VALUE);
    // b first (reverse path order), then a, which another program holds.
    WIN32_CHECK_EQ(Result(MoveFileW(WIDE("b.dat"), WIDE("b.dat.33333333.Trash"))), 0u);
    WIN32_CHECK_EQ(Result(MoveFileW(WIDE("b.dat.bbbbbbbb.temp"), WIDE("b.dat"))), 0u);
    WIN32_CHECK_EQ(Result(MoveFileW(WIDE("a.dat"), WIDE("a.dat.44444444.Trash"))),
                   static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Rollback, newest first, then the undo deletes the staged files.
    WIN32_CHECK_EQ(Result(MoveFileW(WIDE("b.dat"), WIDE("b.dat.bbbbbbbb.temp"))), 0u);
    WIN32_CHECK_EQ(Result(MoveFileW(WIDE("b.dat.33333333.Trash"), WIDE("b.dat"))), 0u);
    WIN32_CHECK_EQ(Result(DeleteFileW(WIDE("a.dat.aaaaaaaa.temp"))), 0u);
    WIN32_CHECK_EQ(Result(DeleteFileW(WIDE("b.dat.bbbbbbbb.temp"))), 0u);
    CloseHandle(held);
    WIN32_CHECK_EQ(Tree(), (std::vector<std::string>{"a.dat=old a", "b.dat=old b"}));
}
