// The TCP table with each socket's owning process, over the host's sockets: a connection of a
// child process is its own, the other end and the listener are ours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#undef FIONBIO  // the host's, from its mount header; Winsock's replaces it

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Net/IpHelper.h"
#include "Platform/Process/Process.h"
#include "Platform/Net/Winsock.h"

namespace {

// Asked as Windows programs ask: again with the size the last answer gave, since other
// processes open connections between the two calls (a test beside this one may open hundreds).
std::vector<MIB_TCPROW_OWNER_PID> OwnerTable(TCP_TABLE_CLASS tableClass) {
    DWORD size = 0;
    EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, tableClass, 0), DWORD(ERROR_INSUFFICIENT_BUFFER));
    std::vector<unsigned char> buffer;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 20 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.assign(size + 64 * sizeof(MIB_TCPROW_OWNER_PID), 0);  // room for a few new ones
        size = DWORD(buffer.size());
        result = GetExtendedTcpTable(buffer.data(), &size, TRUE, AF_INET, tableClass, 0);
    }
    EXPECT_EQ(result, 0u);
    if (result != 0)
        return {};
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    return std::vector<MIB_TCPROW_OWNER_PID>(table->table, table->table + table->dwNumEntries);
}

TEST(IpHelper, EachSocketsOwnerIsTheProcessThatHoldsIt) {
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
    const std::string script = "import os, socket, sys; s = socket.create_connection(('127.0.0.1', " +
                               std::to_string(ntohs(address.sin_port)) +
                               ")); print(os.getpid(), s.getsockname()[1], flush=True); sys.stdin.read()";
    FILE* child = popen(("python3 -c \"" + script + "\"").c_str(), "w");
    ASSERT_NE(child, nullptr);
    const SOCKET accepted = accept(listener, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    sockaddr_in far{};
    length = sizeof far;
    ASSERT_EQ(getpeername(accepted, reinterpret_cast<sockaddr*>(&far), &length), 0);

    DWORD childOwner = 0;
    DWORD ourEnd = 0;
    for (const MIB_TCPROW_OWNER_PID& row : OwnerTable(TCP_TABLE_OWNER_PID_CONNECTIONS)) {
        EXPECT_NE(row.dwState, DWORD(MIB_TCP_STATE_LISTEN));
        if (row.dwLocalPort == far.sin_port && row.dwRemotePort == address.sin_port) {
            childOwner = row.dwOwningPid;
        }
        if (row.dwLocalPort == address.sin_port && row.dwRemotePort == far.sin_port) {
            ourEnd = row.dwOwningPid;
        }
    }
    EXPECT_EQ(ourEnd, GetCurrentProcessId());
    EXPECT_NE(childOwner, 0u);
    EXPECT_NE(childOwner, GetCurrentProcessId()) << "the child's end is the child's";
    DWORD listening = 0;
    for (const MIB_TCPROW_OWNER_PID& row : OwnerTable(TCP_TABLE_OWNER_PID_LISTENER)) {
        EXPECT_EQ(row.dwState, DWORD(MIB_TCP_STATE_LISTEN));
        listening = row.dwLocalPort == address.sin_port ? row.dwOwningPid : listening;
    }
    EXPECT_EQ(listening, GetCurrentProcessId());
    (void)pclose(child);  // its input ends: it leaves
    (void)closesocket(accepted);
    (void)closesocket(listener);
    (void)WSACleanup();
}

bool WriteText(const char* path, const std::string& text) {
    const int file = open(path, O_WRONLY | O_CLOEXEC);
    const bool written = file >= 0 && write(file, text.data(), text.size()) == ssize_t(text.size());
    if (file >= 0)
        close(file);
    return written;
}

// The next process made in this process's namespace gets the number after `last`.
bool NumberNext(pid_t last) {
    return WriteText("/proc/sys/kernel/ns_last_pid", std::to_string(last));
}

// In a process-id namespace of its own: a creator numbered 200 connects to our listener and then
// starts an heir numbered 10, which inherits the connection. Writes "<creator> <heir> <owner>",
// the owner being what the table names for the connection's creating end.
void CreatorAndLowerNumberedHeir(int report) {
    WSADATA data;
    const SOCKET listener = WSAStartup(0x0202, &data) == 0 ? socket(AF_INET, SOCK_STREAM, 0) : INVALID_SOCKET;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    int ready[2], done[2];
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe(ready) != 0 || pipe(done) != 0 || !NumberNext(199))
        return;
    const pid_t creator = fork();
    if (creator == 0) {
        close(done[1]);
        const SOCKET connection = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !NumberNext(9))
            _exit(1);
        const pid_t heir = fork();
        char byte = 0;
        if (heir == 0) {
            (void)read(done[0], &byte, 1);  // holds its inherited copy until we are done
            _exit(0);
        }
        const std::string numbers = std::to_string(getpid()) + " " + std::to_string(heir) + " ";
        (void)write(ready[1], numbers.data(), numbers.size());
        (void)read(done[0], &byte, 1);
        (void)waitpid(heir, nullptr, 0);
        _exit(0);
    }
    close(ready[1]);
    char numbers[64] = {};
    const ssize_t got = read(ready[0], numbers, sizeof numbers - 1);
    const SOCKET accepted = accept(listener, nullptr, nullptr);
    sockaddr_in far{};
    length = sizeof far;
    DWORD owner = 0;
    if (got > 0 && accepted != INVALID_SOCKET &&
        getpeername(accepted, reinterpret_cast<sockaddr*>(&far), &length) == 0) {
        for (const MIB_TCPROW_OWNER_PID& row : OwnerTable(TCP_TABLE_OWNER_PID_CONNECTIONS)) {
            if (row.dwLocalPort == far.sin_port && row.dwRemotePort == address.sin_port)
                owner = row.dwOwningPid;
        }
    }
    const std::string line = std::string(numbers) + std::to_string(owner);
    (void)write(report, line.data(), line.size());
    close(done[1]);
    (void)waitpid(creator, nullptr, 0);
}

