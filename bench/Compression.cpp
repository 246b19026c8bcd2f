// Decoding archive sectors through the compression dispatcher, side by side with the plain
// codec call on the same sectors from memory: zlib's uncompress, libbz2's buffer call and the
// LZMA SDK's one-call decoder, or the method routine itself for the methods of our own.
// Then the sector codecs on the system's own libraries and documents: the zlib method's
// routines beside zlib's calls with the same parameters, and the LZMA SDK's decoder beside
// liblzma's.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include "Support/BenchMain.h"
#include "LzmaDec.h"
#include "packages/tarnok/Adpcm.h"
#include "packages/tarnok/Compression.h"
#include "packages/tarnok/CompressionMethods.h"
#include "packages/tarnok/CompressionTestEncoders.h"
#include "packages/tarnok/CompressionWorkArea.h"
#include "packages/tarnok/Explode.h"
#include "packages/tarnok/Huffman.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Both the cut of the input and the length of the output and scratch buffers below, so a sector
// may not decode to more than this.
constexpr uint32_t kSectorSize = 4096;
// 1 MiB, which MakeCorpus cuts into 256 full sectors.
constexpr size_t kDataSize = 1 << 20;

Bytes TextData() {
    static const char* const kWords[] = {"archive ",  "sector ",      "member ", "table ", "install ", "patch ",
                                         "launcher ", "compression ", "the ",    "of ",    "and ",     "game "};
    // The fixed seed and the plain remainders, in place of a standard distribution, give the same
    // text on each run and library, so timings stay comparable.
    std::mt19937 random(1);
    Bytes data;
    while (data.size() < kDataSize) {
        const std::string word = kWords[random() % 12];
        data.insert(data.end(), word.begin(), word.end());
        // About one word in fifty is followed by a run of 0 to 199 zero bytes, which gives the
        // sparse method something to shorten.
        if (random() % 50 == 0)
            data.insert(data.end(), random() % 200, 0);
        if (random() % 9 == 0)
            data.push_back(uint8_t('0' + random() % 10));
    }
    // The loop overshoots by part of its last round, so the tail is cut to the exact size.
    data.resize(kDataSize);
    return data;
}

Bytes SoundData() {
    Bytes data;
    for (size_t i = 0; data.size() < kDataSize; ++i) {
        // The two waves add up to at most 12000 in magnitude, well inside int16_t, so the cast
        // does not overflow.
        const auto sample = int16_t(10000 * std::sin(double(i) * 0.013) + 2000 * std::sin(double(i) * 0.31));
        // Low byte first, the order in which AdpcmSector puts the samples together again. At two
        // bytes a sample the data ends exactly on kDataSize, and a 4096-byte sector does not split
        // a sample.
        data.push_back(uint8_t(uint16_t(sample) & 0xFF));
        data.push_back(uint8_t(uint16_t(sample) >> 8));
    }
    return data;
}

// An encoded sector and what it must decode to. The runs over system files reuse this type with
// the bare payload in stored, without the method byte.
struct Sector {
    Bytes stored;  // method byte and payload
    // Decoded length: handed to the decoder as the room it has, then compared with what it
    // produced.
    uint32_t size;
};

struct Corpus {
    std::vector<Sector> sectors;
    // Sum of the decoded lengths, the base of the reported throughput.
    size_t decodedBytes = 0;
};

Bytes WithMethod(uint8_t method, const Bytes& payload) {
    Bytes sector(payload.size() + 1);
    sector[0] = method;
    std::copy(payload.begin(), payload.end(), sector.begin() + 1);
    return sector;
}

// Cuts the data into sectors and encodes each with make (sector bytes -> stored form).
Corpus MakeCorpus(const Bytes& data, const std::function<Bytes(const Bytes&)>& make) {
    Corpus corpus;
    // The last sector may be shorter than the rest when the data is not a multiple of 4096, hence
    // the min on its end.
    for (size_t at = 0; at < data.size(); at += kSectorSize) {
        const Bytes sector(data.begin() + ptrdiff_t(at),
                           data.begin() + ptrdiff_t(std::min(data.size(), at + kSectorSize)));
        corpus.sectors.push_back({make(sector), uint32_t(sector.size())});
        corpus.decodedBytes += sector.size();
    }
    return corpus;
}

