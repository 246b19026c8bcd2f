// Where the stand-in puts Windows paths on the host, and what it keeps beside the entries there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Platform/File/File.h"
#include "Platform/File/FileSecurity.h"
#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"
#include "Platform/Core/Root.h"
#include "Support/TempFolder.h"

namespace {

using Platform::ToWide;
using Platform::WideString;

std::string Root() {
    return Platform::GetRootFolder();
}

WideString Wide(const std::string& text) {
    return ToWide(text);
}

// Binary mode keeps the bytes as given, and the temporary stream has closed the file when the
// function returns.
void Write(const std::string& hostPath, const std::string& bytes) {
    std::ofstream(hostPath, std::ios::binary) << bytes;
}

// Drops the error and the other results, so it suits paths that are expected to resolve.
std::string HostOf(const std::string& windowsPath) {
    return Platform::ResolvePath(Wide(windowsPath).c_str()).host;
}

}  // namespace

TEST(FileHost, DrivesSharesAndHostPaths) {
    TestSupport::TempFolder temp;
    struct Row {
        std::string path;
        std::string host;
        DWORD error;
    };
    // The last name of a path may be absent, but the folder before it must exist: "c:/absent"
    // resolves while "C:\\Absent\\x.txt" does not. A path that starts with a single slash or
    // backslash is taken from the host's root.
    const Row rows[] = {
        {"C:\\x.txt", Root() + "/drives/c/x.txt", 0},
        {"C:\\Absent\\x.txt", "", ERROR_PATH_NOT_FOUND},  // a folder that no other test makes
        {"c:/absent", Root() + "/drives/c/absent", 0},
        {"Z:\\tmp", "/tmp", 0},
        {"Z:\\", "/", 0},
        {temp.Path() + "/a", temp.Path() + "/a", 0},
        {"\\tmp\\b", "/tmp/b", 0},
        {"Q:\\a", "", ERROR_PATH_NOT_FOUND},
        {"\\\\server\\share\\a", "", ERROR_BAD_NETPATH},
        {"\\\\server", "", ERROR_BAD_NETPATH},
    };
    for (const Row& row : rows) {
        const Platform::HostPath resolved = Platform::ResolvePath(Wide(row.path).c_str());
        EXPECT_EQ(resolved.error, row.error) << row.path;
        // For a path that fails, the error is the result under test and the host string is left
        // unchecked.
        if (!row.error) {
            EXPECT_EQ(resolved.host, row.host) << row.path;
        }
    }
    // A drive or share exists once its folder does; its names are found by case there too. Both
    // go again at the end: the machine is the whole program's.
    struct Made {
        // As a destructor this also runs when an assertion below returns early, so later tests do
        // not find a Q: drive or this share.
        ~Made() {
            std::filesystem::remove_all(Root() + "/drives/q");
            std::filesystem::remove_all(Root() + "/unc/server");
        }
    } made;
    ASSERT_TRUE(std::filesystem::create_directories(Root() + "/drives/q"));
    ASSERT_TRUE(std::filesystem::create_directories(Root() + "/unc/server/Share"));
    EXPECT_EQ(HostOf("Q:\\a"), Root() + "/drives/q/a");
    // The server's folder is found from "SERVER" and the share's from "share", and the result
    // carries both names as they are spelled on disk.
    EXPECT_EQ(HostOf("\\\\SERVER\\share\\a"), Root() + "/unc/server/Share/a");
}

