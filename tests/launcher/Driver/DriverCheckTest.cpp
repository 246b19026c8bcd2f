// The video driver check: the rule patterns, the escaper, the rule table against nginx (a new
// table, then "not modified" from the cache), and whole checks over a fixture adapter: a warning
// once per driver shown on the UI thread, a code handed to the game as one argument, and the
// download page opened only when it is a web address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "App/SystemCheck.h"
#include "Driver/DriverCheck.h"
#include "Driver/DriverRules.h"
#include "Driver/SystemCheckEngine.h"
#include "LauncherFixture.h"
#include "Platform/File/FileSecurity.h"
#include "Platform/Display/GraphicsAdapter.h"
#include "Platform/Shell/Shell.h"
#include "Product/Product.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Shared/Version/VersionFixtures.h"
#include "System/Thread/Sync.h"
#include "System/URL/HttpServers.h"

namespace {

// Each row pairs one rule key with one detected key, and a failure prints both, so a broken
// pattern can be found without a debugger.
TEST(DriverRules, PatternsMatchTheVersionsTheyName) {
    struct Row {
        const char* rule;
        const char* detected;
        bool matches;
    };
    const Row rows[] = {
        {"WIN32:VIDEO:10DE:8.15.11.8+", "WIN32:VIDEO:10DE:8.15.11.8", true},
        {"WIN32:VIDEO:10DE:8.15.11.8+", "WIN32:VIDEO:10DE:8.15.12.0", true},
        {"WIN32:VIDEO:10DE:8.15.11.8+", "WIN32:VIDEO:10DE:8.15.11.7", false},
        {"WIN32:VIDEO:10DE:8.15.11.8+", "WIN32:VIDEO:1002:9.0.0.0", false},
        {"win32:video:10de:8.15+", "WIN32:VIDEO:10DE:8.15.0.0", true},
        {"WIN32:VIDEO:10DE:8.15-", "WIN32:VIDEO:10DE:8.15.0.0", true},
        {"WIN32:VIDEO:10DE:8.15-", "WIN32:VIDEO:10DE:8.15.0.1", false},
        {"WIN32:VIDEO:10DE:8.15.11.8", "WIN32:VIDEO:10DE:8.15.11.8", true},
        {"WIN32:VIDEO:10DE:8.15.11", "WIN32:VIDEO:10DE:8.15.11.8", false},
        {"WIN32:VIDEO:10DE:8.15.11.8*", "WIN32:VIDEO:10DE:8.15.11.8", false},
        {"WIN32:VIDEO:10DE:8.15.11.8*", "WIN32:VIDEO:10DE:1.0.0.0", true},
        {"WIN32:VIDEO:10DE:*", "WIN32:VIDEO:10DE:1.2.3.4", true},
        {"WIN32:VIDEO:10DE:6.0_7.5", "WIN32:VIDEO:10DE:6.0.0.0", true},
        {"WIN32:VIDEO:10DE:6.0_7.5", "WIN32:VIDEO:10DE:7.5.0.0", true},
        {"WIN32:VIDEO:10DE:6.0_7.5", "WIN32:VIDEO:10DE:7.5.0.1", false},
        {"WIN32:VIDEO:10DE:6.0+_7.5", "WIN32:VIDEO:10DE:8.0.0.0", false},
        {"WIN32:VIDEO:10DE:-_+*", "WIN32:VIDEO:10DE:0.0.0.0", true},
        {"WIN32:VIDEO:10DE", "WIN32:VIDEO:10DE:1.0.0.0", false},
        {"WIN32:VIDEO:10DE:1:2", "WIN32:VIDEO:10DE:1.0.0.0", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Launcher::MatchDriverRule(row.rule, row.detected), row.matches) << row.rule << " / " << row.detected;
}

TEST(DriverRules, ACrlfTableLeavesNoCarriageReturnInItsFields) {
    // The first rule ends in "x\r\n", where a carriage return left behind would become part of the
    // argument. The empty line between the rules must not count as a rule, hence the size of 2
    // below.
    const auto rules = Launcher::ParseDriverRules("A:VIDEO:1:1|DRIVER_GOOD|x\r\n\r\nB:VIDEO:2:*|X|http://a/b\r\n");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].argument, "x");
    EXPECT_EQ(rules[1].key, "B:VIDEO:2:*");
    EXPECT_EQ(rules[1].argument, "http://a/b");
}

