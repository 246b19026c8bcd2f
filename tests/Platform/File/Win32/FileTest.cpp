// Open files as Windows has them: dispositions, names, share modes, reads, writes and the file
// pointer, access rights, sizes and times. Builds for the stand-in and for wine.
#include "wine/Win32Check.h"

using namespace Win32Check;

namespace {

const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

DWORD Size(const WString& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ? data.nFileSizeLow : 0xFFFFFFFFu;
}

}  // namespace

WIN32_TEST(Win32File, DispositionsOnPresentAndAbsentFiles) {
    struct Row {
        DWORD disposition;
        bool present;
        bool opens;
        DWORD error;      // GetLastError afterwards, on success too
        DWORD sizeAfter;  // of the file that held "12345"; 0xFFFFFFFF when there is none
    };
    const Row rows[] = {
        {CREATE_NEW, false, true, 0, 0},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, 5},
        {CREATE_ALWAYS, false, true, 0, 0},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 0},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, 0xFFFFFFFFu},
        {OPEN_EXISTING, true, true, 0, 5},
        {OPEN_ALWAYS, false, true, 0, 0},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 5},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, 0xFFFFFFFFu},
        {TRUNCATE_EXISTING, true, true, 0, 0},
        {0, true, false, ERROR_INVALID_PARAMETER, 5},
        {6, true, false, ERROR_INVALID_PARAMETER, 5},
    };
    Scratch scratch;
    for (const Row& row : rows) {
        DeleteFileW(WIDE("f"));
        if (row.present)
            WIN32_REQUIRE(MakeFile(WIDE("f"), "12345"));
        SetLastError(0xDEAD);
        HANDLE file = Open(WIDE("f"), GENERIC_READ | GENERIC_WRITE, 0, row.disposition);
        const DWORD error = GetLastError();
        WIN32_CHECK_EQ(file != INVALID_HANDLE_VALUE, row.opens);
        WIN32_CHECK_EQ(error, row.error);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        WIN32_CHECK_EQ(Size(WIDE("f")), row.sizeAfter);
    }
}

