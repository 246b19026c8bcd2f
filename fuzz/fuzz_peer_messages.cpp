// Arbitrary bytes as what a peer sends after its handshake, to two running engines on loopback:
// a seed, whose upload side serves the peer's requests from its storage, and a leech, whose
// download side takes the peer's bitfield, haves and pieces into the picker, its requests and
// its storage. The first byte picks the engine; each input is one connection, held open for two
// of the engine's ticks. Nothing may crash, leak or break an invariant.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Swarm/SwarmNode.h"
#include "Platform/Net/Winsock.h"
#include "Swarm/PeerWire.h"
#include "System/Net/Net.h"

namespace {

struct Engines {
    std::string folder;
    SwarmTest::Payload payload;
    std::unique_ptr<SwarmTest::SwarmNode> nodes[2];

    Engines() {
        std::string pattern = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/hxfuzz-peers-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        folder = pattern;
        // Six pieces of 16 KiB over two files, the last piece short.
        payload = SwarmTest::Payload::Make({{"a.bin", 40000}, {"dir/b.bin", 50000}}, 16384, 7);
        nodes[0] = std::make_unique<SwarmTest::SwarmNode>(payload, folder + "/seed", true);
        nodes[1] = std::make_unique<SwarmTest::SwarmNode>(payload, folder + "/leech", false);
    }
    ~Engines() {
        nodes[0].reset();
        nodes[1].reset();
        (void)std::system(("rm -rf '" + folder + "'").c_str());
    }
};

Engines*& TheEngines() {
    static Engines* engines = nullptr;
    return engines;
}

void SendAll(SOCKET socket, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const int n = send(socket, bytes.data() + sent, int(bytes.size() - sent), 0);
        if (n <= 0)
            return;  // the engine closed the connection: what it did is what counts
        sent += size_t(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (TheEngines() == nullptr) {
        Net::Startup();
        TheEngines() = new Engines;
        // Their threads end before the process's modules shut down at exit.
        std::atexit([] { delete TheEngines(); });
    }
    Engines& engines = *TheEngines();
    if (size == 0)
        return 0;
    SwarmTest::SwarmNode& node = *engines.nodes[data[0] & 1];
    SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = Net::kLoopbackAddress;
    address.sin_port = htons(node.Port());
    if (socket == INVALID_SOCKET || connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        std::abort();  // the engine always listens
    SendAll(socket, Downloader::PeerWire::EncodeHandshake(engines.payload.infoHash, "-FZ0001-fuzzingpeer1"));
    SendAll(socket, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    (void)closesocket(socket);
    return 0;
}