// Runs the scenario as the first process of a new process-id namespace, with the /proc of that
// namespace (in a user namespace of its own, so without privileges), and gives what it reported.
std::string ReportFromOwnProcessNamespace(void (*scenario)(int report)) {
    int report[2];
    if (pipe(report) != 0)
        return "no pipe";
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    const pid_t outer = fork();
    if (outer == 0) {
        close(report[0]);
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0 || !WriteText("/proc/self/setgroups", "deny") ||
            !WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            _exit(1);
        const pid_t first = fork();
        if (first == 0) {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(1);
            scenario(report[1]);
            _exit(0);
        }
        (void)waitpid(first, nullptr, 0);
        _exit(0);
    }
    close(report[1]);
    std::string text;
    char piece[256];
    ssize_t count;
    while ((count = read(report[0], piece, sizeof piece)) > 0)
        text.append(piece, size_t(count));
    close(report[0]);
    (void)waitpid(outer, nullptr, 0);
    return text;
}

// A child that inherited a copy of a connection holds it as well, and after the numbers wrapped
// it can have the lower number: the owner is still the process that made the connection.
TEST(IpHelper, AChildHoldingAnInheritedCopyIsNotTheOwnerWhateverItsNumber) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's own thread makes every forked child threaded, and a threaded "
                    "process cannot enter a user namespace";
#endif
    const std::string report = ReportFromOwnProcessNamespace(CreatorAndLowerNumberedHeir);
    unsigned creator = 0, heir = 0, owner = 0;
    ASSERT_EQ(std::sscanf(report.c_str(), "%u %u %u", &creator, &heir, &owner), 3) << report;
    ASSERT_EQ(creator, 200u);
    ASSERT_EQ(heir, 10u) << "the heir has the lower number";
    EXPECT_EQ(owner, creator);
}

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

TEST(IpHelper, OnlyTheOwnerTablesOfIPv4AreKnown) {
    DWORD size = 0;
    EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_BASIC_ALL, 0),
              DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, 23, TCP_TABLE_OWNER_PID_ALL, 0), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetExtendedTcpTable(nullptr, nullptr, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0),
              DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
