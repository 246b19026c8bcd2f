// The peer wire against real clients: transmission-cli, aria2c and python3-libtorrent's session
// each seed a multi-file torrent
// made by mktorrent (no tracker; encryption tolerated, DHT, PEX, local discovery and uTP off) and we
// connect to its listening port directly, exchange handshakes, read its bitfield, show interest,
// wait for the unchoke and fetch every block, checking each piece's SHA-1 and the bytes against
// the source files.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "BitTorrent/TorrentInfo.h"
#include "Glue/DownloaderUtil.h"
#include "Support/TempFolder.h"
#include "Swarm/PeerWire.h"
#include "System/Net/Net.h"
#include "System/Thread/Thread.h"

namespace {

using namespace Downloader;
using namespace Downloader::PeerWire;

bool HaveTool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A seeding client: its program and the command that seeds the torrent from the data folder.
struct SeedClient {
    const char* program;
    std::string (*command)(const std::string& folder, const std::string& data, u_short port);
};

std::string TransmissionSeed(const std::string& folder, const std::string& data, u_short port) {
    std::ofstream(folder + "/config/settings.json")
        << R"({"dht-enabled": false, "lpd-enabled": false, "pex-enabled": false, "utp-enabled": false,
              "port-forwarding-enabled": false, "rpc-enabled": false, "encryption": 0})";
    return "transmission-cli -g " + folder + "/config -w " + data + " -p " + std::to_string(port) + " -et -M -D -U " +
           folder + "/t.torrent";
}

// The session without its default plugins (so no PEX), plain connections only.
std::string LibtorrentSeed(const std::string& folder, const std::string& data, u_short port) {
    std::ofstream(folder + "/seed.py") << R"(import sys, time
import libtorrent as lt
settings = {"listen_interfaces": "127.0.0.1:" + sys.argv[1], "enable_dht": False, "enable_lsd": False,
            "enable_upnp": False, "enable_natpmp": False, "enable_outgoing_utp": False,
            "enable_incoming_utp": False, "in_enc_policy": 2, "out_enc_policy": 2}
session = lt.session(settings, 0)
session.add_torrent({"ti": lt.torrent_info(sys.argv[2]), "save_path": sys.argv[3]})
for _ in range(600):
    time.sleep(0.1)
)";
    return "/usr/bin/python3 " + folder + "/seed.py " + std::to_string(port) + " " + folder + "/t.torrent " + data;
}

bool HaveLibtorrent() {
    return std::system("/usr/bin/python3 -c 'import libtorrent' >/dev/null 2>&1") == 0;
}

