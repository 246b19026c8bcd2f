// Our engines' swarm half over real loopback connections: two engines trade a torrent, a scripted
// peer breaks the protocol in every way the wire allows and is dropped while the engine goes on,
// twenty scripted peers come and go, and the connection manager's own rules hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "Downloader/BitTorrent/StorageFixture.h"
#include "Downloader/Swarm/SwarmNode.h"
#include "Glue/DownloaderUtil.h"
#include "Platform/Net/IpHelper.h"
#include "Platform/Net/Winsock.h"
#include "Support/TempFolder.h"
#include "Swarm/NetConn.h"
#include "System/URL/HttpServers.h"

namespace {

using namespace SwarmTest;
namespace Conn = Halvorix::Net::Conn;

const std::vector<std::pair<std::string, int64_t>> kFiles = {
    {"game/a.bin", 300000}, {"game/sub/b.bin", 70001}, {"game/c.bin", 9}};

class SwarmTestBase : public ::testing::Test {
protected:
    SwarmTestBase() : m_logs(m_folder.Path()), m_payload(Payload::Make(kFiles, 32768, 30)) {}

    std::string Folder(const std::string& name) { return m_folder.Join(name); }
    static std::string Python() { return TestSupport::FindProgram("python3"); }
    // Runs the scripted peer; its printed lines. They go to out (a new file when empty).
    std::string RunPeer(const std::string& arguments, std::string out = std::string()) {
        if (out.empty())
            out = NextOutput();
        (void)std::system((Python() + " " + ScriptedPeer() + " " + arguments + " >" + out + " 2>&1").c_str());
        return StorageTest::ReadBytes(out);  // what it printed tells the outcome
    }
    std::string NextOutput() { return m_folder.Join("peer-" + std::to_string(++m_runs) + ".txt"); }
    std::string HexHash() const { return Downloader::HexEncode(m_payload.infoHash.data(), 20); }

