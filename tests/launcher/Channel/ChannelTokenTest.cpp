// The owner of a loopback connection, from the system's TCP table, while other connections come
// and go: the table grows between the call that sizes it and the call that fills it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Channel/ChannelToken.h"
#include "Platform/Process.h"
#include "Platform/Winsock.h"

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

TEST(ChannelToken, TheOwnerOfAConnectionIsFoundWhileOthersComeAndGo) {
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
        int found = 0;
        int ours = 0;
        constexpr int kLooks = 100;
        for (int look = 0; look < kLooks; ++look) {
            DWORD owner = 0;
            if (ChannelToken::ConnectionOwner(connection.accepted, owner)) {
                ++found;
                ours += owner == GetCurrentProcessId() ? 1 : 0;
            }
        }
        done.store(true);
        connecter.join();
        // The accepter may wait in accept: one more connection wakes it.
        const SOCKET last = socket(AF_INET, SOCK_STREAM, 0);
        (void)connect(last, reinterpret_cast<sockaddr*>(&churn.address), sizeof churn.address);
        accepter.join();
        (void)closesocket(last);
        EXPECT_EQ(found, kLooks);
        EXPECT_EQ(ours, kLooks);
    }
    (void)WSACleanup();
}

}  // namespace
