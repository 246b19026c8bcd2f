#include "Downloader/Glue/TestNetworks.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

#include "Support/TempFolder.h"
#include "Support/Xvfb.h"

namespace TestSupport {

namespace {

// The command's standard output and error, and its exit status.
int Run(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    std::array<char, 4096> buffer;
    for (size_t got; (got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        output.append(buffer.data(), got);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

// Runs the current test again as `unshare FLAGS bash SCRIPT FOLDER ARGUMENTS... TEST`, unless the
// marker in the environment says this is that run.
void EnterNetwork(const char* marker, const std::string& unshareFlags, const char* script, const std::string& arguments,
                  std::initializer_list<const char*> tools, bool& inside) {
    inside = std::getenv(marker) != nullptr;
    if (inside)
        return;
    for (const char* tool : tools) {
        if (!HaveTool(tool)) {
            if (UnderCI()) {
                FAIL() << tool << " is missing";
            }
            GTEST_SKIP() << tool << " is missing";
        }
    }
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    TempFolder folder;
    std::string output;
    const int status = Run("unshare " + unshareFlags + " bash " + Quoted(script) + " " + Quoted(folder.Path()) + " " +
                               arguments + " " + Quoted(std::filesystem::read_symlink("/proc/self/exe").string()) +
                               " --gtest_also_run_disabled_tests --gtest_filter=" + Quoted(name),
                           output);
    EXPECT_EQ(status, 0) << "the run inside the test's network failed:\n" << output;
    if (status == 0 && output.find("[  SKIPPED ]") != std::string::npos) {
        GTEST_SKIP() << output;
    }
}

}  // namespace

void EnterUpnpGateway(bool& inside) {
    EnterNetwork("HX_UPNP_GATEWAY", "-rnm", HX_UPNP_GATEWAY_SCRIPT, "", {"unshare", "ip", "nft", "miniupnpd", "upnpc"},
                 inside);
}

void EnterSilentNameServerNetwork(bool& inside) {
    const char* flags = geteuid() == 0 ? "-nm" : "-rnm";
    EnterNetwork("HX_LOCAL_NETWORK", flags, HX_AVAHI_NETWORK_SCRIPT, "silentdns", {"unshare", "ip", "python3"},
                 inside);
}

void EnterLocalNetwork(bool withService, bool& inside) {
    // avahi-daemon hands its runtime folder to its own user, which only real root can do.
    const char* flags = withService || geteuid() == 0 ? "-nm" : "-rnm";
    EnterNetwork("HX_LOCAL_NETWORK", flags, HX_AVAHI_NETWORK_SCRIPT, withService ? "avahi" : "none",
                 {"unshare", "ip", "dbus-daemon", "avahi-daemon"}, inside);
}

void EnterSwarmNetwork(int peers, bool& inside) {
    EnterNetwork("HX_SWARM_NETWORK", "-nm", HX_SWARM_NETWORK_SCRIPT, std::to_string(peers), {"unshare", "ip", "nft"},
                 inside);
}

std::string SwarmPeerNamespace(int peer) {
    return "hxpeer" + std::to_string(peer);
}

std::string GatewayDescriptionUrl() {
    const char* url = std::getenv("HX_UPNP_GATEWAY");
    return url ? url : "";
}

std::string GatewayMappings() {
    std::string output;
    if (Run("upnpc -u " + Quoted(GatewayDescriptionUrl()) + " -l", output) != 0)
        return "upnpc failed: " + output;
    // " 0 TCP  7000->10.77.0.2:7000  'libminiupnpc' '' 604800"
    static const std::regex entry(R"(^\s*\d+\s+(TCP|UDP)\s+(\d+->[0-9.]+:\d+)\s+('[^']*'))");
    std::set<std::string> entries;  // the gateway lists its newest entry first
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, entry))
            entries.insert(match[1].str() + ' ' + match[2].str() + ' ' + match[3].str() + '\n');
    }
    std::string mappings;
    for (const std::string& line : entries)
        mappings += line;
    return mappings;
}

bool MapWithUpnpc(int port) {
    std::string output;
    const std::string text = std::to_string(port);
    return Run("upnpc -u " + Quoted(GatewayDescriptionUrl()) + " -a " + kLanAddress + " " + text + " " + text + " TCP",
               output) == 0 &&
           output.find("is redirected to internal") != std::string::npos;
}

}  // namespace TestSupport

// Avahi's compatibility library talks to the daemon through libdbus, whose own two locks
// ThreadSanitizer sees taken in both orders on one thread (processing a result, and releasing a
// reference); neither lock is ours.
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:libdbus-1.so\n";
}