TEST(DriverRules, OnlyHttpAndHttpsAddressesAreWebAddresses) {
    for (const char* address : {"http://drivers.example/get", "HTTPS://drivers.example/a?b=c"})
        EXPECT_TRUE(Launcher::IsWebAddress(address)) << address;
    // The refused addresses fall into groups: local and network paths, other schemes, "http"
    // without a host, and a blank or a quote, which could break out of the quoted "%1" in a
    // browser's command line.
    for (const char* address :
         {"C:\\Windows\\System32\\cmd.exe", "\\\\server\\share\\setup.exe", "file:///C:/x.exe",
          "ftp://drivers.example/", "http://", "http:///etc", "http://a b", "http://a\"--x", "javascript:alert(1)", ""})
        EXPECT_FALSE(Launcher::IsWebAddress(address)) << address;
}

TEST(DriverProbe, TheEscaperQuotesAndStopsBeforeWhatDoesNotFit) {
    struct Row {
        const char* source;
        size_t capacity;
        const char* escaped;
    };
    // The capacity counts the terminator, so "abc" with 3 bytes keeps two characters. The quote
    // passed as the last argument gets a backslash, and control characters become "\x" with two
    // hex digits. An escape is written whole or not at all.
    const Row rows[] = {
        {"GeForce \"8800\"", 64, "GeForce \\\"8800\\\""},
        {"tab\there\x7f", 64, "tab\\x09here\\x7f"},
        {"ab\x01", 6, "ab"},  // "\x01" needs four more bytes and the terminator
        {"abc", 3, "ab"},
    };
    for (const Row& row : rows) {
        // As large as the biggest capacity in the rows; a row with a higher capacity needs a
        // larger buffer here.
        char dest[64];
        Launcher::EscapeText(dest, row.source, row.capacity, '"');
        EXPECT_STREQ(dest, row.escaped);
    }
}

Platform::AdapterFacts Nvidia(WORD a, WORD b, WORD c, WORD d) {
    Platform::AdapterFacts facts;
    facts.vendorId = 0x10DE;
    facts.deviceId = 0x0193;
    // The quotes in the name are there on purpose: the tests that follow expect the description
    // with each of them escaped.
    facts.description = "NVIDIA GeForce \"8800\" GTX";
    facts.driver = "nvidia";
    facts.driverVersion[0] = a;
    facts.driverVersion[1] = b;
    facts.driverVersion[2] = c;
    facts.driverVersion[3] = d;
    facts.width = 1280;
    facts.height = 1024;
    // The two memory sizes differ so that a test can tell which one the engine reported.
    facts.videoMemoryMB = 256;
    facts.frameBufferMB = 768;
    return facts;
}

TEST(DriverProbe, TheEngineReadsTheAdaptersVideoMemoryAndKey) {
    std::vector<Platform::AdapterFacts> adapters = {Nvidia(8, 15, 11, 8), Nvidia(1, 2, 3, 4)};
    // Only the vendor and this memory size change. The second adapter still carries a frame buffer
    // of 768, so the 512 expected below proves that the frame buffer counts for vendor 10DE alone.
    adapters[1].vendorId = 0x1002;
    adapters[1].videoMemoryMB = 512;
    Platform::SetAdapterFixture(&adapters);
    Launcher::SystemCheckEngine engine;
    ASSERT_TRUE(engine.ProbeVideoAdapters());
    ASSERT_EQ(engine.AdapterCount(), 2u);
    EXPECT_STREQ(engine.Adapter(0).description, "NVIDIA GeForce \\\"8800\\\" GTX");
    EXPECT_EQ(engine.Adapter(0).videoMemoryMB, 768u) << "the NVIDIA library's frame buffer";
    EXPECT_EQ(engine.Adapter(1).videoMemoryMB, 512u) << "DirectDraw's memory of the device of that name";
    EXPECT_EQ(engine.Adapter(0).width, 1280u);
    // The key is the vendor in hex and the four version parts joined by dots, the form that the
    // rule patterns are matched against.
    EXPECT_EQ(Launcher::BuildDetectedKey(engine.Adapter(0)), "WIN32:VIDEO:10DE:8.15.11.8");
    EXPECT_TRUE(engine.ProbeProcessor());
    EXPECT_GT(engine.Processor().count, 0u);
    ASSERT_TRUE(engine.ProbeOperatingSystem());
    EXPECT_EQ(engine.OperatingSystem(), "Windows 2.6.1.7601 (Service Pack 1)");

    // An empty list is a machine without adapters, which is not the same as a null fixture: null
    // takes the fixture away again.
    const std::vector<Platform::AdapterFacts> none;
    Platform::SetAdapterFixture(&none);
    EXPECT_FALSE(engine.ProbeVideoAdapters()) << "no adapter: no verdict";
    Platform::SetAdapterFixture(nullptr);
}