Bytes CompressWith(uint16_t mask, const Bytes& sector) {
    Bytes out(sector.size());
    // Goes in as the room in out and comes back as the stored length, method byte included.
    uint32_t size = uint32_t(sector.size());
    uint8_t needsChecksum = 0;
    System_KComp::Compress(out.data(), &size, &needsChecksum, sector.data(), size, 1, &mask);
    out.resize(size);
    // A sector left at full length, or one whose first byte is not the requested mask, would break
    // the comparison: PlainDecode picks the codec by the enum and drops the first byte without
    // looking at it.
    if (out.size() == sector.size() || out[0] != uint8_t(mask))
        std::abort();  // every sector must shrink
    return out;
}

// Turns the bytes back into 16-bit samples, low byte first (0x34 0x12 becomes 0x1234), and encodes
// them. With huffman set the ADPCM output is packed a second time, so decoding has to undo Huffman
// first and ADPCM second.
Bytes AdpcmSector(uint8_t method, const Bytes& pcm, bool huffman) {
    std::vector<int16_t> samples;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2)
        samples.push_back(int16_t(pcm[i] | pcm[i + 1] << 8));
    std::vector<int16_t> decoded;
    const Bytes payload = CompressionTest::AdpcmEncode(samples, 1, 4, &decoded);
    return WithMethod(method, huffman ? CompressionTest::HuffmanEncode(payload, 6) : payload);
}

enum class Codec { kZlib, kBzip2, kLzma, kSparse, kSparseZlib, kHuffman, kAdpcm, kHuffmanAdpcm, kExplode };

// Encodes a codec's corpus on first use and keeps it, because the library may enter a benchmark
// function several times while it settles the iteration count. The returned reference points into
// a vector that grows, so it holds until the call that builds the next codec's corpus; RunDecode
// fetches it afresh on each entry.
const Corpus& CorpusFor(Codec codec) {
    static const Bytes text = TextData();
    static const Bytes sound = SoundData();
    static std::vector<std::pair<Codec, Corpus>> corpora;
    for (const auto& [c, corpus] : corpora) {
        if (c == codec)
            return corpus;
    }
    Corpus corpus;
    switch (codec) {
    case Codec::kZlib:
        corpus = MakeCorpus(text, [](const Bytes& s) { return CompressWith(0x02, s); });
        break;
    case Codec::kBzip2:
        corpus = MakeCorpus(text, [](const Bytes& s) { return CompressWith(0x10, s); });
        break;
    case Codec::kLzma:
        // 0x12 has the bits of 0x10 and 0x02 but is a method of its own here: PlainDecode answers
        // it with a single LZMA call, not with bzip2 and zlib in turn.
        corpus = MakeCorpus(text, [](const Bytes& s) { return CompressWith(0x12, s); });
        break;
    case Codec::kSparse:
        corpus = MakeCorpus(text, [](const Bytes& s) { return CompressWith(0x20, s); });
        break;
    case Codec::kSparseZlib:
        // 0x22 is 0x20 and 0x02 together: the sparse form is made first and zlib packs it, so the
        // decoder runs zlib first.
        corpus = MakeCorpus(text, [](const Bytes& s) { return CompressWith(0x22, s); });
        break;
    case Codec::kHuffman:
        // The test encoders return a bare payload, so WithMethod puts the method byte in front
        // that the dispatcher reads.
        corpus =
            MakeCorpus(text, [](const Bytes& s) { return WithMethod(0x01, CompressionTest::HuffmanEncode(s, 0)); });
        break;
    case Codec::kAdpcm:
        corpus = MakeCorpus(sound, [](const Bytes& s) { return AdpcmSector(0x40, s, false); });
        break;
    case Codec::kHuffmanAdpcm:
        // 0x41 joins 0x40 and 0x01, the ADPCM payload packed again by Huffman.
        corpus = MakeCorpus(sound, [](const Bytes& s) { return AdpcmSector(0x41, s, true); });
        break;
    case Codec::kExplode:
        corpus = MakeCorpus(text, [](const Bytes& s) { return WithMethod(0x08, CompressionTest::Implode(s, 1, 6)); });
        break;
    }
    corpora.emplace_back(codec, std::move(corpus));
    return corpora.back().second;
}

