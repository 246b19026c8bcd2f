// Writing archives: creating one from 256 MiB of files in zlib sectors, beside zlib deflating the
// same sectors at the same level; and writing back a change of one small member in archives of
// 16 MiB and 1 GiB, which must cost the change and the tables, not the archive.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Support/BenchMain.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"

using Halvorix::Tarnok::kBlockCompressed;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kSectorSize = 4096;
constexpr size_t kFileSize = 4 << 20;
constexpr size_t kTotal = 256 << 20;

Bytes TextData(size_t size, uint32_t seed) {
    static const char* const kWords[] = {"archive ",  "sector ",      "member ", "table ", "install ", "patch ",
                                         "launcher ", "compression ", "the ",    "of ",    "and ",     "game "};
    std::mt19937 random(seed);
    Bytes data;
    data.reserve(size + 64);
    while (data.size() < size) {
        const std::string word = kWords[random() % 12];
        data.insert(data.end(), word.begin(), word.end());
        if (random() % 9 == 0)
            data.push_back(uint8_t('0' + random() % 10));
    }
    data.resize(size);
    return data;
}

const std::vector<Bytes>& Files() {
    static const std::vector<Bytes> files = [] {
        std::vector<Bytes> made;
        for (size_t i = 0; i < kTotal / kFileSize; ++i)
            made.push_back(TextData(kFileSize, uint32_t(i)));
        return made;
    }();
    return files;
}

std::string ScratchPath(const std::string& name) {
    return BenchSupport::ScratchFolder() + "/" + name;
}

bool WriteMember(ArchiveHandle archive, const std::string& name, const Bytes& data, uint32_t flags) {
    KFileHandle* file = nullptr;
    if (!KFileCreateFile(archive, name.c_str(), data.size(), flags, &file))
        return false;
    const bool ok = data.empty() || KFileWriteFile(file, data.data(), uint32_t(data.size()));
    return KFileCloseFile(file) && ok;
}

void BM_CreateArchiveZlibSectors(benchmark::State& state) {
    const auto& files = Files();
    const std::string path = ScratchPath("create.tnk");
    for (auto _ : state) {
        std::filesystem::remove(path);
        ArchiveHandle archive = 0;
        if (!KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr))
            state.SkipWithError("create failed");
        for (size_t i = 0; i < files.size(); ++i)
            if (!WriteMember(archive, "data\\file" + std::to_string(i), files[i], kBlockCompressed))
                state.SkipWithError("write failed");
        if (!KFileCloseArchive(archive))
            state.SkipWithError("write-back failed");
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

// What the archive has to do at least: deflate every sector at zlib's default level.
void BM_ZlibDeflateSameSectors(benchmark::State& state) {
    const auto& files = Files();
    Bytes out(compressBound(kSectorSize));
    for (auto _ : state) {
        for (const Bytes& file : files)
            for (size_t at = 0; at < file.size(); at += kSectorSize) {
                uLongf size = uLongf(out.size());
                compress2(out.data(), &size, file.data() + at, kSectorSize, Z_DEFAULT_COMPRESSION);
                benchmark::DoNotOptimize(size);
            }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

// An archive of `size` bytes in 16 MiB stored members of zeros plus one small member, made anew in
// this run's scratch folder (never one left by an earlier, perhaps interrupted, run); false when
// it could not be written.
bool MakeLargeArchive(const std::string& path, uint64_t size) {
    ArchiveHandle archive = 0;
    if (!KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr))
        return false;
    const Bytes block(16 << 20, 0);
    bool ok = true;
    for (uint64_t i = 0; ok && i < size / block.size(); ++i)
        ok = WriteMember(archive, "big" + std::to_string(i), block, 0);
    ok = ok && WriteMember(archive, "small.txt", TextData(1000, 1), kBlockCompressed);
    return KFileCloseArchive(archive) && ok;
}

void BM_WriteBackOneSmallChange(benchmark::State& state) {
    const std::string path = ScratchPath("large.tnk");
    if (!MakeLargeArchive(path, uint64_t(state.range(0)) << 20)) {
        state.SkipWithError("could not make the archive");
        std::filesystem::remove(path);
        return;
    }
    uint32_t seed = 2;
    for (auto _ : state) {
        ArchiveHandle archive = 0;
        if (!KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_WRITE, &archive))
            state.SkipWithError("open failed");
        if (!WriteMember(archive, "small.txt", TextData(1000, seed++), kBlockCompressed | KFILE_CREATE_REPLACE))
            state.SkipWithError("write failed");
        if (!KFileCloseArchive(archive))
            state.SkipWithError("write-back failed");
    }
    state.counters["archive_MiB"] = double(std::filesystem::file_size(path) >> 20);
    std::filesystem::remove(path);
}

}  // namespace

BENCHMARK(BM_CreateArchiveZlibSectors)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ZlibDeflateSameSectors)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WriteBackOneSmallChange)->Arg(16)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(20);
int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
