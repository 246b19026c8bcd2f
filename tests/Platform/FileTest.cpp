// What an open file's handle tells about the file.
#include "Platform/File.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "Platform/LastError.h"
#include "Platform/Path.h"
#include "Support/TempFolder.h"

namespace {

// Owns one handle and closes it once in the destructor, so the tests build these in place and
// don't copy them. They are declared after the TempFolder and therefore close before it is
// destroyed.
struct OpenFile {
    HANDLE handle;
    // OPEN_ALWAYS makes the file on the first opening and opens the same one on the next. All
    // three kinds of sharing are granted, since the tests hold two handles to one file and also
    // change it by name meanwhile.
    explicit OpenFile(const std::string& path)
        : handle(CreateFileW(Platform::ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~OpenFile() { CloseHandle(handle); }
    // Asks the system afresh on each call, so two results can be compared across a change. The
    // record starts zeroed and a failed call is reported without stopping the test.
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
    // Each handle has its own position: after "first" is written through one, the other still
    // stands at 0 and would overwrite those bytes without the move to the end. A failed ASSERT
    // leaves only this helper, not the test that called it.
    void Append(const char* text) const {
        DWORD written = 0;
        ASSERT_NE(SetFilePointer(handle, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
        ASSERT_TRUE(WriteFile(handle, text, DWORD(std::strlen(text)), &written, nullptr));
    }
};

// A file's identifier is unique only within its volume, so the volume's serial number has to match
// as well.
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
    // Taken after the first write, so that the next write is the only change between the two
    // records.
    const FILE_BASIC_INFO before = a.Basic();
    again.Append("second");  // through another handle: this one sees it too
    const FILE_BASIC_INFO written = a.Basic();
    EXPECT_NE(written.ChangeTime.QuadPart, before.ChangeTime.QuadPart);
    EXPECT_NE(written.LastWriteTime.QuadPart, before.LastWriteTime.QuadPart);

    // The write time can be set back; the change time cannot.
    FILETIME old;
    // FILETIME holds the 64-bit count as two halves. The value is made unsigned before the shift;
    // 0x0000000500000007 gives a low half of 7 and a high half of 5.
    old.dwLowDateTime = DWORD(uint64_t(before.LastWriteTime.QuadPart));
    old.dwHighDateTime = DWORD(uint64_t(before.LastWriteTime.QuadPart) >> 32);
    // The null arguments leave the creation and access times as they are.
    ASSERT_TRUE(SetFileTime(a.handle, nullptr, nullptr, &old));
    const FILE_BASIC_INFO setBack = a.Basic();
    EXPECT_EQ(setBack.LastWriteTime.QuadPart, before.LastWriteTime.QuadPart);
    // Setting the write time is itself a change, so the change time must match neither of the
    // earlier records.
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
    // Cleared so that the error checked next can only come from the call that is one byte short.
    SetLastError(0);
    EXPECT_FALSE(GetFileInformationByHandleEx(a.handle, FileBasicInfo, &basic, sizeof(basic) - 1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // The record and its size are those accepted for the basic class, so only the class can be the
    // reason for refusal.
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
    // CREATE_ALWAYS on a hidden file asks for hidden again and gets it; on a plain file it gets
    // just what was asked plus the archive bit. OPEN_ALWAYS and TRUNCATE_EXISTING ignore the
    // attributes asked for when the file exists, even though truncating empties it.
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
        // Each row has a file of its own, so no row meets what another left. The counter moves on
        // here, so the messages below count rows from 1 while the names start at "f0".
        const std::u16string path = Platform::ToWide(temp.Join("f" + std::to_string(i++)));
        if (row.had) {
            // The unnamed stream closes at the end of this statement. The attributes are set after
            // that, so the writing can't alter them and the opening below meets exactly those in
            // the row.
            std::ofstream(Platform::ToUtf8(path), std::ios::binary) << "old bytes";
            ASSERT_TRUE(SetFileAttributesW(path.c_str(), row.had));
        }
        // No sharing is asked for, so the handle must be closed before anything else opens the
        // file.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, row.disposition,
                                  row.asked, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << "row " << i;
        // Read while the handle is open, then compared with what the name gives after closing:
        // both views must agree.
        FILE_BASIC_INFO info{};
        EXPECT_TRUE(GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof(info)));
        CloseHandle(file);
        EXPECT_EQ(GetFileAttributesW(path.c_str()), row.after) << "row " << i;
        EXPECT_EQ(info.FileAttributes, row.after) << "row " << i << ", by the handle";
    }
}
