// Local peer discovery through a real DNS-SD service (avahi-daemon with a D-Bus of its own, in a
// network namespace the test makes), and without one.
#include "Glue/LocalPeerDiscovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Glue/TestNetworks.h"
#include "Platform/Core/Library.h"
#include "Platform/Net/Winsock.h"

namespace {

// One engine as discovery sees it: what it queued, logged and was told.
struct Engine {
    Engine(uint32_t tag, std::string id, uint16_t listenPort)
        : torrentTag(tag), peerId(std::move(id)), port(listenPort), discovery(MakeHooks(this)) {}

    static LocalPeerDiscovery::Hooks MakeHooks(Engine* engine) {
        LocalPeerDiscovery::Hooks hooks;
        hooks.enqueue = [](const std::string& host, uint32_t port, void* context) {
            static_cast<Engine*>(context)->queued.insert(host + ":" + std::to_string(port));
        };
        hooks.log = [](uint32_t, const std::string& line, void* context) {
            static_cast<Engine*>(context)->log.push_back(line);
        };
        hooks.message = [](const char* text, void* context) {
            static_cast<Engine*>(context)->messages.push_back(text);
        };
        hooks.statusChanged = [](void* context) { ++static_cast<Engine*>(context)->statusChanges; };
        hooks.context = engine;
        return hooks;
    }

    bool Start() {
        const bool registered = discovery.RegisterLocalPeer(torrentTag, peerId, port, false, &report);
        discovery.StartBrowsing();
        return registered;
    }
    bool Logged(const std::string& start) const {
        for (const auto& line : log)
            if (line.compare(0, start.size(), start) == 0)
                return true;
        return false;
    }
    // What it queued and logged, for a failure's message.
    std::string Describe() const {
        std::string text = "queued";
        for (const auto& peer : queued)
            text += " " + peer;
        for (const auto& line : log)
            text += "\n  " + line;
        return text + "\n";
    }
    std::string Queued(uint16_t otherPort) const {
        return std::string(TestSupport::kLocalHostName) + ":" + std::to_string(otherPort);
    }

    uint32_t torrentTag;
    std::string peerId;
    uint16_t port;
    CReportParameter report;
    std::set<std::string> queued;
    std::vector<std::string> log;
    std::vector<std::string> messages;
    int statusChanges = 0;
    LocalPeerDiscovery discovery;
};

// Peer ids as the engine makes them: "HVX", 0x00, 0x02, then digest bytes.
std::string PeerId(char fill) {
    std::string id("HVX\0\x02", 5);
    for (int i = 0; i < 15; ++i)
        id += char(fill + (i % 3 == 0 ? 0x80 : 0));
    return id;
}

// A peer id whose every digest byte is escaped: with a ten-digit tag its whole name would take
// 67 bytes.
std::string UnprintablePeerId(char fill) {
    std::string id("HVX\0\x02", 5);
    for (int i = 0; i < 15; ++i)
        id += char(0x80 | fill | i);
    return id;
}

constexpr uint32_t kLongTag = 4000000000u;

// Runs every engine's main-loop step until done() holds, at most 30 s.
template <class Done>
bool PumpUntil(std::vector<Engine*> engines, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        for (Engine* engine : engines)
            (void)engine->discovery.ProcessPending();  // the engine ignores it too
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class Winsock {
public:
    Winsock() { EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &m_data), 0); }
    ~Winsock() { WSACleanup(); }

private:
    WSADATA m_data{};
};

TEST(LocalPeerDiscovery, InstanceNamesCarryTheTorrentTagAndTheEscapedPeerId) {
    const std::string id = PeerId('A');
    const std::string escaped = LocalPeerDiscovery::EscapePeerId(id);
    EXPECT_EQ(escaped.substr(0, 7), "HVX0002");
    const std::string name = LocalPeerDiscovery::InstanceName(4242, id);
    EXPECT_EQ(name.substr(0, 9), "HXDN4242-");
    uint32_t tag = 0;
    std::string decoded;
    ASSERT_TRUE(LocalPeerDiscovery::DecodeInstanceName(name, tag, decoded));
    EXPECT_EQ(tag, 4242u);
    EXPECT_EQ(decoded, escaped);

    struct Row {
        const char* name;
        bool decodes;
    };
    const Row rows[] = {
        {"HXDN7-SFZY", true},   {"HXDN7SFZY", false},                                    // no dash
        {"HXDN7-", false},      {"HXDN7-====", false},                                   // nothing decoded
        {"HXD", false},         {"HXDN-SFZY", false},                                    // no tag
        {"HXDNx7-SFZY", false}, {"XXDN7-SFZY", false}, {"HXDN99999999999-SFZY", false},  // a tag no u32 holds
    };
    for (const Row& row : rows) {
        EXPECT_EQ(LocalPeerDiscovery::DecodeInstanceName(row.name, tag, decoded), row.decodes) << row.name;
    }
    // Over DNS-SD's 63 bytes the name keeps whole base64 groups: it decodes to the escaped id's front.
    const std::string unprintable = LocalPeerDiscovery::EscapePeerId(UnprintablePeerId('a'));
    const std::string cut = LocalPeerDiscovery::InstanceName(kLongTag, UnprintablePeerId('a'));
    EXPECT_EQ(cut.size(), 63u) << cut;
    ASSERT_TRUE(LocalPeerDiscovery::DecodeInstanceName(cut, tag, decoded)) << cut;
    EXPECT_EQ(tag, kLongTag);
    EXPECT_EQ(decoded, unprintable.substr(0, decoded.size()));
    EXPECT_GE(decoded.size(), unprintable.size() - 3);
    // The torrent tag is the Adler-32 from 0, not 1: twenty zero bytes give 0.
    const uint8_t zeros[20] = {};
    EXPECT_EQ(LocalPeerDiscovery::TorrentTag(zeros), 0u);
}

