// Folders, deletes, moves and listings as Windows has them. Builds for the stand-in and for wine.
#include <algorithm>

#include "wine/Win32Check.h"

using namespace Win32Check;

namespace {

// One search result, cut down to the fields the tests compare.
struct Listed {
    WString name;
    DWORD attributes;
    // The low 32 bits of the size are enough here, as the files whose size is compared hold at
    // most three bytes.
    DWORD size;
    // Compares code units of the name alone, so '.' sorts before letters: "a.bc" comes before
    // "ab", and "ab.c.d" before "abc". Expected lists in the tests have to be written in this
    // order.
    bool operator<(const Listed& other) const { return name < other.name; }
};

// Every entry the pattern lists, in name order; empty when the search fails.
std::vector<Listed> List(const WString& pattern, DWORD* error = nullptr) {
    std::vector<Listed> entries;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    // A failed search has no handle to close, so this path returns before FindClose, with the
    // reason in *error when the caller asked for it.
    if (find == INVALID_HANDLE_VALUE) {
        if (error)
            *error = GetLastError();
        return entries;
    }
    // FindFirstFileW has already filled data with the first entry, so the body has to run once
    // before FindNextFileW overwrites it.
    do {
        entries.push_back({data.cFileName, data.dwFileAttributes, data.nFileSizeLow});
    } while (FindNextFileW(find, &data));
    // Read before FindClose, which may change the last error. After a complete listing this is
    // ERROR_NO_MORE_FILES, so *error is set on success too and does not by itself mean that the
    // search failed.
    if (error)
        *error = GetLastError();
    FindClose(find);
    // The order in which a file system returns entries is not fixed, so sorting is what makes the
    // lists comparable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Keeps the order of the entries, so the names of a List result are sorted as well and can be
// compared with a plain list.
std::vector<WString> Names(const std::vector<Listed>& entries) {
    std::vector<WString> names;
    for (const Listed& entry : entries)
        names.push_back(entry.name);
    return names;
}

}  // namespace

// The rows share one scratch folder and run in order: the first makes "d", the next two find it
// taken, and "d\sub" later needs it as its parent.
WIN32_TEST(Win32Folder, CreateDirectory) {
    Scratch scratch;
    // Serves two rows: "file" is a name already taken by something other than a folder, and
    // "file\x" has a file where its parent folder should be.
    WIN32_REQUIRE(MakeFile(WIDE("file"), "x"));
    struct Row {
        const WCHAR* path;
        bool created;
        DWORD error;
    };
    const Row rows[] = {
        {WIDE("d"), true, 0},
        {WIDE("d"), false, ERROR_ALREADY_EXISTS},
        {WIDE("D\\"), false, ERROR_ALREADY_EXISTS},
        {WIDE("file"), false, ERROR_ALREADY_EXISTS},
        {WIDE("e\\"), true, 0},
        {WIDE("d\\sub"), true, 0},
        {WIDE("missing\\x"), false, ERROR_PATH_NOT_FOUND},
        {WIDE("file\\x"), false, ERROR_PATH_NOT_FOUND},
        {WIDE(""), false, ERROR_PATH_NOT_FOUND},
        {WIDE("a*"), false, ERROR_INVALID_NAME},
        {WIDE("dots."), true, 0},
        {WIDE("C:\\"), false, ERROR_ALREADY_EXISTS},
        // wine reports a missing drive as a missing file.
        {WIDE("Q:\\a"), false, WindowsOrWine<DWORD>(ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND)},
    };
    for (const Row& row : rows) {
        // Successful rows expect 0, meaning that the call left the last error alone. Without this
        // reset, the error of the row before would still be there.
        SetLastError(0);
        WIN32_CHECK_EQ(CreateDirectoryW(row.path, nullptr) != FALSE, row.created);
        WIN32_CHECK_EQ(GetLastError(), row.error);
    }
    // The row "dots." made a folder whose trailing dot was dropped, so it is found as "dots".
    // Comparing the whole value also shows that no other attribute is set.
    WIN32_CHECK_EQ(GetFileAttributesW(WIDE("dots")), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

WIN32_TEST(Win32Folder, CreateDirectoryWithSecurityDescriptor) {
    Scratch scratch;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The string grants full access to users, administrators and the creator, inherited by files
    // and folders inside. The call allocates the descriptor, which the caller has to release with
    // LocalFree.
    WIN32_REQUIRE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        WIDE("D:(A;OICI;GA;;;BU)(A;OICI;GA;;;BA)(A;OICI;GA;;;CO)"), SDDL_REVISION_1, &descriptor, nullptr));
    // Holds a pointer to the descriptor and not a copy of it, so the descriptor has to live until
    // the last CreateDirectoryW that uses this structure.
    SECURITY_ATTRIBUTES security = {sizeof(security), descriptor, FALSE};
    WIN32_CHECK(CreateDirectoryW(WIDE("secure"), &security));
    // Creating a file inside shows that the folder is usable under the access list it was given.
    WIN32_CHECK(MakeFile(WIDE("secure\\inside"), "x"));
    // A descriptor makes no difference to a name that is taken: the error is the same as for a
    // plain call.
    WIN32_CHECK(!CreateDirectoryW(WIDE("secure"), &security));
    WIN32_CHECK_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    LocalFree(descriptor);
    // The entry lacks its closing parenthesis, so the conversion has to refuse the string.
    WIN32_CHECK(!ConvertStringSecurityDescriptorToSecurityDescriptorW(WIDE("D:(A;;GA;;;BU"), SDDL_REVISION_1,
                                                                      &descriptor, nullptr));
}

// Row order matters again: "EMPTY\" removes the folder made as "empty", through another case and a
// trailing separator, so the next row finds nothing under that name.
WIN32_TEST(Win32Folder, RemoveDirectory) {
    Scratch scratch;
    WIN32_REQUIRE(CreateDirectoryW(WIDE("empty"), nullptr));
    WIN32_REQUIRE(CreateDirectoryW(WIDE("full"), nullptr));
    WIN32_REQUIRE(MakeFile(WIDE("full\\f"), "x"));
    WIN32_REQUIRE(MakeFile(WIDE("file"), "x"));
    const struct {
        const WCHAR* path;
        bool removed;
        DWORD error;
    } rows[] = {
        {WIDE("EMPTY\\"), true, 0},
        {WIDE("empty"), false, ERROR_FILE_NOT_FOUND},
        {WIDE("full"), false, ERROR_DIR_NOT_EMPTY},
        {WIDE("file"), false, ERROR_DIRECTORY},
        {WIDE("file\\"), false, ERROR_INVALID_NAME},
        {WIDE("none\\x"), false, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& row : rows) {
        // Reset for each row, so that the 0 expected of a successful removal cannot be confused
        // with an error left by an earlier row.
        SetLastError(0);
        WIN32_CHECK_EQ(RemoveDirectoryW(row.path) != FALSE, row.removed);
        WIN32_CHECK_EQ(GetLastError(), row.error);
    }
    // The refused removal of "full" must not have emptied it on the way.
    WIN32_CHECK(Exists(WIDE("full\\f")));
    // A read-only folder stays; wine keeps no read-only bit on folders and removes it.
    WIN32_REQUIRE(CreateDirectoryW(WIDE("ro"), nullptr));
    WIN32_CHECK(SetFileAttributesW(WIDE("ro"), FILE_ATTRIBUTE_READONLY));
    WIN32_CHECK_EQ(GetFileAttributesW(WIDE("ro")),
                   WindowsOrWine<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_DIRECTORY));
    WIN32_CHECK_EQ(RemoveDirectoryW(WIDE("ro")) != FALSE, WindowsOrWine(false, true));
    // True where the removal was refused. The last error checked next is still that of
    // RemoveDirectoryW, which relies on Exists not changing it when it finds the folder. Clearing
    // the attribute then lets the same removal succeed.
    if (Exists(WIDE("ro"))) {
        WIN32_CHECK_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        WIN32_CHECK(SetFileAttributesW(WIDE("ro"), FILE_ATTRIBUTE_NORMAL));
        WIN32_CHECK(RemoveDirectoryW(WIDE("ro")));
    }
}

// "FILE\" has to fail first and leave the file in place, because the next row deletes it as
// "FILE". Only then can "file" be reported as not found. A folder is refused with or without a
// trailing separator.
WIN32_TEST(Win32Folder, DeleteFile) {
    Scratch scratch;
    WIN32_REQUIRE(MakeFile(WIDE("file"), "x"));
    WIN32_REQUIRE(CreateDirectoryW(WIDE("d"), nullptr));
    const struct {
        const WCHAR* path;
        bool deleted;
        DWORD error;
    } rows[] = {
        {WIDE("FILE\\"), false, ERROR_INVALID_NAME}, {WIDE("FILE"), true, 0},
        {WIDE("file"), false, ERROR_FILE_NOT_FOUND}, {WIDE("d"), false, ERROR_ACCESS_DENIED},
        {WIDE("d\\"), false, ERROR_ACCESS_DENIED},   {WIDE("none\\x"), false, ERROR_PATH_NOT_FOUND},
        {WIDE(""), false, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& row : rows) {
        SetLastError(0);
        WIN32_CHECK_EQ(DeleteFileW(row.path) != FALSE, row.deleted);
        WIN32_CHECK_EQ(GetLastError(), row.error);
    }
    // Both refused rows for "d" must have left the folder standing.
    WIN32_CHECK(Exists(WIDE("d")));
}

WIN32_TEST(Win32Folder, MoveWithoutAndWithReplace) {
    struct Row {
        const WCHAR* source;
        const WCHAR* destination;
        // Zero selects MoveFileW, anything else MoveFileExW with these flags, so one table covers
        // both calls.
        DWORD flags;
        bool moved;
        DWORD error;
    };
    const DWORD kReplace = MOVEFILE_REPLACE_EXISTING;
    // Without the replace flag any existing destination is refused, whether file or folder and in
    // whatever case. With it, a file may replace a file but not a folder. A folder cannot move
    // below itself, and a file moved onto its own name succeeds.
    const Row rows[] = {
        {WIDE("a"), WIDE("new"), 0, true, 0},
        {WIDE("a"), WIDE("b"), 0, false, ERROR_ALREADY_EXISTS},
        {WIDE("a"), WIDE("B"), 0, false, ERROR_ALREADY_EXISTS},
        {WIDE("a"), WIDE("d"), 0, false, ERROR_ALREADY_EXISTS},
        {WIDE("d"), WIDE("e"), 0, false, ERROR_ALREADY_EXISTS},
        {WIDE("d"), WIDE("a"), 0, false, ERROR_ALREADY_EXISTS},
        {WIDE("a"), WIDE("none\\x"), 0, false, ERROR_PATH_NOT_FOUND},
        {WIDE("none"), WIDE("x"), 0, false, ERROR_FILE_NOT_FOUND},
        {WIDE("a\\"), WIDE("x"), 0, false, ERROR_INVALID_NAME},
        {WIDE(""), WIDE("x"), 0, false, ERROR_PATH_NOT_FOUND},
        {WIDE("a"), WIDE(""), 0, false, ERROR_PATH_NOT_FOUND},
        {WIDE("a"), WIDE("d\\a"), 0, true, 0},
        {WIDE("d"), WIDE("d\\inner"), 0, false, ERROR_INVALID_PARAMETER},
        {WIDE("d"), WIDE("e\\d"), 0, true, 0},
        {WIDE("a"), WIDE("b"), kReplace, true, 0},
        {WIDE("a"), WIDE("d"), kReplace, false, ERROR_ACCESS_DENIED},
        {WIDE("a"), WIDE("a"), 0, true, 0},
    };
    for (const Row& row : rows) {
        // A new scratch folder for each row, since a successful move changes the tree. Rows
        // therefore do not depend on each other and may be added in any order.
        Scratch scratch;
        WIN32_REQUIRE(MakeFile(WIDE("a"), "from a"));
        WIN32_REQUIRE(MakeFile(WIDE("b"), "from b"));
        WIN32_REQUIRE(CreateDirectoryW(WIDE("d"), nullptr));
        WIN32_REQUIRE(CreateDirectoryW(WIDE("e"), nullptr));
        WIN32_REQUIRE(MakeFile(WIDE("d\\inside"), "in d"));
        // Set after the preparation, whose calls may leave an error of their own behind.
        SetLastError(0);
        const BOOL moved =
            row.flags ? MoveFileExW(row.source, row.destination, row.flags) : MoveFileW(row.source, row.destination);
        WIN32_CHECK_EQ(moved != FALSE, row.moved);
        WIN32_CHECK_EQ(GetLastError(), row.error);
        // A refused move must leave both files and the content of the folder as they were, so a
        // destination that was to be replaced is still intact.
        if (!row.moved) {
            WIN32_CHECK_EQ(ReadAll(WIDE("a")), std::string("from a"));
            WIN32_CHECK_EQ(ReadAll(WIDE("b")), std::string("from b"));
            WIN32_CHECK_EQ(ReadAll(WIDE("d\\inside")), std::string("in d"));
        } else if (WString(row.source) != row.destination) {
            // The move of "a" onto "a" does not get here, because its source rightly still exists
            // afterwards.
            WIN32_CHECK(!Exists(row.source));
            const WString moved = row.destination;
            // A moved file is read at the destination itself, a moved folder through the file it
            // carried along. For "d" to "e\d" this reads "e\d\inside" and expects "in d"; for "a"
            // onto "b" it reads "b" and expects "from a".
            WIN32_CHECK_EQ(ReadAll(WString(row.source) == WIDE("a") ? moved : moved + WIDE("\\inside")),
                           std::string(WString(row.source) == WIDE("a") ? "from a" : "in d"));
        }
    }
}

// Source and destination are the same file when case is ignored, so the move must neither fail
// because the name exists nor lose the file. The listing is used because it returns the spelling
// that is stored.
WIN32_TEST(Win32Folder, MoveToAnotherCase) {
    Scratch scratch;
    WIN32_REQUIRE(MakeFile(WIDE("name"), "x"));
    WIN32_CHECK(MoveFileW(WIDE("name"), WIDE("NAME")));
    // wine keeps the old spelling.
    WIN32_CHECK(Names(List(WIDE("n*"))) == std::vector<WString>{WindowsOrWine<WString>(WIDE("NAME"), WIDE("name"))});
    // The former spelling still opens the file, whichever one is stored.
    WIN32_CHECK_EQ(ReadAll(WIDE("name")), std::string("x"));
}

WIN32_TEST(Win32Folder, FindListsEntries) {
    Scratch scratch;
    WIN32_REQUIRE(CreateDirectoryW(WIDE("e"), nullptr));
    // A hidden file is listed like any other, with its attribute showing. The files hold 0, 1, 2
    // and 3 bytes, so a size reported for the wrong entry would be noticed.
    WIN32_REQUIRE(MakeFile(WIDE("hid"), "", FILE_ATTRIBUTE_HIDDEN));
    WIN32_REQUIRE(MakeFile(WIDE("nro"), "x"));
    WIN32_REQUIRE(MakeFile(WIDE("ro2"), "12"));
    WIN32_REQUIRE(MakeFile(WIDE("t.txt"), "123"));

    DWORD error = 0;
    const std::vector<Listed> all = List(WIDE("*"), &error);
    WIN32_CHECK_EQ(error, ERROR_NO_MORE_FILES);
    // Five entries made above plus "." and "..". The test must stop on another count, because the
    // loop below indexes expected by the size of all.
    WIN32_REQUIRE(all.size() == 7u);
    const DWORD A = FILE_ATTRIBUTE_ARCHIVE, D = FILE_ATTRIBUTE_DIRECTORY;
    const Listed expected[] = {
        {WIDE("."), D, 0},   {WIDE(".."), D, 0},  {WIDE("e"), D, 0},    {WIDE("hid"), A | FILE_ATTRIBUTE_HIDDEN, 0},
        {WIDE("nro"), A, 1}, {WIDE("ro2"), A, 2}, {WIDE("t.txt"), A, 3}};
    for (size_t i = 0; i < all.size(); ++i) {
        WIN32_CHECK(all[i].name == expected[i].name);
        WIN32_CHECK_EQ(all[i].attributes, expected[i].attributes);
        WIN32_CHECK_EQ(all[i].size, expected[i].size);
    }

    struct Row {
        const WCHAR* pattern;
        std::vector<WString> names;
        DWORD error;  // of the search that finds nothing
    };
    // "*.*" also finds names without a dot. On Windows "*." finds those without an extension: in
    // name order "t.txt" is last, so everything but the last entry is expected, "." and ".."
    // included.
    const Row rows[] = {
        {WIDE("*.*"), Names(all), 0},
        // wine's '?' is exactly one character.
        {WIDE("?"), WindowsOrWine<std::vector<WString>>({WIDE("e")}, {WIDE("."), WIDE("e")}), 0},
        {WIDE("r?2"), {WIDE("ro2")}, 0},
        {WIDE("*.TXT"), {WIDE("t.txt")}, 0},
        // wine takes "*." for "*".
        {WIDE("*."), WindowsOrWine(Names({all.begin(), all.end() - 1}), Names(all)), 0},
        {WIDE("E"), {WIDE("e")}, 0},
        {WIDE("e\\*"), {WIDE("."), WIDE("..")}, 0},
        {WIDE("zz*"), {}, ERROR_FILE_NOT_FOUND},
        {WIDE("none"), {}, ERROR_FILE_NOT_FOUND},
        {WIDE("none\\*"), {}, ERROR_PATH_NOT_FOUND},
        {WIDE("e\\"), {}, ERROR_FILE_NOT_FOUND},
        // What folds to the folder itself with a separator after it.
        {WIDE("..."), {}, ERROR_FILE_NOT_FOUND},
        {WIDE(" "), {}, ERROR_PATH_NOT_FOUND},
        // wine calls a file in place of a folder an invalid name.
        {WIDE("t.txt\\*"), {}, WindowsOrWine<DWORD>(ERROR_DIRECTORY, ERROR_INVALID_NAME)},
    };
    for (const Row& row : rows) {
        DWORD failure = 0;
        WIN32_CHECK_EQ(Names(List(row.pattern, &failure)), row.names);
        // The error is compared for empty results only, since List also stores ERROR_NO_MORE_FILES
        // after a search that found something.
        if (row.names.empty())
            WIN32_CHECK_EQ(failure, row.error);
    }
    // A drive's root lists no "." or "..".
    const std::vector<WString> root = Names(List(WIDE("C:\\*")));
    WIN32_CHECK(std::find(root.begin(), root.end(), WString(WIDE("."))) == root.end());
    WIN32_CHECK(std::find(root.begin(), root.end(), WString(WIDE(".."))) == root.end());

    WIN32_FIND_DATAW data;
    // A pattern without wildcards gives one entry. Asking again after the end has to repeat the
    // same answer and not start over.
    HANDLE find = FindFirstFileW(WIDE("nro"), &data);
    WIN32_REQUIRE(find != INVALID_HANDLE_VALUE);
    WIN32_CHECK(!FindNextFileW(find, &data));
    WIN32_CHECK_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    WIN32_CHECK(!FindNextFileW(find, &data));
    WIN32_CHECK_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    // A find handle is no kernel handle.
    WIN32_CHECK(!CloseHandle(find));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The failed CloseHandle must have left the search open, or this call could not succeed.
    WIN32_CHECK(FindClose(find));
    WIN32_CHECK(!FindClose(INVALID_HANDLE_VALUE));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

WIN32_TEST(Win32Folder, ReplaceOntoOpenFilesAndFolders) {
    struct Row {
        const WCHAR* source;
        const WCHAR* destination;
        DWORD destinationShare;  // of a handle open on the destination while it moves; 0: none
        bool moved;
        DWORD error;
    };
    // Sharing everything, delete included, still does not let a move replace an open file, as the
    // second row expects.
    const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // A trailing separator on the destination asks for a folder: a file moved to "new\" or "b\"
    // gets ERROR_DIRECTORY, while the folder "d" may become "new\". For "e\", which exists as a
    // folder, the refusal is ERROR_ACCESS_DENIED instead.
    const Row rows[] = {
        {WIDE("a"), WIDE("b"), FILE_SHARE_READ, false, ERROR_ACCESS_DENIED},
        {WIDE("a"), WIDE("b"), kShareAll, false, ERROR_ACCESS_DENIED},
        {WIDE("a"), WIDE("d"), 0, false, ERROR_ACCESS_DENIED},
        {WIDE("d"), WIDE("e"), 0, false, ERROR_ACCESS_DENIED},
        // wine lets a folder replace a file.
        {WIDE("d"), WIDE("b"), 0, WindowsOrWine(false, true), WindowsOrWine<DWORD>(ERROR_ACCESS_DENIED, 0)},
        {WIDE("a"), WIDE("new\\"), 0, false, ERROR_DIRECTORY},
        {WIDE("a"), WIDE("b\\"), 0, false, ERROR_DIRECTORY},
        {WIDE("d"), WIDE("new\\"), 0, true, 0},
        {WIDE("d\\"), WIDE("new"), 0, true, 0},
        {WIDE("a"), WIDE("e\\"), 0, false, ERROR_ACCESS_DENIED},
    };
    for (const Row& row : rows) {
        Scratch scratch;
        WIN32_REQUIRE(MakeFile(WIDE("a"), "from a"));
        WIN32_REQUIRE(MakeFile(WIDE("b"), "from b"));
        WIN32_REQUIRE(CreateDirectoryW(WIDE("d"), nullptr));
        WIN32_REQUIRE(CreateDirectoryW(WIDE("e"), nullptr));
        HANDLE open = INVALID_HANDLE_VALUE;
        // The handle is opened before the last error is reset, so nothing Open leaves behind
        // reaches the check.
        if (row.destinationShare)
            open = Open(row.destination, GENERIC_READ, row.destinationShare, OPEN_EXISTING);
        SetLastError(0);
        WIN32_CHECK_EQ(MoveFileExW(row.source, row.destination, MOVEFILE_REPLACE_EXISTING) != FALSE, row.moved);
        WIN32_CHECK_EQ(GetLastError(), row.error);
        // Closed only after the move has been judged, and before the contents are read, so that
        // its share mode cannot get in the way of ReadAll.
        if (open != INVALID_HANDLE_VALUE)
            CloseHandle(open);
        if (!row.moved) {
            WIN32_CHECK_EQ(ReadAll(WIDE("a")), std::string("from a"));
            WIN32_CHECK_EQ(ReadAll(WIDE("b")), std::string("from b"));
            WIN32_CHECK(Exists(WIDE("d")) && Exists(WIDE("e")));
        } else if (WString(row.destination).compare(0, 3, WIDE("new")) == 0) {
            // Covers "new" and "new\" alike, as the first three characters decide: the separator
            // does not become part of the name, and the result is a plain folder.
            WIN32_CHECK_EQ(GetFileAttributesW(WIDE("new")), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
        }
    }
}

WIN32_TEST(Win32Folder, RemoveFoldersInUse) {
    Scratch scratch;
    WIN32_REQUIRE(CreateDirectoryW(WIDE("current"), nullptr));
    WIN32_REQUIRE(CreateDirectoryW(WIDE("listed"), nullptr));
    WIN32_REQUIRE(SetCurrentDirectoryW(WIDE("current")));
    // The path has to be a full one. A relative "current" would be looked up inside the current
    // folder, which is "current" itself.
    WIN32_CHECK(!RemoveDirectoryW(scratch.Join(WIDE("current")).c_str()));
    WIN32_CHECK_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    WIN32_CHECK(!RemoveDirectoryW(WIDE(".")));
    WIN32_CHECK_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Leaving the folder is what releases it; the same removal then succeeds.
    WIN32_REQUIRE(SetCurrentDirectoryW(scratch.Path().c_str()));
    WIN32_CHECK(RemoveDirectoryW(WIDE("current")));

    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(WIDE("listed\\*"), &data);
    WIN32_REQUIRE(find != INVALID_HANDLE_VALUE);
    // A find handle shares delete; wine's does not.
    SetLastError(0xDEAD);
    WIN32_CHECK_EQ(RemoveDirectoryW(WIDE("listed")) != FALSE, WindowsOrWine(true, false));
    // On Windows the removal succeeds and must leave the planted value untouched, whereas the
    // refusal under wine replaces it.
    WIN32_CHECK_EQ(GetLastError(), WindowsOrWine<DWORD>(0xDEAD, ERROR_SHARING_VIOLATION));
    FindClose(find);
    // Checked after the search is closed: a removal that succeeded is now complete, and one that
    // was refused is not made up for later.
    WIN32_CHECK_EQ(Exists(WIDE("listed")), UnderWine());
}

WIN32_TEST(Win32Folder, FindPatternsWithDotsAndDosWildcards) {
    Scratch scratch;
    // Names with no dot, one dot and two dots, and extensions of one, two and three characters, so
    // that each pattern separates some from the others.
    const WCHAR* names[] = {WIDE("a"),      WIDE("ab"),    WIDE("abc"),    WIDE("a.b"),  WIDE("a.bc"),
                            WIDE("ab.c.d"), WIDE("x.txt"), WIDE("xy.txt"), WIDE("noext")};
    for (const WCHAR* name : names)
        WIN32_REQUIRE(MakeFile(name, ""));
    typedef std::vector<WString> Set;
    struct Row {
        const WCHAR* pattern;
        Set windows;
        Set wine;
    };
    // Built after the files exist, because the "*.*.*" row calls List at this point to get its
    // expected names. For "a?" Windows gives "a" and "ab" but not "abc", as one '?' stands for at
    // most one character.
    const Row rows[] = {
        // '?' also matches nothing at the end of a name or before its dot; wine's is one character.
        {WIDE("a?"), {WIDE("a"), WIDE("ab")}, {WIDE("ab")}},
        {WIDE("??"), {WIDE("a"), WIDE("ab")}, {WIDE(".."), WIDE("ab")}},
        {WIDE("a?.b"), {WIDE("a.b")}, {}},
        {WIDE("a.?"), {WIDE("a"), WIDE("a.b")}, {WIDE("a.b")}},
        {WIDE("a.??"), {WIDE("a"), WIDE("a.b"), WIDE("a.bc")}, {WIDE("a.bc")}},
        {WIDE("?.txt"), {WIDE("x.txt")}, {WIDE("x.txt")}},
        {WIDE("*.b*"), {WIDE("a.b"), WIDE("a.bc")}, {WIDE("a.b"), WIDE("a.bc")}},
        {WIDE("*.*.*"), Names(List(WIDE("*"))), Names(List(WIDE("*")))},
        {WIDE("ab.*"), {WIDE("ab"), WIDE("ab.c.d")}, {WIDE("ab"), WIDE("ab.c.d")}},
        {WIDE("*c"), {WIDE("a.bc"), WIDE("abc")}, {WIDE("a.bc"), WIDE("abc")}},
        {WIDE("a*."),
         {WIDE("a"), WIDE("ab"), WIDE("abc")},
         {WIDE("a"), WIDE("a.b"), WIDE("a.bc"), WIDE("ab"), WIDE("ab.c.d"), WIDE("abc")}},
        // The DOS wildcards themselves: '<' is '*' up to the last dot, '>' is '?', '"' a dot or
        // the end. wine has '>' as '?' and the others as plain characters.
        {WIDE("<.txt"), {WIDE("x.txt"), WIDE("xy.txt")}, {}},
        {WIDE("a<"), {WIDE("a"), WIDE("ab"), WIDE("abc")}, {}},
        {WIDE("x>.txt"), {WIDE("x.txt"), WIDE("xy.txt")}, {WIDE("xy.txt")}},
        {WIDE("a\"b"), {WIDE("a.b")}, {}},
        {WIDE("noext\""), {WIDE("noext")}, {}},
        {WIDE("<"), {WIDE("a"), WIDE("ab"), WIDE("abc"), WIDE("noext")}, {}},
    };
    // Both sides are in the order of Listed, so a missing, extra or misplaced name in a row's
    // lists makes it fail.
    for (const Row& row : rows)
        WIN32_CHECK_EQ(Names(List(row.pattern)), WindowsOrWine(row.windows, row.wine));
}
