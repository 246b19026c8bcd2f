// Whether a process holds the far end of a loopback connection, from the system's TCP table,
// while other connections come and go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#undef FIONBIO  // the host's; Winsock's replaces it

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Channel/ChannelToken.h"
#include "Platform/Net/IpHelper.h"
#include "Platform/Process/Process.h"
#include "Platform/Net/Winsock.h"
#include "Support/TempFolder.h"

namespace {

// A listener on loopback and a connection to it, both of this process; the accepted end.
struct Connection {
    SOCKET listener = INVALID_SOCKET;
    SOCKET near = INVALID_SOCKET;
    SOCKET accepted = INVALID_SOCKET;
    sockaddr_in address{};

    Connection() {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener = socket(AF_INET, SOCK_STREAM, 0);
        int length = sizeof address;
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener, 64), 0);
        EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        near = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(near, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        accepted = accept(listener, nullptr, nullptr);
        EXPECT_NE(accepted, INVALID_SOCKET);
    }
    ~Connection() {
        (void)closesocket(accepted);
        (void)closesocket(near);
        (void)closesocket(listener);
    }
};

TEST(ChannelToken, TheProcessHoldingAConnectionIsKnownWhileOthersComeAndGo) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    {
        Connection connection;
        // Connections that come and go on another listener until the looks are done (bounded).
        Connection churn;
        std::atomic<bool> done{false};
        std::thread accepter([&] {
            while (!done.load()) {
                const SOCKET accepted = accept(churn.listener, nullptr, nullptr);
                (void)closesocket(accepted);
            }
        });
        std::thread connecter([&] {
            for (int made = 0; made < 200000 && !done.load(); ++made) {
                const SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
                (void)connect(client, reinterpret_cast<sockaddr*>(&churn.address), sizeof churn.address);
                (void)closesocket(client);
            }
        });
        int ours = 0;
        int others = 0;
        constexpr int kLooks = 100;
        for (int look = 0; look < kLooks; ++look) {
            ours += ChannelToken::ConnectionIsProcess(connection.accepted, GetCurrentProcessId()) ? 1 : 0;
            others += ChannelToken::ConnectionIsProcess(connection.accepted, DWORD(getppid())) ? 1 : 0;
        }
        done.store(true);
        connecter.join();
        // The accepter may wait in accept: one more connection wakes it.
        const SOCKET last = socket(AF_INET, SOCK_STREAM, 0);
        (void)connect(last, reinterpret_cast<sockaddr*>(&churn.address), sizeof churn.address);
        accepter.join();
        (void)closesocket(last);
        EXPECT_EQ(ours, kLooks);
        EXPECT_EQ(others, 0);
    }
    (void)WSACleanup();
}

// The table as the system prints it, served through pipes: each read of the table gets a pipe of
// its own, the next one named before this one is written, so a test decides what every read sees.
class ServedTable {
public:
    explicit ServedTable(std::function<std::string(int read)> text) {
        MakePipe(0);
        m_writer = std::thread([this, text] {
            for (int read = 0;; ++read) {
                const int pipe = open(PipePath(read).c_str(), O_WRONLY | O_CLOEXEC);
                if (m_done.load()) {
                    (void)close(pipe);
                    return;
                }
                MakePipe(read + 1);  // this read took its pipe's name already
                const std::string served = text(read);
                EXPECT_EQ(write(pipe, served.data(), served.size()), ssize_t(served.size()));
                m_reads.store(read + 1);  // before the reader sees the end
                (void)close(pipe);
            }
        });
    }
    ~ServedTable() {
        Platform::SetTcpTableSource(nullptr);
        m_done.store(true);
        // The writer waits in the open of the next read's pipe.
        const int release = open(PipePath(m_reads.load()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        m_writer.join();
        (void)close(release);
    }
    int Reads() const { return m_reads.load(); }

private:
    std::string PipePath(int read) const { return m_folder.Join("tcp" + std::to_string(read)); }
    void MakePipe(int read) {
        EXPECT_EQ(mkfifo(PipePath(read).c_str(), 0600), 0);
        Platform::SetTcpTableSource(PipePath(read).c_str());
    }

    TestSupport::TempFolder m_folder;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_reads{0};
    std::thread m_writer;
};

// The host's line for the connecting end of a connection, as the system prints it.
std::string HostLineOf(const Connection& connection) {
    sockaddr_in near{};
    int length = sizeof near;
    EXPECT_EQ(getsockname(connection.near, reinterpret_cast<sockaddr*>(&near), &length), 0);
    char sides[32];
    std::snprintf(sides, sizeof sides, "%08X:%04X %08X:%04X", unsigned(near.sin_addr.s_addr), ntohs(near.sin_port),
                  unsigned(connection.address.sin_addr.s_addr), ntohs(connection.address.sin_port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        if (line.find(sides) != std::string::npos) {
            return line + "\n";
        }
    }
    ADD_FAILURE() << "no line for " << sides;
    return {};
}

const char kHeading[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// The system gives its table in pieces, and a row can slip between two of them while others go:
// a look that misses the row of a connection we hold looks again.
TEST(ChannelToken, ARowMissedByALookIsLookedForAgain) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    {
        Connection connection;
        const std::string line = HostLineOf(connection);
        ASSERT_FALSE(line.empty());
        struct Case {
            const char* what;
            int missedLooks;                  // looks whose reads lack the row; each look reads once
            std::vector<const char*> states;  // the rows with the connection's sides, in order
            bool found;
            int reads;
        };
        const Case cases[] = {
            {"at once", 0, {"01"}, true, 1},
            {"after one missed look", 1, {"01"}, true, 2},
            {"after two missed looks", 2, {"01"}, true, 3},
            {"never: three looks", 3, {"01"}, false, 3},
            {"an earlier connection's row before it", 0, {"06", "01"}, true, 1},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::string shown;
            for (const char* state : c.states) {
                std::string row = line;
                row.replace(row.find(" 01 "), 4, std::string(" ") + state + " ");
                shown += row;
            }
            bool found = false;
            int reads = 0;
            {
                ServedTable table([&](int read) { return kHeading + (read < c.missedLooks ? "" : shown); });
                found = ChannelToken::ConnectionIsProcess(connection.accepted, GetCurrentProcessId());
                reads = table.Reads();
            }
            EXPECT_EQ(found, c.found);
            EXPECT_EQ(reads, c.reads);
        }
    }
    (void)WSACleanup();
}

}  // namespace
