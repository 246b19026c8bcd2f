// Paths at the edges: servers named alone, folders moved onto files or into themselves, files
// whose deletion is pending, names of 255 and 256 characters, empty names, listed folders and
// names ending in blanks. Builds for the stand-in and for wine.
#include "wine/Win32Check.h"

using namespace Win32Check;

namespace {

// The delete share matters most: without it DeleteFileW would be refused while the test holds its
// handle.
const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Narrows each character by itself, which is right for ASCII only. The tests use it on their own
// literals, for messages and for file contents.
std::string Ascii(const WString& text) {
    return std::string(text.begin(), text.end());
}

}  // namespace

// A UNC path has a server and a share; before the share there is no file name, and an empty
// share keeps its separator.
WIN32_TEST(Win32Path, FullPathsOfServersAlone) {
    struct Row {
        const WCHAR* path;
        const WCHAR* full;
        const WCHAR* filePart;  // null: none
    };
    // The name after the server counts as the share even when it is "..", and nothing climbs above
    // it: "\\server\..\..\" drops the second ".." and keeps the first, and
    // "\\server\share\..\..\x" ends as "\\server\share\x".
    const Row rows[] = {
        {WIDE("\\\\server"), WIDE("\\\\server"), nullptr},
        {WIDE("//server"), WIDE("\\\\server"), nullptr},
        {WIDE("\\\\server "), WIDE("\\\\server "), nullptr},
        {WIDE("\\\\server."), WIDE("\\\\server."), nullptr},
        {WIDE("\\\\server\\"), WIDE("\\\\server\\"), nullptr},
        {WIDE("\\\\server\\\\"), WIDE("\\\\server\\\\"), nullptr},
        {WIDE("\\\\server\\\\share"), WIDE("\\\\server\\\\share"), WIDE("share")},
        {WIDE("\\\\server\\share"), WIDE("\\\\server\\share"), WIDE("share")},
        {WIDE("\\\\server\\.."), WIDE("\\\\server\\.."), WIDE("..")},
        {WIDE("\\\\server\\..\\x"), WIDE("\\\\server\\..\\x"), WIDE("x")},
        {WIDE("\\\\server\\..\\..\\"), WIDE("\\\\server\\..\\"), nullptr},
        {WIDE("\\\\server\\share\\..\\..\\x"), WIDE("\\\\server\\share\\x"), WIDE("x")},
        {WIDE("\\\\?\\UNC\\server"), WIDE("\\\\?\\UNC\\server"), WIDE("server")},
        {WIDE("\\\\"), WIDE("\\\\"), nullptr},
    };
    for (const Row& row : rows) {
        WCHAR buffer[MAX_PATH];
        // Starts as a valid pointer, so a null found afterwards must have been stored by the call.
        LPWSTR filePart = buffer;
        // On success the result is the length without the terminating null, which is why it can be
        // compared with full.size().
        const DWORD length = GetFullPathNameW(row.path, MAX_PATH, buffer, &filePart);
        const WString full(row.full);
        WIN32_CHECK_EQ(length, full.size());
        WIN32_CHECK_EQ(WString(buffer), full);
        // A null pointer cannot be made into a WString, so both sides use a marker instead. '<'
        // and '>' are not allowed in file names, so no real name equals it.
        WIN32_CHECK_EQ(filePart ? WString(filePart) : WString(WIDE("<none>")),
                       row.filePart ? WString(row.filePart) : WString(WIDE("<none>")));
        // Prints the row's path when the length or the text differs; a wrong file part alone does
        // not print it.
        if (length != full.size() || WString(buffer) != full)
            std::printf("  path %s\n", Ascii(row.path).c_str());
    }
}

