// What the registry stand-in adds to the calls: its file under the machine root, the export and
// import, recorded security descriptors, and the switch that takes administrator rights away.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Platform/FileSecurity.h"
#include "Platform/LastError.h"
#include "Platform/Registry.h"
#include "Platform/Root.h"

namespace {

// Drives the registry through the Windows calls and the Platform functions, then checks what ends
// up in the one text file that holds it. The fixture empties the registry before each test and
// gives machine write access back afterwards, so tests do not depend on each other's order. Some
// tests compare exported text, others put a changed or broken file in place behind an open handle
// and look at the next call's result. The last one starts a separate writer process on the same
// root folder, kills it repeatedly and reads back what it stored.
std::string RegistryFile() {
    return std::string(Platform::GetRootFolder()) + "/registry.reg";
}

// Binary mode keeps line ends as they are, so the result can be compared byte for byte. A file
// that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary, so it is flushed and closed when the statement ends, and the next
// registry call sees the whole text.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A failed create is recorded but does not stop the test, and the caller then gets a null handle.
// The caller closes the key.
HKEY Create(HKEY root, const char* path, LPSECURITY_ATTRIBUTES security = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, security, &key, nullptr), ERROR_SUCCESS);
    return key;
}

LONG SetNumber(HKEY key, const WCHAR* name, DWORD number) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
}

class RegistryStore : public testing::Test {
protected:
    void SetUp() override { Platform::ClearRegistry(); }
    // The switch outlasts a test, so it is reset here, where it also happens after a failed
    // assertion has left the test early.
    void TearDown() override { Platform::SetRegistryMachineWritable(true); }
};

}  // namespace

TEST_F(RegistryStore, ExportShowsKeysValuesAndDescriptorsAndImportsBack) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:(A;OICI;KA;;;BU)", SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    // Every key the call creates gets the descriptor.
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Halvorix Entertainment\\Kelmspire II Retail", &security);
    // The descriptor is freed before the export, so the keys must hold their own record of it by
    // now.
    LocalFree(descriptor);
    // The text is C:\Games\"K2", with both characters the export has to escape. Its size includes
    // the terminating null, which the quoted form leaves out.
    const char16_t path[] = u"C:\\Games\\\"K2\"";
    ASSERT_EQ(RegSetValueExW(key, u"InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof(path)),
              ERROR_SUCCESS);
    ASSERT_EQ(SetNumber(key, u"Logging", 0x200), ERROR_SUCCESS);
    const char16_t unterminated[] = u"ab";
    // Four bytes are "ab" without a terminating null. Quoted text could not show that difference,
    // so the export falls back to hex(1), where 1 is the number of REG_SZ.
    ASSERT_EQ(RegSetValueExW(key, u"Raw", 0, REG_SZ, reinterpret_cast<const BYTE*>(unterminated), 4), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    std::string text;
    ASSERT_TRUE(Platform::ExportRegistry(text));
    EXPECT_EQ(text,
              "REGEDIT4\n\n"
              "[HKEY_CURRENT_USER\\Software]\n;security=D:(A;OICI;KA;;;BU)\n\n"
              "[HKEY_CURRENT_USER\\Software\\Halvorix Entertainment]\n;security=D:(A;OICI;KA;;;BU)\n\n"
              "[HKEY_CURRENT_USER\\Software\\Halvorix Entertainment\\Kelmspire II Retail]\n"
              ";security=D:(A;OICI;KA;;;BU)\n"
              "\"InstallPath\"=\"C:\\\\Games\\\\\\\"K2\\\"\"\n"
              "\"Logging\"=dword:00000200\n"
              "\"Raw\"=hex(1):61,00,62,00\n\n");
    // The registry file is that same text.
    EXPECT_EQ(ReadFile(RegistryFile()), text);

    // Emptied first, so whatever the second export shows can only have come from the import.
    Platform::ClearRegistry();
    ASSERT_TRUE(Platform::ImportRegistry(text));
    std::string again;
    ASSERT_TRUE(Platform::ExportRegistry(again));
    EXPECT_EQ(again, text);
    std::string sddl;
    // The path differs in case from the one created, so this lookup must ignore case too.
    ASSERT_TRUE(Platform::GetRegistryKeySecurity(HKEY_CURRENT_USER,
                                                 "software\\HALVORIX ENTERTAINMENT\\kelmspire ii retail", sddl));
    EXPECT_EQ(sddl, "D:(A;OICI;KA;;;BU)");
}

// Several of the texts name a new key correctly before the faulty line. The import must therefore
// apply nothing until the whole text has been read, or that key would show up in the second
// export.
TEST_F(RegistryStore, MalformedImportChangesNothing) {
    // Gives the registry some content, so that an import which wrongly emptied it would be
    // noticed.
    RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\Kept"));
    std::string before;
    ASSERT_TRUE(Platform::ExportRegistry(before));
    // In order: no header, a wrong header, a value before any key, a dword of nine hex digits, an
    // unknown root, a byte that is not hex, and a value name with its closing quote missing.
    const char* const texts[] = {
        "",
        "REGEDIT5\n",
        "REGEDIT4\n\"Orphan\"=dword:1\n",
        "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\New]\n\"Bad\"=dword:123456789\n",
        "REGEDIT4\n[HKEY_NOWHERE\\X]\n",
        "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\New]\n\"Bad\"=hex:1,zz\n",
        "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\New]\n\"Unclosed=\"x\"\n",
        // A descriptor with carriage returns in it would lose one at every write.
        "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\New]\n;security=D:\r\r\n",
    };
    for (const char* text : texts) {
        // Adds the text being tried to any failure message, as all rounds share the same checks.
        SCOPED_TRACE(text);
        EXPECT_FALSE(Platform::ImportRegistry(text));
        std::string after;
        ASSERT_TRUE(Platform::ExportRegistry(after));
        EXPECT_EQ(after, before);
    }
}

TEST_F(RegistryStore, ImportDeletesKeysAndValuesAndReadsContinuedHexLines) {
    // This text has carriage returns and the next one has none, so both line endings are covered.
    // The backslash at the end of the hex line carries it on to the next, whose leading spaces are
    // skipped.
    ASSERT_TRUE(Platform::ImportRegistry(
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\A\\B]\r\n\"Gone\"=\"x\"\r\n\"Kept\"=hex:01,02,\\\r\n  03\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\C]\r\n"));
    // A minus before the path deletes the key, and a minus as data deletes the value. An import
    // merges into what is there: "Kept" is not mentioned and must survive.
    ASSERT_TRUE(Platform::ImportRegistry(
        "REGEDIT4\n[-HKEY_LOCAL_MACHINE\\Software\\C]\n[HKEY_LOCAL_MACHINE\\Software\\A\\B]\n\"Gone\"=-\n"));
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\C", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\A\\B", 0, KEY_READ, &key), ERROR_SUCCESS);
    BYTE data[8];
    DWORD type = 0, size = sizeof(data);
    EXPECT_EQ(RegQueryValueExW(key, u"Gone", nullptr, &type, data, &size), ERROR_FILE_NOT_FOUND);
    size = sizeof(data);
    ASSERT_EQ(RegQueryValueExW(key, u"Kept", nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 3u);
    // The third byte stood on the continued line, so it proves that the two lines were joined.
    EXPECT_EQ(data[2], 3);
    RegCloseKey(key);
}

