// Throughput of our digests and checksums over 64 MiB, side by side with libcrypto's MD5 and
// SHA-1 and zlib's CRC-32 and Adler-32 in the same run. The "Ratio" rows time ours and the
// reference one after the other in every iteration, so that a machine whose speed drifts (other
// work on it) still gives a fair ratio: reference time / our time, above 1 when ours is faster.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "Support/BenchMain.h"
#include "System/Hash/Hash.h"
#include "System/Hash/SHA1Blocks.h"

namespace {

// 64 << 20 is 67,108,864 bytes. The size must stay a multiple of 8, because Data fills eight bytes
// at a time, and of 64, because Transform hands over whole blocks. Ratio repeats the 64 as a
// literal, so the two change together.
constexpr size_t kSize = size_t(64) << 20;

// Filled on the first call and shared by the benchmarks after that. Callers fetch it before their
// timing loop, so the filling is not measured. The fixed seed gives the same bytes in each run.
const std::vector<uint8_t>& Data() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(kSize);
        std::mt19937_64 random(1);
        for (size_t i = 0; i < bytes.size(); i += 8) {
            uint64_t value = random();
            for (int j = 0; j < 8; ++j) {
                // Lowest byte first, whatever the byte order of the machine: 0x0102030405060708 is
                // stored as 08, 07, and so on up to 01.
                bytes[i + j] = uint8_t(value >> (8 * j));
            }
        }
        return bytes;
    }();
    return data;
}

using Digest = void (*)(const uint8_t* data, size_t length);

// The buffer holds the largest digest libcrypto can make, so one function serves both MD5 (16
// bytes) and SHA-1 (20 bytes).
void OpenSSLDigest(const EVP_MD* type, const uint8_t* data, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data, length, digest, &size, type, nullptr);
    benchmark::DoNotOptimize(digest);
}

struct Pair {
    const char* name;
    Digest ours;
    const char* referenceName;
    Digest reference;
};

// The lambdas even out the different argument orders: our MD5 takes the length first, our SHA1 the
// output first. They capture nothing, which is what lets them convert to the plain Digest pointer.
// Both sides of a checksum row start from the same value, 0 for CRC-32 and 1 for Adler-32.
const Pair kPairs[] = {
    {"MD5",
     [](const uint8_t* data, size_t length) {
         uint8_t digest[16];
         Hash::MD5(length, data, digest);
         benchmark::DoNotOptimize(digest);
     },
     "libcrypto", [](const uint8_t* data, size_t length) { OpenSSLDigest(EVP_md5(), data, length); }},
    {"SHA1",
     [](const uint8_t* data, size_t length) {
         uint8_t digest[20];
         Hash::SHA1(digest, data, length);
         benchmark::DoNotOptimize(digest);
     },
     "libcrypto", [](const uint8_t* data, size_t length) { OpenSSLDigest(EVP_sha1(), data, length); }},
    {"CRC32", [](const uint8_t* data, size_t length) { benchmark::DoNotOptimize(Hash::CRC32(data, length, 0)); },
     "zlib", [](const uint8_t* data, size_t length) { benchmark::DoNotOptimize(crc32_z(0, data, length)); }},
    {"Adler32", [](const uint8_t* data, size_t length) { benchmark::DoNotOptimize(Hash::Adler32(data, length, 1)); },
     "zlib", [](const uint8_t* data, size_t length) { benchmark::DoNotOptimize(adler32_z(1, data, length)); }},
};

void Throughput(benchmark::State& state, Digest digest) {
    const std::vector<uint8_t>& data = Data();
    for (auto _ : state) {
        digest(data.data(), data.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// The digest has to pass its result to DoNotOptimize itself, since nothing is returned here that
// would keep the work alive.
double Seconds(Digest digest, const std::vector<uint8_t>& data) {
    auto start = std::chrono::steady_clock::now();
    digest(data.data(), data.size());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Ratio(benchmark::State& state, const Pair& pair) {
    const std::vector<uint8_t>& data = Data();
    double ours = 0, reference = 0;
    for (auto _ : state) {
        ours += Seconds(pair.ours, data);
        reference += Seconds(pair.reference, data);
    }
    state.counters["ratio"] = reference / ours;
    // Each iteration hashes 64 MiB, so 10 iterations in 0.5 s give 1280 MiB/s.
    state.counters["ours_MiBps"] = double(state.iterations()) * 64 / ours;
    state.counters["reference_MiBps"] = double(state.iterations()) * 64 / reference;
}

// Each of our SHA-1 block transforms on its own, where the processor can run it.
void Transform(benchmark::State& state, const Hash::Detail::SHA1Implementation& implementation) {
    // This check has to come before the call: running instructions the processor lacks would end
    // the whole program, not just this row.
    if (!implementation.available) {
        state.SkipWithError("not available on this processor");
        return;
    }
    const std::vector<uint8_t>& data = Data();
    for (auto _ : state) {
        // Set again in each iteration to SHA-1's initial state, so that every iteration does the
        // same work.
        uint32_t words[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
        // The last argument counts 64-byte blocks, here 1,048,576. No padding or length block is
        // added, so the result is not the SHA-1 digest of the data.
        implementation.transform(words, data.data(), data.size() / 64);
        benchmark::DoNotOptimize(words);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// Gives rows such as MD5/Ours, MD5/libcrypto and MD5/Ratio, which a name filter can pick out. It
// must run before RunBenchmarks, or these rows do not exist yet.
void RegisterAll() {
    for (const Pair& pair : kPairs) {
        const std::string name = pair.name;
        benchmark::RegisterBenchmark((name + "/Ours").c_str(), Throughput, pair.ours)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/" + pair.referenceName).c_str(), Throughput, pair.reference)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/Ratio").c_str(), Ratio, pair)->Unit(benchmark::kMillisecond);
    }
    size_t count = 0;
    const Hash::Detail::SHA1Implementation* all = Hash::Detail::SHA1Implementations(&count);
    for (size_t i = 0; i < count; ++i) {
        benchmark::RegisterBenchmark((std::string("SHA1Transform/") + all[i].name).c_str(), Transform, all[i])
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    RegisterAll();
    return BenchSupport::RunBenchmarks(argc, argv);
}
