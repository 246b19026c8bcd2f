// What an open file's handle tells about the file.
#include "Platform/File/File.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"
#include "Support/TempFolder.h"

namespace {

struct OpenFile {
    HANDLE handle;
    explicit OpenFile(const std::string& path)
        : handle(CreateFileW(Platform::ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~OpenFile() { CloseHandle(handle); }
    FILE_BASIC_INFO Basic() const {
        FILE_BASIC_INFO info{};
        EXPECT_TRUE(GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof(info)));
        return info;
    }
    FILE_ID_INFO Id() const {
        FILE_ID_INFO info{};
        EXPECT_TRUE(GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof(info)));
        return info;
    }
    void Append(const char* text) const {
        DWORD written = 0;
        ASSERT_NE(SetFilePointer(handle, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
        ASSERT_TRUE(WriteFile(handle, text, DWORD(std::strlen(text)), &written, nullptr));
    }
};

bool SameFile(const FILE_ID_INFO& a, const FILE_ID_INFO& b) {
    return a.VolumeSerialNumber == b.VolumeSerialNumber &&
           std::memcmp(a.FileId.Identifier, b.FileId.Identifier, sizeof(a.FileId.Identifier)) == 0;
}

}  // namespace

TEST(File, InformationByHandleNamesTheFileAndEveryChangeOfIt) {
    TestSupport::TempFolder temp;
    const OpenFile a(temp.Join("a")), again(temp.Join("a")), b(temp.Join("b"));
    ASSERT_NE(a.handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SameFile(a.Id(), again.Id()));
    EXPECT_FALSE(SameFile(a.Id(), b.Id()));

    a.Append("first");
    const FILE_BASIC_INFO before = a.Basic();
    again.Append("second");  // through another handle: this one sees it too
    const FILE_BASIC_INFO written = a.Basic();
    EXPECT_NE(written.ChangeTime.QuadPart, before.ChangeTime.QuadPart);
    EXPECT_NE(written.LastWriteTime.QuadPart, before.LastWriteTime.QuadPart);

    // The write time can be set back; the change time cannot.
    FILETIME old;
    old.dwLowDateTime = DWORD(uint64_t(before.LastWriteTime.QuadPart));
    old.dwHighDateTime = DWORD(uint64_t(before.LastWriteTime.QuadPart) >> 32);
    ASSERT_TRUE(SetFileTime(a.handle, nullptr, nullptr, &old));
    const FILE_BASIC_INFO setBack = a.Basic();
    EXPECT_EQ(setBack.LastWriteTime.QuadPart, before.LastWriteTime.QuadPart);
    EXPECT_NE(setBack.ChangeTime.QuadPart, written.ChangeTime.QuadPart);
    EXPECT_NE(setBack.ChangeTime.QuadPart, before.ChangeTime.QuadPart);

    // The attributes are the entry's, as its name gives them.
    ASSERT_TRUE(SetFileAttributesW(Platform::ToWide(temp.Join("a")).c_str(), FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(a.Basic().FileAttributes, GetFileAttributesW(Platform::ToWide(temp.Join("a")).c_str()));
    EXPECT_EQ(a.Basic().FileAttributes & FILE_ATTRIBUTE_HIDDEN, DWORD(FILE_ATTRIBUTE_HIDDEN));
}

TEST(File, InformationByHandleRefusesOtherClassesAndShortRecords) {
    TestSupport::TempFolder temp;
    const OpenFile a(temp.Join("a"));
    FILE_BASIC_INFO basic{};
    SetLastError(0);
    EXPECT_FALSE(GetFileInformationByHandleEx(a.handle, FileBasicInfo, &basic, sizeof(basic) - 1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(GetFileInformationByHandleEx(a.handle, FILE_INFO_BY_HANDLE_CLASS(1), &basic, sizeof(basic)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(GetFileInformationByHandleEx(INVALID_HANDLE_VALUE, FileBasicInfo, &basic, sizeof(basic)));
}

// What a file's attributes are after each way of opening it: a file made or replaced has the
// attributes asked for and the archive bit, whatever it had; one opened as it is keeps its own.
TEST(File, AttributesAfterEachDisposition) {
    struct Row {
        DWORD had;  // 0: no file there
        DWORD disposition;
        DWORD asked;
        DWORD after;
    };
    const DWORD kArchive = FILE_ATTRIBUTE_ARCHIVE, kHidden = FILE_ATTRIBUTE_HIDDEN,
                kTemporary = FILE_ATTRIBUTE_TEMPORARY, kNormal = FILE_ATTRIBUTE_NORMAL;
    const Row rows[] = {
        {0, CREATE_NEW, 0, kArchive},
        {0, CREATE_ALWAYS, kHidden, kHidden | kArchive},
        {0, OPEN_ALWAYS, FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY | kArchive},
        {kNormal, CREATE_ALWAYS, 0, kArchive},
        {kNormal, CREATE_ALWAYS, kTemporary, kTemporary | kArchive},
        {kHidden, CREATE_ALWAYS, kHidden | kTemporary, kHidden | kTemporary | kArchive},
        {kTemporary | kArchive, CREATE_ALWAYS, 0, kArchive},
        {kNormal, OPEN_ALWAYS, kHidden, kNormal},
        {kNormal, TRUNCATE_EXISTING, kHidden, kNormal},
        {kHidden | kArchive, OPEN_EXISTING, 0, kHidden | kArchive},
    };
    TestSupport::TempFolder temp;
    int i = 0;
    for (const Row& row : rows) {
        const std::u16string path = Platform::ToWide(temp.Join("f" + std::to_string(i++)));
        if (row.had) {
            std::ofstream(Platform::ToUtf8(path), std::ios::binary) << "old bytes";
            ASSERT_TRUE(SetFileAttributesW(path.c_str(), row.had));
        }
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, row.disposition,
                                  row.asked, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << "row " << i;
        FILE_BASIC_INFO info{};
        EXPECT_TRUE(GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof(info)));
        CloseHandle(file);
        EXPECT_EQ(GetFileAttributesW(path.c_str()), row.after) << "row " << i;
        EXPECT_EQ(info.FileAttributes, row.after) << "row " << i << ", by the handle";
    }
}

namespace {

// The pages of a file that the system holds dirty in its cache (cachestat(2), Linux 6.5).
int64_t DirtyPages(const std::string& path) {
    struct {
        uint64_t offset, length;  // 0, 0: the whole file
    } range{0, 0};
    struct {
        uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
    } counts{};
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const long asked = syscall(451, descriptor, &range, &counts, 0);  // __NR_cachestat
    close(descriptor);
    return asked == 0 ? int64_t(counts.dirty) : -1;
}

}  // namespace

// A large file's bytes go to the disk behind its writer and the rest at its close, as Windows'
// cache writes them, so that the flush of the volume that commits an install does not wait for
// all of them at once.
TEST(File, ALargeFileIsWrittenToTheDiskBehindItsWriter) {
    TestSupport::TempFolder temp;
    struct statfs volume {};
    ASSERT_EQ(statfs(temp.Path().c_str(), &volume), 0);
    const bool inMemory = volume.f_type == 0x01021994;  // tmpfs: no disk to write to
    const std::string path = temp.Join("large.bin");
    HANDLE file = CreateFileW(Platform::ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::vector<char> piece(64 * 1024);
    for (int i = 0; i < 8 * 16 + 3; ++i) {  // 8 MiB and 192 KiB, in pieces
        std::memset(piece.data(), 'a' + i % 26, piece.size());
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file, piece.data(), DWORD(piece.size()), &written, nullptr));
        ASSERT_EQ(written, piece.size());
    }
    const int64_t whileOpen = DirtyPages(path);
    ASSERT_TRUE(CloseHandle(file));
    const int64_t closed = DirtyPages(path);
    ASSERT_GE(whileOpen, 0) << "cachestat(2) is missing: " << std::strerror(errno);
    if (!inMemory) {
        EXPECT_LE(whileOpen, 256) << "more than the last MiB written still waits in the cache";
        EXPECT_EQ(closed, 0) << "the end of the file waits in the cache after its close";
    }
    std::ifstream back(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), size_t(131) * piece.size());
    EXPECT_EQ(bytes.front(), 'a');
    EXPECT_EQ(bytes.back(), 'a' + 130 % 26);
}