// Each name is found by case where it stands, whether the names before it were spelled as on
// disk or not, on Z: and under a drive's folder.
TEST(FileHost, EveryNameOfAPathIsFoundByCase) {
    TestSupport::TempFolder temp;
    const std::string t = temp.Path();
    std::filesystem::create_directories(t + "/Games/Data");
    Write(t + "/Games/Data/Level.PAK", "x");
    Write(t + "/Games/Data/\xc3\x9cn\xc3\xaf.txt", "x");  // "Ünï.txt"
    Write(t + "/Games/File.txt", "x");
    // The link's target is relative to the folder it stands in, so it leads to Games/Data. The
    // next link points at a name that does not exist.
    ASSERT_EQ(symlink("Data", (t + "/Games/link").c_str()), 0);
    ASSERT_EQ(symlink("none", (t + "/Games/dangle").c_str()), 0);
    const std::string drive = Root() + "/drives/c";
    struct Made {
        std::string folder;
        // Removes the folder from the shared C: drive on each way out of the test. The temporary
        // folder clears itself.
        ~Made() { std::filesystem::remove_all(folder); }
    } made{drive + "/HxCaseWalk"};
    std::filesystem::create_directories(made.folder + "/Sub");
    Write(made.folder + "/Sub/F.txt", "x");

    struct Row {
        std::string path;
        std::string host;  // empty: the path has none
        // Says whether the last name was found. A dangling link counts as found, because the link
        // itself is there.
        bool exists;
        // Set when the last name is a link. Passing through a link on the way does not set it:
        // "LINK\\LEVEL.pak" ends at an ordinary file, and its host path keeps the link's name
        // rather than its target's.
        bool isLink;
        DWORD error;
    };
    // Many rows come in pairs, one spelled as on disk and one not, so that an exact match and a
    // search by case must agree. An absent last name keeps the spelling of the request below the
    // folder found on disk, as in "Games/Data/new.bin".
    const Row rows[] = {
        {t + "\\games\\data\\level.pak", t + "/Games/Data/Level.PAK", true, false, 0},
        {t + "\\Games\\Data\\Level.PAK", t + "/Games/Data/Level.PAK", true, false, 0},
        {t + "\\GAMES\\Data\\new.bin", t + "/Games/Data/new.bin", false, false, 0},
        {t + "\\Games\\Data\\new.bin", t + "/Games/Data/new.bin", false, false, 0},
        {t + "\\Games\\DATA\\", t + "/Games/Data", true, false, 0},
        {t + "\\games\\LINK\\LEVEL.pak", t + "/Games/link/Level.PAK", true, false, 0},
        {t + "\\Games\\Link", t + "/Games/link", true, true, 0},
        {t + "\\games\\DANGLE", t + "/Games/dangle", true, true, 0},
        // Only ASCII letters fold; the other characters must match as they are.
        {t + "\\GAMES\\data\\\xc3\x9cN\xc3\xaf.TXT", t + "/Games/Data/\xc3\x9cn\xc3\xaf.txt", true, false, 0},
        {t + "\\games\\data\\\xc3\xbcn\xc3\xaf.txt", t + "/Games/Data/\xc3\xbcn\xc3\xaf.txt", false, false, 0},
        {t + "\\games\\none\\x", "", false, false, ERROR_PATH_NOT_FOUND},
        {t + "\\games\\FILE.TXT\\x", "", false, false, ERROR_PATH_NOT_FOUND},
        {t + "\\Games\\none\\x", "", false, false, ERROR_PATH_NOT_FOUND},
        {"C:\\hxcasewalk\\SUB\\f.TXT", made.folder + "/Sub/F.txt", true, false, 0},
        {"c:/HXCASEWALK/sub/g.txt", made.folder + "/Sub/g.txt", false, false, 0},
        {"C:\\HxCaseWalk\\none\\g.txt", "", false, false, ERROR_PATH_NOT_FOUND},
    };
    for (const Row& row : rows) {
        const Platform::HostPath resolved = Platform::ResolvePath(Wide(row.path).c_str());
        EXPECT_EQ(resolved.error, row.error) << row.path;
        EXPECT_EQ(resolved.host, row.host) << row.path;
        EXPECT_EQ(resolved.exists, row.exists) << row.path;
        EXPECT_EQ(resolved.isLink, row.isLink) << row.path;
    }
}

