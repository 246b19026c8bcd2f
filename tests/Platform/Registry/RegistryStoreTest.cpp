// What the registry stand-in adds to the calls: its file under the machine root, the export and
// import, recorded security descriptors, and the switch that takes administrator rights away.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/File/FileSecurity.h"
#include "Platform/Core/LastError.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Core/Root.h"
#include "Support/TempFolder.h"

namespace {

std::string RegistryFile() {
    return std::string(Platform::GetRootFolder()) + "/registry.reg";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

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
    LocalFree(descriptor);
    const char16_t path[] = u"C:\\Games\\\"K2\"";
    ASSERT_EQ(RegSetValueExW(key, u"InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof(path)),
              ERROR_SUCCESS);
    ASSERT_EQ(SetNumber(key, u"Logging", 0x200), ERROR_SUCCESS);
    const char16_t unterminated[] = u"ab";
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

    Platform::ClearRegistry();
    ASSERT_TRUE(Platform::ImportRegistry(text));
    std::string again;
    ASSERT_TRUE(Platform::ExportRegistry(again));
    EXPECT_EQ(again, text);
    std::string sddl;
    ASSERT_TRUE(Platform::GetRegistryKeySecurity(HKEY_CURRENT_USER,
                                                 "software\\HALVORIX ENTERTAINMENT\\kelmspire ii retail", sddl));
    EXPECT_EQ(sddl, "D:(A;OICI;KA;;;BU)");
}

TEST_F(RegistryStore, MalformedImportChangesNothing) {
    RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\Kept"));
    std::string before;
    ASSERT_TRUE(Platform::ExportRegistry(before));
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
        SCOPED_TRACE(text);
        EXPECT_FALSE(Platform::ImportRegistry(text));
        std::string after;
        ASSERT_TRUE(Platform::ExportRegistry(after));
        EXPECT_EQ(after, before);
    }
}

TEST_F(RegistryStore, ImportDeletesKeysAndValuesAndReadsContinuedHexLines) {
    ASSERT_TRUE(Platform::ImportRegistry(
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\A\\B]\r\n\"Gone\"=\"x\"\r\n\"Kept\"=hex:01,02,\\\r\n  03\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\C]\r\n"));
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
    EXPECT_EQ(data[2], 3);
    RegCloseKey(key);
}

TEST_F(RegistryStore, WithoutAdministratorRightsTheMachineIsReadOnly) {
    HKEY existing = Create(HKEY_LOCAL_MACHINE, "Software\\Halvorix Entertainment");
    ASSERT_EQ(SetNumber(existing, u"Value", 1), ERROR_SUCCESS);
    Platform::SetRegistryMachineWritable(false);

    HKEY key = nullptr;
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
    EXPECT_EQ(value, 1u);
    HKEY user = Create(HKEY_CURRENT_USER, "Software\\Halvorix Entertainment");
    EXPECT_EQ(SetNumber(user, u"Value", 3), ERROR_SUCCESS);
    RegCloseKey(user);
    RegCloseKey(existing);
}

