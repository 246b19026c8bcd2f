// Settings in the registry through the compatibility layer, on the registry stand-in.
#include <gtest/gtest.h>

#include <string>

#include "Platform/Core/LastError.h"
#include "Platform/Registry/Registry.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"

namespace {

// Each test starts from an empty registry. TearDown makes the machine root writable again even
// after a failed assertion, so the test that locks it cannot affect later ones.
class KRegCompat : public testing::Test {
protected:
    void SetUp() override { Platform::ClearRegistry(); }
    void TearDown() override { Platform::SetRegistryMachineWritable(true); }
};

// Any failure to open counts as absent, not only a missing key.
bool KeyExists(HKEY root, const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Writes through the registry API itself, past the layer under test, so a value can have a type or
// size the layer's own save calls would not produce. The size is in bytes. Returns void because
// the ASSERT macros need that.
void SetRaw(HKEY root, const char* path, const WCHAR* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

}  // namespace

TEST_F(KRegCompat, TheCurrentUserWinsUnlessTheMachineIsAskedFor) {
    // Same key and value name under both roots, with different texts, so the text that comes back
    // tells which root answered.
    ASSERT_TRUE(KRegCompatSaveString("Dunmoral", "InstallPath", 0, "C:\\User", false));
    ASSERT_TRUE(KRegCompatSaveString("Dunmoral", "InstallPath", KREGCOMPAT_MACHINE_ONLY, "C:\\Machine", false));
    struct Row {
        uint8_t flags;
        const char* text;
    };
    for (const Row& row :
         {Row{0, "C:\\User"}, Row{KREGCOMPAT_USER_ONLY, "C:\\User"}, Row{KREGCOMPAT_MACHINE_ONLY, "C:\\Machine"}}) {
        char buffer[KREGCOMPAT_SHORT_BUFFER] = {};
        EXPECT_TRUE(KRegCompatLoadString("Dunmoral", "InstallPath", row.flags, buffer));
        EXPECT_STREQ(buffer, row.text);
    }
    // Both bits: nothing is tried.
    char buffer[16] = "kept";
    // Cleared first, so the code checked below must come from this call and not from an earlier
    // one.
    SetLastError(0);
    EXPECT_FALSE(KRegCompatLoadString("Dunmoral", "InstallPath", 5, buffer, sizeof(buffer)));
    EXPECT_EQ(GetLastError(), ERROR_CANTOPEN);
    EXPECT_STREQ(buffer, "kept");
    // The Kettlemoor base key is its own.
    EXPECT_FALSE(KRegCompatLoadString("Dunmoral", "InstallPath", KREGCOMPAT_KETTLEMOOR, buffer, sizeof(buffer)));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Confirms where the machine-only save landed: the maker's base key followed by the name
    // passed in.
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\Halvorix Entertainment\\Dunmoral"));
}

TEST_F(KRegCompat, NumbersAndTextsConvertBetweenTypes) {
    struct Row {
        const char* stored;
        uint32_t number;
    };
    // The prefix picks the base as in C: "0x10" is hexadecimal 16, "010" octal 8, "10" decimal.
    // "0" must load as a real zero, not count as a failure.
    const Row rows[] = {{"0x10", 16}, {"010", 8}, {"10", 10}, {"0", 0}};
    for (const Row& row : rows) {
        ASSERT_TRUE(KRegCompatSaveString("Halvorix Downloader", "Logging", 0, row.stored, false));
        // No row expects 99, so an output left untouched would show.
        uint32_t number = 99;
        EXPECT_TRUE(KRegCompatLoadNumber("Halvorix Downloader", "Logging", 0, &number));
        EXPECT_EQ(number, row.number) << row.stored;
    }
    // Saved over a value that so far held text; the number replaces it and reads back as decimal
    // digits.
    ASSERT_TRUE(KRegCompatSaveNumber("Halvorix Downloader", "Logging", 0, 7, false));
    char text[16] = {};
    EXPECT_TRUE(KRegCompatLoadString("Halvorix Downloader", "Logging", 0, text, sizeof(text)));
    EXPECT_STREQ(text, "7");
    // Above 2147483647, so formatting it as signed would give -294967296.
    ASSERT_TRUE(KRegCompatSaveNumber("Halvorix Downloader", "Logging", 0, 4000000000u, false));
    EXPECT_TRUE(KRegCompatLoadString("Halvorix Downloader", "Logging", 0, text, sizeof(text)));
    EXPECT_STREQ(text, "4000000000");
}

TEST_F(KRegCompat, AValueOfAnotherTypeIsAFailureAndLeavesTheOutput) {
    const BYTE binary[3] = {1, 2, 3};
    SetRaw(HKEY_CURRENT_USER, "Software\\Halvorix Entertainment\\Launcher", u"Odd", REG_BINARY, binary, 3);
    const DWORD shortNumber = 5;
    // The right type but only two of a DWORD's four bytes, so checking the type alone would not
    // catch it.
    SetRaw(HKEY_CURRENT_USER, "Software\\Halvorix Entertainment\\Launcher", u"Half", REG_DWORD, &shortNumber, 2);
    for (const char* name : {"Odd", "Half"}) {
        uint32_t number = 42;
        EXPECT_FALSE(KRegCompatLoadNumber("Launcher", name, 0, &number)) << name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
        // Callers can preset a default before loading: a failed load must not disturb it.
        EXPECT_EQ(number, 42u);
        char text[8] = "preset";
        EXPECT_FALSE(KRegCompatLoadString("Launcher", name, 0, text, sizeof(text)));
        EXPECT_STREQ(text, "preset");
    }
}

TEST_F(KRegCompat, TextsAreCutToTheBufferAndEndEvenWithoutATerminator) {
    ASSERT_TRUE(KRegCompatSaveString("Launcher", "Name", 0, "Kelmspire \xC3\xA9t\xC3\xA9", false));
    // The first ten bytes are plain ASCII and the accented letter takes two, which makes 12; the
    // terminator fills the 13th. The remaining letters are dropped, and the load still succeeds.
    char small[13];
    EXPECT_TRUE(KRegCompatLoadString("Launcher", "Name", 0, small, sizeof(small)));
    EXPECT_STREQ(small, "Kelmspire \xC3\xA9");  // cut at a character, terminated
    const char16_t unterminated[] = u"abc";
    // Six bytes are the three UTF-16 units of "abc", leaving out the literal's own terminator, so
    // the loader has to end the text itself.
    SetRaw(HKEY_CURRENT_USER, "Software\\Halvorix Entertainment\\Launcher", u"Raw", REG_SZ, unterminated, 6);
    char text[16];
    EXPECT_TRUE(KRegCompatLoadString("Launcher", "Raw", 0, text, sizeof(text)));
    EXPECT_STREQ(text, "abc");
}

TEST_F(KRegCompat, DeletingTheLastValueRemovesTheEmptyKeysUpToTheBase) {
    HKEY other = nullptr;  // as on every machine, Software holds more than the maker's key
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft", 0, nullptr, 0, KEY_READ, nullptr, &other, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(other);
    // Two values in one key: deleting the first must leave the key, since it still holds the
    // other.
    ASSERT_TRUE(KRegCompatSaveNumber("Launcher\\DriverInfo", "modifieddate", 0, 1, false));
    ASSERT_TRUE(KRegCompatSaveNumber("Launcher\\DriverInfo", "other", 0, 2, false));
    EXPECT_TRUE(KRegCompatDeleteValue("Launcher\\DriverInfo", "modifieddate", 0));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, "Software\\Halvorix Entertainment\\Launcher\\DriverInfo"));
    EXPECT_TRUE(KRegCompatDeleteValue("Launcher\\DriverInfo", "other", 0));
    // With the last value gone, DriverInfo, Launcher and the maker's key were each empty in turn
    // and went too. Software stays.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\Halvorix Entertainment"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, "Software"));
    // Nothing left to delete under either root: the current user's code.
    EXPECT_FALSE(KRegCompatDeleteValue("Launcher\\DriverInfo", "other", 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(KRegCompat, AKeyWithSubkeysIsNotDeleted) {
    ASSERT_TRUE(KRegCompatSaveNumber("Game\\Sub", "v", 0, 1, false));
    // Refused while Sub exists, so subkeys have to be deleted first.
    EXPECT_FALSE(KRegCompatDeleteKey("Game", 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(KRegCompatDeleteKey("Game\\Sub", 0));
    // This succeeds because deleting Sub left its empty parent in place; KRegCompatDeleteValue, by
    // contrast, clears empty parents as well.
    EXPECT_TRUE(KRegCompatDeleteKey("Game", 0));
    EXPECT_FALSE(KRegCompatDeleteKey("Game", 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(KRegCompat, SecureKeysGetTheUsersDescriptorAndMachineWritesNeedAdministrators) {
    // The last argument asks for the secured descriptor. The save with false further down creates
    // its key without one, which reads back as an empty string.
    ASSERT_TRUE(KRegCompatSaveString("Kelmspire II Retail", "InstallPath", KREGCOMPAT_MACHINE_ONLY, "C:\\K2", true));
    std::string sddl;
    ASSERT_TRUE(Platform::GetRegistryKeySecurity(HKEY_LOCAL_MACHINE,
                                                 "Software\\Halvorix Entertainment\\Kelmspire II Retail", sddl));
    EXPECT_EQ(sddl, KREGCOMPAT_SECURE_SDDL);
    ASSERT_TRUE(KRegCompatSaveString("Plain", "Value", 0, "x", false));
    ASSERT_TRUE(Platform::GetRegistryKeySecurity(HKEY_CURRENT_USER, "Software\\Halvorix Entertainment\\Plain", sddl));
    EXPECT_EQ(sddl, "");

    // From here on writes under the machine root fail as they would for an ordinary user, and
    // asking for a secure key does not change that. Reading stays possible, as the load below
    // shows.
    Platform::SetRegistryMachineWritable(false);
    EXPECT_FALSE(KRegCompatSaveNumber("Other", "Value", KREGCOMPAT_MACHINE_ONLY, 1, true));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    char text[16];
    EXPECT_TRUE(
        KRegCompatLoadString("Kelmspire II Retail", "InstallPath", KREGCOMPAT_MACHINE_ONLY, text, sizeof(text)));
    EXPECT_STREQ(text, "C:\\K2");
}

TEST_F(KRegCompat, EmptyNamesAndBuffersAreRefused) {
    char text[4];
    uint32_t number = 0;
    EXPECT_FALSE(KRegCompatSaveNumber("", "v", 0, 1, false));
    EXPECT_FALSE(KRegCompatSaveString("k", "", 0, "x", false));
    EXPECT_FALSE(KRegCompatSaveString("k", "v", 0, nullptr, false));
    // A size of zero leaves no room even for a terminator.
    EXPECT_FALSE(KRegCompatLoadString("k", "v", 0, text, 0));
    EXPECT_FALSE(KRegCompatLoadNumber("k", nullptr, 0, &number));
    // Checks the code of the last refusal only, the null value name; the earlier calls are tested
    // just for their result.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
