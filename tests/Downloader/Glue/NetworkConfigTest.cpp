// The firewall set-up of a run against the firewall model: the port opens during the run, and
// afterwards every rule, the UPnP framework included, is back exactly as it was.
#include "Glue/NetworkConfig.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Platform/Core/Com.h"
#include "Platform/Net/Firewall.h"
#include "Platform/File/Path.h"
#include "Platform/Process/Process.h"

namespace {

constexpr uint32_t kPort = 6881;

// Flattens a state to one line, so that two snapshots compare with a single expectation and a
// mismatch prints both. The web rule, for example, comes out as "port(80/6 web 1)", 6 being TCP.
// Rules appear in list order, so one put back at another position counts as a difference.
std::string Describe(const Platform::FirewallState& state) {
    std::ostringstream out;
    out << "on=" << state.firewallOn << " upnp=" << state.upnpService;
    for (const auto& port : state.ports)
        out << " port(" << port.port << "/" << port.protocol << " " << port.name << " " << port.enabled << ")";
    for (const auto& program : state.applications)
        out << " program(" << program.path << " " << program.name << " " << program.enabled << ")";
    return out.str();
}

// The context is the vector given to CNetworkConfig with this function. The text is copied into
// it, so the pointer is needed only during the call.
void Collect(const char* text, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(text);
}

// The result points into the state passed in, so callers keep the snapshot in a named variable for
// as long as they use it. The protocol has to match as well, because Initial lists a disabled UDP
// rule with the same number ahead of the TCP one.
const Platform::FirewallPort* FindPort(const Platform::FirewallState& state, LONG number) {
    for (const auto& port : state.ports)
        if (port.port == number && port.protocol == NET_FW_IP_PROTOCOL_TCP)
            return &port;
    return nullptr;
}

class NetworkConfigTest : public ::testing::Test {
protected:
    // The firewall model is reached through free functions, so whatever one test sets would
    // outlast it. The test of the failed calls depends on this reset: it sets no state and
    // compares with a default one.
    void SetUp() override { Platform::ResetSystemModels(); }
    void TearDown() override { Platform::ResetSystemModels(); }

    // The engine's two calls: before listening, and after with the listen port.
    static void Setup(CNetworkConfig& network) {
        network.SetupFirewall(0, 0);
        network.SetupFirewall(kPort, 1);
    }

    // The network objects are locals of the test bodies, so they are gone before this vector that
    // they report into.
    std::vector<std::string> m_messages;
};

// An enabled flag is read only when the flag for its rule is set; otherwise Initial adds no such
// rule.
struct Scenario {
    const char* name;
    bool upnpService;
    bool portRule;  // a rule for the port before the run
    bool portRuleEnabled;
    bool programRule;
    bool programRuleEnabled;
};

// The rows with a disabled rule tell putting back from deleting: a port rule that the run turned
// on must end up off, not removed. In the last row everything is already on, so the restore must
// not take earlier rules for its own.
const Scenario kScenarios[] = {
    {"rules absent", false, false, false, false, false},
    {"port rule present", false, true, true, false, false},
    {"port rule present but disabled", false, true, false, false, false},
    {"framework on", true, false, false, false, false},
    {"framework on and port rule disabled", true, true, false, false, false},
    {"program rule present but disabled", false, false, false, true, false},
    {"program rule present", true, true, true, true, true},
};

Platform::FirewallState Initial(const Scenario& scenario, const std::string& program) {
    Platform::FirewallState state;
    state.upnpService = scenario.upnpService;
    state.ports.push_back({80, NET_FW_IP_PROTOCOL_TCP, "web", true});
    // This rule has the run's port number but another protocol. Code that matched by number alone
    // would take it for the port's earlier rule, and the comparison after the restore would show
    // the change.
    state.ports.push_back({kPort, NET_FW_IP_PROTOCOL_UDP, "other protocol", false});
    if (scenario.portRule)
        state.ports.push_back({kPort, NET_FW_IP_PROTOCOL_TCP, "earlier rule", scenario.portRuleEnabled});
    if (scenario.programRule)
        state.applications.push_back({program, "earlier program", scenario.programRuleEnabled});
    return state;
}

// Gives the path under which the scenarios list the test's own executable. GetModuleFileNameW
// returns the length without the terminating null, so the wide string holds just the path.
std::string RunningProgram() {
    OLECHAR path[1024] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, 1024);
    return Platform::ToUtf8(Platform::WideString(path, length));
}

