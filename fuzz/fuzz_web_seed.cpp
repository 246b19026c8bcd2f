// Arbitrary bytes as what a web seed answers: a small server on loopback answers every request
// with the input's reply (fuzz/ReplyServer.h), and a download of three pieces fetches its pieces
// from it (from per-piece files, or from chunk files of two pieces) into its storage, whose
// invariant holds throughout. Any verdict is fine; nothing may crash, leak or hang.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BitTorrent/Storage.h"
#include "BitTorrent/StorageWrapper.h"
#include "Engine/HttpDirect.h"
#include "Glue/DownloaderUtil.h"
#include "Swarm/PiecePicker.h"
#include "Swarm/RateMeasure.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/ReplyServer.h"

namespace {

constexpr uint32_t kPieceLength = 16384;
constexpr int64_t kTotal = 2 * kPieceLength + 5000;

class RunningSession : public StorageSession {
public:
    uint32_t GetState() const override { return StorageWrapper::kStateRunning; }
};

class QuietEngine : public HttpDirectEngine {
public:
    bool IsStopping() const override { return false; }
    bool FastProfileActive() override { return fast; }
    void PeerLog(const std::string&) override {}
    bool fast = false;
};

// The pieces' hashes of a payload of kTotal bytes 'p'.
std::string Hashes() {
    const std::string payload(size_t(kTotal), 'p');
    std::string hashes;
    for (int64_t at = 0; at < kTotal; at += kPieceLength)
        hashes += Downloader::Sha1OfText(payload.substr(size_t(at), kPieceLength));
    return hashes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fuzz::ReplyServer* server = new Fuzz::ReplyServer;  // lives for the run
    static const std::string hashes = Hashes();
    static const std::string folder = [] {
        const char* temp = std::getenv("TMPDIR");
        return std::string(temp != nullptr ? temp : "/tmp") + "/hxfuzz-web-seed-" + std::to_string(getpid());
    }();
    Fuzz::Input input(data, size);
    const uint8_t mode = input.Byte();
    const std::vector<uint8_t> rest = input.Rest();
    server->SetReply(std::string(rest.begin(), rest.end()));

    std::filesystem::remove_all(folder);
    RunningSession session;
    Storage storage;
    StorageWrapper wrapper;
    if (!storage.InitializeFiles({{folder + "/a.bin", 20000}, {folder + "/b.bin", kTotal - 20000}}, false, false))
        std::abort();
    StorageWrapper::Options options;
    options.checkPauseMs = 0;
    if (!wrapper.Initialize(session, storage, hashes, kPieceLength, options))
        std::abort();
    Downloader::PiecePicker picker(wrapper.PieceCount(), 4);
    std::mutex meterLock;
    Downloader::Measure download, fast;
    Downloader::TimeLeftEstimator timeLeft(kTotal);
    QuietEngine engine;
    engine.fast = (mode & 2) != 0;
    HttpDirectLayout layout;
    layout.pieceLength = kPieceLength;
    layout.chunkLength = (mode & 1) ? 2 * kPieceLength : 0;
    layout.pieceCount = wrapper.PieceCount();
    DirectServer web;
    web.url = server->Url("/pieces/");
    web.firstPiece = 0;
    web.lastPiece = -1;
    {
        HttpDirectDownloader http(engine, wrapper, picker, HttpDirectMeters{meterLock, download, timeLeft, fast},
                                  layout, 10485760, {web});
        http.SetEnabled(true);
        // Ticks until the server has answered twice and the transfers had time to end, or 100 ms.
        const uint32_t before = server->Answered();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (std::chrono::steady_clock::now() < end && wrapper.GetAmountLeft() > 0 &&
               server->Answered() < before + 2) {
            http.Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        http.Tick();
    }  // waits for its transfers
    wrapper.CheckInvariant();
    return 0;
}