TEST_F(RegistryStore, WithoutAdministratorRightsTheMachineIsReadOnly) {
    // Opened with full access while writing is still allowed. The refusals on this handle below
    // therefore come from a check at each call, not from the rights it was opened with.
    HKEY existing = Create(HKEY_LOCAL_MACHINE, "Software\\Halvorix Entertainment");
    ASSERT_EQ(SetNumber(existing, u"Value", 1), ERROR_SUCCESS);
    Platform::SetRegistryMachineWritable(false);

    HKEY key = nullptr;
    // Only read access is asked for, yet the call is refused because it would have to create the
    // key.
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\New", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Halvorix Entertainment", 0, KEY_WRITE, &key),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetNumber(existing, u"Value", 2), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(existing, u"Value"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Halvorix Entertainment"), ERROR_ACCESS_DENIED);
    // Reading goes on, and the user's own tree stays writable.
    DWORD value = 0, size = sizeof(value);
    EXPECT_EQ(RegQueryValueExW(existing, u"Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    // Still 1, so the refused write of 2 and the refused delete left the value alone.
    EXPECT_EQ(value, 1u);
    HKEY user = Create(HKEY_CURRENT_USER, "Software\\Halvorix Entertainment");
    EXPECT_EQ(SetNumber(user, u"Value", 3), ERROR_SUCCESS);
    RegCloseKey(user);
    RegCloseKey(existing);
}

TEST_F(RegistryStore, ChangesByAnotherWriterAreSeenAndABrokenFileIsCantOpen) {
    // The handle is opened before the file is replaced, so the query below must go back to the
    // file and find the key there again.
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Shared");
    // Another process replaces the file (as the registry itself does: a new file renamed over it).
    WriteFile(RegistryFile() + ".other", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Shared]\n\"Set\"=dword:00000005\n");
    // The rename swaps the whole file in one step, so a reader meets either the old text or the
    // new one.
    ASSERT_EQ(rename((RegistryFile() + ".other").c_str(), RegistryFile().c_str()), 0);
    DWORD value = 0, size = sizeof(value);
    EXPECT_EQ(RegQueryValueExW(key, u"Set", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 5u);

    // A file left half-written by a crash elsewhere is refused, not taken as an empty registry.
    WriteFile(RegistryFile(), "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Shar");
    size = sizeof(value);
    EXPECT_EQ(RegQueryValueExW(key, u"Set", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_CANTOPEN);
    // A write must fail as well. Going ahead would replace the damaged file with one holding only
    // what could be read, and the next check shows that its bytes are untouched.
    EXPECT_EQ(SetNumber(key, u"Set", 6), ERROR_CANTOPEN);
    EXPECT_EQ(ReadFile(RegistryFile()), "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Shar");
    RegCloseKey(key);
}

TEST_F(RegistryStore, AStaleNewFileFromACrashIsIgnored) {
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Kept");
    ASSERT_EQ(SetNumber(key, u"Value", 1), ERROR_SUCCESS);
    const std::string before = ReadFile(RegistryFile());
    // A writer that crashed before its rename leaves only the new file behind.
    WriteFile(RegistryFile() + ".new", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Hal");
    DWORD value = 0, size = sizeof(value);
    EXPECT_EQ(RegQueryValueExW(key, u"Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    // Neither the leftover nor the read has altered the real file.
    EXPECT_EQ(ReadFile(RegistryFile()), before);
    // A write must also get past the leftover, which would otherwise block every later change.
    ASSERT_EQ(SetNumber(key, u"Value", 2), ERROR_SUCCESS);
    EXPECT_NE(ReadFile(RegistryFile()).find("dword:00000002"), std::string::npos);
    RegCloseKey(key);
}

TEST_F(RegistryStore, HandlesAreChecked) {
    // A number that was never handed out as a handle must be turned down, not followed as a
    // pointer.
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234))), ERROR_INVALID_HANDLE);
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\X");
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // The variable still holds the old value after the close, so a second close and a later write
    // both have to be recognised as stale.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetNumber(key, u"V", 1), ERROR_INVALID_HANDLE);
    HKEY other = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "\\Leading", 0, nullptr, 0, KEY_READ, nullptr, &other, nullptr),
              ERROR_BAD_PATHNAME);
}

