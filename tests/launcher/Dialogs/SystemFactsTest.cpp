// The system-information collectors, over faked machine facts (Windows versions, adapters,
// registry values, versioned files) and over the real machine's (its processor and network
// interfaces, read back through other means).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "Dialogs/SystemFacts.h"
#include "LauncherFixture.h"
#include "Platform/Display/GraphicsAdapter.h"
#include "Platform/Net/IpHelper.h"
#include "Platform/System/Version.h"
#include "Shared/Version/VersionFixtures.h"

namespace {

class SystemFacts : public LauncherTests::LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        LoadLocalizedText();
    }
    // The adapter fakes are handed over as pointers to a test's local vectors, so they must be
    // cleared here or a later test would read through pointers to vectors that are gone.
    void TearDown() override {
        Platform::ResetOSVersion();
        Platform::SetNetworkAdapterFixture(nullptr);
        Platform::SetAdapterFixture(nullptr);
        LauncherTest::TearDown();
    }
};

TEST_F(SystemFacts, TheWindowsVersionTextNamesEachVersion) {
    struct Row {
        DWORD platform, major, minor, build;
        const char* servicePack;
        const char* text;
    };
    // Platform, major and minor pick the name; the build is just printed. An empty service pack
    // drops out together with its space, while " A " keeps its own spaces and so stands between
    // double ones. Platform 3 matches no known system and gives the *Unknown* name.
    const Row rows[] = {
        {VER_PLATFORM_WIN32_NT, 5, 1, 2600, "Service Pack 2", "Windows XP Service Pack 2 Build 2600"},
        {VER_PLATFORM_WIN32_NT, 6, 1, 7601, "Service Pack 1", "Windows 7 Service Pack 1 Build 7601"},
        {VER_PLATFORM_WIN32_NT, 10, 0, 19045, "", "Windows 10 Build 19045"},
        {VER_PLATFORM_WIN32_NT, 6, 0, 6002, "", "Windows Vista Build 6002"},
        {VER_PLATFORM_WIN32_NT, 5, 2, 3790, "", "Windows Server 2003 Build 3790"},
        {VER_PLATFORM_WIN32_NT, 5, 0, 2195, "", "Windows 2000 Build 2195"},
        {VER_PLATFORM_WIN32_NT, 4, 0, 1381, "Service Pack 6", "Windows NT Service Pack 6 Build 1381"},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222, " A ", "Windows 98  A  Build 2222"},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 90, 3000, "", "Windows Millennium Edition Build 3000"},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 0, 950, "", "Windows 95 Build 950"},
        {3, 1, 0, 1, "", "Windows *Unknown* Build 1"},
    };
    for (const Row& row : rows) {
        Platform::OSVersion version;
        version.platformId = row.platform;
        version.major = row.major;
        version.minor = row.minor;
        version.build = row.build;
        version.servicePack = row.servicePack;
        // The version is replaced for each row, so the text has to be worked out anew at each
        // call; a result kept from the first row would fail the second.
        Platform::SetOSVersion(version);
        EXPECT_EQ(Launcher::GetWindowsVersionText(), row.text);
    }
}

TEST_F(SystemFacts, QuotedTextIsWhatLiesBetweenTheFirstTwoQuotes) {
    struct Row {
        const char* text;
        bool found;
        const char* quoted;
    };
    // An empty pair of quotes counts as not found, just like a missing closing quote. With two
    // quoted parts the first one wins, so x "a" "b" gives a.
    const Row rows[] = {
        {"\"C:\\Program Files\\Internet Explorer\\iexplore.exe\" -nohome", true,
         "C:\\Program Files\\Internet Explorer\\iexplore.exe"},
        {"x \"a\" \"b\"", true, "a"},
        {"\"\" rest", false, ""},
        {"\"unterminated", false, ""},
        {"no quotes", false, ""},
    };
    for (const Row& row : rows) {
        std::string out;
        EXPECT_EQ(Launcher::GetQuotedText(row.text, out), row.found) << row.text;
        // The output is compared only after a success; what it holds after a failure is left open.
        if (row.found) {
            EXPECT_EQ(out, row.quoted);
        }
    }
}

