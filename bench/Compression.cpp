// Decoding archive sectors through the compression dispatcher, side by side with the plain
// codec call on the same sectors from memory: zlib's uncompress, libbz2's buffer call and the
// LZMA SDK's one-call decoder, or the method routine itself for the methods of our own.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "Support/BenchMain.h"
#include "LzmaDec.h"
#include "packages/tarnok/Adpcm.h"
#include "packages/tarnok/Compression.h"
#include "packages/tarnok/CompressionMethods.h"
#include "packages/tarnok/CompressionTestEncoders.h"
#include "packages/tarnok/Explode.h"
#include "packages/tarnok/Huffman.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kSectorSize = 4096;
constexpr size_t kDataSize = 1 << 20;

Bytes TextData() {
    static const char* const kWords[] = {"archive ",  "sector ",      "member ", "table ", "install ", "patch ",
                                         "launcher ", "compression ", "the ",    "of ",    "and ",     "game "};
    std::mt19937 random(1);
    Bytes data;
    while (data.size() < kDataSize) {
        const std::string word = kWords[random() % 12];
        data.insert(data.end(), word.begin(), word.end());
        if (random() % 50 == 0)
            data.insert(data.end(), random() % 200, 0);
        if (random() % 9 == 0)
            data.push_back(uint8_t('0' + random() % 10));
    }
    data.resize(kDataSize);
    return data;
}

Bytes SoundData() {
    Bytes data;
    for (size_t i = 0; data.size() < kDataSize; ++i) {
        const auto sample = int16_t(10000 * std::sin(double(i) * 0.013) + 2000 * std::sin(double(i) * 0.31));
        data.push_back(uint8_t(uint16_t(sample) & 0xFF));
        data.push_back(uint8_t(uint16_t(sample) >> 8));
    }
    return data;
}

struct Sector {
    Bytes stored;  // method byte and payload
    uint32_t size;
};

struct Corpus {
    std::vector<Sector> sectors;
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
    uint32_t size = uint32_t(sector.size());
    uint8_t needsChecksum = 0;
    System_KComp::Compress(out.data(), &size, &needsChecksum, sector.data(), size, 1, &mask);
    out.resize(size);
    if (out.size() == sector.size() || out[0] != uint8_t(mask))
        std::abort();  // every sector must shrink
    return out;
}

Bytes AdpcmSector(uint8_t method, const Bytes& pcm, bool huffman) {
    std::vector<int16_t> samples;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2)
        samples.push_back(int16_t(pcm[i] | pcm[i + 1] << 8));
    std::vector<int16_t> decoded;
    const Bytes payload = CompressionTest::AdpcmEncode(samples, 1, 4, &decoded);
    return WithMethod(method, huffman ? CompressionTest::HuffmanEncode(payload, 6) : payload);
}

enum class Codec { kZlib, kBzip2, kLzma, kSparse, kSparseZlib, kHuffman, kAdpcm, kHuffmanAdpcm, kExplode };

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
        corpus = MakeCorpus(text, [](const Bytes& s) { return CompressWith(0x12, s); });
        break;
    case Codec::kSparse:
        corpus = MakeCorpus(text, [](const Bytes& s) { return CompressWith(0x20, s); });
        break;
    case Codec::kSparseZlib:
        corpus = MakeCorpus(text, [](const Bytes& s) { return CompressWith(0x22, s); });
        break;
    case Codec::kHuffman:
        corpus =
            MakeCorpus(text, [](const Bytes& s) { return WithMethod(0x01, CompressionTest::HuffmanEncode(s, 0)); });
        break;
    case Codec::kAdpcm:
        corpus = MakeCorpus(sound, [](const Bytes& s) { return AdpcmSector(0x40, s, false); });
        break;
    case Codec::kHuffmanAdpcm:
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
ISzAlloc g_lzmaAlloc = {LzmaAlloc, LzmaFree};

// The codec's own call on the payload (behind the method byte).
bool PlainDecode(Codec codec, uint8_t* out, uint32_t* size, const uint8_t* payload, uint32_t payloadSize) {
    switch (codec) {
    case Codec::kZlib: {
        uLongf produced = *size;
        const bool ok = uncompress(out, &produced, payload, payloadSize) == Z_OK;
        *size = uint32_t(produced);
        return ok;
    }
    case Codec::kBzip2: {
        unsigned int produced = *size;
        const bool ok = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &produced,
                                                   reinterpret_cast<char*>(const_cast<uint8_t*>(payload)), payloadSize,
                                                   0, 0) == BZ_OK;
        *size = produced;
        return ok;
    }
    case Codec::kLzma: {
        SizeT produced = *size;
        SizeT consumed = payloadSize - 14;
        ELzmaStatus status;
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
    const Corpus& corpus = CorpusFor(codec);
    Bytes out(kSectorSize);
    for (auto _ : state) {
        for (const Sector& sector : corpus.sectors) {
            uint32_t size = sector.size;
            const bool ok = dispatcher ? System_KComp::Decompress(out.data(), &size, sector.stored.data(),
                                                                  uint32_t(sector.stored.size()))
                                       : PlainDecode(codec, out.data(), &size, sector.stored.data() + 1,
                                                     uint32_t(sector.stored.size() - 1));
            if (!ok || size != sector.size) {
                state.SkipWithError("a sector did not decode");
                return;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(corpus.decodedBytes));
}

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
    return BenchSupport::RunBenchmarks(argc, argv);
}