WIN32_TEST(Win32Folder, MoveFolderOntoFileOrIntoItself) {
    struct Row {
        const WCHAR* source;
        const WCHAR* destination;
        bool moved;
        DWORD error;          // without MOVEFILE_REPLACE_EXISTING
        DWORD replaceError;   // with it
        bool movedReplacing;  // with it
    };
    // An existing destination is reported before the attempt to move into itself: "d" to "d\e"
    // gives ERROR_ALREADY_EXISTS, but "d" to "d\sub" ERROR_INVALID_PARAMETER. "d\e\..\n" folds to
    // "d\n" and so is still inside. "b\x" fails on its path, because "b" is a file.
    const Row rows[] = {
        // wine lets a folder replace a file.
        {WIDE("d"), WIDE("b"), false, ERROR_ALREADY_EXISTS, WindowsOrWine<DWORD>(ERROR_ACCESS_DENIED, 0),
         WindowsOrWine(false, true)},
        {WIDE("d\\e"), WIDE("b"), false, ERROR_ALREADY_EXISTS, WindowsOrWine<DWORD>(ERROR_ACCESS_DENIED, 0),
         WindowsOrWine(false, true)},
        {WIDE("d"), WIDE("e"), false, ERROR_ALREADY_EXISTS, ERROR_ACCESS_DENIED, false},
        {WIDE("b"), WIDE("d"), false, ERROR_ALREADY_EXISTS, ERROR_ACCESS_DENIED, false},
        {WIDE("d"), WIDE("d\\sub"), false, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, false},
        {WIDE("d"), WIDE("D\\sub"), false, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, false},
        {WIDE("d"), WIDE("d\\e\\f"), false, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, false},
        {WIDE("d"), WIDE("d\\e\\..\\n"), false, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, false},
        {WIDE("d"), WIDE("d\\e"), false, ERROR_ALREADY_EXISTS, ERROR_ACCESS_DENIED, false},
        {WIDE("d"), WIDE("d\\e\\"), false, ERROR_ALREADY_EXISTS, ERROR_ACCESS_DENIED, false},
        {WIDE("d\\e"), WIDE("d"), false, ERROR_ALREADY_EXISTS, ERROR_ACCESS_DENIED, false},
        {WIDE("b"), WIDE("b\\x"), false, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND, false},
        // Onto itself, however spelled.
        {WIDE("d"), WIDE("d"), true, 0, 0, true},
        {WIDE("d"), WIDE("d\\"), true, 0, 0, true},
        {WIDE("d"), WIDE("d\\."), true, 0, 0, true},
    };
    for (const Row& row : rows) {
        // Each row runs with and without the replace flag, each time on a new tree, so the first
        // move cannot affect the second.
        for (const bool replacing : {false, true}) {
            Scratch scratch;
            WIN32_REQUIRE(MakeFile(WIDE("b"), "b"));
            WIN32_REQUIRE(CreateDirectoryW(WIDE("d"), nullptr));
            WIN32_REQUIRE(CreateDirectoryW(WIDE("d\\e"), nullptr));
            WIN32_REQUIRE(MakeFile(WIDE("d\\e\\in"), "in"));
            WIN32_REQUIRE(CreateDirectoryW(WIDE("e"), nullptr));
            SetLastError(0);
            const bool moved =
                MoveFileExW(row.source, row.destination, replacing ? MOVEFILE_REPLACE_EXISTING : 0) != FALSE;
            // Saved at once, since the checks and reads that follow may change the last error.
            const DWORD error = GetLastError();
            WIN32_CHECK_EQ(moved, replacing ? row.movedReplacing : row.moved);
            // Compared after a failure only; the zeros in rows that succeed are not checked.
            if (!moved)
                WIN32_CHECK_EQ(error, replacing ? row.replaceError : row.error);
            // A refused move must leave the file, the nested folder with its content and the
            // second folder untouched.
            if (!moved) {
                WIN32_CHECK_EQ(ReadAll(WIDE("b")), std::string("b"));
                WIN32_CHECK_EQ(ReadAll(WIDE("d\\e\\in")), std::string("in"));
                WIN32_CHECK_EQ(GetFileAttributesW(WIDE("e")), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
            } else if (WString(row.destination).compare(0, 1, WIDE("d")) == 0) {
                // Of the moves expected to succeed, those with a destination starting with "d" are
                // the moves of "d" onto itself. The nested file must still be at its old path.
                WIN32_CHECK_EQ(ReadAll(WIDE("d\\e\\in")), std::string("in"));
            }
            // Names the row whose outcome was not the expected one; a difference in the error
            // alone prints nothing here.
            if (moved != (replacing ? row.movedReplacing : row.moved))
                std::printf("  %s -> %s\n", Ascii(row.source).c_str(), Ascii(row.destination).c_str());
        }
    }
}

// A deleted file that is still open keeps its name until the last handle goes, but nothing opens
// it by that name any more. wine opens it, and replaces it when asked to.
WIN32_TEST(Win32File, OpenWhileDeletionIsPending) {
    // Combined with the access rights below, this gives 25 cases, each with its own file and its
    // own pending deletion.
    const DWORD dispositions[] = {CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING};
    // Includes access that reads or writes no data, 0 and FILE_READ_ATTRIBUTES, to show that even
    // such an open is refused on Windows.
    const DWORD accesses[] = {GENERIC_READ, GENERIC_WRITE, 0, DELETE, FILE_READ_ATTRIBUTES};
    for (const DWORD disposition : dispositions) {
        for (const DWORD access : accesses) {
            Scratch scratch;
            WIN32_REQUIRE(MakeFile(WIDE("f"), "data"));
            HANDLE first = Open(WIDE("f"), GENERIC_READ, kShareAll, OPEN_EXISTING);
            WIN32_REQUIRE(first != INVALID_HANDLE_VALUE);
            // Succeeds because the first handle shares delete. The file is now marked, and goes
            // when its last handle does.
            WIN32_CHECK(DeleteFileW(WIDE("f")));
            // A planted value, so that the 0 expected of some successful opens under wine must
            // have been written by CreateFileW.
            SetLastError(0xDEAD);
            HANDLE again =
                CreateFileW(WIDE("f"), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
            const DWORD error = GetLastError();
            // CREATE_NEW fails as soon as the name is taken, and a pending deletion still holds
            // the name. The outcome is therefore the same on both systems.
            if (disposition == CREATE_NEW) {
                WIN32_CHECK(again == INVALID_HANDLE_VALUE);
                WIN32_CHECK_EQ(error, ERROR_FILE_EXISTS);
            } else {
                WIN32_CHECK_EQ(again == INVALID_HANDLE_VALUE, WindowsOrWine(true, false));
                // CREATE_ALWAYS and OPEN_ALWAYS succeed with ERROR_ALREADY_EXISTS when the file
                // was there before, which tells the caller that it was not newly created. The
                // other dispositions report 0.
                const DWORD wine =
                    disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : 0;
                WIN32_CHECK_EQ(error, WindowsOrWine<DWORD>(ERROR_ACCESS_DENIED, wine));
            }
            // A second handle left open would keep the file alive past the close of the first, and
            // the check that the name is gone would fail.
            if (again != INVALID_HANDLE_VALUE)
                CloseHandle(again);
            // Still there by name, and in the listing, while the first handle lives.
            WIN32_CHECK_EQ(GetFileAttributesW(WIDE("f")), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
            // The name is still taken for a folder too, although the file cannot be opened any
            // more on Windows.
            WIN32_CHECK(!CreateDirectoryW(WIDE("f"), nullptr));
            WIN32_CHECK_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
            // The last handle goes here and the deletion is completed, so the lookup after it must
            // find nothing.
            CloseHandle(first);
            WIN32_CHECK(!Exists(WIDE("f")));
            WIN32_CHECK_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        }
    }
    // Nothing replaces it meanwhile.
    Scratch scratch;
    WIN32_REQUIRE(MakeFile(WIDE("f"), "data"));
    WIN32_REQUIRE(MakeFile(WIDE("x"), "x"));
    HANDLE first = Open(WIDE("f"), GENERIC_READ, kShareAll, OPEN_EXISTING);
    WIN32_REQUIRE(first != INVALID_HANDLE_VALUE);
    WIN32_CHECK(DeleteFileW(WIDE("f")));
    // The flag changes only the reason for the refusal: with it the file cannot be replaced,
    // without it the name exists.
    WIN32_CHECK(!MoveFileExW(WIDE("x"), WIDE("f"), MOVEFILE_REPLACE_EXISTING));
    WIN32_CHECK_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    WIN32_CHECK(!MoveFileExW(WIDE("x"), WIDE("f"), 0));
    WIN32_CHECK_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(first);
    // The refused moves left "x" alone, and closing the handle removed "f" as if nothing had been
    // tried.
    WIN32_CHECK_EQ(ReadAll(WIDE("x")), std::string("x"));
    WIN32_CHECK(!Exists(WIDE("f")));
}

// A name is at most 255 characters; one more is an invalid name to every call, where wine finds
// nothing. The names go through "\\?\", as a full path this long needs it on Windows.
WIN32_TEST(Win32Folder, FolderNamesOf256Characters) {
    Scratch scratch;
    // The prefix goes before a full path, as "\\?\" paths are not completed from the current
    // folder. Only the last name has 255 characters; the whole path is longer.
    const WString longest = WIDE("\\\\?\\") + scratch.Join(WString(255, WIDE('n')));
    WIN32_REQUIRE(CreateDirectoryW(longest.c_str(), nullptr));
    WIN32_CHECK_EQ(GetFileAttributesW(longest.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    // A path through the long name must work as well as one that ends in it.
    WIN32_CHECK(MakeFile(longest + WIDE("\\f"), "f"));
    WIN32_CHECK_EQ(ReadAll(longest + WIDE("\\f")), std::string("f"));
    // Refused for its content and not for its length, which shows that the long name is resolved
    // properly. Once the file is deleted, the folder can go.
    WIN32_CHECK(!RemoveDirectoryW(longest.c_str()));
    WIN32_CHECK_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    WIN32_CHECK(DeleteFileW((longest + WIDE("\\f")).c_str()));
    WIN32_CHECK(RemoveDirectoryW(longest.c_str()));

    // 256 is the first length past the limit and 300 is well beyond it. Both must give the same
    // errors.
    for (const size_t length : {256u, 300u}) {
        const WString name = WIDE("\\\\?\\") + scratch.Join(WString(length, WIDE('n')));
        const DWORD invalid = WindowsOrWine<DWORD>(ERROR_INVALID_NAME, ERROR_FILE_NOT_FOUND);
        WIN32_CHECK(!CreateDirectoryW(name.c_str(), nullptr));
        WIN32_CHECK_EQ(GetLastError(), invalid);
        WIN32_CHECK_EQ(GetFileAttributesW(name.c_str()), INVALID_FILE_ATTRIBUTES);
        WIN32_CHECK_EQ(GetLastError(), invalid);
        // Here the long name is on the way to the file. Windows reports the same invalid name,
        // while wine speaks of a missing path and no longer of a missing file.
        WIN32_CHECK(!MakeFile(name + WIDE("\\f"), "f"));
        WIN32_CHECK_EQ(GetLastError(), WindowsOrWine<DWORD>(ERROR_INVALID_NAME, ERROR_PATH_NOT_FOUND));
        WIN32_CHECK(!RemoveDirectoryW(name.c_str()));
        WIN32_CHECK_EQ(GetLastError(), invalid);
        WIN32_CHECK(!MakeFile(name, "f"));
        WIN32_CHECK_EQ(GetLastError(), invalid);
        // In the second round "m" is still there from the first, because its move was refused, so
        // MakeFile has to accept a file that exists.
        WIN32_CHECK(MakeFile(WIDE("m"), "m"));
        WIN32_CHECK(!MoveFileW(WIDE("m"), name.c_str()));
        WIN32_CHECK_EQ(GetLastError(), invalid);
    }
    // Neither refused move may have taken its source away.
    WIN32_CHECK(Exists(WIDE("m")));
}

// An empty name is an invalid one to RemoveDirectoryW and SetCurrentDirectoryW; the calls that
// open a path find none.
WIN32_TEST(Win32Folder, RemoveNothing) {
    Scratch scratch;
    WIN32_CHECK(!RemoveDirectoryW(WIDE("")));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_NAME);
    // Blanks alone are trimmed to nothing and so count as an empty name.
    WIN32_CHECK(!RemoveDirectoryW(WIDE("  ")));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_NAME);
    WIN32_CHECK(!SetCurrentDirectoryW(WIDE("")));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_NAME);
    WIN32_CHECK(!DeleteFileW(WIDE("")));
    WIN32_CHECK_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    WIN32_CHECK(!CreateDirectoryW(WIDE(""), nullptr));
    WIN32_CHECK_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    WIN32_CHECK_EQ(GetFileAttributesW(WIDE("")), INVALID_FILE_ATTRIBUTES);
    WIN32_CHECK_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // From DeleteFileW to FindFirstFileW, an empty name gives ERROR_PATH_NOT_FOUND, in contrast to
    // the ERROR_INVALID_NAME of the calls above.
    WIN32_CHECK(Open(WIDE(""), GENERIC_READ, 0, OPEN_EXISTING) == INVALID_HANDLE_VALUE);
    WIN32_CHECK_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    WIN32_FIND_DATAW data;
    WIN32_CHECK(FindFirstFileW(WIDE(""), &data) == INVALID_HANDLE_VALUE);
    WIN32_CHECK_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // The scratch folder is still the current one, and still there.
    WCHAR current[MAX_PATH];
    // An empty name resolved to the current folder would have hit the scratch folder itself. The
    // length returned excludes the terminating null and is compared with that of the scratch path.
    WIN32_CHECK_EQ(GetCurrentDirectoryW(MAX_PATH, current), scratch.Path().size());
    WIN32_CHECK(Exists(scratch.Path()));
}

// A listing goes on with what it found while its folder is emptied and removed; a folder that is
// not empty stays, listed or not. wine's listing holds its folder against removal.
WIN32_TEST(Win32Folder, RemoveFolderWithAnOpenListing) {
    Scratch scratch;
    WIN32_REQUIRE(CreateDirectoryW(WIDE("listed"), nullptr));
    WIN32_REQUIRE(MakeFile(WIDE("listed\\f"), "f"));
    WIN32_REQUIRE(MakeFile(WIDE("listed\\g"), "g"));
    WIN32_FIND_DATAW data;
    // Takes the first entry, ".", off the listing, so the loop further down begins with "..".
    HANDLE find = FindFirstFileW(WIDE("listed\\*"), &data);
    WIN32_REQUIRE(find != INVALID_HANDLE_VALUE);
    WIN32_CHECK(DeleteFileW(WIDE("listed\\f")));
    // "g" is still inside, so Windows refuses because of the content; wine already refuses because
    // of the open listing.
    WIN32_CHECK(!RemoveDirectoryW(WIDE("listed")));
    WIN32_CHECK_EQ(GetLastError(), WindowsOrWine<DWORD>(ERROR_DIR_NOT_EMPTY, ERROR_SHARING_VIOLATION));
    WIN32_CHECK(DeleteFileW(WIDE("listed\\g")));
    // The folder is empty now. On Windows the open listing no longer matters, under wine it still
    // does.
    WIN32_CHECK_EQ(RemoveDirectoryW(WIDE("listed")) != FALSE, WindowsOrWine(true, false));
    std::vector<WString> rest;
    while (FindNextFileW(find, &data))
        rest.push_back(data.cFileName);
    // Tells a listing that came to its regular end from one that broke off because its folder had
    // gone.
    WIN32_CHECK_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    // Both files are listed although they were deleted before FindNextFileW was first called.
    WIN32_CHECK_EQ(rest, (std::vector<WString>{WIDE(".."), WIDE("f"), WIDE("g")}));
    WIN32_CHECK(FindClose(find));
    // Under wine the folder remains, because the refused removal is not repeated after the listing
    // is closed.
    WIN32_CHECK_EQ(Exists(WIDE("listed")), UnderWine());
}

// The last name loses its trailing blanks and dots, a name on the way keeps its blanks.
WIN32_TEST(Win32File, PathsEndingInBlanks) {
    Scratch scratch;
    struct Made {
        const WCHAR* given;
        const WCHAR* name;
    };
    // Blanks and dots are trimmed from the end in any mixture, as "y. " and "z ." show; a leading
    // blank belongs to the name.
    const Made made[] = {{WIDE("x "), WIDE("x")},
                         {WIDE("y. "), WIDE("y")},
                         {WIDE("z ."), WIDE("z")},
                         {WIDE("w  "), WIDE("w")},
                         {WIDE(" lead"), WIDE(" lead")}};
    for (const Made& row : made) {
        // The content is the spelling that was asked for, so reading it back under the trimmed
        // name proves that both lead to one file: "y" has to contain "y. ".
        WIN32_CHECK(MakeFile(row.given, Ascii(row.given)));
        WIN32_CHECK_EQ(ReadAll(row.name), Ascii(row.given));
    }
    WIN32_CHECK_EQ(GetFileAttributesW(WIDE("x   ")), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    // With a separator after it, "x " is no longer the last name and keeps its blank, so it does
    // not lead to the file "x". Deleting by that path must miss the file as well.
    WIN32_CHECK_EQ(GetFileAttributesW(WIDE("x \\")), INVALID_FILE_ATTRIBUTES);
    WIN32_CHECK_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    WIN32_CHECK(!DeleteFileW(WIDE("x \\")));
    WIN32_CHECK_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Without the separator the blank is trimmed, and the file "x" is the one deleted.
    WIN32_CHECK(DeleteFileW(WIDE("x ")));
    WIN32_CHECK(!Exists(WIDE("x")));

    WIN32_CHECK(CreateDirectoryW(WIDE("d "), nullptr));
    WIN32_CHECK_EQ(GetFileAttributesW(WIDE("d")), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    // "d \f" asks for a folder "d " on the way, which is not "d".
    WIN32_CHECK(!MakeFile(WIDE("d \\f"), "f"));
    WIN32_CHECK_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    WIN32_CHECK_EQ(GetFileAttributesW(WIDE("d \\")), INVALID_FILE_ATTRIBUTES);
    WIN32_CHECK(SetCurrentDirectoryW(WIDE("d ")));
    // Has to come before the removal, since the current folder cannot be removed.
    WIN32_CHECK(SetCurrentDirectoryW(scratch.Path().c_str()));
    WIN32_CHECK(RemoveDirectoryW(WIDE("d ")));
    WIN32_CHECK(!Exists(WIDE("d")));

    struct Row {
        const WCHAR* path;
        const WCHAR* full;
    };
    // A name on the way loses one trailing dot but no blanks: "a ." becomes "a ", while "a. "
    // stays. A last name of blanks and dots is trimmed to nothing, so "C:\a\.. " gives "C:\a\" and
    // does not climb to the drive's root.
    const Row rows[] = {
        {WIDE("C:\\a "), WIDE("C:\\a")},
        {WIDE("C:\\a \\b"), WIDE("C:\\a \\b")},
        {WIDE("C:\\a .\\b"), WIDE("C:\\a \\b")},
        {WIDE("C:\\a. \\b"), WIDE("C:\\a. \\b")},
        {WIDE("C:\\a \\"), WIDE("C:\\a \\")},
        {WIDE("C:\\ "), WIDE("C:\\")},
        {WIDE("C:\\a\\ "), WIDE("C:\\a\\")},
        {WIDE("C:\\a\\ \\b"), WIDE("C:\\a\\ \\b")},
        {WIDE("C:\\a\\. "), WIDE("C:\\a\\")},
        {WIDE("C:\\a\\.. "), WIDE("C:\\a\\")},
        {WIDE("C:\\a\\b\\ .."), WIDE("C:\\a\\b\\")},
        {WIDE("C:\\a\\ . "), WIDE("C:\\a\\")},
    };
    for (const Row& row : rows) {
        WCHAR buffer[MAX_PATH];
        // The file part is not asked for, which a null pointer allows. The result is again the
        // length without the terminating null.
        WIN32_CHECK_EQ(GetFullPathNameW(row.path, MAX_PATH, buffer, nullptr), WString(row.full).size());
        WIN32_CHECK_EQ(WString(buffer), WString(row.full));
    }
}