std::string Aria2Seed(const std::string& folder, const std::string& data, u_short port) {
    return "aria2c -q --dir=" + data + " --listen-port=" + std::to_string(port) +
           " --check-integrity=true --seed-ratio=0.0 --enable-dht=false --enable-dht6=false --bt-enable-lpd=false"
           " --enable-peer-exchange=false --bt-require-crypto=false --file-allocation=none " +
           folder + "/t.torrent";
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

u_short FreePort() {
    SOCKET probe = INVALID_SOCKET;
    if (!Net::Listen(0, probe, false, 1, Net::kKeepBufferSize, Net::kKeepBufferSize))
        return 0;
    sockaddr_in address = {};
    int length = sizeof address;
    const int result = getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    (void)Net::CloseSocket(probe, false);  // only its number is wanted
    return result == 0 ? ntohs(address.sin_port) : 0;
}

// A blocking connection with a receive buffer; every wait is bounded.
class Peer {
public:
    ~Peer() { (void)Net::CloseSocket(m_socket, true); }  // nothing left to report at the end

    bool Connect(u_short port) {
        sockaddr_in address = {};
        address.sin_addr.s_addr = Net::kLoopbackAddress;
        address.sin_port = htons(port);
        return Net::Connect(address, m_socket, Net::kKeepBufferSize, Net::kKeepBufferSize, true);
    }
    bool Send(const std::string& bytes) {
        return send(m_socket, bytes.data(), int(bytes.size()), 0) == int(bytes.size());
    }
    // Waits up to 10 s in all for at least count bytes.
    bool Need(size_t count) {
        for (int round = 0; m_buffer.size() < count && round < 100; ++round) {
            SOCKET readable[2] = {m_socket, INVALID_SOCKET};
            if (!Net::Select(readable, nullptr, 100000))
                continue;
            char chunk[65536];
            const int got = recv(m_socket, chunk, sizeof chunk, 0);
            if (got <= 0)
                return false;
            m_buffer.append(chunk, size_t(got));
        }
        return m_buffer.size() >= count;
    }
    // The next whole frame; kNeedMore when the peer closed or went quiet.
    FrameResult NextFrame(uint32_t pieceCount, Message& message) {
        if (!Need(4))
            return FrameResult::kNeedMore;
        const auto* bytes = reinterpret_cast<const uint8_t*>(m_buffer.data());
        const uint32_t length =
            uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
        if (length <= kDefaultMaxMessageLength && !Need(4 + size_t(length)))
            return FrameResult::kNeedMore;
        return ReadFrame(reinterpret_cast<const uint8_t*>(m_buffer.data()), m_buffer.size(), kDefaultMaxMessageLength,
                         pieceCount, message);
    }
    std::string m_buffer;

private:
    SOCKET m_socket = INVALID_SOCKET;
};

void FetchEveryPiece(const SeedClient& client) {
    TestSupport::TempFolder folder;
    const std::string data = folder.Join("data");
    ASSERT_EQ(std::system(("mkdir -p " + data + "/multi/sub " + folder.Join("config")).c_str()), 0);
    std::string source;
    std::srand(30);
    for (const auto& [name, size] :
         {std::pair<const char*, size_t>{"multi/a.bin", 300000}, {"multi/sub/b.bin", 70000}}) {
        std::string bytes(size, '\0');
        for (char& byte : bytes)
            byte = char(std::rand());
        std::ofstream(data + "/" + name, std::ios::binary) << bytes;
        source += bytes;
    }
    ASSERT_EQ(std::system(("cd " + folder.Path() + " && mktorrent -l 15 -o t.torrent data/multi >/dev/null").c_str()),
              0);

    TorrentInfo info;
    const std::string torrent = ReadAll(folder.Join("t.torrent"));
    ASSERT_TRUE(TorrentInfo::Read(torrent.data(), torrent.size(), info));
    const std::string infoHash = TorrentInfo::InfoHash(info);
    const uint32_t pieceCount = uint32_t(info.pieces.size() / 20);
    ASSERT_EQ(pieceCount, uint32_t((source.size() + 32767) / 32768));

    Net::Startup();
    const u_short port = FreePort();
    ASSERT_NE(port, 0);
    const std::string pidFile = folder.Join("seed.pid");
    ASSERT_EQ(std::system(("timeout 60 " + client.command(folder.Path(), data, port) + " >" + folder.Join("seed.log") +
                           " 2>&1 & echo $! >" + pidFile)
                              .c_str()),
              0);
    struct Stop {
        std::string pidFile;
        ~Stop() { (void)std::system(("kill $(cat " + pidFile + ") 2>/dev/null").c_str()); }  // gone already is fine
    } stop{pidFile};

    // The seed answers once it has verified its data: until its bitfield shows every piece, try
    // again (at most 60 times half a second apart).
    std::unique_ptr<Peer> peer;
    Message message;
    bool seeding = false;
    for (int attempt = 0; attempt < 60 && !seeding; ++attempt) {
        Thread::Sleep(500);
        peer = std::make_unique<Peer>();
        if (!peer->Connect(port) || !peer->Send(EncodeHandshake(infoHash, "-HX0001-000000000030")) ||
            !peer->Need(kHandshakeLength))
            continue;
        std::string peerId;
        ASSERT_EQ(CheckHandshake(reinterpret_cast<const uint8_t*>(peer->m_buffer.data()), peer->m_buffer.size(),
                                 infoHash, peerId),
                  HandshakeResult::kValid);
        peer->m_buffer.erase(0, kHandshakeLength);
        if (peer->NextFrame(pieceCount, message) != FrameResult::kMessage || message.id != MessageId::kBitfield)
            continue;
        seeding = true;
        for (uint32_t i = 0; i < pieceCount; ++i)
            seeding = seeding && message.bitfield.Get(PieceIndex(int32_t(i)));
        peer->m_buffer.erase(0, message.consumed);
    }
    ASSERT_TRUE(seeding) << ReadAll(folder.Join("seed.log"));

    ASSERT_TRUE(peer->Send(EncodeSimple(MessageId::kInterested)));
    std::string received(source.size(), '\0');
    size_t blocksLeft = 0;
    bool unchoked = false;
    for (size_t begin = 0; begin < source.size(); begin += 16384)
        ++blocksLeft;
    // Every message the seed sends, bounded: unchoke, then the blocks we ask for.
    for (int messages = 0; blocksLeft > 0 && messages < 1000; ++messages) {
        const FrameResult result = peer->NextFrame(pieceCount, message);
        ASSERT_NE(result, FrameResult::kViolation) << message.error;
        ASSERT_NE(result, FrameResult::kNeedMore);
        if (result == FrameResult::kMessage && message.id == MessageId::kUnchoke && !unchoked) {
            unchoked = true;
            std::string requests;
            for (size_t begin = 0; begin < source.size(); begin += 16384) {
                const uint32_t piece = uint32_t(begin / 32768);
                requests += EncodeRequest(MessageId::kRequest, piece, uint32_t(begin % 32768),
                                          uint32_t(std::min<size_t>(16384, source.size() - begin)));
            }
            ASSERT_TRUE(peer->Send(requests));
        } else if (result == FrameResult::kMessage && message.id == MessageId::kPiece) {
            const size_t at = size_t(message.index) * 32768 + message.begin;
            ASSERT_LE(at + message.blockLength, received.size());
            received.replace(at, message.blockLength, reinterpret_cast<const char*>(message.block),
                             message.blockLength);
            --blocksLeft;
        }
        peer->m_buffer.erase(0, message.consumed);
    }
    ASSERT_EQ(blocksLeft, 0u);
    for (uint32_t i = 0; i < pieceCount; ++i) {
        const std::string piece = received.substr(size_t(i) * 32768, 32768);
        EXPECT_EQ(Sha1OfText(piece), info.pieces.substr(size_t(i) * 20, 20)) << "piece " << i;
    }
    EXPECT_TRUE(received == source);
}

TEST(PeerWireInterop, FetchesEveryPieceFromRealSeeds) {
    const SeedClient clients[] = {
        {"transmission-cli", TransmissionSeed}, {"aria2c", Aria2Seed}, {"python3-libtorrent", LibtorrentSeed}};
    for (const SeedClient& client : clients) {
        SCOPED_TRACE(client.program);
        const bool present = client.command == LibtorrentSeed ? HaveLibtorrent() : HaveTool(client.program);
        if (!HaveTool("mktorrent") || !present) {
            EXPECT_EQ(std::getenv("CI"), nullptr) << client.program << " and mktorrent are needed";
            continue;
        }
        FetchEveryPiece(client);
    }
}

}  // namespace