// The reply AnswerBox gives to a Yes/No box. It is global because the handler is a plain function,
// and SetUp puts it back to No for each test.
int g_answer = IDNO;
// The thread of each box, at the same index as its entry in ShownBoxes. There is no lock: tests
// read it after RunCheck has joined the check's thread.
std::vector<std::thread::id> g_boxThreads;
// Takes the place of the real message box, so no test waits for a user. It records the text and
// the calling thread, then returns g_answer when the Yes/No bit is set and IDOK otherwise.
int AnswerBox(HWND, const std::string& text, const std::string& caption, uint32_t type) {
    LauncherTests::ShownBoxes().push_back({text, caption});
    g_boxThreads.push_back(std::this_thread::get_id());
    return (type & MB_YESNO) ? g_answer : IDOK;
}

// Gives each test one adapter, a private nginx for the rule table and an answering message box. A
// test calls Serve first, then RunCheck, and then looks at the boxes, the registry, the log or the
// game's arguments.
class DriverCheck : public LauncherTests::LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        (void)Framework::SetMessageBoxHandler(&AnswerBox);
        // These globals outlive a test, so what an earlier one left must go before the first box.
        g_answer = IDNO;
        g_boxThreads.clear();
        LoadLocalizedText();
        m_adapters = {Nvidia(8, 15, 11, 8)};
        Platform::SetAdapterFixture(&m_adapters);
        Launcher::StartGameAfterCheck = true;
        // Names the file where the argument echo program leaves what it was started with; the
        // tests read it back to see what a browser or game received.
        setenv("HX_ECHO_ARGS", m_root.Join("browser.args").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("HX_ECHO_ARGS");
        Launcher::SetDriverDatabaseAddress("");
        Launcher::CloseDriverWarningWindow();
        // The fixture was set by the address of m_adapters, so it is withdrawn before that member
        // goes away with the test object.
        Platform::SetAdapterFixture(nullptr);
        Launcher::StartGameAfterCheck = true;
        m_nginx.reset();
        LauncherTest::TearDown();
    }

    // Publishes the table and points the launcher at it. False means nginx could not start, and
    // the caller should return: that is a failure when CI is "true" and otherwise only a note on
    // stderr.
    bool Serve(const std::string& table) {
        std::string error;
        // Later calls in the same test keep the running server and only replace the table.
        if (!m_started) {
            if (!m_nginx->Start(m_root.Join("nginx"), false, error)) {
                const char* ci = std::getenv("CI");
                if (ci && std::string(ci) == "true")
                    ADD_FAILURE() << error;
                else
                    std::fprintf(stderr, "nginx cannot run here: %s\n", error.c_str());
                return false;
            }
            m_started = true;
        }
        // The temporary stream closes at the end of this statement, so the file is complete before
        // any check can ask for it.
        std::ofstream(m_nginx->Files() + "/driverinfo.txt", std::ios::binary) << table;
        Launcher::SetDriverDatabaseAddress(m_nginx->Url("/driverinfo.txt"));
        return true;
    }

    // One whole check on its own thread while this (UI) thread handles its messages.
    void RunCheck() {
        HANDLE verdict = nullptr;
        ASSERT_TRUE(Event::Create(&verdict));
        // Announced before the thread starts, so that the wait below already knows which event to
        // wait for.
        Launcher::ExpectDriverVerdict(verdict);
        ASSERT_TRUE(Launcher::OpenDriverWarningWindow());
        std::thread check([verdict] { (void)Launcher::CheckSystemStatus(verdict); });
        // This wait handles window messages, which lets the check have its box shown on this
        // thread. Joining directly would leave both threads waiting for each other.
        Launcher::WaitForDriverVerdict();
        check.join();
        // The launcher must forget the event before the handle is closed, or a later wait could
        // use a dead handle.
        Launcher::ExpectDriverVerdict(nullptr);
        (void)Event::Close(&verdict);
    }

    // The mark stored under a detected key, or an empty string when that driver has none.
    static std::string Warned(const std::string& key) {
        char value[KREGCOMPAT_SHORT_BUFFER] = {};
        return KRegCompatLoadString("Launcher\\DriverInfo", key.c_str(), 0, value, sizeof value) ? value : "";
    }

    void RegisterBrowser() {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"http\\shell\\open\\command", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  LONG(ERROR_SUCCESS));
        // The shell puts the address in place of "%1". The quotes keep it one argument, so the
        // echo program sees its own name and the address, two entries in all.
        const String::WideBuffer command((std::string("\"") + HX_ECHO_ARGS_PROGRAM + "\" \"%1\"").c_str());
        const std::u16string text(command.Get());
        // A null name sets the key's default value, where the shell looks for the command. The
        // size is in bytes and includes the terminating zero.
        ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 DWORD((text.size() + 1) * sizeof(WCHAR))),
                  LONG(ERROR_SUCCESS));
        (void)RegCloseKey(key);
    }

    std::vector<Platform::AdapterFacts> m_adapters;
    // Held by pointer so that a test can stop the server halfway by resetting it.
    std::unique_ptr<TestSupport::NginxServer> m_nginx = std::make_unique<TestSupport::NginxServer>();
    bool m_started = false;
};