// Returns 0 when the key or the value cannot be read, so it can be polled before the writer has
// stored anything.
DWORD CurrentCount() {
    HKEY key = nullptr;
    DWORD count = 0, size = sizeof(count);
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Crash", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    if (RegQueryValueExW(key, u"Count", nullptr, nullptr, reinterpret_cast<BYTE*>(&count), &size) != ERROR_SUCCESS)
        count = 0;
    RegCloseKey(key);
    return count;
}

// A writer killed at any moment leaves a registry that reads back whole: every change is a new
// file renamed over the old one.
TEST_F(RegistryStore, AWriterKilledAtAnyMomentLeavesAWholeRegistry) {
    // The variable points the writer at this test's root folder. With exec the shell turns into
    // the writer, so the process id from fork is the writer's own and the kill reaches it
    // directly. The single quotes allow spaces in both paths.
    const std::string command =
        std::string("HX_PLATFORM_ROOT='") + Platform::GetRootFolder() + "' exec '" + HX_REGISTRY_WRITER + "'";
    // The count found after the previous round. Each round waits for the writer to get past it,
    // and must never read back less.
    DWORD last = 0;
    for (int round = 0; round < 12; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            // Reached only if the shell could not be started. _exit ends the child without running
            // the exit handlers it inherited from the test program.
            _exit(127);
        }
        // Once the writer is under way (at most 5 s), it is killed a little later each round.
        for (int wait = 0; wait < 500 && CurrentCount() <= last; ++wait)
            usleep(10000);
        // The extra delay grows from 0 in the first round to 5500 microseconds in the last, so the
        // kills land at different points of the writer's work.
        usleep(static_cast<useconds_t>(500 * round));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Fails if the writer had already ended, for example with 127 because it could not be run.
        // Without this check the round would prove nothing about being killed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Crash", 0, KEY_READ, &key), ERROR_SUCCESS) << round;
        DWORD count = 0, size = sizeof(count);
        char16_t text[64] = {};
        DWORD textSize = sizeof(text);
        ASSERT_EQ(RegQueryValueExW(key, u"Count", nullptr, nullptr, reinterpret_cast<BYTE*>(&count), &size),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegQueryValueExW(key, u"Text", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &textSize),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        // The text is written first: it names the count or the one after it.
        const std::u16string stored(text);
        // The number starts after seven characters, so at least eight are needed. std::stoul
        // throws on an empty string.
        ASSERT_GT(stored.size(), 7u);
        const std::string number(stored.begin() + 7, stored.end());
        const DWORD named = static_cast<DWORD>(std::stoul(number));
        // Killed between its two writes, the writer leaves a text naming 42 beside a count of 41.
        // Killed after both, it leaves 42 in each.
        EXPECT_TRUE(named == count || named == count + 1) << count << " " << number;
        EXPECT_GE(count, last);  // nothing already stored is lost
        last = count;
    }
    // The wait above gives up after its time limit without failing, so this makes sure that the
    // writer got something stored.
    EXPECT_GT(last, 0u);
}