TEST(LocalPeerDiscovery, EnginesOfOneTorrentFindEachOtherAndNeverThemselvesThroughTheService) {
    bool inside = false;
    TestSupport::EnterLocalNetwork(true, inside);
    if (!inside)
        return;
    Winsock sockets;
    Engine first(1234, PeerId('a'), 7101);
    Engine second(1234, PeerId('b'), 7102);
    Engine otherTorrent(1235, PeerId('c'), 7103);
    ASSERT_TRUE(first.Start()) << (first.messages.empty() ? "" : first.messages[0]);
    ASSERT_TRUE(second.Start());
    ASSERT_TRUE(otherTorrent.Start());
    EXPECT_EQ(first.messages, std::vector<std::string>{"Found Bonjour service and registering a local peer."});
    EXPECT_EQ(first.report.bj, 1);

    const std::vector<Engine*> engines = {&first, &second, &otherTorrent};
    ASSERT_TRUE(PumpUntil(engines,
                          [&] {
                              return first.queued.count(first.Queued(7102)) &&
                                     second.queued.count(second.Queued(7101)) &&
                                     first.Logged("Bonjour AddRemovePeer : not matched") &&
                                     second.Logged("Bonjour AddRemovePeer : not matched");
                          }))
        << "first: " << first.Describe() << "second: " << second.Describe();
    EXPECT_EQ(first.queued, std::set<std::string>{first.Queued(7102)});
    EXPECT_EQ(second.queued, std::set<std::string>{second.Queued(7101)});
    EXPECT_TRUE(otherTorrent.queued.empty());
    EXPECT_TRUE(first.discovery.IsPeerByDNSSD(second.peerId));
    EXPECT_FALSE(first.discovery.IsPeerByDNSSD(first.peerId));
    EXPECT_FALSE(first.discovery.IsPeerByDNSSD(otherTorrent.peerId));
    EXPECT_TRUE(first.Logged("Bonjour AddPeerToQueue hxpeers.local. (7102): "));
    EXPECT_EQ(first.report.nbj, 2u);
    EXPECT_GT(first.statusChanges, 0);
    // The host name that discovery hands the peer queue resolves on this network.
    const hostent* host = gethostbyname(TestSupport::kLocalHostName);
    ASSERT_NE(host, nullptr);

    // A peer that leaves the network is no longer local.
    second.discovery.Stop();
    ASSERT_TRUE(PumpUntil({&first}, [&] { return first.Logged("Bonjour Remove Peer "); }));
    EXPECT_FALSE(first.discovery.IsPeerByDNSSD(second.peerId));
}

// Names over 63 bytes, which the service refuses whole, go out cut: both engines register, find
// each other and count the other's connection as local.
TEST(LocalPeerDiscovery, EnginesWhoseNamesWouldBeTooLongStillFindEachOther) {
    bool inside = false;
    TestSupport::EnterLocalNetwork(true, inside);
    if (!inside)
        return;
    Winsock sockets;
    Engine first(kLongTag, UnprintablePeerId('a'), 7101);
    Engine second(kLongTag, UnprintablePeerId('b'), 7102);
    ASSERT_TRUE(first.Start()) << (first.messages.empty() ? "" : first.messages[0]);
    ASSERT_TRUE(second.Start()) << (second.messages.empty() ? "" : second.messages[0]);
    ASSERT_TRUE(
        PumpUntil({&first, &second},
                  [&] { return first.queued.count(first.Queued(7102)) && second.queued.count(second.Queued(7101)); }))
        << "first: " << first.Describe() << "second: " << second.Describe();
    EXPECT_TRUE(first.discovery.IsPeerByDNSSD(second.peerId));
    EXPECT_TRUE(second.discovery.IsPeerByDNSSD(first.peerId));
    EXPECT_FALSE(first.discovery.IsPeerByDNSSD(first.peerId));
}