TEST_F(SystemFacts, TheRowsListEachFakedAdapterAndNineWithoutAny) {
    std::vector<Platform::NetworkAdapterFacts> adapters = {
        {"eth0", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, "192.168.1.20"},
        {"wlan0", {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01}, "0.0.0.0"},
    };
    Platform::SetNetworkAdapterFixture(&adapters);  // two records need more than the first 648 bytes
    std::vector<Platform::AdapterFacts> video(1);
    video[0].description = "Radeon X1900";
    Platform::SetAdapterFixture(&video);
    Platform::OSVersion xp;
    xp.major = 5;
    xp.minor = 1;
    xp.build = 2600;
    xp.servicePack = "Service Pack 2";
    // The fakes have to be in place before the rows are collected, because the collector reads
    // them during the call.
    Platform::SetOSVersion(xp);

    std::vector<Launcher::SystemInfoRow> rows = Launcher::CollectSystemInfoRows();
    // Nine fixed rows plus one for each of the two adapters. The checks below go by position, so a
    // row added to the fixed part moves the adapter rows that follow it.
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows[0].label, "");
    EXPECT_EQ(rows[1].label, GetLocalizedText("SysInfoDlgCPU"));
    EXPECT_EQ(rows[2].value, "Radeon X1900");
    EXPECT_EQ(rows[3].label, " ");
    EXPECT_FALSE(Platform::HostSystemName().empty()) << "the machine's own system is known";
    // The host's name differs from machine to machine, so it is only checked for not being empty
    // and then replaced by a fixed one. The rows must be collected again to show it.
    Platform::SetHostSystemName("Linux 6.1.0");
    rows = Launcher::CollectSystemInfoRows();
    EXPECT_EQ(rows[4].value, FormatLocalizedText("SystemStandIn", "Linux 6.1.0", "Windows XP Service Pack 2"))
        << "the stand-in says what it stands on";
    for (size_t row : {5u, 7u, 8u})
        EXPECT_EQ(rows[row].value, GetLocalizedText("NotAvailable")) << "nothing to read is said, row " << row;
    EXPECT_EQ(rows[8].label, GetLocalizedText("SysInfoDlgOpenGL"));
    EXPECT_EQ(rows[9].value, "192.168.1.20 (00-1A-2B-3C-4D-5E)");
    EXPECT_EQ(rows[10].value, "0.0.0.0 (DE-AD-BE-EF-00-01)");
    // The label counts adapters from 1, so the second adapter, in row 10, is number 2.
    EXPECT_EQ(rows[10].label, FormatLocalizedText("SysInfoDlgNetworkAdapter", 2));

    // An empty list still fakes the machine, as one with no adapter. Passing a null pointer, as
    // TearDown does, would take the fake away instead.
    const std::vector<Platform::NetworkAdapterFacts> none;
    Platform::SetNetworkAdapterFixture(&none);
    EXPECT_EQ(Launcher::CollectSystemInfoRows().size(), 9u);
}

