// Paths as Windows has them: full paths, the current folder, short names and free space. Builds
// for the stand-in and for wine.
#include <cstdlib>

#include "wine/Win32Check.h"

using namespace Win32Check;

namespace {

// Gives a fixed marker both on failure (0) and when the result needs 1024 characters or more. In
// the second case the call returns the size needed and the buffer holds no usable path, so that
// length must not be used to read it.
WString FullPath(const WString& path) {
    WCHAR buffer[1024];
    const DWORD length = GetFullPathNameW(path.c_str(), 1024, buffer, nullptr);
    return length > 0 && length < 1024 ? WString(buffer, length) : WIDE("<failed>");
}

// A failure (0) or a path too long for the buffer both end as an empty string, which matches none
// of the folders compared below.
WString Current() {
    WCHAR buffer[1024];
    const DWORD length = GetCurrentDirectoryW(1024, buffer);
    return WString(buffer, length < 1024 ? length : 0);
}

}  // namespace

// Relative rows hang off the scratch folder, which has to be current. The row for ".." also needs
// that folder to lie directly under C:\. Folding goes left to right: in "a\\b\.\..\c\" the doubled
// separator becomes one, "." goes, ".." takes "b" away and the last separator stays, giving
// "\a\c\".
WIN32_TEST(Win32Path, FullPathsFoldAsWindowsFolds) {
    Scratch scratch;
    const WString here = scratch.Path();
    struct Row {
        const WCHAR* path;
        WString full;
    };
    // Extra ".." at a root or share is dropped. "C:x" follows the current folder of C:, while Q:
    // has none and starts at its root. In "a\b. .\c.." the middle name loses one dot and keeps its
    // blank, and the last name loses both dots.
    const Row rows[] = {
        {WIDE("a\\b"), here + WIDE("\\a\\b")},
        {WIDE("a/b/../c/"), here + WIDE("\\a\\c\\")},
        {WIDE("a\\\\b\\.\\..\\c\\"), here + WIDE("\\a\\c\\")},
        {WIDE("."), here},
        {WIDE(".."), WIDE("C:\\")},
        {WIDE("C:\\..\\..\\x"), WIDE("C:\\x")},
        {WIDE("C:/a//b"), WIDE("C:\\a\\b")},
        {WIDE("C:\\a."), WIDE("C:\\a")},
        {WIDE("C:\\a "), WIDE("C:\\a")},
        {WIDE("C:\\a\\..."), WIDE("C:\\a\\")},
        {WIDE("C:\\a\\b\\."), WIDE("C:\\a\\b")},
        {WIDE("C:\\a\\b\\.."), WIDE("C:\\a")},
        {WIDE("C:\\a\\b\\..\\"), WIDE("C:\\a\\")},
        {WIDE("a\\b. .\\c.."), here + WIDE("\\a\\b. \\c")},
        {WIDE("C:x"), here + WIDE("\\x")},
        {WIDE("C:"), here + WIDE("\\")},
        {WIDE("Q:x"), WIDE("Q:\\x")},
        {WIDE("Q:"), WIDE("Q:\\")},
        {WIDE("\\\\srv\\sh\\..\\..\\x"), WIDE("\\\\srv\\sh\\x")},
        {WIDE("//srv/sh/a"), WIDE("\\\\srv\\sh\\a")},
        // A path from the root is on Z:, the host's file system (wine: "/x" alone, "\\x" is on
        // the current drive, as on Windows).
        {WIDE("\\x\\y"), WindowsOrWine<WString>(WIDE("Z:\\x\\y"), WIDE("C:\\x\\y"))},
        {WIDE("/x/y"), WIDE("Z:\\x\\y")},
    };
    for (const Row& row : rows)
        WIN32_CHECK_EQ(FullPath(row.path), row.full);
}