TEST_F(DriverCheck, TheTableArrivesThenComesFromTheCacheWhenNotModified) {
    const std::string table = "WIN32:VIDEO:10DE:8.15.11.8+|DRIVER_GOOD|\r\n";
    if (!Serve(table))
        return;
    EXPECT_EQ(Launcher::UpdateDriverInfoFile(), table);
    EXPECT_EQ(Launcher::ReadTextFile(Game("Support/driverinfo.txt")), table);
    char stamp[KREGCOMPAT_SHORT_BUFFER] = {};
    ASSERT_TRUE(KRegCompatLoadString("Launcher\\DriverInfo", "modifieddate", 0, stamp, sizeof stamp));
    EXPECT_NE(std::string(stamp).find("GMT"), std::string::npos) << stamp;

    // The cached file gets a text the server never sends, so the result shows which of the two was
    // read.
    std::ofstream(Game("Support/driverinfo.txt"), std::ios::binary) << "the cached copy";
    EXPECT_EQ(Launcher::UpdateDriverInfoFile(), "the cached copy") << "304: the cached table is read";

    (void)std::remove(Game("Support/driverinfo.txt").c_str());
    EXPECT_EQ(Launcher::UpdateDriverInfoFile(), table) << "without a cached file no date is sent";

    m_nginx.reset();  // nothing listens there any more
    EXPECT_EQ(Launcher::UpdateDriverInfoFile(), "") << "an unreachable database gives no table";
}

// A database that sends without end, or drips its table a byte at a time, would take the
// launcher's memory or hold the check (and the game's start behind it) for ever: either gives no
// table, says why, and keeps the cached one.
TEST_F(DriverCheck, ATableWithoutEndOrDrippedGivesNoTableAndKeepsTheCachedOne) {
    TestSupport::ScriptedServer server;
    std::string error;
    ASSERT_TRUE(server.Start(m_root.Path(), error)) << error;
    VersionFixtures::WriteFile(Game("Support/driverinfo.txt"), "the cached copy");
    // One row for each limit: the size of the answer and the time for all of it. A timeout for
    // each read would not end a drip, because every byte that arrives would start it anew.
    const struct {
        const char* path;
        const char* logged;
    } rows[] = {{"/huge", "The driver database's answer is longer than 1048576 bytes."},
                {"/drip?n=1000", "The driver database's answer did not come whole within 12000 ms."}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        Launcher::SetDriverDatabaseAddress(server.Url(row.path));
        EXPECT_EQ(Launcher::UpdateDriverInfoFile(), "");
        // The two messages differ, so the first row's log line cannot satisfy the second row.
        EXPECT_NE(LogText().find(row.logged), std::string::npos) << LogText();
        EXPECT_EQ(Launcher::ReadTextFile(Game("Support/driverinfo.txt")), "the cached copy");
    }
}