TEST_F(SystemFacts, RegistryFactsAndVersionsOfTheSystemsFiles) {
    // These two run before the keys are written, as they prove that a missing key gives an empty
    // text and not a failure.
    EXPECT_EQ(Launcher::GetDirectXVersion(), "");
    EXPECT_EQ(Launcher::GetInternetExplorerVersion(), "") << "no browser registered";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\DirectX", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              LONG(ERROR_SUCCESS));
    const std::u16string version = u"4.09.00.0904";
    // The size is in bytes and includes the terminator: 12 characters and the closing zero make 13
    // units of two bytes, 26 in all.
    ASSERT_EQ(RegSetValueExW(key, u"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                             DWORD((version.size() + 1) * 2)),
              LONG(ERROR_SUCCESS));
    (void)RegCloseKey(key);
    EXPECT_EQ(Launcher::GetDirectXVersion(), "4.09.00.0904");

#ifdef HX_VERSION_FIXTURES
    const std::string fixtures = HX_VERSION_FIXTURES;
    // Internet Explorer 6: its program's version is not above 6, so shdocvw.dll's counts.
    LauncherTests::WriteMachineFile("C:\\Program Files\\Internet Explorer\\iexplore.exe",
                                    VersionFixtures::ReadFile(fixtures + "/pe/game.exe"));
    LauncherTests::WriteMachineFile("C:\\Windows\\System32\\shdocvw.dll",
                                    VersionFixtures::ReadFile(fixtures + "/pe/service.dll"));
    LauncherTests::WriteMachineFile("C:\\Windows\\System32\\opengl32.dll",
                                    VersionFixtures::ReadFile(fixtures + "/pe/game.exe"));
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{0002DF01-0000-0000-C000-000000000046}\\LocalServer32", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              LONG(ERROR_SUCCESS));
    // The registered command is quoted because its path holds a space; the path has to be taken
    // out of the quotes before the program's version can be read.
    const std::u16string server = u"\"C:\\Program Files\\Internet Explorer\\iexplore.exe\"";
    // A null value name writes the key's default value, which is where a COM server's command line
    // is kept.
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                             DWORD((server.size() + 1) * 2)),
              LONG(ERROR_SUCCESS));
    (void)RegCloseKey(key);
    EXPECT_EQ(Launcher::GetInternetExplorerVersion(), "0.1.0.9999");
    EXPECT_EQ(Launcher::GetOpenGLVersion(), "1.2.3.4");
#else
    // Without the fixtures a local run passes with the file checks left out, but a run with CI set
    // to "true" fails, so the gap cannot go unnoticed there.
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true")
        ADD_FAILURE() << "the Windows fixtures need mingw-w64 (scripts/install-deps.sh)";
#endif
}

// A text of blanks alone comes out empty: the first erase removes everything, and the second then
// starts at npos + 1, which is 0.
std::string Trimmed(std::string text) {
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    return text;
}

TEST_F(SystemFacts, TheRealMachinesProcessorAndNetworkInterfaces) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string model;
    // The search stops at the first processor's entry, since the later cores repeat the line.
    // rfind with position 0 tests for a prefix, and the name is what follows the colon.
    while (std::getline(cpuinfo, line) && model.empty())
        if (line.rfind("model name", 0) == 0)
            model = Trimmed(line.substr(line.find(':') + 1));
    ASSERT_FALSE(model.empty());
    EXPECT_EQ(Launcher::GetProcessorName(), model);

    // The kernel's own list of interfaces with a hardware address, loopback left out.
    std::vector<std::string> expected;
    // The expected list comes from sysfs and not from the code under test, so both would have to
    // be wrong in the same way to agree.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
        std::string address;
        // A file that cannot be opened or read leaves the text empty, and such an interface is
        // then skipped as one without a hardware address.
        std::ifstream(entry.path() / "address") >> address;
        std::string type;
        std::ifstream(entry.path() / "type") >> type;
        if (type == "772" || address.empty())  // ARPHRD_LOOPBACK
            continue;
        // Brings the kernel's form into the collector's: 00:1a:2b becomes 00-1A-2B.
        std::transform(address.begin(), address.end(), address.begin(),
                       [](unsigned char c) { return c == ':' ? '-' : char(std::toupper(c)); });
        expected.push_back(address);
    }
    std::vector<std::string> macs;
    std::vector<std::string> ips;
    const size_t count = Launcher::ListNetworkAdapters(macs, ips);
    ASSERT_EQ(count, expected.size());
    // The two sources may list the interfaces in different orders, so both are sorted before the
    // comparison.
    std::sort(expected.begin(), expected.end());
    std::sort(macs.begin(), macs.end());
    EXPECT_EQ(macs, expected);
    for (const std::string& ip : ips)
        EXPECT_EQ(std::count(ip.begin(), ip.end(), '.'), 3) << ip;
}

}  // namespace