// The same result is asked for with a buffer one character too small, one that just fits and one
// with room to spare. For a path of 20 characters, a size of 20 returns 21 and a size of 21
// returns 20.
WIN32_TEST(Win32Path, FullPathBuffers) {
    Scratch scratch;
    const WString expected = scratch.Path() + WIDE("\\ab\\cd");
    const DWORD length = static_cast<DWORD>(expected.size());
    WCHAR buffer[512];
    // Too small: the size needed, terminator included; exact: the length without it.
    WIN32_CHECK_EQ(GetFullPathNameW(WIDE("ab\\cd"), length, buffer, nullptr), length + 1);
    // A return below the size passed in means success, and FullPath relies on that to tell a path
    // from a size.
    WIN32_CHECK_EQ(GetFullPathNameW(WIDE("ab\\cd"), length + 1, buffer, nullptr), length);
    WIN32_CHECK(WString(buffer) == expected);
    // The last argument receives a pointer into buffer, at the start of the last name, so it is
    // valid only as long as buffer is unchanged.
    WCHAR* name = nullptr;
    WIN32_CHECK_EQ(GetFullPathNameW(WIDE("ab\\cd"), 512, buffer, &name), length);
    WIN32_REQUIRE(name != nullptr);
    WIN32_CHECK(WString(name) == WIDE("cd"));
    // Set to something other than null first, so that the check proves the call itself cleared it:
    // a path ending in a separator has no last name.
    name = buffer;
    GetFullPathNameW(WIDE("ab\\cd\\"), 512, buffer, &name);
    WIN32_CHECK(name == nullptr);

    // The C run-time's form.
    WIN32_CHECK(_wfullpath(buffer, WIDE("ab\\cd"), 512) == buffer);
    WIN32_CHECK(WString(buffer) == expected);
    // One character short again, but this form answers with null and doesn't tell the size needed.
    WIN32_CHECK(_wfullpath(buffer, WIDE("ab\\cd"), length) == nullptr);
    // Here an empty name means the current folder, whereas GetFullPathNameW fails on it.
    WIN32_CHECK(_wfullpath(buffer, WIDE(""), 512) == buffer);
    WIN32_CHECK(WString(buffer) == scratch.Path());
    // With a null buffer the function allocates the result and the caller must free it. The folder
    // "q" is never created: folding works on the text and doesn't look at the disk.
    WCHAR* allocated = _wfullpath(nullptr, WIDE("q\\..\\ab\\cd"), 0);
    WIN32_REQUIRE(allocated != nullptr);
    WIN32_CHECK(WString(allocated) == expected);
    std::free(allocated);
}

WIN32_TEST(Win32Path, CurrentFolder) {
    Scratch scratch;
    WIN32_CHECK(Current() == scratch.Path());
    WIN32_REQUIRE(CreateDirectoryW(WIDE("sub"), nullptr));
    WIN32_REQUIRE(MakeFile(WIDE("file"), "x"));
    // Characters without the terminator. Both a short buffer and a null one return this plus one,
    // and a buffer of exactly that size succeeds and returns the length alone.
    const DWORD length = static_cast<DWORD>(scratch.Path().size());
    WCHAR buffer[512];
    WIN32_CHECK_EQ(GetCurrentDirectoryW(length, buffer), length + 1);
    WIN32_CHECK_EQ(GetCurrentDirectoryW(0, nullptr), length + 1);
    WIN32_CHECK_EQ(GetCurrentDirectoryW(length + 1, buffer), length);

    // The error tells which part was wrong: the last name is missing, a folder before it is
    // missing, the name is a file, or a file's name is followed by a separator.
    const struct {
        const WCHAR* path;
        DWORD error;
    } refused[] = {
        {WIDE("none"), ERROR_FILE_NOT_FOUND},
        {WIDE("none\\x"), ERROR_PATH_NOT_FOUND},
        {WIDE("file"), ERROR_DIRECTORY},
        {WIDE("file\\"), ERROR_INVALID_NAME},
    };
    // The error is read before Current() makes another system call that could replace it. The last
    // check shows that a refused change leaves the current folder as it was.
    for (const auto& row : refused) {
        WIN32_CHECK(!SetCurrentDirectoryW(row.path));
        WIN32_CHECK_EQ(GetLastError(), row.error);
        WIN32_CHECK(Current() == scratch.Path());
    }
    // Kept as given, without a trailing separator; relative names follow it.
    WIN32_CHECK(SetCurrentDirectoryW(WIDE("SUB\\")));
    WIN32_CHECK(Current() == scratch.Path() + WIDE("\\SUB"));
    // Made by a bare name and read back by its full path, which proves that relative names now
    // start in the new folder.
    WIN32_CHECK(MakeFile(WIDE("inner"), "in"));
    WIN32_CHECK_EQ(ReadAll(scratch.Join(WIDE("sub\\inner"))), std::string("in"));
    WIN32_CHECK(SetCurrentDirectoryW(WIDE("..")));
    WIN32_CHECK(Current() == scratch.Path());
    // A root is the exception to dropping the separator: "C:" alone would mean something else.
    WIN32_CHECK(SetCurrentDirectoryW(WIDE("C:\\")));
    WIN32_CHECK(Current() == WIDE("C:\\"));
}

