// The message channel over loopback: request/reply round trips (throughput and the latency of
// one) beside a plain blocking TCP echo of a message of the same size in the same run, with the
// ratio of the two; and how long a client takes to notice that its server has gone, and how long
// a shutdown takes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

#include "Shared/CommChannel/CommTransport.h"
#include "Shared/CommChannel/HXcc.h"
#include "Support/BenchMain.h"
#include "System/Net/Net.h"
#include "System/Thread/Thread.h"

namespace {

using namespace CommChannel;
using Clock = std::chrono::steady_clock;

// A header frame: the count and the header.
constexpr int kMessageBytes = 4 + int(kHeaderSize);

int Accept(CommMessageHeader& message, void* context, Route&) {
    auto* server = static_cast<CServerChannel*>(context);
    return server->SendReply(message, kStatusAccepted);
}

int Ignore(CommMessageHeader&, void*, Route&) {
    return 0;
}

// A server that accepts every request, and a client connected to it.
struct ChannelPair {
    ChannelPair() {
        server.SetMessageHandler(Accept, &server);
        if (server.Listen(0, nullptr) != 0) {
            std::abort();
        }
        client = std::make_unique<CClientChannel>();
        client->SetMessageHandler(Ignore, nullptr);
        if (client->Connect(server.GetPort(), "127.0.0.1", nullptr) != 0) {
            std::abort();
        }
    }

    bool RoundTrip() {
        CommMessageHeader request;
        InitHeader(request, nullptr);
        request.code = kCodeRegister;
        CommMessageHeader reply;
        return client->Send(request, nullptr, &reply) == 0;
    }

    CServerChannel server;
    std::unique_ptr<CClientChannel> client;
};

bool ReceiveExactly(SOCKET socket, char* buffer, int length) {
    for (int done = 0; done < length;) {
        const int got = recv(socket, buffer + done, length - done, 0);
        if (got <= 0) {
            return false;
        }
        done += got;
    }
    return true;
}

bool SendExactly(SOCKET socket, const char* buffer, int length) {
    for (int done = 0; done < length;) {
        const int sent = send(socket, buffer + done, length - done, 0);
        if (sent <= 0) {
            return false;
        }
        done += sent;
    }
    return true;
}

// A blocking TCP echo of kMessageBytes messages on its own thread.
class EchoPair {
public:
    EchoPair() {
        SOCKET listener = ListenOn(0);
        sockaddr_in address;
        std::memset(&address, 0, sizeof(address));
        address.sin_addr.s_addr = Net::kLoopbackAddress;
        address.sin_port = htons(GetLocalPort(listener));
        if (!Net::Connect(address, m_client, 0, 0, true) || !WaitReadableFor(listener, 2000000, nullptr)) {
            std::abort();
        }
        sockaddr_in peer;
        if (!Net::Accept(listener, m_server, peer) || !Net::SetBlocking(m_server)) {
            std::abort();
        }
        (void)Net::CloseSocket(listener, false);  // always true
        if (!Thread::Create(Echo, this, &m_thread, "echo", 0, 0)) {
            std::abort();
        }
    }
    ~EchoPair() {
        (void)Net::CloseSocket(m_client, false);  // always true
        (void)Thread::WaitForExit(m_thread);      // it ends with the connection
        (void)Thread::Release(m_thread);
        (void)Net::CloseSocket(m_server, false);
    }

    bool RoundTrip() {
        char buffer[kMessageBytes] = {};
        return SendExactly(m_client, buffer, kMessageBytes) && ReceiveExactly(m_client, buffer, kMessageBytes);
    }

private:
    static uint32_t Echo(void* argument) {
        auto* self = static_cast<EchoPair*>(argument);
        char buffer[kMessageBytes];
        while (ReceiveExactly(self->m_server, buffer, kMessageBytes) &&
               SendExactly(self->m_server, buffer, kMessageBytes)) {
        }
        return 0;
    }

    SOCKET m_client = INVALID_SOCKET;
    SOCKET m_server = INVALID_SOCKET;
    Thread::Record* m_thread = nullptr;
};

// Microseconds per round trip over a few hundred of them.
template <typename Pair>
double MeasureRoundTrip(Pair& pair, int count) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (!pair.RoundTrip()) {
            std::abort();
        }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

void ChannelRoundTrip(benchmark::State& state) {
    ChannelPair channel;
    for (auto _ : state) {
        if (!channel.RoundTrip()) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    // The same run's echo and channel, measured back to back.
    EchoPair echo;
    const double echoMicroseconds = MeasureRoundTrip(echo, 500);
    const double channelMicroseconds = MeasureRoundTrip(channel, 500);
    state.counters["echo_us"] = echoMicroseconds;
    state.counters["channel_us"] = channelMicroseconds;
    state.counters["ratio"] = channelMicroseconds / echoMicroseconds;
}

void TcpEchoRoundTrip(benchmark::State& state) {
    EchoPair echo;
    for (auto _ : state) {
        if (!echo.RoundTrip()) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// From the server's end to the moment its client reports no connection.
void NoticeClosedPeer(benchmark::State& state) {
    for (auto _ : state) {
        auto channel = std::make_unique<ChannelPair>();
        const Clock::time_point start = Clock::now();
        channel->server.Shutdown();
        while (channel->client->IsConnected()) {
            (void)Thread::Sleep(1);  // polling only
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

// Shutting down a server with one connected client, then the client.
void ShutdownTime(benchmark::State& state) {
    for (auto _ : state) {
        auto channel = std::make_unique<ChannelPair>();
        if (!channel->RoundTrip()) {
            state.SkipWithError("round trip failed");
            break;
        }
        const Clock::time_point start = Clock::now();
        channel->server.Shutdown();
        channel->client->Shutdown();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

BENCHMARK(ChannelRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(TcpEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(NoticeClosedPeer)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(ShutdownTime)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    Net::Startup();
    const int result = BenchSupport::RunBenchmarks(argc, argv);
    (void)Net::Shutdown();  // always true
    return result;
}
