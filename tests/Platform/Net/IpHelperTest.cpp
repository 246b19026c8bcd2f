// Which process holds a connection, from the host's TCP table and the process's own descriptors:
// a connection of a child process is its own, the other end is ours.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "Platform/Net/IpHelper.h"
#include "Platform/Process/Process.h"
#include "Platform/Net/Winsock.h"

namespace {

// The cheap question the channel asks: the child's end is held by the child, not by us, and sides
// no connection has are found in no row.
TEST(IpHelper, AConnectionIsHeldOnlyByTheProcessWithItsEnd) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string script = "import os, socket, time; s = socket.create_connection(('127.0.0.1', " +
                               std::to_string(ntohs(address.sin_port)) +
                               ")); print(os.getpid(), flush=True); time.sleep(60)";
    FILE* child = popen(("exec python3 -c \"" + script + "\"").c_str(), "r");
    ASSERT_NE(child, nullptr);
    const SOCKET accepted = accept(listener, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    unsigned childPid = 0;
    ASSERT_EQ(std::fscanf(child, "%u", &childPid), 1);
    sockaddr_in far{};
    length = sizeof far;
    ASSERT_EQ(getpeername(accepted, reinterpret_cast<sockaddr*>(&far), &length), 0);
    const MIB_TCPROW childEnd{MIB_TCP_STATE_ESTAB, far.sin_addr.s_addr, far.sin_port, address.sin_addr.s_addr,
                              address.sin_port};

    bool held = false;
    EXPECT_TRUE(Platform::TcpConnectionFound(childEnd, DWORD(childPid), held));
    EXPECT_TRUE(held) << "the child's end";
    held = true;
    EXPECT_TRUE(Platform::TcpConnectionFound(childEnd, GetCurrentProcessId(), held));
    EXPECT_FALSE(held) << "we hold the other end only";
    MIB_TCPROW nowhere = childEnd;
    nowhere.dwRemotePort = htons(uint16_t(ntohs(uint16_t(address.sin_port)) ^ 1));
    EXPECT_FALSE(Platform::TcpConnectionFound(nowhere, DWORD(childPid), held));

    kill(pid_t(childPid), SIGKILL);
    pclose(child);
    closesocket(accepted);
    closesocket(listener);
    WSACleanup();
}

}  // namespace
