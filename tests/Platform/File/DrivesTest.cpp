// Drives and volumes from the machine root's drive folders and the drive table.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/File/Drives.h"
#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"
#include "Platform/Core/Root.h"

namespace {

// The drives a test adds go with it, folders too: the program's later tests share the root.
struct DriveTable : testing::Test {
    // ResetDrives empties the table but leaves the folders, as the end of the test below relies
    // on, so they are removed by hand. remove_all accepts a folder that was never made, so this
    // also works after a test that stopped early.
    void TearDown() override {
        Platform::ResetDrives();
        for (const char* letter : {"q", "r"})
            std::filesystem::remove_all(std::string(Platform::GetRootFolder()) + "/drives/" + letter);
    }
};

}  // namespace

TEST_F(DriveTable, DrivesExistByTheirFoldersAndTakeTheirTypesAndLabels) {
    // Bit 0 stands for A:, so C: is bit 2 and Z: is bit 25. The mask ignores other drives the
    // machine may have.
    EXPECT_EQ(GetLogicalDrives() & ((1u << ('C' - 'A')) | (1u << ('Z' - 'A'))), (1u << 2) | (1u << 25));
    EXPECT_EQ(GetLogicalDrives() & (1u << ('Q' - 'A')), 0u);
    // The letter is given in lower case here and looked up as Q: below, so its case must not
    // matter.
    Platform::SetDrive('q', {DRIVE_CDROM, "KELMSPIRE_DISC1", 0xABCD1234});
    Platform::SetDrive('R', {DRIVE_REMOVABLE, "", 1});
    EXPECT_NE(GetLogicalDrives() & (1u << ('Q' - 'A')), 0u);

    const struct {
        const char16_t* root;
        UINT type;
        const char* label;
        const char* fileSystem;
    } cases[] = {
        {u"C:\\", DRIVE_FIXED, "System", "NTFS"},
        {u"c:", DRIVE_FIXED, "System", "NTFS"},
        {u"Z:\\", DRIVE_FIXED, "Host", "NTFS"},
        {u"Q:\\", DRIVE_CDROM, "KELMSPIRE_DISC1", "CDFS"},
        {u"R:/", DRIVE_REMOVABLE, "", "FAT32"},
        {u"P:\\", DRIVE_NO_ROOT_DIR, nullptr, nullptr},
        {u"C:\\Windows", DRIVE_NO_ROOT_DIR, nullptr, nullptr},
    };
    // A null label marks a path without a volume: an absent drive, or a folder below a root. Such
    // a row expects ERROR_PATH_NOT_FOUND and leaves the loop before the null strings would be
    // compared.
    for (const auto& row : cases) {
        SCOPED_TRACE(Platform::ToUtf8(row.root));
        EXPECT_EQ(GetDriveTypeW(row.root), row.type);
        WCHAR label[32] = {};
        WCHAR system[8] = {};
        DWORD serial = 0;
        const BOOL known = GetVolumeInformationW(row.root, label, 32, &serial, nullptr, nullptr, system, 8);
        EXPECT_EQ(known != FALSE, row.label != nullptr);
        if (!row.label) {
            EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
            continue;
        }
        EXPECT_EQ(Platform::ToUtf8(label), row.label);
        EXPECT_EQ(Platform::ToUtf8(system), row.fileSystem);
    }
    DWORD serial = 0;
    // Names that are not wanted may be passed as null with size 0, and the serial number still
    // comes back.
    ASSERT_TRUE(GetVolumeInformationW(u"Q:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(serial, 0xABCD1234u);
    // The label has 15 characters and needs 16 with its terminator, so a buffer of 4 must give
    // ERROR_MORE_DATA.
    WCHAR small[4] = {};
    EXPECT_FALSE(GetVolumeInformationW(u"Q:\\", small, 4, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);

    // Without its entry a drive whose folder is there is a fixed disk without a label.
    Platform::ResetDrives();
    EXPECT_EQ(GetDriveTypeW(u"Q:\\"), DRIVE_FIXED);
}