TEST_F(DriverCheck, AnOutOfDateDriverIsWarnedAboutOnceOnTheUIThread) {
    if (!Serve("WIN32:VIDEO:10DE:9.0+|DRIVER_GOOD|\r\nWIN32:VIDEO:10DE:8.15.11.8-|DRIVER_OUT_OF_DATE|"
               "http://drivers.example/nvidia\r\n"))
        return;
    RunCheck();
    ASSERT_EQ(LauncherTests::ShownBoxes().size(), 1u);
    EXPECT_EQ(g_boxThreads[0], std::this_thread::get_id()) << "the box is the UI thread's";
    const std::string& text = LauncherTests::ShownBoxes()[0].text;
    // A search that may only match at position 0 is a "starts with" test: the localized warning
    // comes first, then an empty line.
    EXPECT_EQ(text.rfind(GetLocalizedText("SystemCheckVideoOutOfDateKM2") + "\r\n\r\n", 0), 0u) << text;
    EXPECT_NE(text.find(FormatLocalizedText("VideoCardKM2", "NVIDIA GeForce \\\"8800\\\" GTX")), std::string::npos);
    EXPECT_NE(text.find(GetLocalizedText("64bit")), std::string::npos);
    EXPECT_EQ(Warned("WIN32:VIDEO:10DE:8.15.11.8"), "warned");
    EXPECT_TRUE(Launcher::StartGameAfterCheck) << "No: the game starts as planned";
    EXPECT_NE(LogText().find("Video driver detected: NVIDIA GeForce \\\"8800\\\" GTX (10DE) 8.15.11.8."),
              std::string::npos);

    RunCheck();
    EXPECT_EQ(LauncherTests::ShownBoxes().size(), 1u) << "the same driver is not warned about again";

    m_adapters = {Nvidia(8, 15, 11, 7)};
    Platform::SetAdapterFixture(&m_adapters);
    RunCheck();
    EXPECT_EQ(LauncherTests::ShownBoxes().size(), 2u) << "another version is another driver";
}

TEST_F(DriverCheck, AnyVersionRuleHandsItsCodeToTheGameAsOneArgument) {
    if (!Serve("WIN32:VIDEO:10DE:*|DRIVER_GOOD|7 --evil \"x\r\n"))
        return;
    RunCheck();
    EXPECT_TRUE(LauncherTests::ShownBoxes().empty());
    // A program name goes in front because CommandLineToArgvW takes the first word as the program.
    // Two entries then mean that the whole code stayed in one argument.
    const String::WideBuffer line(("game.exe " + Launcher::GetGameArguments()).c_str());
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(line.Get(), &count);
    ASSERT_NE(arguments, nullptr);
    ASSERT_EQ(count, 2) << Launcher::GetGameArguments();
    char first[256] = {};
    (void)String::WideToUtf8Z(first, sizeof first, arguments[1]);
    EXPECT_STREQ(first, "--driverwarning=7 --evil \"x");
    (void)LocalFree(arguments);
}

// The code reaches the started game as the one argument "--driverwarning=<code>", whatever
// blanks, quotes and backslashes it holds: nothing of it becomes an option of its own.
TEST_F(DriverCheck, TheRuleCodeReachesTheGameAsOneWholeArgument) {
    // Each code attacks the quoting in its own way. With "ends\" in quotes, the last backslash
    // would escape the closing quote unless it is doubled; a backslash before a quote needs both
    // escaped; and a tab separates arguments just as a blank does.
    const char* codes[] = {
        "code1 --evil-option=1 tail",
        "a \"quoted\" b --x",
        "C:\\dir\\ \"x\\\" --y",
        "ends\\",
        "ends in blanks\\\\ ",
        "\"",
        "\\\"--z",
        "\t--tab",
    };
    for (const char* code : codes) {
        SCOPED_TRACE(code);
        if (!Serve(std::string("WIN32:VIDEO:10DE:*|DRIVER_GOOD|") + code + "\n"))
            return;
        (void)std::remove(Game("Support/driverinfo.txt").c_str());  // served anew, not "not modified"
        // Without this the argument of the previous code would still be there, and the count below
        // would be more than one.
        Launcher::ResetCommandLine();
        RunCheck();
        const std::string echoedFile = m_root.Join("browser.args");
        (void)std::remove(echoedFile.c_str());
        // A real process is started, so the quoting is judged by what a program receives and not
        // by the text of the command line.
        ASSERT_TRUE(Launcher::LaunchProcess(HX_ECHO_ARGS_PROGRAM, Launcher::GetGameArguments()));
        const std::vector<std::string> echoed = LauncherTests::EchoedArguments(echoedFile);
        ASSERT_FALSE(echoed.empty());
        // Had the code been split, the last argument would be only its tail, such as "tail" for
        // the first row.
        EXPECT_EQ(echoed.back(), std::string("--driverwarning=") + code);
        EXPECT_EQ(std::count_if(echoed.begin(), echoed.end(),
                                [](const std::string& argument) { return argument.rfind("--driverwarning=", 0) == 0; }),
                  1);
    }
}

