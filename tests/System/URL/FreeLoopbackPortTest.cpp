// The ports handed to the tests' servers and clients: never one that the kernel may give a
// connection made meanwhile, nor one that another test process was handed and has yet to bind.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "Platform/Net/Winsock.h"
#include "System/URL/HttpServers.h"

namespace {

// How many of the ports another process can lock in the lock file that the test processes share.
int LockableElsewhere(const std::set<int>& ports) {
    std::string list;
    for (const int port : ports) {
        list += (list.empty() ? "" : ",") + std::to_string(port);
    }
    const std::string script =
        "import fcntl, sys\n"
        "f = open('/tmp/hx-loopback-ports.lock', 'r+')\n"
        "n = 0\n"
        "for p in [" + list + "]:\n"
        "    try:\n"
        "        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, p)\n"
        "        n += 1\n"
        "    except OSError:\n"
        "        pass\n"
        "sys.exit(n)\n";
    const std::string program = TestSupport::FindProgram("python3");
    const int status = std::system(("'" + program + "' -c \"" + script + "\"").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Listens(int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(u_short(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool listening = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(s, 1) == 0;
    closesocket(s);
    return listening;
}

}  // namespace

TEST(FreeLoopbackPort, IsNeitherTheKernelsPickNorHandedToAnotherProcess) {
    int low = 0;
    int high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    ASSERT_GT(low, 0);
    // Enough ports that, drawn at random, some would repeat unless each is handed out once.
    std::set<int> ports;
    for (int i = 0; i < 300; ++i) {
        const int port = TestSupport::FreeLoopbackPort();
        ASSERT_GT(port, 0);
        EXPECT_TRUE(port < low || port > high) << port;
        EXPECT_TRUE(ports.insert(port).second) << port << " handed out twice";
    }
    EXPECT_EQ(LockableElsewhere(ports), 0);
    EXPECT_EQ(LockableElsewhere({1000}), 1);  // a port nobody was handed
    EXPECT_TRUE(Listens(*ports.begin()));
}
