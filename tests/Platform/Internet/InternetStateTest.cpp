// The connection state against what `ip` lists of the machine's interfaces, here and, run once
// more as a child, in a network namespace of its own that has only its loopback (down), where an
// interface then comes and goes: the kept answer follows each change at the next call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "Platform/Internet/WinInet.h"

namespace {

constexpr char kChildVariable[] = "HX_INTERNET_STATE_CHILD";

std::string Output(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe)) {
            text += buffer;
        }
        pclose(pipe);
    }
    return text;
}

// An interface other than loopback that is up and has an address, as `ip` sees them.
bool IpListsAConnection() {
    std::istringstream lines(Output("ip -o addr show up 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, name;
        fields >> index >> name;
        if (!name.empty() && name != "lo") {
            return true;
        }
    }
    return false;
}

bool ToolMissing(const char* tool) {
    if (!Output(std::string("command -v ") + tool).empty()) {
        return false;
    }
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") {
        ADD_FAILURE() << tool << " is not installed";
    }
    return true;
}

TEST(InternetState, FollowsTheMachinesInterfaces) {
    if (ToolMissing("ip")) {
        GTEST_SKIP() << "ip is not installed";
    }
    DWORD flags = 0xFFFF;
    const BOOL connected = InternetGetConnectedState(&flags, 0);
    EXPECT_EQ(connected != FALSE, IpListsAConnection());
    EXPECT_EQ((flags & INTERNET_CONNECTION_LAN) != 0, connected != FALSE);
    EXPECT_EQ((flags & INTERNET_CONNECTION_OFFLINE) != 0, connected == FALSE);
    EXPECT_EQ(InternetGetConnectedState(nullptr, 0), connected);
    if (std::getenv(kChildVariable)) {
        EXPECT_FALSE(connected);  // the namespace has nothing but its loopback
        ASSERT_EQ(std::system("ip link add hxnet0 type veth peer name hxnet1 && "
                              "ip addr add 192.0.2.1/24 dev hxnet0 && ip link set hxnet0 up"),
                  0);
        EXPECT_TRUE(IpListsAConnection());
        EXPECT_TRUE(InternetGetConnectedState(nullptr, 0));
        ASSERT_EQ(std::system("ip link set hxnet0 down"), 0);
        EXPECT_FALSE(InternetGetConnectedState(nullptr, 0));
        ASSERT_EQ(std::system("ip link set hxnet0 up"), 0);
        EXPECT_TRUE(InternetGetConnectedState(nullptr, 0));
        ASSERT_EQ(std::system("ip link del hxnet0"), 0);
        EXPECT_FALSE(InternetGetConnectedState(nullptr, 0));
        return;
    }
    if (ToolMissing("unshare")) {
        GTEST_SKIP() << "unshare is not installed";
    }
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string child = std::string(kChildVariable) + "=1 unshare -rn '" + self +
                              "' --gtest_filter=InternetState.FollowsTheMachinesInterfaces 2>&1";
    const std::string output = Output(child + "; echo \"exit $?\"");
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