void* LzmaAlloc(void*, size_t size) {
    return std::malloc(size);
}
void LzmaFree(void*, void* block) {
    std::free(block);
}
// LzmaDecode takes its probability tables from here on each call, so the plain LZMA timing
// includes one malloc and free per sector.
ISzAlloc g_lzmaAlloc = {LzmaAlloc, LzmaFree};

// The codec's own call on the payload (behind the method byte).
bool PlainDecode(Codec codec, uint8_t* out, uint32_t* size, const uint8_t* payload, uint32_t payloadSize) {
    switch (codec) {
    case Codec::kZlib: {
        // zlib counts in uLongf, wider than uint32_t on some platforms, so the size goes through a
        // local of the right type and back.
        uLongf produced = *size;
        const bool ok = uncompress(out, &produced, payload, payloadSize) == Z_OK;
        *size = uint32_t(produced);
        return ok;
    }
    case Codec::kBzip2: {
        unsigned int produced = *size;
        // The source parameter is not const in libbz2's interface, though the call only reads it,
        // hence the const_cast. The two zeros choose the normal, faster decoder and no messages.
        const bool ok = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &produced,
                                                   reinterpret_cast<char*>(const_cast<uint8_t*>(payload)), payloadSize,
                                                   0, 0) == BZ_OK;
        *size = produced;
        return ok;
    }
    case Codec::kLzma: {
        SizeT produced = *size;
        // The payload starts with one byte, then the 13-byte .lzma header: 5 bytes of properties
        // and 8 of size. The properties are therefore at offset 1 and the stream at 1 + 5 + 8 =
        // 14. The payload must be at least that long, as the subtraction is unsigned.
        SizeT consumed = payloadSize - 14;
        ELzmaStatus status;
        // LZMA_FINISH_ANY accepts a stream that stops at the end of the output without an end
        // mark; RunDecode checks the length itself.
        const bool ok = LzmaDecode(out, &produced, payload + 14, &consumed, payload + 1, 5, LZMA_FINISH_ANY, &status,
                                   &g_lzmaAlloc) == SZ_OK;
        *size = uint32_t(produced);
        return ok;
    }
    case Codec::kSparse:
        return KCompSparseDecompress(out, size, payload, payloadSize);
    case Codec::kSparseZlib: {
        // zlib into a scratch buffer, then the sparse expansion.
        static thread_local Bytes scratch(kSectorSize);
        // The sparse form between the two steps must fit in 4096 bytes; otherwise uncompress
        // reports an error and the sector counts as not decoded.
        uLongf produced = kSectorSize;
        return uncompress(scratch.data(), &produced, payload, payloadSize) == Z_OK &&
               KCompSparseDecompress(out, size, scratch.data(), uint32_t(produced));
    }
    case Codec::kHuffman:
        return KCompHuffmanDecompress(out, size, payload, payloadSize);
    case Codec::kAdpcm:
        return KCompADPCMDecompressMono(out, size, payload, payloadSize);
    case Codec::kHuffmanAdpcm: {
        static thread_local Bytes scratch(kSectorSize);
        // Holds the room in scratch for the first step, then the number of ADPCM bytes it wrote,
        // which is the input length of the second.
        uint32_t produced = kSectorSize;
        return KCompHuffmanDecompress(scratch.data(), &produced, payload, payloadSize) &&
               KCompADPCMDecompressMono(out, size, scratch.data(), produced);
    }
    case Codec::kExplode:
        return KCompExplodeDecompress(out, size, payload, payloadSize);
    }
    return false;
}