TEST_F(RegistryStore, ChangesByAnotherWriterAreSeenAndABrokenFileIsCantOpen) {
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Shared");
    // Another process replaces the file (as the registry itself does: a new file renamed over it).
    WriteFile(RegistryFile() + ".other", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Shared]\n\"Set\"=dword:00000005\n");
    ASSERT_EQ(rename((RegistryFile() + ".other").c_str(), RegistryFile().c_str()), 0);
    DWORD value = 0, size = sizeof(value);
    EXPECT_EQ(RegQueryValueExW(key, u"Set", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 5u);

    // A file left half-written by a crash elsewhere is refused, not taken as an empty registry.
    WriteFile(RegistryFile(), "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Shar");
    size = sizeof(value);
    EXPECT_EQ(RegQueryValueExW(key, u"Set", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_CANTOPEN);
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
    EXPECT_EQ(ReadFile(RegistryFile()), before);
    ASSERT_EQ(SetNumber(key, u"Value", 2), ERROR_SUCCESS);
    EXPECT_NE(ReadFile(RegistryFile()).find("dword:00000002"), std::string::npos);
    RegCloseKey(key);
}

TEST_F(RegistryStore, HandlesAreChecked) {
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234))), ERROR_INVALID_HANDLE);
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\X");
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetNumber(key, u"V", 1), ERROR_INVALID_HANDLE);
    HKEY other = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "\\Leading", 0, nullptr, 0, KEY_READ, nullptr, &other, nullptr),
              ERROR_BAD_PATHNAME);
}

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
    const std::string command =
        std::string("HX_PLATFORM_ROOT='") + Platform::GetRootFolder() + "' exec '" + HX_REGISTRY_WRITER + "'";
    DWORD last = 0;
    for (int round = 0; round < 12; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Once the writer is under way (at most 5 s), it is killed a little later each round.
        for (int wait = 0; wait < 500 && CurrentCount() <= last; ++wait)
            usleep(10000);
        usleep(static_cast<useconds_t>(500 * round));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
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
        ASSERT_GT(stored.size(), 7u);
        const std::string number(stored.begin() + 7, stored.end());
        const DWORD named = static_cast<DWORD>(std::stoul(number));
        EXPECT_TRUE(named == count || named == count + 1) << count << " " << number;
        EXPECT_GE(count, last);  // nothing already stored is lost
        last = count;
    }
    EXPECT_GT(last, 0u);
}

namespace {

// The count and the text the writer left; false when the registry does not read.
bool ReadCrashKey(DWORD& count, std::u16string& text) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Crash", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    char16_t buffer[64] = {};
    DWORD size = sizeof(count), textSize = sizeof(buffer) - sizeof(char16_t);
    const bool read =
        RegQueryValueExW(key, u"Count", nullptr, nullptr, reinterpret_cast<BYTE*>(&count), &size) == ERROR_SUCCESS &&
        RegQueryValueExW(key, u"Text", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &textSize) == ERROR_SUCCESS;
    RegCloseKey(key);
    text = buffer;
    return read;
}

std::u16string Named(DWORD count) {
    const std::string digits = std::to_string(count);
    return u"number " + std::u16string(digits.begin(), digits.end());
}

// The writer (tests/data/registry) on this process's machine root, under the fault layer: the
// power goes before its change `at` (from 1; 0: never), and of the renames not yet flushed the
// first `keep` survive. Stores how many changes the run made or tried.
class PowerLossWriter {
public:
    struct Run {
        bool killed = false;
        int exitCode = -1;
        uint64_t changes = 0;
    };

    Run Start(const std::vector<std::string>& arguments, uint64_t at, uint64_t keep) const {
        const std::string counter = work.Join("counter"), scratch = work.Join("scratch");
        std::ofstream(counter, std::ios::binary | std::ios::trunc) << std::string(8, '\0');
        std::string root = Platform::GetRootFolder();
        std::vector<std::string> environment = {"HX_PLATFORM_ROOT=" + root,
                                                "HX_FAULT_ROOTS=" + root,
                                                "HX_FAULT_COUNTER=" + counter,
                                                "HX_FAULT_AT=" + std::to_string(at),
                                                "HX_FAULT_POWER=1",
                                                "HX_FAULT_KEEP=" + std::to_string(keep),
                                                "HX_FAULT_SCRATCH=" + scratch,
                                                std::string("LD_PRELOAD=") + HX_FAULT_LAYER,
                                                "PATH=/usr/bin:/bin"};
        // The layer comes before the sanitizers' runtime, which is fine as it only forwards.
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"}) {
            const char* value = getenv(name);
            std::string setting = std::string(name) + "=" + (value ? value : "");
            if (std::string(name) == "ASAN_OPTIONS")
                setting += std::string(value && *value ? ":" : "") + "verify_asan_link_order=0";
            environment.push_back(setting);
        }
        std::vector<std::string> command = {HX_REGISTRY_WRITER};
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv, envp;
        for (std::string& word : command)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::filesystem::remove_all(scratch);
        std::filesystem::create_directories(scratch);
        Run run;
        pid_t child = 0;
        if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
            return run;
        int status = 0;
        if (waitpid(child, &status, 0) != child)
            return run;
        run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream(counter, std::ios::binary).read(reinterpret_cast<char*>(&run.changes), sizeof(run.changes));
        return run;
    }

    // The registry with the count at 10, flushed, and the journal the writer deletes at its end.
    static void Prepare() {
        Platform::ClearRegistry();
        HKEY key = Create(HKEY_CURRENT_USER, "Crash");
        const std::u16string text = Named(10);
        ASSERT_EQ(RegSetValueExW(key, u"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 DWORD((text.size() + 1) * 2)),
                  ERROR_SUCCESS);
        ASSERT_EQ(SetNumber(key, u"Count", 10), ERROR_SUCCESS);
        ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
        RegCloseKey(key);
        const std::string root = Platform::GetRootFolder();
        WriteFile(root + "/journal", "a journal");
        std::filesystem::remove(root + "/after");
    }

private:
    TestSupport::TempFolder work;
};

}  // namespace