// Each name takes the case it has on disk, but separators, "." and ".." stay as written, so
// nothing is folded here. The names in the table are short enough to be their own short names.
WIN32_TEST(Win32Path, ShortPathsSpellNamesAsOnDisk) {
    Scratch scratch;
    WIN32_REQUIRE(CreateDirectoryW(WIDE("d4"), nullptr));
    WIN32_REQUIRE(CreateDirectoryW(WIDE("d4\\in"), nullptr));
    WIN32_REQUIRE(MakeFile(WIDE("f1"), "x"));
    struct Row {
        const WCHAR* path;
        const WCHAR* result;
    };
    const Row rows[] = {
        {WIDE("f1"), WIDE("f1")},
        {WIDE("d4/in"), WIDE("d4/in")},
        {WIDE("D4\\IN"), WIDE("d4\\in")},
        {WIDE(".\\D4\\..\\F1"), WIDE(".\\d4\\..\\f1")},
    };
    WCHAR buffer[512];
    for (const Row& row : rows) {
        const DWORD length = GetShortPathNameW(row.path, buffer, 512);
        WIN32_CHECK(WString(buffer, length < 512 ? length : 0) == row.result);
    }
    // Two characters and the terminator make 3, whether the buffer is too small or absent.
    WIN32_CHECK_EQ(GetShortPathNameW(WIDE("f1"), buffer, 2), 3u);
    WIN32_CHECK_EQ(GetShortPathNameW(WIDE("f1"), nullptr, 0), 3u);
    // A missing parent gives the same error as a missing last name, unlike SetCurrentDirectoryW,
    // which tells them apart.
    for (const WCHAR* missing : {WIDE("none"), WIDE("none\\x")}) {
        WIN32_CHECK_EQ(GetShortPathNameW(missing, buffer, 512), 0u);
        WIN32_CHECK_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
    // There are no 8.3 names in the stand-in: a long name stays long; wine makes a short one.
    WIN32_REQUIRE(MakeFile(WIDE("A rather long name.text"), "x"));
    // Asked for in another case than the file was made with, so the answer must come from the disk
    // and not from the argument.
    const DWORD length = GetShortPathNameW(WIDE("a rather long name.TEXT"), buffer, 512);
    WIN32_CHECK(length > 0);
    if (!UnderWine())
        WIN32_CHECK(WString(buffer, length) == WIDE("A rather long name.text"));
}

WIN32_TEST(Win32Path, FreeSpace) {
    Scratch scratch;
    WIN32_REQUIRE(CreateDirectoryW(WIDE("d"), nullptr));
    WIN32_REQUIRE(MakeFile(WIDE("f"), "x"));
    ULARGE_INTEGER caller, total, free;
    // A null folder stands for the current one. The cast is needed because the list must have one
    // element type, and a bare nullptr has its own.
    for (const WCHAR* folder : {WIDE("d"), WIDE("d\\"), WIDE("C:\\"), static_cast<const WCHAR*>(nullptr)}) {
        WIN32_CHECK(GetDiskFreeSpaceExW(folder, &caller, &total, &free));
        WIN32_CHECK(total.QuadPart > 0);
        // The caller's share and the free space are compared with the total only, as a quota can
        // make the two differ.
        WIN32_CHECK(caller.QuadPart <= total.QuadPart);
        WIN32_CHECK(free.QuadPart <= total.QuadPart);
    }
    const struct {
        const WCHAR* folder;
        DWORD error;
    } refused[] = {
        {WIDE("f"), ERROR_DIRECTORY},
        {WIDE("none"), ERROR_FILE_NOT_FOUND},
        {WIDE("Q:\\"), ERROR_PATH_NOT_FOUND},
    };
    for (const auto& row : refused) {
        WIN32_CHECK(!GetDiskFreeSpaceExW(row.folder, &caller, &total, &free));
        WIN32_CHECK_EQ(GetLastError(), row.error);
    }
    // Starting from zero, a call that succeeded without filling these in would fail the checks on
    // the sector values.
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    WIN32_CHECK(GetDiskFreeSpaceW(WIDE("C:\\"), &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters));
    WIN32_CHECK_EQ(bytesPerSector, 512u);
    WIN32_CHECK(sectorsPerCluster > 0);
    WIN32_CHECK(freeClusters <= clusters);
}

WIN32_TEST(Win32Path, FullPathsOfDotsPrefixesSharesAndBlanks) {
    Scratch scratch;
    const WString here = scratch.Path();
    struct Row {
        const WCHAR* path;
        WString full;
    };
    // A name on the way loses one trailing dot, the last name all of them.
    const Row rows[] = {
        {WIDE("..."), here + WIDE("\\")},
        {WIDE("...\\x"), here + WIDE("\\..\\x")},
        {WIDE("a...b"), here + WIDE("\\a...b")},
        {WIDE("a\\....\\b"), here + WIDE("\\a\\...\\b")},
        {WIDE("a..\\b"), here + WIDE("\\a.\\b")},
        {WIDE("a\\..\\..\\..\\.."), WIDE("C:\\")},
        {WIDE(".a"), here + WIDE("\\.a")},
        {WIDE("..a"), here + WIDE("\\..a")},
        {WIDE("\\\\?\\C:\\a\\..\\b"), WIDE("\\\\?\\C:\\b")},
        {WIDE("\\\\?\\C:\\a\\.\\b."), WIDE("\\\\?\\C:\\a\\b")},
        {WIDE("\\\\?\\UNC\\srv\\sh\\x"), WIDE("\\\\?\\UNC\\srv\\sh\\x")},
        {WIDE("\\\\srv"), WIDE("\\\\srv")},
        {WIDE("\\\\srv\\"), WIDE("\\\\srv\\")},
        {WIDE("\\\\srv\\sh"), WIDE("\\\\srv\\sh")},
        {WIDE("\\\\srv\\sh\\"), WIDE("\\\\srv\\sh\\")},
        {WIDE("\\\\srv\\sh\\.."), WIDE("\\\\srv\\sh\\")},
        {WIDE(" x"), here + WIDE("\\ x")},
        {WIDE("x  "), here + WIDE("\\x")},
        {WIDE("x\\ "), here + WIDE("\\x\\")},
        {WIDE("x \\y"), here + WIDE("\\x \\y")},
    };
    for (const Row& row : rows)
        WIN32_CHECK_EQ(FullPath(row.path), row.full);

    // Names with nothing to take fail and leave the last error alone.
    WCHAR buffer[64];
    for (const WCHAR* nothing : {WIDE(""), WIDE(" "), WIDE("   ")}) {
        // A marker no call here would set, so finding it afterwards means the error was not
        // touched, which zero could not show as clearly.
        SetLastError(0xDEAD);
        WIN32_CHECK_EQ(GetFullPathNameW(nothing, 64, buffer, nullptr), 0u);
        WIN32_CHECK_EQ(GetLastError(), 0xDEADu);
    }
}
