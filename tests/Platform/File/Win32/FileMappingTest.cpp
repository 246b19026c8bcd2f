// File mappings over open files, as the weak archive signature reads archives: views of the
// whole file or from an offset, write-through of read-write views, and the refusals. Builds for
// the stand-in and for wine.
#include "wine/Win32Check.h"

#ifndef _WIN32
#include "Platform/File/FileMapping.h"
#endif

using namespace Win32Check;

namespace {

std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char('a' + (i * 7 + i / 4096) % 26);
    return bytes;
}

DWORD MappingError(HANDLE file, DWORD protect, DWORD size) {
    SetLastError(0);
    HANDLE mapping = CreateFileMappingW(file, nullptr, protect, 0, size, nullptr);
    const DWORD error = GetLastError();
    if (mapping != nullptr) {
        CloseHandle(mapping);
        return 0;
    }
    return error;
}

}  // namespace

WIN32_TEST(Win32FileMapping, ViewsShowTheFileAndOutliveTheirHandles) {
    Scratch scratch;
    const std::string bytes = Pattern(200000);
    WIN32_REQUIRE(MakeFile(WIDE("data.bin"), bytes));
    HANDLE file = Open(WIDE("data.bin"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    WIN32_REQUIRE(file != INVALID_HANDLE_VALUE);
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY | SEC_COMMIT, 0, 0, nullptr);
    WIN32_REQUIRE(mapping != nullptr);
    const char* whole = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    const char* tail = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0x20000, 100));
    WIN32_REQUIRE(whole != nullptr && tail != nullptr);
    WIN32_CHECK(CloseHandle(mapping));
    WIN32_CHECK(CloseHandle(file));
    WIN32_CHECK(std::string(whole, bytes.size()) == bytes);
    WIN32_CHECK(std::string(tail, 100) == bytes.substr(0x20000, 100));
    WIN32_CHECK(UnmapViewOfFile(tail));
    WIN32_CHECK(UnmapViewOfFile(whole));
    SetLastError(0);
    WIN32_CHECK(!UnmapViewOfFile(whole + 1));
    WIN32_CHECK_EQ(GetLastError(), DWORD(ERROR_INVALID_ADDRESS));
}

WIN32_TEST(Win32FileMapping, ReadWriteViewsWriteTheFile) {
    Scratch scratch;
    WIN32_REQUIRE(MakeFile(WIDE("data.bin"), "0123456789"));
    HANDLE file = Open(WIDE("data.bin"), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    WIN32_REQUIRE(file != INVALID_HANDLE_VALUE);
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 16, nullptr);
    WIN32_REQUIRE(mapping != nullptr);
    char* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    WIN32_REQUIRE(view != nullptr);
    view[0] = 'X';
    view[15] = 'Y';
    WIN32_CHECK(UnmapViewOfFile(view));
    WIN32_CHECK(CloseHandle(mapping));
    WIN32_CHECK(CloseHandle(file));
    const std::string after = ReadAll(WIDE("data.bin"));
    WIN32_CHECK_EQ(after.size(), size_t(16));
    WIN32_CHECK(after.substr(0, 10) == "X123456789");
    WIN32_CHECK_EQ(after[15], 'Y');
}

WIN32_TEST(Win32FileMapping, RefusesWhatTheFileOrMappingDoesNotAllow) {
    Scratch scratch;
    WIN32_REQUIRE(MakeFile(WIDE("empty.bin"), ""));
    WIN32_REQUIRE(MakeFile(WIDE("data.bin"), Pattern(1000)));
    HANDLE empty = Open(WIDE("empty.bin"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    HANDLE reader = Open(WIDE("data.bin"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    HANDLE writer = Open(WIDE("data.bin"), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    WIN32_REQUIRE(empty != INVALID_HANDLE_VALUE && reader != INVALID_HANDLE_VALUE && writer != INVALID_HANDLE_VALUE);
    WIN32_CHECK_EQ(MappingError(empty, PAGE_READONLY, 0), DWORD(ERROR_FILE_INVALID));
    WIN32_CHECK_EQ(MappingError(reader, PAGE_READWRITE, 0), DWORD(ERROR_ACCESS_DENIED));
    WIN32_CHECK_EQ(MappingError(writer, PAGE_READONLY, 0), DWORD(ERROR_ACCESS_DENIED));
    WIN32_CHECK_EQ(MappingError(reader, PAGE_READONLY, 0), DWORD(0));

    HANDLE mapping = CreateFileMappingW(reader, nullptr, PAGE_READONLY, 0, 0, nullptr);
    WIN32_REQUIRE(mapping != nullptr);
    SetLastError(0);
    WIN32_CHECK(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) == nullptr);
    WIN32_CHECK_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    SetLastError(0);
    WIN32_CHECK(MapViewOfFile(mapping, FILE_MAP_READ, 0, 4096, 0) == nullptr);
    WIN32_CHECK_EQ(GetLastError(), DWORD(ERROR_MAPPED_ALIGNMENT));
    SetLastError(0);
    WIN32_CHECK(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 1001) == nullptr);
    WIN32_CHECK_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    WIN32_CHECK(CloseHandle(mapping));
    WIN32_CHECK(CloseHandle(writer));
    WIN32_CHECK(CloseHandle(reader));
    WIN32_CHECK(CloseHandle(empty));
}