// The power goes at each change of three counts and the renames not yet flushed are lost or kept:
// the registry always reads, whole, as one of the states the writer passed through, and nothing
// flushed before is lost.
TEST_F(RegistryStore, APowerLossBetweenAChangeAndTheFlushLeavesTheOldOrTheNewRegistry) {
    PowerLossWriter writer;
    for (uint64_t keep = 0; keep < 3; ++keep) {
        bool finished = false;
        for (uint64_t at = 1; !finished && at < 200; ++at) {
            PowerLossWriter::Prepare();
            const PowerLossWriter::Run run = writer.Start({"3"}, at, keep);
            finished = !run.killed;
            ASSERT_TRUE(run.killed || run.exitCode == 0) << "stop " << at << ": " << run.exitCode;
            DWORD count = 0;
            std::u16string text;
            ASSERT_TRUE(ReadCrashKey(count, text)) << "stop " << at << ", keep " << keep << ": "
                                                   << ReadFile(RegistryFile());
            EXPECT_GE(count, 10u) << "stop " << at << ", keep " << keep;
            EXPECT_LE(count, 13u) << "stop " << at << ", keep " << keep;
            EXPECT_TRUE(text == Named(count) || text == Named(count + 1)) << "stop " << at << ", keep " << keep;
        }
        EXPECT_TRUE(finished) << "the writer never ran to its end";
    }
}

// After a flush the journal that would redo the changes may go: the power going right after it
// takes none of them back, with no unflushed rename kept.
TEST_F(RegistryStore, AFlushedChangeOutlivesAPowerLossOnceTheJournalIsGone) {
    PowerLossWriter writer;
    PowerLossWriter::Prepare();
    const PowerLossWriter::Run whole = writer.Start({"3", "flush"}, 0, 0);
    ASSERT_EQ(whole.exitCode, 0);
    ASSERT_GT(whole.changes, 2u);
    // Its last change makes "after": the power goes just before it, the journal already deleted.
    PowerLossWriter::Prepare();
    const PowerLossWriter::Run cut = writer.Start({"3", "flush"}, whole.changes, 0);
    ASSERT_TRUE(cut.killed);
    const std::string root = Platform::GetRootFolder();
    EXPECT_FALSE(std::filesystem::exists(root + "/journal"));
    EXPECT_FALSE(std::filesystem::exists(root + "/after"));
    DWORD count = 0;
    std::u16string text;
    ASSERT_TRUE(ReadCrashKey(count, text)) << ReadFile(RegistryFile());
    EXPECT_EQ(count, 13u);
    EXPECT_EQ(text, Named(13));
}

TEST_F(RegistryStore, AFlushChecksItsHandleAndNeedsNoFile) {
    std::filesystem::remove(RegistryFile());
    EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234))), ERROR_INVALID_HANDLE);
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Flushed");
    EXPECT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(key), ERROR_INVALID_HANDLE);
}

namespace {

DWORD Number(HKEY key, const WCHAR* name) {
    DWORD value = 0, size = sizeof(value);
    return RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS
               ? value
               : 0xFFFFFFFFu;
}

std::u16string Name(DWORD i) {
    const std::string digits = "V" + std::to_string(i);
    return std::u16string(digits.begin(), digits.end());
}

}  // namespace