// A layer over the service's resolve that answers every resolve of the real service without a
// host, as a responder with a broken record does.
namespace HostlessResolve {

using ResolveFn = DNSServiceErrorType(DNSSD_API*)(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*, const char*,
                                                  const char*, DNSServiceResolveReply, void*);

struct Call {
    DNSServiceResolveReply reply;
    void* context;
};

ResolveFn g_real = nullptr;
std::vector<std::unique_ptr<Call>> g_calls;  // one per resolve, kept to the process's end
std::atomic<int> g_answered{0};

void DNSSD_API Reply(DNSServiceRef reference, DNSServiceFlags flags, uint32_t interface, DNSServiceErrorType error,
                     const char* fullName, const char*, uint16_t port, uint16_t textLength, const unsigned char* text,
                     void* context) {
    const Call* call = static_cast<const Call*>(context);
    call->reply(reference, flags, interface, error, fullName, "", port, textLength, text, call->context);
    if (error == kDNSServiceErr_NoError)
        ++g_answered;
}

DNSServiceErrorType DNSSD_API Resolve(DNSServiceRef* reference, DNSServiceFlags flags, uint32_t interface,
                                      const char* name, const char* type, const char* domain,
                                      DNSServiceResolveReply reply, void* context) {
    g_calls.push_back(std::make_unique<Call>(Call{reply, context}));
    return g_real(reference, flags, interface, name, type, domain, &Reply, g_calls.back().get());
}

// Before the process's first client binds the library.
bool Install() {
    HMODULE library = LoadLibraryA("dnssd.dll");
    if (!library)
        return false;
    g_real = Platform::FromFarProc<std::remove_pointer_t<ResolveFn>>(GetProcAddress(library, "DNSServiceResolve"));
    if (!g_real)
        return false;
    Platform::RegisterLibraryExport("dnssd.dll", "DNSServiceResolve", Platform::ToFarProc(&Resolve));
    return true;
}

}  // namespace HostlessResolve

// An answer without a host names no peer: nothing is queued and the peer does not count as local.
TEST(LocalPeerDiscovery, AResolveWithoutAHostQueuesNothing) {
    bool inside = false;
    TestSupport::EnterLocalNetwork(true, inside);
    if (!inside)
        return;
    Winsock sockets;
    ASSERT_TRUE(HostlessResolve::Install());
    Engine first(1234, PeerId('a'), 7101);
    Engine second(1234, PeerId('b'), 7102);
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(second.Start());
    // Each engine resolves the other and itself.
    ASSERT_TRUE(PumpUntil({&first, &second}, [] { return HostlessResolve::g_answered >= 4; }))
        << HostlessResolve::g_answered << " answers; first: " << first.Describe() << "second: " << second.Describe();
    EXPECT_TRUE(first.queued.empty()) << first.Describe();
    EXPECT_TRUE(second.queued.empty()) << second.Describe();
    EXPECT_FALSE(first.Logged("Bonjour AddPeerToQueue"));
    EXPECT_FALSE(first.discovery.IsPeerByDNSSD(second.peerId));
    EXPECT_FALSE(second.discovery.IsPeerByDNSSD(first.peerId));
}

TEST(LocalPeerDiscovery, WithoutTheServiceNothingIsRegisteredAndTheEngineGoesOn) {
    bool inside = false;
    TestSupport::EnterLocalNetwork(false, inside);
    if (!inside)
        return;
    Winsock sockets;
    Engine engine(1234, PeerId('a'), 7101);
    EXPECT_FALSE(engine.Start());
    EXPECT_FALSE(BonjourClient::LibraryReady());
    EXPECT_EQ(engine.messages, std::vector<std::string>{"Not found Bonjour service."});
    EXPECT_EQ(engine.report.bj, 0);
    EXPECT_FALSE(engine.discovery.IsActive());
    EXPECT_TRUE(engine.discovery.ProcessPending());
    EXPECT_FALSE(engine.discovery.IsPeerByDNSSD(engine.peerId));
    BonjourClient client;
    EXPECT_FALSE(client.Register("HXDN1-SFZY", LocalPeerDiscovery::kServiceType, 7101));
    EXPECT_FALSE(client.Browse(LocalPeerDiscovery::kServiceType));
}

TEST(LocalPeerDiscovery, SwitchedOffItRegistersNothing) {
    Engine engine(1234, PeerId('a'), 7101);
    EXPECT_FALSE(engine.discovery.RegisterLocalPeer(1234, engine.peerId, 7101, true, &engine.report));
    EXPECT_FALSE(engine.discovery.IsActive());
    EXPECT_TRUE(engine.messages.empty());
    EXPECT_FALSE(engine.Logged("registering bonjour peer"));
}

}  // namespace
