// The downloader's piece check over 1 GiB of pieces on disk, side by side with sha1sum of the
// same file in the same iteration (Ratio: sha1sum's time / ours, goal at least 0.9), and the
// restore of the same download from its piece-state block (PercentOfCheck: restore time as a
// share of the full check, goal under 5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BitTorrent/StorageWrapper.h"
#include "Glue/DownloaderLog.h"
#include "Glue/DownloaderUtil.h"
#include "Support/BenchMain.h"

namespace {

constexpr int64_t kTotal = int64_t(1) << 30;
constexpr uint32_t kPieceLength = 1 << 20;

struct Payload {
    std::string path;
    std::string hashes;
};

// 1 GiB of pseudo-random bytes in one file, and its piece hashes.
const Payload& MakePayload() {
    static const Payload payload = [] {
        (void)DownloaderLog::Instance().SetEnabled(false);
        Payload made;
        made.path = BenchSupport::ScratchFolder() + "/payload.bin";
        std::ofstream out(made.path, std::ios::binary);
        std::vector<char> piece(kPieceLength);
        std::mt19937_64 random(7);
        for (int64_t offset = 0; offset < kTotal; offset += kPieceLength) {
            for (size_t i = 0; i < piece.size(); i += 8) {
                const uint64_t value = random();
                for (int j = 0; j < 8; ++j)
                    piece[i + j] = char(value >> (8 * j));
            }
            out.write(piece.data(), piece.size());
            made.hashes += Downloader::Sha1OfBuffer(piece.data(), piece.size());
        }
        return made;
    }();
    return payload;
}

class Session : public StorageSession {
public:
    uint32_t GetState() const override { return StorageWrapper::kStateRunning; }
};

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One start of the download over the file: a full check, or a restore when a block is there.
double StartDownload(const std::string& path, const std::string& hashes, bool keepState) {
    Session session;
    Storage storage;
    StorageWrapper wrapper;
    const auto start = std::chrono::steady_clock::now();
    StorageWrapper::Options options;
    options.checkPauseMs = 0;
    if (!storage.InitializeFiles({TorrentFileEntry{path, kTotal}}, false, false) ||
        !wrapper.Initialize(session, storage, hashes, kPieceLength, options)) {
        return -1;
    }
    const double elapsed = Seconds(start);
    if (keepState && !wrapper.SaveMetaData()) {
        return -1;
    }
    return elapsed;
}

void BM_VerifyAgainstSha1sum(benchmark::State& state) {
    const Payload& payload = MakePayload();
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        ours = StartDownload(payload.path, payload.hashes, false);
        const auto start = std::chrono::steady_clock::now();
        const int status = std::system(("sha1sum '" + payload.path + "' >/dev/null").c_str());
        reference = Seconds(start);
        if (ours < 0 || status != 0) {
            state.SkipWithError("the check or sha1sum failed");
            return;
        }
    }
    state.counters["OursMBps"] = double(kTotal) / ours / 1e6;
    state.counters["Sha1sumMBps"] = double(kTotal) / reference / 1e6;
    state.counters["Ratio"] = reference / ours;
}

void BM_RestoreState(benchmark::State& state) {
    const Payload& payload = MakePayload();
    // The download's last piece is missing (its hash is another's): it stops incomplete and saves.
    std::string hashes = payload.hashes;
    hashes.replace(hashes.size() - 20, 20, std::string(20, 'x'));
    const std::string part = payload.path + ".part";
    std::rename(payload.path.c_str(), part.c_str());
    const double check = StartDownload(payload.path, hashes, true);
    double restore = 0;
    for (auto _ : state) {
        restore = StartDownload(payload.path, hashes, true);
        if (restore < 0 || check < 0) {
            state.SkipWithError("the restore failed");
            break;
        }
    }
    // Back to the plain file for other runs.
    (void)StartDownload(payload.path, hashes, false);
    std::rename(part.c_str(), payload.path.c_str());
    state.counters["CheckSeconds"] = check;
    state.counters["RestoreSeconds"] = restore;
    state.counters["PercentOfCheck"] = 100.0 * restore / check;
}

BENCHMARK(BM_VerifyAgainstSha1sum)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreState)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