TEST_F(NetworkConfigTest, EveryScenarioOpensThePortAndRestoresTheFirewallExactly) {
    const std::string program = RunningProgram();
    // Two authorise values times seven scenarios give 14 network objects, each used for two runs.
    for (const bool authorise : {false, true}) {
        for (const Scenario& scenario : kScenarios) {
            SCOPED_TRACE(std::string(scenario.name) + (authorise ? ", program authorised" : ""));
            const Platform::FirewallState before = Initial(scenario, program);
            Platform::SetFirewallState(before);
            CNetworkConfig network(&Collect, &m_messages, authorise);
            // Two runs of one session: the second takes the state before anew and restores it too.
            for (int run = 0; run < 2; ++run) {
                Setup(network);
                const Platform::FirewallState during = Platform::GetFirewallState();
                const Platform::FirewallPort* open = FindPort(during, kPort);
                ASSERT_NE(open, nullptr);
                EXPECT_TRUE(open->enabled);
                // The framework must be on during the run even where the scenario starts with it
                // off; the comparison after the restore then requires it off again.
                EXPECT_TRUE(during.upnpService);
                // Initial adds a program rule only if the scenario asks for one, so any other
                // entry here comes from the authorisation.
                const bool programRuleThere = !during.applications.empty();
                EXPECT_EQ(programRuleThere, authorise || scenario.programRule);
                // Without authorisation an earlier disabled program rule may stay disabled, so the
                // enabled state is required only here.
                if (authorise) {
                    EXPECT_TRUE(during.applications.back().enabled);
                }
                network.RestoreFirewall();
                EXPECT_EQ(Describe(Platform::GetFirewallState()), Describe(before));
            }
        }
    }
}

// A run whose engine restarts may listen on another port each time; the restore puts back every
// port's rule: one that was absent goes, one that was disabled is disabled again, and a port
// opened twice keeps the state from before its first opening.
TEST_F(NetworkConfigTest, ARunThatListensOnSeveralPortsRestoresEachPortsRule) {
    constexpr uint32_t kSecond = kPort + 1;
    constexpr uint32_t kThird = kPort + 2;
    Platform::FirewallState before;
    before.ports.push_back({kSecond, NET_FW_IP_PROTOCOL_TCP, "earlier rule", false});
    before.ports.push_back({kThird, NET_FW_IP_PROTOCOL_TCP, "kept rule", true});
    Platform::SetFirewallState(before);
    CNetworkConfig network(&Collect, &m_messages, false);
    // The first port has no rule before and is opened twice. At its second opening the rule is
    // there and enabled; were that taken as the state before, the restore would leave 6881 behind.
    for (const uint32_t port : {kPort, kSecond, kPort, kThird}) {
        network.SetupFirewall(0, 0);
        network.SetupFirewall(port, 1);
    }
    const Platform::FirewallState during = Platform::GetFirewallState();
    for (const uint32_t port : {kPort, kSecond, kThird}) {
        const Platform::FirewallPort* open = FindPort(during, LONG(port));
        ASSERT_NE(open, nullptr) << port;
        EXPECT_TRUE(open->enabled) << port;
    }
    network.RestoreFirewall();
    // Expected again are 6882 disabled and 6883 enabled, in that order, with no rule for 6881.
    EXPECT_EQ(Describe(Platform::GetFirewallState()), Describe(before));
}