TEST_F(DriverCheck, YesOpensOnlyAWebAddressAndKeepsTheGameFromStarting) {
    RegisterBrowser();
    g_answer = IDYES;
    struct Row {
        const char* page;
        bool opened;
    };
    // The first three are things the shell would run or open as files if they were handed to it;
    // only the last may reach the browser.
    const Row rows[] = {
        {"C:\\Windows\\System32\\calc.exe", false},
        {"\\\\server\\share\\driver.exe", false},
        {"file:///C:/driver.exe", false},
        {"https://drivers.example/nvidia?v=8", true},
    };
    int version = 0;
    for (const Row& row : rows) {
        if (!Serve(std::string("WIN32:VIDEO:10DE:8.15-|DRIVER_INCOMPATIBLE|") + row.page + "\n"))
            return;
        m_adapters = {Nvidia(8, WORD(++version), 0, 0)};  // a new driver each time: not warned yet
        Platform::SetAdapterFixture(&m_adapters);
        (void)std::remove(m_root.Join("browser.args").c_str());
        // Served within the same second, the new table would be "not modified" since the cached one.
        (void)std::remove(Game("Support/driverinfo.txt").c_str());
        // The row before has cleared this flag, so it must be set again for the check below to
        // mean anything.
        Launcher::StartGameAfterCheck = true;
        RunCheck();
        // Yes holds the game back even when the page is refused.
        EXPECT_FALSE(Launcher::StartGameAfterCheck) << row.page;
        if (row.opened) {
            const std::vector<std::string> echoed = LauncherTests::EchoedArguments(m_root.Join("browser.args"));
            ASSERT_EQ(echoed.size(), 2u);
            EXPECT_EQ(echoed[1], row.page);
        } else {
            // The file was removed before the check, so its absence shows that no browser was
            // started.
            EXPECT_FALSE(File::IsFile(m_root.Join("browser.args").c_str())) << row.page;
        }
    }
    EXPECT_EQ(LauncherTests::ShownBoxes().size(), 4u);
}

}  // namespace

namespace {

// Global because the window procedure has no other way to reach the event.
HANDLE g_go = nullptr;
// Runs only when the thread that owns the window dispatches its messages, so the event proves that
// the wait did so.
LRESULT SetGo(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP + 7)
        (void)Event::Set(g_go);
    return DefWindowProcW(window, message, wParam, lParam);
}

// The check adds its argument only after a message of this thread was handled: the wait must
// handle messages, and return only once the verdict (with the argument) is there.
TEST_F(DriverCheck, TheGameArgumentsAreReadOnlyAfterTheVerdict) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &SetGo;
    windowClass.lpszClassName = u"HxVerdictGo";
    (void)RegisterClassExW(&windowClass);
    // Created on this thread, which ties its messages to this thread's queue; it is never shown.
    HWND window = CreateWindowExW(0, u"HxVerdictGo", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(Event::Create(&g_go));
    HANDLE verdict = nullptr;
    ASSERT_TRUE(Event::Create(&verdict));
    Launcher::ExpectDriverVerdict(verdict);
    // The argument is added before the check that signals the verdict. A wait that returned early
    // would find the arguments without it.
    std::thread check([verdict] {
        (void)Event::Wait(g_go);
        Launcher::AddGameArgument("--driverwarning=late");
        (void)Launcher::CheckSystemStatus(verdict);  // no adapter rule: the verdict alone
    });
    // Posted, not sent: SendMessage to a window of the same thread would call SetGo at once, and
    // the test would pass without the wait handling anything.
    ASSERT_TRUE(PostMessageW(window, WM_APP + 7, 0, 0));
    // If this blocked without handling messages, g_go would never be set, the other thread would
    // never reach its verdict, and the test would hang.
    Launcher::WaitForDriverVerdict();
    // Read before the join on purpose, so that the wait alone has to guarantee that the argument
    // is there.
    EXPECT_EQ(Launcher::GetGameArguments(), "--driverwarning=late");
    check.join();
    Launcher::ExpectDriverVerdict(nullptr);
    (void)Event::Close(&verdict);
    (void)Event::Close(&g_go);
    DestroyWindow(window);
}

}  // namespace
