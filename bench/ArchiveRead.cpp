// Reading archive members through KFileReadFile against the plain codec decoding the same sectors
// from memory, and name lookups as the archive grows.
//
// Then whole processes on real bytes: the walkthrough's extract (the archive API) of an archive
// of 1 GiB of the system's own libraries and documents beside bsdtar -xf of a zip of the same
// files, both flushed, and the walkthrough's list of an archive of 100,000 names beside unzip -l
// of a zip of them, each pair in turn, with the medians of the paired ratios and peak memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Support/BenchMain.h"
#include "Support/Beside.h"
#include "System/Memory/Buffer.h"
#include "System/Memory/Memory.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/Compression.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/TnkFormat.h"
#include "packages/tarnok/TnkTestWriter.h"

using Halvorix::Tarnok::kBlockCompressed;

namespace {

using TnkTest::Bytes;

constexpr size_t kMembers = 16;
constexpr size_t kMemberSize = 4u << 20;  // 16 x 4 MiB = 64 MiB per method, 256 MiB in all
constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kReadChunk = 256 * 1024;

struct Sector {
    size_t stored;  // offset of the stored bytes in the archive
    uint32_t storedSize;
    uint32_t expected;
};

// One archive per storage method, opened over memory, with the positions of its sectors.
// The archive in the buffer, loaded with its tables; 0 when it does not open, and then the first
// open of a member stops the benchmark with an error.
ArchiveHandle OpenInMemory(Halvorix::Util::Buffer<0, unsigned char>& bytes, const char* name) {
    KFileHandle* unit = nullptr;
    ArchiveHandle handle = 0;
    if (!KFileOpenMemoryIOUnit(&unit, &bytes))
        return 0;
    if (!KFileOpenArchiveFromIOUnit(unit, name, 0, KFILE_OPEN_LOAD_TABLES, &handle))
        handle = 0;
    (void)KFileCloseFile(unit);  // the archive holds its own reference
    return handle;
}

struct MethodArchive {
    Halvorix::Util::Buffer<0, unsigned char> bytes;
    ArchiveHandle handle = 0;
    std::vector<std::string> names;
    std::vector<Sector> sectors;
};

uint16_t MaskOf(int method) {
    static const uint16_t masks[] = {0, 0x02, 0x10, 0x12};
    return masks[method];
}

const char* NameOf(int method) {
    static const char* names[] = {"stored", "zlib", "bzip2", "lzma"};
    return names[method];
}

MethodArchive& ArchiveFor(int method) {
    static std::map<int, std::unique_ptr<MethodArchive>> archives;
    auto& slot = archives[method];
    if (slot)
        return *slot;
    slot = std::make_unique<MethodArchive>();
    MethodArchive& a = *slot;
    std::vector<TnkTest::Member> members;
    for (size_t i = 0; i < kMembers; ++i) {
        TnkTest::Member m;
        m.name = std::string("data\\") + NameOf(method) + "\\member" + std::to_string(i) + ".bin";
        m.data = TnkTest::MakeData(kMemberSize, uint32_t(i + 1));
        m.flags = method == 0 ? 0 : kBlockCompressed;
        m.masks = {MaskOf(method)};
        a.names.push_back(m.name);
        members.push_back(std::move(m));
    }
    const TnkTest::BuiltArchive built = TnkTest::BuildArchive(members);
    a.bytes.Resize(built.bytes.size());
    std::memcpy(a.bytes.Data(), built.bytes.data(), built.bytes.size());
    for (size_t i = 0; i < kMembers; ++i) {
        const size_t base = size_t(built.dataPositions[i]);
        const uint32_t n = uint32_t(kMemberSize / kSectorSize);
        for (uint32_t s = 0; s < n; ++s) {
            if (method == 0) {
                a.sectors.push_back({base + size_t(s) * kSectorSize, kSectorSize, kSectorSize});
                continue;
            }
            uint32_t from, to;
            std::memcpy(&from, built.bytes.data() + base + 4 * s, 4);
            std::memcpy(&to, built.bytes.data() + base + 4 * (s + 1), 4);
            a.sectors.push_back({base + from, to - from, kSectorSize});
        }
    }
    a.handle = OpenInMemory(a.bytes, NameOf(method));
    return a;
}

void BM_KFileReadFile(benchmark::State& state) {
    MethodArchive& a = ArchiveFor(int(state.range(0)));
    std::vector<uint8_t> out(kReadChunk);
    for (auto _ : state) {
        for (const std::string& name : a.names) {
            KFileHandle* file = nullptr;
            if (KFileOpenFileEx(a.handle, name.c_str(), 0, &file) != 1) {
                state.SkipWithError("open failed");
                return;
            }
            state.counters["unit_bytes"] = double(Memory::GetSize(file->Unit()));
            for (size_t done = 0; done < kMemberSize; done += kReadChunk) {
                uint32_t got = 0;
                if (!KFileReadFile(file, out.data(), kReadChunk, &got) || got != kReadChunk) {
                    state.SkipWithError("read failed");
                    return;
                }
            }
            benchmark::DoNotOptimize(out.data());
            (void)KFileCloseFile(file);  // only read from
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMembers * kMemberSize));
    state.SetLabel(NameOf(int(state.range(0))));
}

void BM_CodecFromMemory(benchmark::State& state) {
    MethodArchive& a = ArchiveFor(int(state.range(0)));
    std::vector<uint8_t> out(kReadChunk);
    for (auto _ : state) {
        size_t at = 0;
        for (const Sector& s : a.sectors) {
            uint32_t size = s.expected;
            if (!System_KComp::Decompress(out.data() + at, &size, a.bytes.Data() + s.stored, s.storedSize)) {
                state.SkipWithError("decode failed");
                return;
            }
            at = (at + s.expected) % kReadChunk;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMembers * kMemberSize));
    state.SetLabel(NameOf(int(state.range(0))));
}

struct LookupArchive {
    Halvorix::Util::Buffer<0, unsigned char> bytes;
    ArchiveHandle handle = 0;
    std::vector<std::string> names;
};

LookupArchive& LookupArchiveOf(size_t count) {
    static std::map<size_t, std::unique_ptr<LookupArchive>> archives;
    auto& slot = archives[count];
    if (slot)
        return *slot;
    slot = std::make_unique<LookupArchive>();
    std::vector<TnkTest::Member> members(count);
    for (size_t i = 0; i < count; ++i) {
        members[i].name = "Folder" + std::to_string(i % 97) + "\\File" + std::to_string(i) + ".dat";
        members[i].data = {uint8_t(i)};
        members[i].flags = 0;
        slot->names.push_back(members[i].name);
    }
    const TnkTest::BuiltArchive built = TnkTest::BuildArchive(members);
    slot->bytes.Resize(built.bytes.size());
    std::memcpy(slot->bytes.Data(), built.bytes.data(), built.bytes.size());
    slot->handle = OpenInMemory(slot->bytes, "lookup");
    return *slot;
}

void BM_Lookup(benchmark::State& state) {
    LookupArchive& a = LookupArchiveOf(size_t(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        const std::string& name = a.names[(i * 7919) % a.names.size()];
        if (KFileLocateFile(a.handle, name.c_str(), 0, nullptr) != 1) {
            state.SkipWithError("lookup failed");
            return;
        }
        ++i;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// An archive made by the walkthrough and a zip made by bsdtar of the same files, the files then
// removed: 1 GiB of real bytes (the medium script's system files), or 100,000 names of a few
// bytes in 100 folders.
struct ProcessInputs {
    std::string archive, zip, problem;
};

const ProcessInputs& InputsOf(bool manyNames) {
    static std::map<bool, ProcessInputs> made;
    const auto found = made.find(manyNames);
    if (found != made.end())
        return found->second;
    ProcessInputs& inputs = made[manyNames];
    const std::string scratch = BenchSupport::ScratchFolder();
    const std::string name = manyNames ? "names" : "real";
    const std::string work = scratch + "/" + name + "-work", files = work + "/files";
    inputs.archive = scratch + "/" + name + ".tnk";
    inputs.zip = scratch + "/" + name + ".zip";
    const std::string makeFiles =
        manyNames ? "python3 -c \"import os\nfor i in range(100000):\n    folder = '" + files +
                        "/Folder%02d' % (i % 100)\n    os.makedirs(folder, exist_ok=True)\n    open(folder + "
                        "'/File%06d.dat' % i, 'w').write(str(i))\""
                  : "HX_SAMPLE_REAL_MIB=1024 python3 '" HX_SOURCE_DIR "/tools/sample-medium/make_medium.py' '" + files +
                        "' '" + work + "/data' '" + work + "/medium'";
    const std::string command = "rm -rf '" + work + "' && mkdir -p '" + work + "/medium' && " + makeFiles + " && '" +
                                HX_WALKTHROUGH + "' create '" + inputs.archive + "' '" + files +
                                "' > /dev/null && bsdtar -a -cf '" + inputs.zip + "' -C '" + files + "' . && rm -rf '" +
                                work + "' && sync -f '" + scratch + "'";
    if (std::system(command.c_str()) != 0)
        inputs.problem = "the inputs could not be made (python3, bsdtar)";
    return inputs;
}

// Our command and the peer's in turn; the iteration time is ours. Each command gets a fresh
// folder as its last argument when it takes one.
void BesidePeer(benchmark::State& state, bool manyNames, const std::string& ours, const std::string& peer,
                bool intoFolder) {
    const ProcessInputs& inputs = InputsOf(manyNames);
    if (!inputs.problem.empty()) {
        state.SkipWithError(inputs.problem.c_str());
        return;
    }
    const std::string folder = BenchSupport::ScratchFolder() + "/extracted";
    const std::string fresh = "rm -rf '" + folder + "' && mkdir '" + folder + "' && ";
    const std::string flush = intoFolder ? " && sync -f '" + folder + "'" : "";
    std::vector<double> ratios;
    double oursPeak = 0, peerPeak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string target = intoFolder ? " '" + folder + "'" : "";
        (void)std::system(("rm -rf '" + folder + "' && mkdir '" + folder + "'").c_str());
        const BenchSupport::TimedProcess ourRun = BenchSupport::RunTimed(ours + target + " > /dev/null" + flush);
        const BenchSupport::TimedProcess peerRun =
            BenchSupport::RunTimed(fresh + peer + (intoFolder ? " -C '" + folder + "'" : "") + " > /dev/null" + flush);
        state.ResumeTiming();
        if (ourRun.seconds < 0 || peerRun.seconds < 0) {
            state.SkipWithError(ourRun.seconds < 0 ? "ours failed" : "the peer failed");
            return;
        }
        state.SetIterationTime(ourRun.seconds);
        ratios.push_back(ourRun.seconds / peerRun.seconds);
        oursPeak = std::max(oursPeak, ourRun.peakMiB);
        peerPeak = std::max(peerPeak, peerRun.peakMiB);
    }
    (void)std::system(("rm -rf '" + folder + "'").c_str());
    state.counters["ours_vs_peer"] = BenchSupport::Median(ratios);
    state.counters["ours_peak_MiB"] = oursPeak;
    state.counters["peer_peak_MiB"] = peerPeak;
}

void BM_ExtractBesideBsdtarZip(benchmark::State& state) {
    const ProcessInputs& inputs = InputsOf(false);
    BesidePeer(state, false, "'" HX_WALKTHROUGH "' extract '" + inputs.archive + "'", "bsdtar -xf '" + inputs.zip + "'",
               true);
    state.SetLabel("1 GiB of system files; peer: bsdtar -xf of a zip");
}

void BM_ListBesideUnzip(benchmark::State& state) {
    const ProcessInputs& inputs = InputsOf(true);
    BesidePeer(state, true, "'" HX_WALKTHROUGH "' list '" + inputs.archive + "'", "unzip -l '" + inputs.zip + "'",
               false);
    state.SetLabel("100,000 names; peer: unzip -l");
}

BENCHMARK(BM_KFileReadFile)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CodecFromMemory)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
// Sizes a factor of 8 apart keep the hash table equally full, so only the size changes.
BENCHMARK(BM_Lookup)->Arg(1562)->Arg(12500)->Arg(100000);
// Whole processes, paired in every iteration: no interleaving of repetitions needed.
BENCHMARK(BM_ExtractBesideBsdtarZip)->Iterations(3)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListBesideUnzip)->Iterations(3)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The read and codec rows are compared with each other: their repetitions are interleaved at
// random, so that a change in the machine's load falls on both alike, and the median is reported.
int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv,
                                       {"--benchmark_enable_random_interleaving=true", "--benchmark_repetitions=5",
                                        "--benchmark_report_aggregates_only=true"});
}