// The reverse of ResolvePath: a folder under drives becomes its letter, one under unc a share, and
// other host paths go under Z:. A slash at the end is dropped, except that a drive's root keeps
// its backslash.
TEST(FileHost, HostPathsInWindowsForm) {
    const struct {
        std::string host;
        WideString windows;
    } rows[] = {
        {Root() + "/drives/c", u"C:\\"},
        {Root() + "/drives/c/Games/x", u"C:\\Games\\x"},
        {Root() + "/drives/d/", u"D:\\"},
        {Root() + "/unc/srv/sh/a", u"\\\\srv\\sh\\a"},
        {"/", u"Z:\\"},
        {"/tmp/x/", u"Z:\\tmp\\x"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Platform::HostToWindowsPath(row.host), row.windows) << row.host;
}

TEST(FileHost, CurrentFolderMovesTheHostOne) {
    TestSupport::TempFolder temp;
    char before[4096];
    // The current folder belongs to the whole process, so it is kept here and set back at the end
    // for the tests that follow.
    ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
    ASSERT_TRUE(SetCurrentDirectoryW(Wide(temp.Path()).c_str()));
    char now[4096];
    ASSERT_NE(getcwd(now, sizeof(now)), nullptr);
    // getcwd gives a path with its links resolved, while the temporary folder's name may contain
    // some. Making both canonical compares the folders and not their spelling.
    EXPECT_EQ(std::filesystem::canonical(now), std::filesystem::canonical(temp.Path()));
    WCHAR current[4096];
    GetCurrentDirectoryW(4096, current);
    // The Windows side must report the name it was given, put under Z: and with backslashes.
    WideString expected = u"Z:" + Wide(temp.Path());
    std::replace(expected.begin(), expected.end(), u'/', u'\\');
    EXPECT_EQ(WideString(current), expected);
    SetCurrentDirectoryW(Wide(before).c_str());
}

TEST(FileHost, AttributesKeptBesideTheEntry) {
    TestSupport::TempFolder temp;
    const std::string file = temp.Join("f");
    Write(file, "x");
    const WideString path = Wide(file);
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    unsigned char stored[4] = {};
    // The attributes are stored as four bytes in an extended attribute of the file. Hidden is 2
    // and system is 4, so the first byte holds 6.
    ASSERT_EQ(getxattr(file.c_str(), "user.hx.attributes", stored, sizeof(stored)), 4);
    EXPECT_EQ(stored[0], FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    // They travel with the file.
    const WideString moved = Wide(temp.Join("g"));
    ASSERT_TRUE(MoveFileW(path.c_str(), moved.c_str()));
    EXPECT_EQ(GetFileAttributesW(moved.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

    // Read-only is the host's write permission of a file, so other programs see it too.
    ASSERT_TRUE(SetFileAttributesW(moved.c_str(), FILE_ATTRIBUTE_READONLY));
    struct stat status;
    ASSERT_EQ(stat(temp.Join("g").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0222, 0u);
    // Giving the write permission back from the host's side alone must clear the read-only
    // attribute, so it has to be read from the mode and not from a stored copy. Hidden and system
    // went when the attributes were set to read-only, which leaves FILE_ATTRIBUTE_NORMAL.
    chmod(temp.Join("g").c_str(), 0644);
    EXPECT_EQ(GetFileAttributesW(moved.c_str()), FILE_ATTRIBUTE_NORMAL);
}

TEST(FileHost, ReadOnlyHoldsForTheSuperuserToo) {
    TestSupport::TempFolder temp;
    const std::string file = temp.Join("ro");
    Write(file, "keep");
    chmod(file.c_str(), 0444);
    const WideString path = Wide(file);
    // The kernel lets the superuser open a file of mode 0444 for writing, so for that user the
    // refusal has to come from the platform's own check of the mode.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // On the host, removing a file depends on the permissions of its folder, not on its own. The
    // read-only rule of Windows must therefore be applied before the file is unlinked.
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(FileHost, SecureFolderIsRecordedButNeverWritableForEveryone) {
    TestSupport::TempFolder temp;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Three entries allow full access, inherited by files and folders, to the built-in users, the
    // administrators and the creator owner. Taken literally, the first would call for a folder
    // that other users can write to.
    const WCHAR* sddl = u"D:(A;OICI;GA;;;BU)(A;OICI;GA;;;BA)(A;OICI;GA;;;CO)";
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES security = {sizeof(security), descriptor, FALSE};
    // With no umask the process takes no permission bits away, so a missing write bit below is the
    // doing of CreateDirectoryW. The old mask is put back before the assertion, which could
    // otherwise return with it still cleared.
    const mode_t previous = umask(0);
    const std::string folder = temp.Join("secure");
    const bool created = CreateDirectoryW(Wide(folder).c_str(), &security);
    umask(previous);
    LocalFree(descriptor);
    ASSERT_TRUE(created);
    struct stat status;
    ASSERT_EQ(stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & (S_IWGRP | S_IWOTH), 0u);
    char recorded[256] = {};
    // An extended attribute has no terminator. Reading one byte less than the zeroed buffer holds
    // leaves a zero at the end for the string comparison.
    ASSERT_GT(getxattr(folder.c_str(), "user.hx.security", recorded, sizeof(recorded) - 1), 0);
    EXPECT_STREQ(recorded, "D:(A;OICI;GA;;;BU)(A;OICI;GA;;;BA)(A;OICI;GA;;;CO)");
}

TEST(FileHost, LinksAreRemovedThemselves) {
    TestSupport::TempFolder temp;
    const std::string target = temp.Join("target");
    std::filesystem::create_directory(target);
    Write(target + "/keep", "x");
    std::filesystem::create_directory_symlink(target, temp.Join("folderLink"));
    std::filesystem::create_symlink(target + "/keep", temp.Join("fileLink"));

    const WideString folderLink = Wide(temp.Join("folderLink"));
    const WideString fileLink = Wide(temp.Join("fileLink"));
    EXPECT_EQ(GetFileAttributesW(folderLink.c_str()),
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    // A link to a folder counts as a folder, so DeleteFileW must refuse it and RemoveDirectoryW
    // must take it. The latter succeeds although the target holds a file, because the link goes
    // and the target stays.
    EXPECT_FALSE(DeleteFileW(folderLink.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(RemoveDirectoryW(folderLink.c_str()));
    EXPECT_TRUE(DeleteFileW(fileLink.c_str()));
    // exists follows links, and both targets are still there, so false can be trusted to mean that
    // the link itself is gone.
    EXPECT_FALSE(std::filesystem::exists(temp.Join("folderLink")));
    EXPECT_FALSE(std::filesystem::exists(temp.Join("fileLink")));
    EXPECT_TRUE(std::filesystem::exists(target + "/keep"));
}

TEST(FileHost, CreateDirectoryDeniedByTheHost) {
    // The host refuses folders in /sys even to its superuser (as read-only where it is mounted so).
    EXPECT_FALSE(CreateDirectoryW(u"/sys/hx-denied", nullptr));
    // Read at once, before another call can change the last error.
    const DWORD error = GetLastError();
    EXPECT_TRUE(error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) << error;
}
