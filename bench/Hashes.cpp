// Throughput of our digests and checksums over 64 MiB, side by side with libcrypto's MD5 and
// SHA-1 and zlib's CRC-32 and Adler-32 in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "System/Hash/Hash.h"
#include "System/Hash/SHA1Blocks.h"

namespace {

constexpr size_t kSize = size_t(64) << 20;

const std::vector<uint8_t>& Data() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(kSize);
        std::mt19937_64 random(1);
        for (size_t i = 0; i < bytes.size(); i += 8) {
            uint64_t value = random();
            for (int j = 0; j < 8; ++j) {
                bytes[i + j] = uint8_t(value >> (8 * j));
            }
        }
        return bytes;
    }();
    return data;
}

template <class Run>
void Measure(benchmark::State& state, Run run) {
    const std::vector<uint8_t>& data = Data();
    for (auto _ : state) {
        run(data.data(), data.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void OpenSSLDigest(const EVP_MD* type, const uint8_t* data, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data, length, digest, &size, type, nullptr);
    benchmark::DoNotOptimize(digest);
}

void BM_MD5_Ours(benchmark::State& state) {
    Measure(state, [](const uint8_t* data, size_t length) {
        uint8_t digest[16];
        Hash::MD5(length, data, digest);
        benchmark::DoNotOptimize(digest);
    });
}

void BM_MD5_libcrypto(benchmark::State& state) {
    Measure(state, [](const uint8_t* data, size_t length) { OpenSSLDigest(EVP_md5(), data, length); });
}

void BM_SHA1_Ours(benchmark::State& state) {
    Measure(state, [](const uint8_t* data, size_t length) {
        uint8_t digest[20];
        Hash::SHA1(digest, data, length);
        benchmark::DoNotOptimize(digest);
    });
}

// Each of our block transforms on its own, where the processor can run it.
void BM_SHA1_Transform(benchmark::State& state) {
    size_t count = 0;
    const Hash::Detail::SHA1Implementation& chosen = Hash::Detail::SHA1Implementations(&count)[state.range(0)];
    if (!chosen.available) {
        state.SkipWithError("not available on this processor");
        return;
    }
    state.SetLabel(chosen.name);
    Measure(state, [&](const uint8_t* data, size_t length) {
        uint32_t words[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
        chosen.transform(words, data, length / 64);
        benchmark::DoNotOptimize(words);
    });
}

void BM_SHA1_libcrypto(benchmark::State& state) {
    Measure(state, [](const uint8_t* data, size_t length) { OpenSSLDigest(EVP_sha1(), data, length); });
}

void BM_CRC32_Ours(benchmark::State& state) {
    Measure(state, [](const uint8_t* data, size_t length) {
        benchmark::DoNotOptimize(Hash::CRC32(data, length, 0));
    });
}

void BM_CRC32_zlib(benchmark::State& state) {
    Measure(state, [](const uint8_t* data, size_t length) {
        benchmark::DoNotOptimize(crc32_z(0, data, length));
    });
}

void BM_Adler32_Ours(benchmark::State& state) {
    Measure(state, [](const uint8_t* data, size_t length) {
        benchmark::DoNotOptimize(Hash::Adler32(data, length, 1));
    });
}

void BM_Adler32_zlib(benchmark::State& state) {
    Measure(state, [](const uint8_t* data, size_t length) {
        benchmark::DoNotOptimize(adler32_z(1, data, length));
    });
}

size_t TransformCount() {
    size_t count = 0;
    Hash::Detail::SHA1Implementations(&count);
    return count;
}

}  // namespace

BENCHMARK(BM_MD5_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MD5_libcrypto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SHA1_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SHA1_libcrypto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SHA1_Transform)->DenseRange(0, int(TransformCount()) - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CRC32_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CRC32_zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Adler32_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Adler32_zlib)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
