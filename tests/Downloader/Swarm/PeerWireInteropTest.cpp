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
#include "Downloader/Swarm/RealClients.h"
#include "Glue/DownloaderUtil.h"
#include "Support/TempFolder.h"
#include "Swarm/PeerWire.h"
#include "System/Net/Net.h"
#include "System/Thread/Thread.h"
#include "System/URL/HttpServers.h"

namespace {

using namespace Downloader;
using namespace Downloader::PeerWire;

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
    // Waits up to seconds in all for at least count bytes.
    bool Need(size_t count, int seconds = 10) {
        for (int round = 0; m_buffer.size() < count && round < seconds * 10; ++round) {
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
    // The next whole frame; kNeedMore when the peer closed or went quiet for 30 s (a seed may
    // unchoke only at its next round, ten seconds or more on a loaded machine).
    FrameResult NextFrame(uint32_t pieceCount, Message& message) {
        if (!Need(4, 30))
            return FrameResult::kNeedMore;
        const auto* bytes = reinterpret_cast<const uint8_t*>(m_buffer.data());
        const uint32_t length =
            uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
        if (length <= kDefaultMaxMessageLength && !Need(4 + size_t(length), 30))
            return FrameResult::kNeedMore;
        return ReadFrame(reinterpret_cast<const uint8_t*>(m_buffer.data()), m_buffer.size(), kDefaultMaxMessageLength,
                         pieceCount, message);
    }
    std::string m_buffer;

private:
    SOCKET m_socket = INVALID_SOCKET;
};

void FetchEveryPiece(const RealClients::Client& client) {
    TestSupport::TempFolder folder;
    const std::string data = folder.Join("data");
    const std::string source = RealClients::MakeTorrent(folder.Path(), 30);
    ASSERT_FALSE(source.empty());

    TorrentInfo info;
    const std::string torrent = RealClients::ReadAll(folder.Join("t.torrent"));
    ASSERT_TRUE(TorrentInfo::Read(torrent.data(), torrent.size(), info));
    const std::string infoHash = TorrentInfo::InfoHash(info);
    const uint32_t pieceCount = uint32_t(info.pieces.size() / 20);
    ASSERT_EQ(pieceCount, uint32_t((source.size() + 32767) / 32768));

    Net::Startup();
    const u_short port = u_short(TestSupport::FreeLoopbackPort());
    ASSERT_NE(port, 0);
    RealClients::Background seed(client.seed(folder.Path(), data, port), folder.Path(), 60);
    ASSERT_TRUE(seed.Started());

    // The seed answers once it has verified its data: until its bitfield shows every piece, try
    // again (at most 60 times half a second apart).
    std::unique_ptr<Peer> peer;
    Message message;
    bool seeding = false;
    for (int attempt = 0; attempt < 60 && !seeding; ++attempt) {
        Thread::Sleep(500);
        peer = std::make_unique<Peer>();
        const int listening = RealClients::ListenPort(client.program, seed.Log(), port);
        if (listening == 0 || !peer->Connect(u_short(listening)) || !peer->Send(EncodeHandshake(infoHash, "-HX0001-000000000030")) ||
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
    ASSERT_TRUE(seeding) << seed.Log();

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
    for (const RealClients::Client& client : RealClients::All()) {
        SCOPED_TRACE(client.program);
        if (!RealClients::Present(client)) {
            EXPECT_EQ(std::getenv("CI"), nullptr) << client.program << " and mktorrent are needed";
            continue;
        }
        FetchEveryPiece(client);
    }
}

}  // namespace