    TestSupport::TempFolder m_folder;
    LogFolder m_logs;
    Payload m_payload;
    int m_runs = 0;
};

class SwarmNodes : public SwarmTestBase {};

TEST_F(SwarmNodes, TwoEnginesTradeEveryPiece) {
    SwarmNode seed(m_payload, Folder("seed"), true);
    SwarmNode leech(m_payload, Folder("leech"), false);
    ASSERT_TRUE(seed.Complete());
    ASSERT_FALSE(leech.Complete());
    ASSERT_NE(seed.Port(), 0);
    std::vector<Downloader::PeerInfo> peers;
    seed.Manager().GetPeerList(peers, false);  // opens the window of departed peers
    EXPECT_TRUE(peers.empty());
    leech.ConnectTo(seed.Port());
    ASSERT_TRUE(leech.WaitComplete(60));
    EXPECT_TRUE(leech.Payload() == m_payload.bytes);
    // Both are seeds now: the connection goes, and the departed peer stays in the list a while.
    for (int i = 0; i < 500 && seed.Manager().ConnectionCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seed.Manager().ConnectionCount(), 0u);
    seed.Manager().GetPeerList(peers, false);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_FALSE(peers[0].outgoing);
    EXPECT_EQ(peers[0].uploaded, m_payload.bytes.size());
    // An incoming peer from outside the LAN handshook: a quarter of the limit counts from now on.
    EXPECT_TRUE(seed.Manager().ReachedFromOutside());
    EXPECT_EQ(seed.Manager().EffectiveConnectionLimit(), 55u / 4);
    EXPECT_FALSE(leech.Manager().ReachedFromOutside());
}

// Every violation closes that connection with its log line; the download from a good peer,
// held back by the seed's upload limit until the table is done, goes on to the end.
TEST_F(SwarmNodes, EveryViolationClosesItsConnectionAndTheEngineGoesOn) {
    ASSERT_FALSE(Python().empty());
    NodeOptions slow;
    // The upload meter starts empty over its 8 s window, so a limit lets a window's worth and
    // more go at once (at 15000 bytes per second half the payload in the first second). At 1000
    // a few blocks go, then one every 20 s: the table ends first, however slow the machine.
    slow.uploadLimit = 1000;
    slow.handshakeTimeout = 2;
    SwarmNode seed(m_payload, Folder("seed"), true, slow);
    NodeOptions quick;
    quick.handshakeTimeout = 2;
    SwarmNode leech(m_payload, Folder("leech"), false, quick);
    leech.ConnectTo(seed.Port());
    // Bad blocks go to an engine of their own: a piece completed by a good peer's block after a
    // bad peer's blocks counts against the good peer.
    SwarmNode loner(m_payload, Folder("loner"), false, quick);
    struct Row {
        const char* scenario;
        bool atSeed;  // else at the loner
        const char* line;
        bool listen = false;  // the peer listens and the target connects to it
    };
    const Row rows[] = {
        // The loner connects to the first; the second, the same peer, comes back from another port.
        {"bad-blocks", false, "Peer sent too many bad pieces", true},
        {"unknown-id", false, "dirty peer! peer sent bad data before"},
        {"unknown-id", true, "got unknown message"},
        {"huge-length", true, "peer trying to send too much data:4294967280"},
        {"have-size", true, "Invalid size for a have msg:9"},
        {"have-index", true, "peer sent a HAVE for a piece > numPieces!"},
        {"bitfield-short", true, "bitfield received was too small!"},
        {"request-size", true, "Invalid size for a request msg:9"},
        {"request-index", true, "Request asked for piece > numPieces:12"},
        {"cancel-index", true, "Cancel index > numPieces:12"},
        {"piece-size", true, "Invalid size for a piece msg:9"},
        {"piece-index", true, "Piece msg index > numPieces:12"},
        {"request-uninterested", true, "request while not interested"},
        {"request-too-long", true, "request longer than allowed: 131073"},
        {"too-many-requests", true, "too many requests pending"},
        {"short-handshake", true, "no handshake in time"},
        {"handshake-first-byte", true, "Invalid handshake"},
        {"handshake-other-hash", true, "Invalid handshake"},
    };
    ASSERT_EQ(m_payload.Pieces(), 12u);
    const uint16_t listenPort = uint16_t(TestSupport::FreeLoopbackPort());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.scenario);
        SwarmNode& target = row.atSeed ? seed : loner;
        const std::string arguments = std::string("violate ") + row.scenario + " " +
                                      std::to_string(row.listen ? listenPort : target.Port()) + " " + HexHash() +
                                      " 12 32768" + (row.listen ? " listen" : "");
        std::string printed;
        const std::string out = NextOutput();
        std::thread peer([&] { printed = RunPeer(arguments, out); });
        if (row.listen) {
            for (int i = 0; i < 500 && StorageTest::ReadBytes(out).find("listening") == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            target.ConnectTo(listenPort);
        }
        peer.join();
        EXPECT_NE(printed.find("closed"), std::string::npos) << printed;
        const size_t at = printed.find("port ");
        const uint16_t port = row.listen ? listenPort : uint16_t(std::atoi(printed.c_str() + at + 5));
        ASSERT_TRUE(row.listen || at != std::string::npos) << printed;
        const std::string log = PeerLog(m_folder.Path(), port);
        EXPECT_NE(log.find(std::string(row.line) + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("closing connection..."), std::string::npos) << log;
    }
    // The engine does not connect to the peer that sent bad data again.
    const std::string banned = "127.0.0.1:" + std::to_string(listenPort);
    const auto lines = [&loner](const std::string& text) {
        const std::vector<std::string> log = loner.EngineLog();
        return std::count(log.begin(), log.end(), text);
    };
    const auto attempts = lines("attempting to connect to " + banned);
    loner.ConnectTo(listenPort);
    EXPECT_EQ(lines(" - dirty peer, not connecting to " + banned), 1);
    EXPECT_EQ(lines("attempting to connect to " + banned), attempts);
    EXPECT_FALSE(leech.Complete());  // the good download spans the table
    seed.Manager().SetUploadRateLimit(0);  // the rest goes once the pause ends, within 20 s
    ASSERT_TRUE(leech.WaitComplete(120));
    EXPECT_TRUE(leech.Payload() == m_payload.bytes);
}

// Pieces that the engine completes while a peer's handshake is still to come are not announced
// to it ahead of our bitfield: the bitfield, which holds them, is the first message after the
// handshakes (clients such as aria2c close a connection whose bitfield comes after a have). The
// peer is connected first and handshakes only once the engine has every piece.
TEST_F(SwarmNodes, PiecesCompletedBeforeAPeersHandshakeGoOnlyInTheBitfield) {
    ASSERT_FALSE(Python().empty());
    SwarmNode seed(m_payload, Folder("seed"), true);
    NodeOptions patient;
    patient.handshakeTimeout = 600;  // the late peer's handshake waits for the whole download
    SwarmNode leech(m_payload, Folder("leech"), false, patient);
    const std::string out = NextOutput();
    const std::string go = Folder("go");
    std::string printed;
    std::thread peer(
        [&] { printed = RunPeer("late " + std::to_string(leech.Port()) + " " + HexHash() + " " + go, out); });
    for (int i = 0; i < 1000 && StorageTest::ReadBytes(out).find("connected") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool connected = StorageTest::ReadBytes(out).find("connected") != std::string::npos;
    leech.ConnectTo(seed.Port());
    const bool complete = leech.WaitComplete(60);
    std::ofstream(go).put('\n');
    peer.join();
    ASSERT_TRUE(connected) << printed;
    ASSERT_TRUE(complete);
    EXPECT_NE(printed.find("early 0\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("first 5\n"), std::string::npos) << printed;
}

// An unchoke is answered with the whole backlog of requests in one go, not one request per tick:
// the first request arrives with the four others.
TEST_F(SwarmNodes, AnUnchokeIsAnsweredWithEveryRequestOfTheBacklogAtOnce) {
    ASSERT_FALSE(Python().empty());
    SwarmNode leech(m_payload, Folder("leech"), false);
    const std::string printed = RunPeer("burst " + std::to_string(leech.Port()) + " " + HexHash() + " " +
                                        std::to_string(m_payload.Pieces()));
    EXPECT_NE(printed.find("burst 5\n"), std::string::npos) << printed;
}

class ConnectionRules : public SwarmTestBase {
protected:
    static sockaddr_in Address(uint32_t address) {
        sockaddr_in out;
        Conn::MakeAddress(address, 0, out);
        return out;
    }
    static size_t CountLines(SwarmNode& node, const std::string& text) {
        size_t count = 0;
        for (const std::string& line : node.EngineLog())
            count += line == text ? 1 : 0;
        return count;
    }
};

// Every address of the machine reaches our listening port, and a tracker names us by the one it
// saw: a connect there spends the socket layer's one queued connect a second on ourselves.
TEST_F(ConnectionRules, NoConnectionToOurOwnPortOnAnyAddressOfTheMachine) {
    SwarmNode node(m_payload, Folder("node"), false);
    std::vector<std::string> own = {Conn::FormatAddress(Address(Conn::ResolveHost(nullptr))), "127.0.0.1", "127.0.0.2"};
    ULONG size = 0;
    std::vector<char> buffer;
    if (GetAdaptersInfo(nullptr, &size) == ERROR_BUFFER_OVERFLOW) {
        buffer.resize(size);
        auto* adapter = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data());
        for (adapter = GetAdaptersInfo(adapter, &size) == 0 ? adapter : nullptr; adapter; adapter = adapter->Next) {
            if (std::string(adapter->IpAddressList.IpAddress.String) != "0.0.0.0")
                own.push_back(adapter->IpAddressList.IpAddress.String);
        }
    }
    for (std::string& host : own) {
        host = host.substr(0, host.find(':'));
        node.Manager().ConnectTo(host, node.Port(), std::string());
    }
    EXPECT_EQ(node.EngineLog(), std::vector<std::string>()) << own.size() << " addresses";
    // Another port of the machine is a peer like any other.
    const uint16_t other = uint16_t(TestSupport::FreeLoopbackPort());
    node.Manager().ConnectTo("127.0.0.2", other, std::string());
    EXPECT_EQ(CountLines(node, "attempting to connect to 127.0.0.2:" + std::to_string(other)), 1u);
}

// A tracker may name us by an address and port that lead back here without being ours (a
// router's mapping): the one connection made there meets our own peer id at both ends, and the
// second handshake is refused as a peer already connected, so neither end stays.
TEST_F(ConnectionRules, AConnectionThatLeadsBackToUsEndsAtTheHandshake) {
    ASSERT_FALSE(Python().empty());
    SwarmNode node(m_payload, Folder("node"), false);
    const int relayPort = TestSupport::FreeLoopbackPort();
    const std::string out = NextOutput();
    std::ofstream(Folder("relay.py")) << R"(import socket, sys, threading
listener = socket.socket()
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(1)
print("ready", flush=True)
near, _ = listener.accept()
far = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
print("from", far.getsockname()[1], flush=True)
def pipe(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:  # reset
        pass
    for end in (source, target):  # one side gone, both go, as through a router
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
back = threading.Thread(target=pipe, args=(far, near))
back.start()
pipe(near, far)
back.join()
)";
    ASSERT_EQ(std::system(("timeout 60 " + Python() + " " + Folder("relay.py") + " " + std::to_string(relayPort) + " " +
                           std::to_string(node.Port()) + " >" + out + " 2>&1 &")
                              .c_str()),
              0);
    const auto printed = [&] { return StorageTest::ReadBytes(out); };
    for (int i = 0; i < 500 && printed().rfind("ready\n", 0) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(printed().rfind("ready\n", 0), 0u) << printed();
    node.ConnectTo(uint16_t(relayPort));
    for (int i = 0; i < 500 && printed().find("from ") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(printed().find("from "), std::string::npos) << printed();
    const uint16_t incoming = uint16_t(std::atoi(printed().c_str() + printed().find("from ") + 5));
    const auto refused = [&] {
        for (const uint16_t port : {uint16_t(relayPort), incoming}) {
            if (PeerLog(m_folder.Path(), port).find("already connected to this peer") != std::string::npos)
                return true;
        }
        return false;
    };
    for (int i = 0; i < 500 && !(refused() && node.Manager().ConnectionCount() == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(refused()) << PeerLog(m_folder.Path(), uint16_t(relayPort)) << PeerLog(m_folder.Path(), incoming);
    EXPECT_EQ(node.Manager().ConnectionCount(), 0u) << printed();
    EXPECT_EQ(node.Manager().KnownPeerCount(), 0u);
    EXPECT_EQ(CountLines(node, "attempting to connect to 127.0.0.1:" + std::to_string(relayPort)), 1u);
}

TEST_F(ConnectionRules, AnAddressBeingTriedOrThatFailedIsNotTriedAgain) {
    SwarmNode node(m_payload, Folder("node"), false);
    // A port that no earlier test of the process tried: the address history is process-wide.
    uint16_t closed = 0;
    uint32_t code = 0;
    int64_t time = 0;
    for (int i = 0; i < 100 && (closed == 0 || Conn::GetAddressHistory(htonl(INADDR_LOOPBACK), closed, code, time));
         ++i)
        closed = uint16_t(TestSupport::FreeLoopbackPort());
    const std::string label = "127.0.0.1:" + std::to_string(closed);
    node.ConnectTo(closed);
    node.ConnectTo(closed);
    EXPECT_EQ(CountLines(node, "attempting to connect to " + label), 1u);
    EXPECT_EQ(CountLines(node, " - already trying to connect to " + label), 1u);
    // The queued connect starts within a few seconds and fails.
    code = 0;
    for (int i = 0;
         i < 1000 && !(Conn::GetAddressHistory(htonl(INADDR_LOOPBACK), closed, code, time) && code == Conn::kFailed);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(code, uint32_t(Conn::kFailed));
    node.ConnectTo(closed);
    EXPECT_EQ(CountLines(node, " - previously failed to connect to " + label), 1u);
    EXPECT_EQ(CountLines(node, "attempting to connect to " + label), 1u);
}

TEST_F(ConnectionRules, OverTheLimitTheOldestConnectionsGo) {
    NodeOptions slow;
    slow.uploadLimit = 5000;  // the leeches stay leeches
    SwarmNode seed(m_payload, Folder("seed"), true, slow);
    std::vector<std::unique_ptr<SwarmNode>> leeches;
    for (int i = 0; i < 4; ++i) {
        leeches.push_back(std::make_unique<SwarmNode>(m_payload, Folder("leech" + std::to_string(i)), false));
        leeches.back()->ConnectTo(seed.Port());
        for (int wait = 0; wait < 500 && seed.Manager().ConnectionCount() < size_t(i + 1); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(seed.Manager().ConnectionCount(), size_t(i + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // ages a second apart
    }
    seed.Manager().SetConnectionLimit(2);
    EXPECT_TRUE(seed.Manager().AtLimit(2));
    seed.Manager().EnforceMaxAllowed();
    EXPECT_EQ(seed.Manager().ConnectionCount(), 2u);
    // The two newest stay.
    for (int i = 0;
         i < 500 && (leeches[0]->Manager().ConnectionCount() > 0 || leeches[1]->Manager().ConnectionCount() > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(leeches[0]->Manager().ConnectionCount(), 0u);
    EXPECT_EQ(leeches[1]->Manager().ConnectionCount(), 0u);
    EXPECT_EQ(leeches[2]->Manager().ConnectionCount(), 1u);
    EXPECT_EQ(leeches[3]->Manager().ConnectionCount(), 1u);
}

// The time-outs, shortened: a peer that sends nothing is dropped even though its connection stays
// open (and gets keep-alives meanwhile); one that only keeps the line alive is dropped for sending
// no piece once the engine holds three quarters of its connections.
TEST_F(ConnectionRules, IdleAndPiecelessPeersAreDropped) {
    ASSERT_FALSE(Python().empty());
    NodeOptions options;
    options.idleTimeout = 2;
    options.keepAliveInterval = 1;
    options.noPieceTimeout = 3;
    options.maxAllowIn = 1;
    SwarmNode node(m_payload, Folder("node"), false, options);
    const struct {
        const char* scenario;
        const char* line;
    } rows[] = {{"silent", "nothing received for too long"}, {"keep-alives", "no piece for too long"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.scenario);
        const std::string printed = RunPeer(std::string("violate ") + row.scenario + " " + std::to_string(node.Port()) +
                                            " " + HexHash() + " 12 32768");
        const size_t at = printed.find("port ");
        ASSERT_NE(at, std::string::npos) << printed;
        const std::string log = PeerLog(m_folder.Path(), uint16_t(std::atoi(printed.c_str() + at + 5)));
        EXPECT_NE(log.find(std::string(row.line) + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("sent keepalive\n"), std::string::npos) << log;
    }
}

// TCP connections to the node's port from a loopback address of their own (127.0.0.x) that
// never send a byte.
class SilentConnections {
public:
    ~SilentConnections() {
        for (SOCKET socket : m_sockets)
            (void)closesocket(socket);
    }
    void Open(int count, const char* fromAddress, uint16_t port) {
        for (int i = 0; i < count; ++i) {
            const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
            ASSERT_NE(s, INVALID_SOCKET);
            m_sockets.push_back(s);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = inet_addr(fromAddress);
            ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << fromAddress;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        }
    }

private:
    std::vector<SOCKET> m_sockets;
};

// Waits until the count has stayed the same for half a second; the count.
size_t SettledConnectionCount(SwarmNode& node) {
    size_t count = node.Manager().ConnectionCount();
    for (int still = 0, i = 0; still < 25 && i < 1000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t now = node.Manager().ConnectionCount();
        still = now == count ? still + 1 : 0;
        count = now;
    }
    return count;
}

// A peer that reads nothing of what it makes us send (a backlog of requests for every unchoke,
// here) is dropped once more waits for it than a block, our bitfield and a good many small
// messages, instead of our queue for it growing with its flood.
TEST_F(ConnectionRules, APeerThatReadsNothingOfWhatItProvokesIsDropped) {
    ASSERT_FALSE(Python().empty());
    SwarmNode node(m_payload, Folder("node"), false);
    const std::string printed =
        RunPeer("violate choke-flood " + std::to_string(node.Port()) + " " + HexHash() + " 12 32768");
    EXPECT_NE(printed.find("closed"), std::string::npos) << printed;
    const size_t at = printed.find("port ");
    ASSERT_NE(at, std::string::npos) << printed;
    const std::string log = PeerLog(m_folder.Path(), uint16_t(std::atoi(printed.c_str() + at + 5)));
    EXPECT_NE(log.find("the peer reads too little of what we send: "), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(SettledConnectionCount(node), 0u);
}

// As many silent connections as the connection limit, from one address: only a few of them are
// let in, and a real peer still gets in and downloads everything.
TEST_F(ConnectionRules, SilentConnectionsFromOneAddressLockNoPeerOut) {
    SwarmNode seed(m_payload, Folder("seed"), true);
    SilentConnections silent;
    silent.Open(55, "127.0.0.2", seed.Port());
    EXPECT_EQ(SettledConnectionCount(seed), 8u);
    SwarmNode leech(m_payload, Folder("leech"), false);
    leech.ConnectTo(seed.Port());
    ASSERT_TRUE(leech.WaitComplete(60));
    EXPECT_TRUE(leech.Payload() == m_payload.bytes);
    size_t refused = 0;
    for (const std::string& line : seed.EngineLog())
        refused += line.rfind("refused 127.0.0.2:", 0) == 0 &&
                   line.find(": too many connections from its address without a handshake") != std::string::npos;
    EXPECT_EQ(refused, 55u - 8u);
}

// Silent connections from many addresses fill the share of connections without a handshake; once
// they have waited a few seconds, a newcomer takes the place of the oldest of them.
TEST_F(ConnectionRules, SilentConnectionsFromManyAddressesMakeRoomForARealPeer) {
    SwarmNode seed(m_payload, Folder("seed"), true);
    SilentConnections silent;
    for (int host = 2; host < 2 + 14; ++host)
        silent.Open(1, ("127.0.0." + std::to_string(host)).c_str(), seed.Port());
    EXPECT_EQ(SettledConnectionCount(seed), 55u / 4);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    SwarmNode leech(m_payload, Folder("leech"), false);
    leech.ConnectTo(seed.Port());
    ASSERT_TRUE(leech.WaitComplete(60));
    EXPECT_TRUE(leech.Payload() == m_payload.bytes);
}

// A stopping engine's manager silences itself; the next manager in its place must be heard.
TEST_F(ConnectionRules, AManagerInThePlaceOfASilencedOneHearsItsEvents) {
    SwarmNode seed(m_payload, Folder("seed"), true);
    const Downloader::ConnectionManager* before = &seed.Manager();
    seed.RestartManager();
    ASSERT_EQ(&seed.Manager(), before);
    EXPECT_FALSE(Conn::IsSilenced(&seed.Manager()));
    SwarmNode leech(m_payload, Folder("leech"), false);
    leech.ConnectTo(seed.Port());
    ASSERT_TRUE(leech.WaitComplete(60));
    EXPECT_TRUE(leech.Payload() == m_payload.bytes);
}

class SwarmThreads : public SwarmTestBase {};

// Twenty scripted peers, each holding a random half of the pieces, join, trade and leave again
// and again while the engine downloads from them and serves what they ask: the socket worker,
// the session thread and the connection manager under load (run under ThreadSanitizer too).
TEST_F(SwarmThreads, TwentyScriptedPeersJoinAndLeave) {
    ASSERT_FALSE(Python().empty());
    const std::string payloadFile = Folder("payload.bin");
    StorageTest::WriteBytes(payloadFile, m_payload.bytes);
    SwarmNode node(m_payload, Folder("node"), false);
    std::string printed;
    std::thread swarm([&] {
        printed = RunPeer("swarm 20 " + std::to_string(node.Port()) + " " + HexHash() + " " + payloadFile + " " +
                          std::to_string(m_payload.pieceLength) + " 12");
    });
    const bool complete = node.WaitComplete(90);
    swarm.join();
    ASSERT_TRUE(complete);
    EXPECT_TRUE(node.Payload() == m_payload.bytes);
    size_t connections = 0;
    for (const std::string& line : node.EngineLog())
        connections += line.rfind("connected to: ", 0) == 0 ? 1 : 0;
    EXPECT_GE(connections, 20u);
    EXPECT_NE(printed.find("served "), std::string::npos) << printed;
    // The peers leave: every connection ends.
    for (int i = 0; i < 500 && node.Manager().ConnectionCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(node.Manager().ConnectionCount(), 0u);
}

}  // namespace