WIN32_TEST(Win32File, NamesThatCannotBeOpened) {
    Scratch scratch;
    WIN32_REQUIRE(MakeFile(WIDE("file"), "x"));
    WIN32_REQUIRE(CreateDirectoryW(WIDE("folder"), nullptr));
    struct Row {
        const WCHAR* path;
        DWORD disposition;
        DWORD error;
    };
    const Row rows[] = {
        {WIDE(""), OPEN_EXISTING, ERROR_PATH_NOT_FOUND},      {WIDE("missing\\f"), OPEN_ALWAYS, ERROR_PATH_NOT_FOUND},
        {WIDE("file\\x"), OPEN_ALWAYS, ERROR_PATH_NOT_FOUND}, {WIDE("file\\"), OPEN_EXISTING, ERROR_INVALID_NAME},
        {WIDE("new\\"), CREATE_NEW, ERROR_INVALID_NAME},      {WIDE("a*b"), CREATE_NEW, ERROR_INVALID_NAME},
        {WIDE("a?b"), CREATE_NEW, ERROR_INVALID_NAME},        {WIDE("a<b"), CREATE_NEW, ERROR_INVALID_NAME},
        {WIDE("a|b"), CREATE_NEW, ERROR_INVALID_NAME},        {WIDE("folder"), OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {WIDE("folder"), CREATE_ALWAYS, ERROR_ACCESS_DENIED},
    };
    for (const Row& row : rows) {
        HANDLE file = Open(row.path, GENERIC_READ, 0, row.disposition);
        const DWORD error = GetLastError();
        WIN32_CHECK(file == INVALID_HANDLE_VALUE);
        WIN32_CHECK_EQ(error, row.error);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    }
    WIN32_CHECK(!Exists(WIDE("new")));
}

WIN32_TEST(Win32File, NamesFoundWithoutRegardToCaseAndTrailingDots) {
    Scratch scratch;
    WIN32_REQUIRE(MakeFile(WIDE("MixedCase.txt"), "content"));
    const WCHAR* spellings[] = {WIDE("mixedcase.txt"),    WIDE("MIXEDCASE.TXT"),   WIDE("MixedCase.txt."),
                                WIDE("MixedCase.txt. ."), WIDE("MixedCase.txt  "), WIDE(".\\x\\..\\mixedCASE.txt")};
    for (const WCHAR* spelling : spellings)
        WIN32_CHECK_EQ(ReadAll(spelling), std::string("content"));
    // A create through another spelling finds the same file.
    HANDLE file = Open(WIDE("MIXEDCASE.txt"), GENERIC_WRITE, 0, CREATE_NEW);
    WIN32_CHECK(file == INVALID_HANDLE_VALUE);
    WIN32_CHECK_EQ(GetLastError(), ERROR_FILE_EXISTS);
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(WIDE("MIXEDCASE.TXT"), &data);
    WIN32_REQUIRE(find != INVALID_HANDLE_VALUE);
    WIN32_CHECK(WString(data.cFileName) == WIDE("MixedCase.txt"));
    WIN32_CHECK(!FindNextFileW(find, &data));
    FindClose(find);
}

WIN32_TEST(Win32File, ShareModesBetweenHandles) {
    const DWORD R = GENERIC_READ, W = GENERIC_WRITE;
    const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
    struct Row {
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        bool secondOpens;
    };
    const Row rows[] = {
        {R, SR, R, SR, true},
        {R, SR, R, 0, false},        // the second refuses the first one's reading
        {R, SR, W, SR | SW, false},  // the first does not share writing
        {R, SR | SW, W, SR | SW, true},
        {W, SR, R, SR | SW, true},
        {W, SR, R, SR, false},  // the second refuses the first one's writing
        {W, 0, R, SR | SW | SD, false},
        {R | W, SR | SW, R | W, SR | SW, true},
        {R, 0, 0, 0, true},  // no data access takes no part
        {0, 0, R | W, 0, true},
        {DELETE, SR | SW, R, SR, false},  // the second does not share delete
        {R, SR | SD, DELETE, SR, true},
    };
    Scratch scratch;
    WIN32_REQUIRE(MakeFile(WIDE("f"), "data"));
    for (const Row& row : rows) {
        HANDLE first = Open(WIDE("f"), row.firstAccess, row.firstShare, OPEN_EXISTING);
        WIN32_REQUIRE(first != INVALID_HANDLE_VALUE);
        HANDLE second = Open(WIDE("f"), row.secondAccess, row.secondShare, OPEN_EXISTING);
        WIN32_CHECK_EQ(second != INVALID_HANDLE_VALUE, row.secondOpens);
        if (second == INVALID_HANDLE_VALUE)
            WIN32_CHECK_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        else
            CloseHandle(second);
        CloseHandle(first);
        // Closing the first handle lifts its restrictions.
        second = Open(WIDE("f"), row.secondAccess, row.secondShare, OPEN_EXISTING);
        WIN32_CHECK(second != INVALID_HANDLE_VALUE);
        CloseHandle(second);
    }
}

WIN32_TEST(Win32File, DeleteAndMoveOfOpenFiles) {
    Scratch scratch;
    WIN32_REQUIRE(MakeFile(WIDE("f"), "data"));
    HANDLE reader = Open(WIDE("f"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    WIN32_REQUIRE(reader != INVALID_HANDLE_VALUE);
    WIN32_CHECK(!DeleteFileW(WIDE("f")));
    WIN32_CHECK_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    WIN32_CHECK(!MoveFileW(WIDE("f"), WIDE("g")));
    WIN32_CHECK_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(reader);

    reader = Open(WIDE("f"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
    WIN32_REQUIRE(reader != INVALID_HANDLE_VALUE);
    WIN32_CHECK(MoveFileW(WIDE("f"), WIDE("g")));
    WIN32_CHECK(DeleteFileW(WIDE("g")));
    // The name stays until the last handle goes, and the handle still reads.
    WIN32_CHECK(Exists(WIDE("g")));
    HANDLE again = Open(WIDE("g"), GENERIC_READ, kShareAll, OPEN_EXISTING);
    // wine opens a file whose deletion is pending.
    WIN32_CHECK_EQ(again == INVALID_HANDLE_VALUE, WindowsOrWine(true, false));
    if (again != INVALID_HANDLE_VALUE)
        CloseHandle(again);
    char buffer[8];
    DWORD read = 0;
    WIN32_CHECK(ReadFile(reader, buffer, sizeof(buffer), &read, nullptr));
    WIN32_CHECK_EQ(std::string(buffer, read), std::string("data"));
    CloseHandle(reader);
    WIN32_CHECK(!Exists(WIDE("g")));
    WIN32_CHECK_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

WIN32_TEST(Win32File, FilePointerMoves) {
    Scratch scratch;
    HANDLE file = Open(WIDE("f"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    WIN32_REQUIRE(file != INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WIN32_REQUIRE(WriteFile(file, "0123456789", 10, &written, nullptr));
    struct Row {
        LONG distance;
        bool withHigh;
        LONG high;
        DWORD method;
        DWORD result;
        DWORD error;        // 0xDEAD: left alone
        LONGLONG position;  // afterwards
        LONG highAfter;     // what the high word holds afterwards
    };
    const Row rows[] = {
        {0, false, 0, FILE_CURRENT, 10, 0xDEAD, 10, 0},
        {3, false, 0, FILE_BEGIN, 3, 0xDEAD, 3, 0},
        {2, false, 0, FILE_CURRENT, 5, 0xDEAD, 5, 0},
        {-20, false, 0, FILE_CURRENT, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK, 5, 0},
        {-4, false, 0, FILE_END, 6, 0xDEAD, 6, 0},
        {0, false, 0, 7, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER, 6, 0},
        // A position whose low word looks like the failure value is told apart by error 0.
        {-1, true, 0, FILE_BEGIN, 0xFFFFFFFFu, 0, 0xFFFFFFFFll, 0},
        {-1, true, -1, FILE_BEGIN, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK, 0xFFFFFFFFll, -1},
        {0, true, 1, FILE_BEGIN, 0, 0xDEAD, 0x100000000ll, 1},
        // Without the high word only the low word comes back.
        {5, false, 0, FILE_CURRENT, 5, 0xDEAD, 0x100000005ll, 0},
        {0, true, 0, FILE_END, 10, 0xDEAD, 10, 0},
    };
    for (const Row& row : rows) {
        LONG high = row.high;
        SetLastError(0xDEAD);
        WIN32_CHECK_EQ(SetFilePointer(file, row.distance, row.withHigh ? &high : nullptr, row.method), row.result);
        WIN32_CHECK_EQ(GetLastError(), row.error);
        if (row.withHigh)
            WIN32_CHECK_EQ(high, row.highAfter);
        LARGE_INTEGER none, now;
        none.QuadPart = 0;
        WIN32_CHECK(SetFilePointerEx(file, none, &now, FILE_CURRENT));
        WIN32_CHECK_EQ(now.QuadPart, row.position);
    }
    LARGE_INTEGER distance, position;
    distance.QuadPart = -5;
    WIN32_CHECK(SetFilePointerEx(file, distance, &position, FILE_END));
    WIN32_CHECK_EQ(position.QuadPart, 5);
    distance.QuadPart = -50;
    WIN32_CHECK(!SetFilePointerEx(file, distance, &position, FILE_END));
    WIN32_CHECK_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    CloseHandle(file);
}

WIN32_TEST(Win32File, ReadsAndWritesWithAndWithoutOffsets) {
    Scratch scratch;
    HANDLE file = Open(WIDE("f"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    WIN32_REQUIRE(file != INVALID_HANDLE_VALUE);
    DWORD count = 0;
    WIN32_REQUIRE(WriteFile(file, "0123456789", 10, &count, nullptr));
    WIN32_CHECK_EQ(count, 10u);
    char buffer[16];

    // At the end a plain read succeeds with nothing; so does a read of 0 bytes.
    count = 77;
    WIN32_CHECK(ReadFile(file, buffer, 4, &count, nullptr));
    WIN32_CHECK_EQ(count, 0u);
    SetFilePointer(file, 8, nullptr, FILE_BEGIN);
    WIN32_CHECK(ReadFile(file, buffer, 4, &count, nullptr));
    WIN32_CHECK_EQ(std::string(buffer, count), std::string("89"));
    count = 77;
    WIN32_CHECK(ReadFile(file, buffer, 0, &count, nullptr));
    WIN32_CHECK_EQ(count, 0u);

    // With an offset the read happens there and the pointer follows the bytes read.
    OVERLAPPED at = {};
    at.Offset = 3;
    WIN32_CHECK(ReadFile(file, buffer, 4, &count, &at));
    WIN32_CHECK_EQ(std::string(buffer, count), std::string("3456"));
    WIN32_CHECK_EQ(static_cast<DWORD>(at.Internal), 0u);
    WIN32_CHECK_EQ(static_cast<DWORD>(at.InternalHigh), 4u);
    WIN32_CHECK_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 7u);
    // At or past the end a read with an offset fails.
    for (DWORD offset : {10u, 20u}) {
        at.Offset = offset;
        count = 77;
        WIN32_CHECK(!ReadFile(file, buffer, 4, &count, &at));
        WIN32_CHECK_EQ(GetLastError(), ERROR_HANDLE_EOF);
        WIN32_CHECK_EQ(count, 0u);
        WIN32_CHECK_EQ(static_cast<DWORD>(at.Internal), 0xC0000011u);
    }
    // A write past the end fills the gap with zeros.
    at.Offset = 15;
    WIN32_CHECK(WriteFile(file, "AB", 2, &count, &at));
    WIN32_CHECK_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 17u);
    WIN32_CHECK_EQ(GetFileSize(file, nullptr), 17u);
    CloseHandle(file);
    WIN32_CHECK(ReadAll(WIDE("f")) == std::string("0123456789\0\0\0\0\0AB", 17));
}

// A transfer at an offset moves the handle's pointer to where it ended: what reads, writes, cuts
// or asks by the pointer afterwards (through this handle or a duplicate of it) starts there.
WIN32_TEST(Win32File, PlainTransfersGoOnWhereTransfersAtAnOffsetEnded) {
    Scratch scratch;
    HANDLE file = Open(WIDE("f"), GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_ALWAYS);
    WIN32_REQUIRE(file != INVALID_HANDLE_VALUE);
    DWORD count = 0;
    WIN32_REQUIRE(WriteFile(file, "0123456789", 10, &count, nullptr));
    HANDLE twin = nullptr;
    WIN32_REQUIRE(DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &twin, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS));
    char buffer[16];
    OVERLAPPED at = {};

    SetFilePointer(file, 2, nullptr, FILE_BEGIN);
    at.Offset = 5;
    WIN32_CHECK(ReadFile(file, buffer, 3, &count, &at));
    WIN32_CHECK_EQ(std::string(buffer, count), std::string("567"));
    WIN32_CHECK(ReadFile(file, buffer, 4, &count, nullptr));
    WIN32_CHECK_EQ(std::string(buffer, count), std::string("89"));

    at.Offset = 1;
    WIN32_CHECK(WriteFile(file, "AB", 2, &count, &at));
    WIN32_CHECK(WriteFile(file, "CD", 2, &count, nullptr));
    WIN32_CHECK_EQ(ReadAll(WIDE("f")), std::string("0ABCD56789"));

    // A read cut short by the end leaves the pointer at the end; a plain write appends there.
    at.Offset = 8;
    WIN32_CHECK(ReadFile(file, buffer, 4, &count, &at));
    WIN32_CHECK_EQ(count, 2u);
    WIN32_CHECK(WriteFile(file, "E", 1, &count, nullptr));
    WIN32_CHECK_EQ(ReadAll(WIDE("f")), std::string("0ABCD56789E"));

    // The duplicate shares the pointer; a move that fails leaves it where the transfer put it.
    at.Offset = 3;
    WIN32_CHECK(ReadFile(file, buffer, 3, &count, &at));
    WIN32_CHECK_EQ(SetFilePointer(twin, 0, nullptr, FILE_CURRENT), 6u);
    at.Offset = 7;
    WIN32_CHECK(ReadFile(twin, buffer, 1, &count, &at));
    WIN32_CHECK_EQ(SetFilePointer(file, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    WIN32_CHECK_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 8u);

    // The end of the file is set where the last write at an offset ended.
    at.Offset = 4;
    WIN32_CHECK(WriteFile(file, "Z", 1, &count, &at));
    WIN32_CHECK(SetEndOfFile(file));
    WIN32_CHECK_EQ(GetFileSize(file, nullptr), 5u);
    CloseHandle(twin);
    CloseHandle(file);
    WIN32_CHECK_EQ(ReadAll(WIDE("f")), std::string("0ABCZ"));
}

WIN32_TEST(Win32File, AccessRightsOfHandles) {
    Scratch scratch;
    WIN32_REQUIRE(MakeFile(WIDE("f"), "data"));
    char buffer[4];
    DWORD count;
    HANDLE reader = Open(WIDE("f"), GENERIC_READ, kShareAll, OPEN_EXISTING);
    WIN32_REQUIRE(reader != INVALID_HANDLE_VALUE);
    WIN32_CHECK(!WriteFile(reader, "x", 1, &count, nullptr));
    WIN32_CHECK_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    WIN32_CHECK(!FlushFileBuffers(reader));
    WIN32_CHECK_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    WIN32_CHECK(!SetEndOfFile(reader));
    // wine reports another error here (invalid handle or parameter).
    if (!UnderWine())
        WIN32_CHECK_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    HANDLE writer = Open(WIDE("f"), GENERIC_WRITE, kShareAll, OPEN_EXISTING);
    WIN32_REQUIRE(writer != INVALID_HANDLE_VALUE);
    WIN32_CHECK(!ReadFile(writer, buffer, sizeof(buffer), &count, nullptr));
    WIN32_CHECK_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    WIN32_CHECK(FlushFileBuffers(writer));
    CloseHandle(writer);
    CloseHandle(reader);
    WIN32_CHECK_EQ(ReadAll(WIDE("f")), std::string("data"));
}

WIN32_TEST(Win32File, HandlesThatNameNoFile) {
    char buffer[4];
    DWORD count;
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x1234));
    for (HANDLE handle : {bogus, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        WIN32_CHECK(!ReadFile(handle, buffer, sizeof(buffer), &count, nullptr));
        WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        WIN32_CHECK_EQ(GetFileSize(handle, nullptr), INVALID_FILE_SIZE);
        WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    WIN32_CHECK(!CloseHandle(nullptr));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    Scratch scratch;
    HANDLE file = Open(WIDE("f"), GENERIC_WRITE, 0, CREATE_NEW);
    WIN32_REQUIRE(file != INVALID_HANDLE_VALUE);
    WIN32_CHECK(CloseHandle(file));
    WIN32_CHECK(!CloseHandle(file));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

WIN32_TEST(Win32File, SizesAndEndOfFile) {
    Scratch scratch;
    HANDLE file = Open(WIDE("f"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    WIN32_REQUIRE(file != INVALID_HANDLE_VALUE);
    SetLastError(0xDEAD);
    DWORD high = 9;
    WIN32_CHECK_EQ(GetFileSize(file, &high), 0u);
    WIN32_CHECK_EQ(high, 0u);
    WIN32_CHECK_EQ(GetLastError(), 0xDEADu);
    DWORD count;
    WIN32_REQUIRE(WriteFile(file, "0123456789", 10, &count, nullptr));
    const struct {
        LONG position;
        DWORD size;
    } rows[] = {{12, 12}, {4, 4}, {30, 30}, {0, 0}};
    for (const auto& row : rows) {
        SetFilePointer(file, row.position, nullptr, FILE_BEGIN);
        WIN32_CHECK(SetEndOfFile(file));
        WIN32_CHECK_EQ(GetFileSize(file, nullptr), row.size);
        LARGE_INTEGER size;
        WIN32_CHECK(GetFileSizeEx(file, &size));
        WIN32_CHECK_EQ(size.QuadPart, static_cast<LONGLONG>(row.size));
        WIN32_CHECK_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), static_cast<DWORD>(row.position));
    }
    CloseHandle(file);
}

// Emptying a file marks it written now, whether it held bytes or none.
WIN32_TEST(Win32File, EmptyingAFileMovesItsWriteTimeEvenWhenItWasEmpty) {
    Scratch scratch;
    const FILETIME old = {0x12345670u, 0x01d00000u};  // 2014
    for (const char* bytes : {"", "12345"}) {
        for (DWORD disposition : {DWORD(CREATE_ALWAYS), DWORD(TRUNCATE_EXISTING)}) {
            DeleteFileW(WIDE("f"));
            WIN32_REQUIRE(MakeFile(WIDE("f"), bytes));
            HANDLE file = Open(WIDE("f"), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
            WIN32_REQUIRE(file != INVALID_HANDLE_VALUE);
            WIN32_CHECK(SetFileTime(file, nullptr, nullptr, &old));
            CloseHandle(file);
            file = Open(WIDE("f"), GENERIC_WRITE, 0, disposition);
            WIN32_REQUIRE(file != INVALID_HANDLE_VALUE);
            CloseHandle(file);
            WIN32_FILE_ATTRIBUTE_DATA data;
            WIN32_CHECK(GetFileAttributesExW(WIDE("f"), GetFileExInfoStandard, &data));
            WIN32_CHECK_EQ(data.nFileSizeLow, 0u);
            WIN32_CHECK(data.ftLastWriteTime.dwHighDateTime > old.dwHighDateTime);
        }
    }
}

WIN32_TEST(Win32File, TimesSetAndRead) {
    Scratch scratch;
    HANDLE file = Open(WIDE("f"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    WIN32_REQUIRE(file != INVALID_HANDLE_VALUE);
    FILETIME written = {0x12345670u, 0x01d00000u};
    FILETIME accessed = {0x00000010u, 0x01c00000u};
    WIN32_CHECK(SetFileTime(file, nullptr, &accessed, &written));
    FILETIME creation, access, write;
    WIN32_CHECK(GetFileTime(file, &creation, &access, &write));
    WIN32_CHECK_EQ(write.dwHighDateTime, written.dwHighDateTime);
    WIN32_CHECK_EQ(write.dwLowDateTime, written.dwLowDateTime);
    WIN32_CHECK_EQ(access.dwHighDateTime, accessed.dwHighDateTime);
    WIN32_CHECK_EQ(access.dwLowDateTime, accessed.dwLowDateTime);
    // Zero leaves a time as it is.
    FILETIME zero = {0, 0};
    WIN32_CHECK(SetFileTime(file, nullptr, &zero, &zero));
    WIN32_CHECK(GetFileTime(file, nullptr, &access, &write));
    WIN32_CHECK_EQ(write.dwLowDateTime, written.dwLowDateTime);
    WIN32_CHECK_EQ(access.dwLowDateTime, accessed.dwLowDateTime);
    // Writing moves the write time to now, well after 2015.
    DWORD count;
    WIN32_CHECK(WriteFile(file, "x", 1, &count, nullptr));
    WIN32_CHECK(GetFileTime(file, nullptr, nullptr, &write));
    WIN32_CHECK(write.dwHighDateTime > written.dwHighDateTime);
    CloseHandle(file);
    WIN32_FILE_ATTRIBUTE_DATA data;
    WIN32_CHECK(GetFileAttributesExW(WIDE("f"), GetFileExInfoStandard, &data));
    WIN32_CHECK_EQ(data.ftLastWriteTime.dwLowDateTime, write.dwLowDateTime);
    WIN32_CHECK_EQ(data.ftLastWriteTime.dwHighDateTime, write.dwHighDateTime);

    HANDLE reader = Open(WIDE("f"), GENERIC_READ, kShareAll, OPEN_EXISTING);
    WIN32_REQUIRE(reader != INVALID_HANDLE_VALUE);
    // wine sets times through a handle opened only for reading.
    WIN32_CHECK_EQ(SetFileTime(reader, nullptr, nullptr, &written) != FALSE, WindowsOrWine(false, true));
    CloseHandle(reader);
}

WIN32_TEST(Win32File, AttributesOfFilesAndFolders) {
    Scratch scratch;
    WIN32_REQUIRE(MakeFile(WIDE("f"), "data"));
    WIN32_REQUIRE(CreateDirectoryW(WIDE("d"), nullptr));
    WIN32_CHECK_EQ(GetFileAttributesW(WIDE("f")), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    WIN32_CHECK_EQ(GetFileAttributesW(WIDE("d")), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    struct Row {
        const WCHAR* path;
        DWORD set;
        DWORD windows;
        DWORD wine;  // wine keeps the archive bit on every file and no temporary bit at all
    };
    const DWORD A = FILE_ATTRIBUTE_ARCHIVE, D = FILE_ATTRIBUTE_DIRECTORY, H = FILE_ATTRIBUTE_HIDDEN;
    const DWORD RO = FILE_ATTRIBUTE_READONLY, S = FILE_ATTRIBUTE_SYSTEM, T = FILE_ATTRIBUTE_TEMPORARY;
    const Row rows[] = {
        {WIDE("f"), FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL, A},
        {WIDE("f"), H, H, H | A},
        {WIDE("f"), RO | S | A | T, RO | S | A | T, RO | S | A},
        {WIDE("f"), D, FILE_ATTRIBUTE_NORMAL, A},
        {WIDE("f"), 0, FILE_ATTRIBUTE_NORMAL, A},
        {WIDE("d"), H, D | H, D | H},
        {WIDE("d"), FILE_ATTRIBUTE_NORMAL, D, D},
    };
    for (const Row& row : rows) {
        WIN32_CHECK(SetFileAttributesW(row.path, row.set));
        WIN32_CHECK_EQ(GetFileAttributesW(row.path), WindowsOrWine(row.windows, row.wine));
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    WIN32_CHECK(GetFileAttributesExW(WIDE("f"), GetFileExInfoStandard, &data));
    WIN32_CHECK_EQ(data.nFileSizeLow, 4u);
    WIN32_CHECK_EQ(data.nFileSizeHigh, 0u);
    WIN32_CHECK(!GetFileAttributesExW(WIDE("f"), static_cast<GET_FILEEX_INFO_LEVELS>(5), &data));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    const struct {
        const WCHAR* path;
        DWORD error;
    } missing[] = {
        {WIDE("none"), ERROR_FILE_NOT_FOUND}, {WIDE("none\\x"), ERROR_PATH_NOT_FOUND},
        {WIDE("f\\x"), ERROR_PATH_NOT_FOUND}, {WIDE("f\\"), ERROR_PATH_NOT_FOUND},
        {WIDE(""), ERROR_PATH_NOT_FOUND},     {WIDE("a*"), ERROR_INVALID_NAME},
    };
    for (const auto& row : missing) {
        WIN32_CHECK_EQ(GetFileAttributesW(row.path), INVALID_FILE_ATTRIBUTES);
        WIN32_CHECK_EQ(GetLastError(), row.error);
        WIN32_CHECK(!SetFileAttributesW(row.path, FILE_ATTRIBUTE_HIDDEN));
        WIN32_CHECK_EQ(GetLastError(), row.path == WString(WIDE("f\\")) ? ERROR_INVALID_NAME : row.error);
    }
    WIN32_CHECK_EQ(GetFileAttributesW(WIDE("d\\")), static_cast<DWORD>(D));
}

WIN32_TEST(Win32File, AttributesGivenAtCreation) {
    Scratch scratch;
    HANDLE file = Open(WIDE("ro"), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
    WIN32_REQUIRE(file != INVALID_HANDLE_VALUE);
    // The handle that made a read-only file still writes it.
    DWORD count;
    WIN32_CHECK(WriteFile(file, "x", 1, &count, nullptr));
    CloseHandle(file);
    WIN32_CHECK_EQ(GetFileAttributesW(WIDE("ro")),
                   static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    WIN32_CHECK(MakeFile(WIDE("hidden"), "", FILE_ATTRIBUTE_HIDDEN));
    WIN32_CHECK_EQ(GetFileAttributesW(WIDE("hidden")),
                   static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    // A plain CREATE_ALWAYS does not replace a hidden file; wine lets it.
    file = Open(WIDE("hidden"), GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    WIN32_CHECK_EQ(file == INVALID_HANDLE_VALUE, WindowsOrWine(true, false));
    if (file == INVALID_HANDLE_VALUE)
        WIN32_CHECK_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    else
        CloseHandle(file);
}

WIN32_TEST(Win32File, ReadOnlyFilesRefuseChange) {
    Scratch scratch;
    WIN32_REQUIRE(MakeFile(WIDE("ro"), "keep"));
    WIN32_REQUIRE(MakeFile(WIDE("other"), "other"));
    WIN32_REQUIRE(SetFileAttributesW(WIDE("ro"), FILE_ATTRIBUTE_READONLY));
    WIN32_CHECK(!DeleteFileW(WIDE("ro")));
    WIN32_CHECK_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    HANDLE reader = Open(WIDE("ro"), GENERIC_READ, 0, OPEN_EXISTING);
    WIN32_CHECK(reader != INVALID_HANDLE_VALUE);
    CloseHandle(reader);
    // wine running as the host's superuser lets these through.
    if (!UnderWine()) {
        for (DWORD disposition : {OPEN_EXISTING, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
            HANDLE file = Open(WIDE("ro"), GENERIC_WRITE, 0, disposition);
            WIN32_CHECK(file == INVALID_HANDLE_VALUE);
            WIN32_CHECK_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
        WIN32_CHECK(!MoveFileExW(WIDE("other"), WIDE("ro"), MOVEFILE_REPLACE_EXISTING));
        WIN32_CHECK_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        WIN32_CHECK_EQ(ReadAll(WIDE("ro")), std::string("keep"));
    }
    // Renaming is no change of the file.
    WIN32_CHECK(MoveFileW(WIDE("ro"), WIDE("ro2")));
    WIN32_CHECK(SetFileAttributesW(WIDE("ro2"), FILE_ATTRIBUTE_NORMAL));
    WIN32_CHECK(DeleteFileW(WIDE("ro2")));
}

WIN32_TEST(Win32File, AppendOnlyHandlesWriteAtTheEnd) {
    Scratch scratch;
    WIN32_REQUIRE(MakeFile(WIDE("f"), "0123"));
    HANDLE file = Open(WIDE("f"), FILE_APPEND_DATA, kShareAll, OPEN_EXISTING);
    WIN32_REQUIRE(file != INVALID_HANDLE_VALUE);
    DWORD count = 0;
    WIN32_CHECK(WriteFile(file, "ab", 2, &count, nullptr));
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    WIN32_CHECK(WriteFile(file, "cd", 2, &count, nullptr));
    // Even an offset of its own does not move an append-only write.
    OVERLAPPED at = {};
    WIN32_CHECK(WriteFile(file, "ef", 2, &count, &at));
    char buffer[4];
    WIN32_CHECK(!ReadFile(file, buffer, sizeof(buffer), &count, nullptr));
    WIN32_CHECK_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(file);
    WIN32_CHECK_EQ(ReadAll(WIDE("f")), std::string("0123abcdef"));
}

WIN32_TEST(Win32File, OffsetOfAllOnesWritesAtTheEnd) {
    Scratch scratch;
    HANDLE file = Open(WIDE("f"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    WIN32_REQUIRE(file != INVALID_HANDLE_VALUE);
    DWORD count = 0;
    WIN32_REQUIRE(WriteFile(file, "0123", 4, &count, nullptr));
    SetFilePointer(file, 1, nullptr, FILE_BEGIN);
    OVERLAPPED at = {};
    at.Offset = 0xFFFFFFFFu;
    at.OffsetHigh = 0xFFFFFFFFu;
    WIN32_CHECK(WriteFile(file, "xy", 2, &count, &at));
    WIN32_CHECK_EQ(count, 2u);
    WIN32_CHECK_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 6u);
    CloseHandle(file);
    WIN32_CHECK_EQ(ReadAll(WIDE("f")), std::string("0123xy"));
}

WIN32_TEST(Win32File, FoldersCannotBeOpenedAsFiles) {
    Scratch scratch;
    WIN32_REQUIRE(CreateDirectoryW(WIDE("d"), nullptr));
    struct Row {
        const WCHAR* path;
        DWORD access;
        DWORD disposition;
        DWORD error;
    };
    const Row rows[] = {
        {WIDE("d"), GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {WIDE("d"), 0, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {WIDE("d\\"), GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {WIDE("D"), GENERIC_WRITE, OPEN_ALWAYS, ERROR_ACCESS_DENIED},
        {WIDE("d"), GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS},
        {WIDE("d"), GENERIC_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {WIDE("d"), GENERIC_WRITE, TRUNCATE_EXISTING, ERROR_ACCESS_DENIED},
        {WIDE("."), GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {WIDE("C:\\"), GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
    };
    for (const Row& row : rows) {
        SetLastError(0);
        HANDLE file = Open(row.path, row.access, kShareAll, row.disposition);
        WIN32_CHECK(file == INVALID_HANDLE_VALUE);
        WIN32_CHECK_EQ(GetLastError(), row.error);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    }
    WIN32_CHECK_EQ(GetFileAttributesW(WIDE("d")), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

WIN32_TEST(Win32File, ErrorsOfOddNames) {
    Scratch scratch;
    WIN32_REQUIRE(CreateDirectoryW(WIDE("d"), nullptr));
    WIN32_REQUIRE(MakeFile(WIDE("f"), "x"));
    // A full path of n units, in a folder with a long name.
    const WString folder = scratch.Join(WString(200, WIDE('m')));
    WIN32_REQUIRE(CreateDirectoryW(folder.c_str(), nullptr));
    auto fullOf = [&](size_t n) { return folder + WIDE("\\") + WString(n - folder.size() - 1, WIDE('k')); };
    const WString verbatim = WString(WIDE("\\\\?\\")) + scratch.Path() + WIDE("\\");
    struct Row {
        WString path;
        DWORD createError;  // CreateFileW with CREATE_NEW
        DWORD attributesError;
        DWORD folderError;  // CreateDirectoryW
    };
    const Row rows[] = {
        {WIDE(""), ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {WIDE(" "), ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {WIDE("   "), ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {WIDE("d\\ "), ERROR_FILE_EXISTS, 0, ERROR_ALREADY_EXISTS},
        {WIDE("f\\"), ERROR_FILE_EXISTS, ERROR_PATH_NOT_FOUND, ERROR_ALREADY_EXISTS},
        {WIDE("f\\x"), ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {WIDE("none\\"), ERROR_INVALID_NAME, ERROR_FILE_NOT_FOUND, 0},
        {WIDE("d\\\\x"), 0, ERROR_FILE_NOT_FOUND, 0},
        // Names of more than 255 units; wine looks them up and finds nothing.
        {verbatim + WString(256, WIDE('n')), WindowsOrWine<DWORD>(ERROR_INVALID_NAME, ERROR_FILE_NOT_FOUND),
         WindowsOrWine<DWORD>(ERROR_INVALID_NAME, ERROR_FILE_NOT_FOUND),
         WindowsOrWine<DWORD>(ERROR_INVALID_NAME, ERROR_FILE_NOT_FOUND)},
        {verbatim + WString(255, WIDE('n')), 0, ERROR_FILE_NOT_FOUND, 0},
        // Windows refuses full paths of MAX_PATH units and more without "\\?\"
        // (ERROR_FILENAME_EXCED_RANGE); wine and the stand-in, whose callers rely on them, do not.
        {fullOf(MAX_PATH + 20), 0, ERROR_FILE_NOT_FOUND, 0},
        {WString(WIDE("\\\\?\\")) + fullOf(MAX_PATH + 20), 0, ERROR_FILE_NOT_FOUND, 0},
    };
    for (const Row& row : rows) {
        SetLastError(0xDEAD);
        HANDLE file = Open(row.path, GENERIC_WRITE, 0, CREATE_NEW);
        WIN32_CHECK_EQ(GetLastError(), row.createError);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            DeleteFileW(row.path.c_str());
        }
        SetLastError(0);
        const DWORD attributes = GetFileAttributesW(row.path.c_str());
        WIN32_CHECK_EQ(attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0u, row.attributesError);
        SetLastError(0);
        if (CreateDirectoryW(row.path.c_str(), nullptr))
            WIN32_CHECK(RemoveDirectoryW(row.path.c_str()));
        WIN32_CHECK_EQ(GetLastError(), row.folderError);
    }
}
