// Special folders and the temporary folder on drive C: of the machine root.
#include <gtest/gtest.h>

#include <string>

#include "Platform/File/File.h"
#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"
#include "Platform/Core/Root.h"
#include "Platform/Shell/Shell.h"
#include "Support/TempFolder.h"

namespace {

using Platform::WideString;

// Each test gets a machine root of its own (and puts the previous one back).
class MachineRoot : public testing::Test {
protected:
    // The previous root is copied before the switch, as it could not be asked for afterwards.
    void SetUp() override {
        previous = Platform::GetRootFolder();
        Platform::SetRootFolder(root.Path().c_str());
    }
    // Runs before the fixture's members are destroyed, so the root no longer points to the
    // temporary folder when that is removed.
    void TearDown() override { Platform::SetRootFolder(previous.c_str()); }

    TestSupport::TempFolder root;
    std::string previous;
};

bool IsFolder(const WideString& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them, so a missing path
    // would pass as a folder without the first check.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

using SpecialFolders = MachineRoot;
using TempPath = MachineRoot;

TEST_F(SpecialFolders, LieOnDriveCAndExist) {
    struct Row {
        int folder;
        const char16_t* path;  // or its end, for the user's folders
    } rows[] = {
        {CSIDL_COMMON_APPDATA, u"C:\\ProgramData"},
        {CSIDL_PROGRAM_FILES, u"C:\\Program Files"},
        {CSIDL_PROGRAM_FILES_COMMON, u"C:\\Program Files\\Common Files"},
        {CSIDL_WINDOWS, u"C:\\Windows"},
        {CSIDL_SYSTEM, u"C:\\Windows\\System32"},
        {CSIDL_COMMON_DOCUMENTS, u"C:\\Users\\Public\\Documents"},
        {CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, u"\\AppData\\Local"},
        {CSIDL_APPDATA, u"\\AppData\\Roaming"},
        {CSIDL_PERSONAL, u"\\Documents"},
        {CSIDL_PROGRAMS, u"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "folder " << row.folder);
        WCHAR path[MAX_PATH];
        ASSERT_EQ(SHGetFolderPathW(nullptr, row.folder, nullptr, SHGFP_TYPE_CURRENT, path), S_OK) << row.folder;
        const WideString found = path;
        const WideString expected = row.path;
        // Rows with a full path begin with the drive letter, those for the user's folders with a
        // backslash.
        if (expected[0] == u'C') {
            EXPECT_EQ(found, expected);
        } else {
            // The user's name in the middle depends on the machine, so only the 9 characters of
            // "C:\Users\" and the end of the path are compared.
            EXPECT_EQ(found.compare(0, 9, u"C:\\Users\\"), 0);
            EXPECT_EQ(found.substr(found.size() - expected.size()), expected);
        }
        // No row creates its folder itself, so the lookup has to leave an existing one behind,
        // even in a new and empty root.
        EXPECT_TRUE(IsFolder(found)) << row.folder;
    }
    // And the drive is the machine root's.
    const Platform::HostPath host = Platform::ResolvePath(u"C:\\ProgramData");
    // Finding the root at position 0 means the host path begins with it.
    EXPECT_EQ(host.host.rfind(root.Path(), 0), 0u) << host.host;
}

TEST_F(SpecialFolders, UnknownFolderIsAnInvalidArgument) {
    WCHAR path[MAX_PATH];
    // The first call has a good buffer and an unknown folder number, the second a known folder and
    // no buffer, so each fails for one reason.
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7F, nullptr, 0, path), E_INVALIDARG);
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, nullptr), E_INVALIDARG);
}

TEST_F(TempPath, EndsWithASeparatorAndExists) {
    WCHAR path[MAX_PATH];
    // On success the length leaves out the terminator, so it can be used directly to build the
    // string.
    const DWORD length = GetTempPathW(MAX_PATH, path);
    ASSERT_GT(length, 0u);
    const WideString found(path, length);
    EXPECT_EQ(found.back(), u'\\');
    EXPECT_NE(found.find(u"\\AppData\\Local\\Temp\\"), WideString::npos);
    EXPECT_TRUE(IsFolder(found));

    WCHAR small[4] = {u'x', 0};
    // When the buffer is too small the result is the size needed with the terminator, hence one
    // more than before. A size of 0 with no buffer asks the same question.
    EXPECT_EQ(GetTempPathW(4, small), length + 1);
    EXPECT_EQ(GetTempPathW(0, nullptr), length + 1);
}

}  // namespace