// A batch's changes reach the file at its outermost end, as one new file: until then the file is
// as it was, this process reads them, and another process waits to make its own change; a change
// that fails in the batch takes none of the others back.
TEST_F(RegistryStore, ABatchIsWrittenAtItsEndAsOneFileWhileAnotherWriterWaits) {
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Batch");
    ASSERT_EQ(SetNumber(key, u"Before", 1), ERROR_SUCCESS);
    const std::string before = ReadFile(RegistryFile());
    Platform::BeginRegistryBatch();
    Platform::BeginRegistryBatch();
    for (DWORD i = 0; i < 20; ++i)
        ASSERT_EQ(SetNumber(key, Name(i).c_str(), i), ERROR_SUCCESS);
    HKEY deeper = Create(key, "Sub\\Deeper");
    EXPECT_EQ(RegDeleteKeyA(key, "Sub"), ERROR_ACCESS_DENIED);  // it has a subkey
    EXPECT_TRUE(Platform::EndRegistryBatch());                 // the inner end writes nothing
    EXPECT_EQ(Number(key, u"V7"), 7u);
    EXPECT_EQ(ReadFile(RegistryFile()), before);

    const std::string root = Platform::GetRootFolder();
    std::ofstream(root + "/journal") << "";  // the writer deletes it when it is done
    const std::string command = "HX_PLATFORM_ROOT='" + root + "' exec '" + HX_REGISTRY_WRITER + "' 1";
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    usleep(300000);
    int status = 0;
    EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the other writer did not wait for the batch";
    EXPECT_EQ(ReadFile(RegistryFile()), before);
    EXPECT_TRUE(Platform::EndRegistryBatch());
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(Number(key, u"Before"), 1u);
    for (DWORD i = 0; i < 20; ++i)
        EXPECT_EQ(Number(key, Name(i).c_str()), i);
    HKEY found = nullptr;
    EXPECT_EQ(RegOpenKeyExA(key, "Sub\\Deeper", 0, KEY_READ, &found), ERROR_SUCCESS);
    RegCloseKey(found);
    EXPECT_EQ(CurrentCount(), 1u) << "the other writer's change was lost";
    RegCloseKey(deeper);
    RegCloseKey(key);
}

// A batch whose file cannot be written makes none of its changes and says so, a full disk as a
// full disk; a flush in a batch writes what it changed so far.
TEST_F(RegistryStore, ABatchThatCannotBeWrittenMakesNoneOfItsChanges) {
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Batch");
    ASSERT_EQ(SetNumber(key, u"Kept", 1), ERROR_SUCCESS);
    const std::string before = ReadFile(RegistryFile());
    const std::string blocker = RegistryFile() + ".new";
    Platform::BeginRegistryBatch();
    ASSERT_EQ(SetNumber(key, u"Kept", 2), ERROR_SUCCESS);
    ASSERT_EQ(SetNumber(key, u"New", 3), ERROR_SUCCESS);
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);  // the new file cannot be made
    SetLastError(0);
    EXPECT_FALSE(Platform::EndRegistryBatch());
    EXPECT_EQ(GetLastError(), ERROR_CANTOPEN);
    ASSERT_EQ(rmdir(blocker.c_str()), 0);
    EXPECT_EQ(ReadFile(RegistryFile()), before);
    EXPECT_EQ(Number(key, u"Kept"), 1u);
    EXPECT_EQ(Number(key, u"New"), 0xFFFFFFFFu);

    // A disk with no room for the new file: said as a full disk, with the bytes the file needs.
    ASSERT_EQ(symlink("/dev/full", blocker.c_str()), 0);
    Platform::BeginRegistryBatch();
    ASSERT_EQ(SetNumber(key, u"New", 3), ERROR_SUCCESS);
    SetLastError(0);
    EXPECT_FALSE(Platform::EndRegistryBatch());
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_GT(Platform::GetRegistryBytesNeeded(), before.size());
    (void)unlink(blocker.c_str());  // the failed write removed it already
    EXPECT_EQ(ReadFile(RegistryFile()), before);
    EXPECT_EQ(Number(key, u"New"), 0xFFFFFFFFu);

    Platform::BeginRegistryBatch();
    ASSERT_EQ(SetNumber(key, u"New", 4), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    EXPECT_NE(ReadFile(RegistryFile()).find("\"New\"=dword:00000004"), std::string::npos);
    EXPECT_TRUE(Platform::EndRegistryBatch());
    RegCloseKey(key);
}
