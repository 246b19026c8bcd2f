// Arbitrary bytes as a whole announce: the first bytes give the event, the reply's status, the
// engine's peer id, key, port and bytes left; the rest is what the tracker answers. The client
// builds its URL (whatever the bytes given to it, its query is escaped: no blank, control or
// non-ASCII byte in it), fetches it through a stand-in transport and applies the reply to the
// engine. Nothing may crash, leak or hang.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Engine/EngineTick.h"
#include "Engine/TrackerAnnounce.h"
#include "fuzz/FuzzInput.h"

namespace {

const char kTracker[] = "http://tracker.test:6969/announce";

class ScriptedTransport : public AnnounceTransport {
public:
    std::string body;
    uint32_t status = 200;
    bool answer = true;

    bool Get(const std::string& url, std::atomic<uint8_t>&, uint32_t, AnnounceExchange& exchange) override {
        if (url.compare(0, sizeof(kTracker) - 1, kTracker) != 0)
            std::abort();
        for (size_t i = sizeof(kTracker) - 1; i < url.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(url[i]);
            if (c <= ' ' || c >= 0x7F)
                std::abort();
        }
        exchange.body = body;
        exchange.status = status;
        return answer;
    }
};

class QuietEngine : public TrackerEngine {
public:
    AnnounceFigures figures;
    ConditionList conditions;

    void GetInfoHash(uint8_t infoHash[20]) override {
        for (int i = 0; i < 20; ++i)
            infoHash[i] = uint8_t(i * 13);
    }
    AnnounceFigures TakeAnnounceFigures() override { return figures; }
    void AddConnectStats(uint32_t, uint32_t) override {}
    bool StopRaised() override { return false; }
    bool PeerToPeerOn() override { return true; }
    ConditionList& Conditions() override { return conditions; }
    void CountFailedAnnounce() override {}
    void EnqueueTrackerPeers(const std::vector<PeerEntry>&) override {}
    void SetExternalAddress(const std::string&) override {}
    void SetDirectServers(const std::vector<DirectServer>&) override {}
    void SetDirectThreshold(uint32_t) override {}
    void RenewIdentity() override {}
    void CompletionExchanged(bool) override {}
    void RequestStop() override {}
    void ReportMessage(const std::string&) override {}
    void Log(const std::string&) override {}
};

std::string Bytes(Fuzz::Input& input, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += char(input.Byte());
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Input input(data, size);
    const uint8_t flags = input.Byte();
    ScriptedTransport transport;
    transport.status = (flags & 0x10) ? 100 + input.Byte() * 2 : 200;
    transport.answer = (flags & 0x20) == 0;
    QuietEngine engine;
    engine.figures.peerId = Bytes(input, 20);
    engine.figures.key = Bytes(input, 8);
    engine.figures.port = int32_t(input.Uint16());
    engine.figures.left = int64_t(input.Uint16()) << (flags & 0x0F);
    engine.figures.uploaded = int64_t(input.Uint16());
    engine.figures.findLocalAddress = (flags & 0x40) != 0;
    const std::vector<uint8_t> rest = input.Rest();
    transport.body.assign(rest.begin(), rest.end());
    TrackerClient client(transport, 10000);
    client.SetTrackers({kTracker});
    client.Init(engine, DownloaderSettings(), 1000);
    if (!client.PickTracker())
        std::abort();
    client.StartAnnounce(AnnounceEvent((flags >> 6) & 3), 1000);
    // The client's own wait sleeps in steps of its own; the stand-in answers at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (client.RunningAnnounces() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    client.WaitForAnnounce(0);
    (void)client.Schedule();
    return 0;
}
