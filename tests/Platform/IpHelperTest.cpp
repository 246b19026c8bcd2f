// The TCP table with each socket's owning process, over the host's sockets: a connection of a
// child process is its own, the other end and the listener are ours.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Platform/IpHelper.h"
#include "Platform/Process.h"
#include "Platform/Winsock.h"

namespace {

// Checks which process the TCP table names as the owner of a socket, using a real loopback
// connection. OwnerTable asks for the size, fetches the table and returns its rows as a copy that
// outlives the buffer. The main test listens, lets a Python child connect, and then looks up both
// ends and the listener by port. The child must stay alive until the tables have been read, since
// its socket goes when it exits.
std::vector<MIB_TCPROW_OWNER_PID> OwnerTable(TCP_TABLE_CLASS tableClass) {
    DWORD size = 0;
    EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, tableClass, 0), DWORD(ERROR_INSUFFICIENT_BUFFER));
    std::vector<unsigned char> buffer(size + 64 * sizeof(MIB_TCPROW_OWNER_PID));  // room for a few new ones
    size = DWORD(buffer.size());
    EXPECT_EQ(GetExtendedTcpTable(buffer.data(), &size, TRUE, AF_INET, tableClass, 0), 0u);
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    return std::vector<MIB_TCPROW_OWNER_PID>(table->table, table->table + table->dwNumEntries);
}

TEST(IpHelper, EachSocketsOwnerIsTheProcessThatHoldsIt) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one; getsockname then reads it back for the
    // child to connect to.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The child blocks reading its input, which keeps its socket open until pclose ends that
    // input.
    const std::string script = "import os, socket, sys; s = socket.create_connection(('127.0.0.1', " +
                               std::to_string(ntohs(address.sin_port)) +
                               ")); print(os.getpid(), s.getsockname()[1], flush=True); sys.stdin.read()";
    FILE* child = popen(("python3 -c \"" + script + "\"").c_str(), "w");
    ASSERT_NE(child, nullptr);
    // Waits for the child to connect, so both ends exist before the table is read.
    const SOCKET accepted = accept(listener, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    sockaddr_in far{};
    length = sizeof far;
    ASSERT_EQ(getpeername(accepted, reinterpret_cast<sockaddr*>(&far), &length), 0);

    DWORD childOwner = 0;
    DWORD ourEnd = 0;
    for (const MIB_TCPROW_OWNER_PID& row : OwnerTable(TCP_TABLE_OWNER_PID_CONNECTIONS)) {
        EXPECT_NE(row.dwState, DWORD(MIB_TCP_STATE_LISTEN));
        // Ports are compared as stored, in network byte order on both sides, so none is converted.
        // The child's row has the listener's port as its remote port, and ours is the mirror
        // image.
        if (row.dwLocalPort == far.sin_port && row.dwRemotePort == address.sin_port) {
            childOwner = row.dwOwningPid;
        }
        if (row.dwLocalPort == address.sin_port && row.dwRemotePort == far.sin_port) {
            ourEnd = row.dwOwningPid;
        }
    }
    EXPECT_EQ(ourEnd, GetCurrentProcessId());
    // The child's exact id is not known here, so the test asks only that the owner is found and is
    // not us.
    EXPECT_NE(childOwner, 0u);
    EXPECT_NE(childOwner, GetCurrentProcessId()) << "the child's end is the child's";
    DWORD listening = 0;
    for (const MIB_TCPROW_OWNER_PID& row : OwnerTable(TCP_TABLE_OWNER_PID_LISTENER)) {
        EXPECT_EQ(row.dwState, DWORD(MIB_TCP_STATE_LISTEN));
        // Other listeners on the machine are in the table too, and a row that does not match keeps
        // the value found so far.
        listening = row.dwLocalPort == address.sin_port ? row.dwOwningPid : listening;
    }
    EXPECT_EQ(listening, GetCurrentProcessId());
    (void)pclose(child);  // its input ends: it leaves
    (void)closesocket(accepted);
    (void)closesocket(listener);
    (void)WSACleanup();
}

// Each call breaks one condition: a table class without owners, a family other than AF_INET, and
// no place for the size. All three must report an invalid parameter, not a buffer that is too
// small.
TEST(IpHelper, OnlyTheOwnerTablesOfIPv4AreKnown) {
    DWORD size = 0;
    EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_BASIC_ALL, 0),
              DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, 23, TCP_TABLE_OWNER_PID_ALL, 0), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetExtendedTcpTable(nullptr, nullptr, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0),
              DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