TEST_F(NetworkConfigTest, AFirewallThatIsOffIsNeitherChangedNorRestored) {
    Platform::FirewallState before;
    before.firewallOn = false;
    Platform::SetFirewallState(before);
    // Authorising is on, so a program rule would also show up as a change if the off state were
    // ignored.
    CNetworkConfig network(&Collect, &m_messages, true);
    Setup(network);
    network.RestoreFirewall();
    EXPECT_EQ(Describe(Platform::GetFirewallState()), Describe(before));
    ASSERT_FALSE(m_messages.empty());
    // The last message is read after the restore, so the restore has put no other text behind this
    // one.
    EXPECT_EQ(m_messages.back(), "Microsoft firewall not present or turned off (disabled).");
    for (const auto& message : m_messages)
        EXPECT_EQ(message.find("Restoring"), std::string::npos) << message;
}

TEST_F(NetworkConfigTest, PhaseZeroLeavesThePortAlone) {
    Platform::SetFirewallState(Platform::FirewallState());
    CNetworkConfig network(&Collect, &m_messages, false);
    // Only the first of the engine's two calls is made, as in a run that ends before it listens.
    // The framework is already on by then, so the restore has something to put back although no
    // port was opened.
    network.SetupFirewall(0, 0);
    const Platform::FirewallState during = Platform::GetFirewallState();
    EXPECT_TRUE(during.ports.empty());
    EXPECT_TRUE(during.upnpService);
    network.RestoreFirewall();
    EXPECT_FALSE(Platform::GetFirewallState().upnpService);
}

// A failed call is reported with its result and the run goes on; what did change is put back.
TEST_F(NetworkConfigTest, FailedCallsAreReportedAndTheRestStillRestores) {
    struct Case {
        const char* call;
        const char* message;
    };
    // The number in the texts is E_FAIL, 0x80004005, printed as a signed 32-bit decimal:
    // 2147500037 - 4294967296 = -2147467259.
    const Case cases[] = {
        {"INetFwOpenPorts::Add", "Error - Microsoft firewall(EnableFirewallPort) Add: failed: -2147467259"},
        {"INetFwService::put_Enabled", "Error - Microsoft firewall(service) put_Enabled failed: -2147467259"},
        {"INetFwProfile::get_Services", "Microsoft firewall not present or turned off (disabled)."},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.call);
        // Clears the failure planted by the case before, so that just one call fails in each case.
        Platform::SetFirewallResults(Platform::FirewallResults());
        Platform::SetFirewallCallResult(entry.call, E_FAIL);
        m_messages.clear();
        CNetworkConfig network(&Collect, &m_messages, false);
        Setup(network);
        // The text may stand anywhere in the list, since the run goes on and reports further steps
        // after the failure.
        bool reported = false;
        for (const auto& message : m_messages)
            reported = reported || message == entry.message;
        EXPECT_TRUE(reported);
        Platform::SetFirewallResults(Platform::FirewallResults());  // the restore's calls succeed
        network.RestoreFirewall();
        // No case sets a state, so each starts from what the one before restored.
        EXPECT_EQ(Describe(Platform::GetFirewallState()), Describe(Platform::FirewallState()));
    }
}

TEST_F(NetworkConfigTest, TheMessagesOfARunNameThePortAndTheRestoredFramework) {
    Platform::SetFirewallState(Platform::FirewallState());
    CNetworkConfig network(&Collect, &m_messages, false);
    Setup(network);
    network.RestoreFirewall();
    // The first call gives 4 texts, the second 6 and the restore 4, and the comparison fixes their
    // order too. The second call enables the framework again although it is already on; the
    // restore still goes back to false, the value from before the first call.
    const std::vector<std::string> expected = {
        "Creating Firewall interface",
        "Success!",
        "Enabling Microsoft Firewall UPnP Framework",
        "Success!",
        "Creating Firewall interface",
        "Success!",
        "Creating Microsoft Firewall Rule: Halvorix Downloader: 6881",
        "Success!",
        "Enabling Microsoft Firewall UPnP Framework",
        "Success!",
        "Restoring UPnP value to false under Windows Firewall",
        "Success!",
        "Removing port 6881 from Windows Firewall",
        "Success!",
    };
    EXPECT_EQ(m_messages, expected);
}

}  // namespace