void RunDecode(benchmark::State& state, Codec codec, bool dispatcher) {
    // Fetched before the timed loop, so encoding the corpus is not measured.
    const Corpus& corpus = CorpusFor(codec);
    Bytes out(kSectorSize);
    for (auto _ : state) {
        for (const Sector& sector : corpus.sectors) {
            // Set anew for each sector, since the decoder overwrites it with the length it
            // produced.
            uint32_t size = sector.size;
            // The dispatcher gets the stored form whole and finds the method from its first byte;
            // the plain call gets the same bytes from the second one on.
            const bool ok = dispatcher ? System_KComp::Decompress(out.data(), &size, sector.stored.data(),
                                                                  uint32_t(sector.stored.size()))
                                       : PlainDecode(codec, out.data(), &size, sector.stored.data() + 1,
                                                     uint32_t(sector.stored.size() - 1));
            // The length is compared too, because a decoder can report success on a short result.
            // After SkipWithError the function must leave the loop.
            if (!ok || size != sector.size) {
                state.SkipWithError("a sector did not decode");
                return;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Counts decoded bytes, not stored ones, so codecs with different ratios can be compared.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(corpus.decodedBytes));
}

// Up to `limit` bytes of the regular files under root, in name order, skipping what is packed
// already.
void AppendFiles(const std::filesystem::path& root, size_t limit, Bytes* data) {
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    // A folder that is absent or cannot be read ends the walk without an exception, and the data
    // is then shorter.
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string extension = it->path().extension().string();
        // is_regular_file follows links, so links are ruled out separately; otherwise a library
        // with several linked names would be added more than once.
        if (it->is_regular_file(error) && !it->is_symlink(error) && extension != ".gz" && extension != ".xz" &&
            extension != ".bz2" && extension != ".zst" && extension != ".png")
            paths.push_back(it->path());
    }
    // The walk's order is up to the file system; sorting makes the same files fill the limit on
    // each run.
    std::sort(paths.begin(), paths.end());
    // The limit counts from what data already holds, so a second call adds its own share behind
    // the first.
    const size_t target = data->size() + limit;
    for (const auto& path : paths) {
        std::ifstream file(path, std::ios::binary);
        data->insert(data->end(), std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (data->size() >= target)
            break;
    }
    // Files are read whole, so the last one may pass the target and is cut here. The min keeps a
    // short collection from being padded with zeros.
    data->resize(std::min(data->size(), target));
}

// 8 MiB of libraries and 8 MiB of documents: zlib packs their 4 KiB sectors to about a third.
const Bytes& SystemFiles() {
    // Read once and shared by the benchmarks, so all of them work on the same bytes and the disk
    // is not read again.
    static const Bytes data = [] {
        Bytes bytes;
        AppendFiles("/usr/lib/x86_64-linux-gnu", 8 << 20, &bytes);
        AppendFiles("/usr/share/doc", 8 << 20, &bytes);
        return bytes;
    }();
    return data;
}

std::vector<Bytes> SystemSectors() {
    const Bytes& data = SystemFiles();
    std::vector<Bytes> sectors;
    // The files lie end to end, so a sector may span two of them. 10,000 bytes would give sectors
    // of 4096, 4096 and 1808.
    for (size_t at = 0; at < data.size(); at += kSectorSize)
        sectors.emplace_back(data.begin() + ptrdiff_t(at), data.begin() + ptrdiff_t(std::min(data.size(), at + kSectorSize)));
    return sectors;
}

// zlib's calls as the zlib method made them: the stream state in the work area, one call each.
// A zlib stream that allocates from the archive's work area, as the old sector routines did.
z_stream WorkAreaStream() {
    KCompWorkArea* area = KCompGetWorkArea();
    KCompResetWorkArea(area);
    // Zeroed because inflateInit reads next_in and avail_in, which CodeWhole sets only later.
    z_stream stream{};
    stream.zalloc = [](voidpf opaque, uInt items, uInt size) {
        return KCompStackAlloc(static_cast<KCompWorkArea*>(opaque), items, size);
    };
    stream.zfree = [](voidpf opaque, voidpf block) { KCompStackFree(static_cast<KCompWorkArea*>(opaque), block); };
    // The callbacks are plain C function pointers and cannot capture, so they reach the area
    // through this pointer.
    stream.opaque = area;
    // Returning a copy works because the stream is not initialised yet. Afterwards zlib's state
    // points back at its z_stream, which is why CodeWhole takes it by reference.
    return stream;
}

// One pass of inflate or deflate over a whole sector; the size produced goes back in outSize.
template <typename Step>
bool CodeWhole(z_stream& stream, Step step, uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize) {
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = inSize;
    stream.next_out = out;
    // outSize carries the room in on entry.
    stream.avail_out = *outSize;
    // Z_FINISH promises that all input is present and the output has room for the whole result. If
    // the room runs out, zlib returns something other than Z_STREAM_END and the caller gets false.
    const int result = step(&stream, Z_FINISH);
    *outSize = uint32_t(stream.total_out);
    return result == Z_STREAM_END;
}

bool ZlibInflate(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize) {
    z_stream stream = WorkAreaStream();
    if (inflateInit(&stream) != Z_OK)
        return false;
    const bool coded = CodeWhole(stream, inflate, out, outSize, in, inSize);
    // Runs after a failed pass as well, to release what inflateInit set up.
    inflateEnd(&stream);
    return coded;
}

bool ZlibDeflate(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, int level) {
    z_stream stream = WorkAreaStream();
    // The window is chosen from the input's size; 8 is zlib's default memory level.
    if (deflateInit2(&stream, level, Z_DEFLATED, KCompZlibWindowBits(inSize), 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    const bool coded = CodeWhole(stream, deflate, out, outSize, in, inSize);
    deflateEnd(&stream);
    return coded;
}

// The zlib method's parameter byte for a level.
uint8_t ParameterOf(int level) {
    // Level 9 gives 1, level 1 gives 2, and others, such as the 6 used here, give 0.
    return level == 9 ? 1 : level == 1 ? 2 : 0;
}

void RunSectorEncode(benchmark::State& state, int level, bool ours) {
    const std::vector<Bytes> sectors = SystemSectors();
    Bytes out(kSectorSize);
    // Both restart at zero in each iteration, so after the loop they describe one pass over the
    // sectors and the ratio does not depend on the iteration count.
    size_t in = 0, packed = 0;
    for (auto _ : state) {
        in = packed = 0;
        for (const Bytes& sector : sectors) {
            // One byte less room than the input, 4095 for a full sector, so a codec succeeds only
            // if it shortens the sector.
            uint32_t size = uint32_t(sector.size() - 1);
            uint32_t extra = 0;
            const uint32_t inSize = uint32_t(sector.size());
            const bool ok = ours ? KCompZlibCompress(out.data(), &size, sector.data(), inSize, &extra, ParameterOf(level))
                                 : ZlibDeflate(out.data(), &size, sector.data(), inSize, level);
            in += sector.size();
            // A sector that did not shrink counts at its full size. If one of 4096 bytes packs to
            // 1400 and the next fails, the ratio is 5496 / 8192, about 0.67.
            packed += ok ? size : sector.size();
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in));
    state.counters["ratio"] = double(packed) / double(in);
}

void RunSectorDecode(benchmark::State& state, bool ours) {
    std::vector<Sector> sectors;
    size_t decodedBytes = 0;
    // Packed once, outside the timing, by ZlibDeflate for both sides, so the two decoders read
    // identical streams.
    for (const Bytes& sector : SystemSectors()) {
        Bytes packed(sector.size());
        uint32_t size = uint32_t(packed.size() - 1);
        if (!ZlibDeflate(packed.data(), &size, sector.data(), uint32_t(sector.size()), Z_DEFAULT_COMPRESSION))
            continue;  // stored raw in an archive
        packed.resize(size);
        sectors.push_back({packed, uint32_t(sector.size())});
        decodedBytes += sector.size();
    }
    Bytes out(kSectorSize);
    for (auto _ : state) {
        for (const Sector& sector : sectors) {
            uint32_t size = sector.size;
            const auto stored = uint32_t(sector.stored.size());
            const bool ok = ours ? KCompZlibDecompress(out.data(), &size, sector.stored.data(), stored)
                                 : ZlibInflate(out.data(), &size, sector.stored.data(), stored);
            if (!ok || size != sector.size) {
                state.SkipWithError("a sector did not decode");
                return;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(decodedBytes));
}

// The LZMA method's payloads (the SDK's encoder) decoded by the SDK's decoder or by liblzma's.
void RunLzmaDecode(benchmark::State& state, bool liblzma) {
    std::vector<Sector> sectors;
    size_t decodedBytes = 0;
    for (const Bytes& sector : SystemSectors()) {
        Bytes packed(sector.size());
        uint32_t size = uint32_t(packed.size() - 1);
        uint32_t extra = 0;
        // Given 4095 bytes of room, a full sector is kept only if its payload is at most 4094
        // bytes. Those left out are not in decodedBytes either.
        if (!KCompLzmaCompress(packed.data(), &size, sector.data(), uint32_t(sector.size()), &extra, 0) ||
            size >= sector.size() - 1)
            continue;
        packed.resize(size);
        sectors.push_back({packed, uint32_t(sector.size())});
        decodedBytes += sector.size();
    }
    Bytes out(kSectorSize);
    for (auto _ : state) {
        for (const Sector& sector : sectors) {
            uint32_t size = sector.size;
            bool ok;
            if (liblzma) {
                // The payload after its 0 byte is the .lzma header and stream liblzma reads.
                lzma_stream stream = LZMA_STREAM_INIT;
                // UINT64_MAX sets no memory limit. The decoder is set up and torn down for each
                // sector, so that cost is part of liblzma's time.
                ok = lzma_alone_decoder(&stream, UINT64_MAX) == LZMA_OK;
                stream.next_in = sector.stored.data() + 1;
                stream.avail_in = sector.stored.size() - 1;
                stream.next_out = out.data();
                stream.avail_out = size;
                // Skipped when the setup failed; total_out is then still 0, and lzma_end accepts
                // such a stream.
                ok = ok && lzma_code(&stream, LZMA_FINISH) == LZMA_STREAM_END;
                size = uint32_t(stream.total_out);
                lzma_end(&stream);
            } else {
                ok = KCompLzmaDecompress(out.data(), &size, sector.stored.data(), uint32_t(sector.stored.size()));
            }
            if (!ok || size != sector.size) {
                state.SkipWithError("a sector did not decode");
                return;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(decodedBytes));
}

void RegisterSystemFiles() {
    // Registers a decode and three encodes for each side, then the two LZMA decoders: ten
    // benchmarks. The lambdas capture by value because they run from main's RunBenchmarks, after
    // these loop variables are gone.
    for (const bool ours : {false, true}) {
        const std::string codec = ours ? "libdeflate" : "zlib";
        benchmark::RegisterBenchmark(("SystemFiles/zlib-decode/" + codec).c_str(), [ours](benchmark::State& state) {
            RunSectorDecode(state, ours);
        })->Unit(benchmark::kMillisecond);
        for (const int level : {1, 6, 9}) {
            benchmark::RegisterBenchmark(
                ("SystemFiles/zlib-encode-" + std::to_string(level) + "/" + codec).c_str(),
                [ours, level](benchmark::State& state) { RunSectorEncode(state, level, ours); })
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (const bool liblzma : {false, true}) {
        benchmark::RegisterBenchmark((std::string("SystemFiles/lzma-decode/") + (liblzma ? "liblzma" : "lzma-sdk")).c_str(),
                                     [liblzma](benchmark::State& state) { RunLzmaDecode(state, liblzma); })
            ->Unit(benchmark::kMillisecond);
    }
}

// Registers the two sides of a codec one after the other so that their results appear together.
// The corpus is not built here but when the first of them runs.
void Register(const char* name, Codec codec) {
    benchmark::RegisterBenchmark((std::string("Decode/") + name + "/dispatcher").c_str(), [codec](
                                                                                              benchmark::State& state) {
        RunDecode(state, codec, true);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Decode/") + name + "/plain").c_str(), [codec](benchmark::State& state) {
        RunDecode(state, codec, false);
    })->Unit(benchmark::kMillisecond);
}

}  // namespace

// Registration has to come before RunBenchmarks, which runs what is registered by then.
int main(int argc, char** argv) {
    Register("zlib", Codec::kZlib);
    Register("bzip2", Codec::kBzip2);
    Register("lzma", Codec::kLzma);
    Register("sparse", Codec::kSparse);
    Register("sparse+zlib", Codec::kSparseZlib);
    Register("huffman", Codec::kHuffman);
    Register("adpcm", Codec::kAdpcm);
    Register("huffman+adpcm", Codec::kHuffmanAdpcm);
    Register("explode", Codec::kExplode);
    RegisterSystemFiles();
    return BenchSupport::RunBenchmarks(argc, argv);
}
