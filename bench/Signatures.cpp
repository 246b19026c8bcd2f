// The strong signature check of a 256 MiB archive beside sha1sum of the same bytes plus one
// openssl pkeyutl -verify, and the library's modular exponentiation beside libcrypto's.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Support/BenchMain.h"
#include "packages/tarnok/BigNumber.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileAuthenticate.h"
#include "packages/tarnok/SignatureKeys.h"
#include "packages/tarnok/TnkTestWriter.h"

namespace {

// Two pairs of benchmarks share their input, so each library figure has an outside figure to
// compare with. The first pair works on one archive file, written by whichever benchmark asks for
// its path first and then reused. The second pair gives the same modulus, exponent and data bytes
// to two modular exponentiation routines, and the benchmark argument picks a short or a full-width
// exponent. Archive building and key generation come before the timed loops.
constexpr size_t kArchiveBytes = 256u << 20;

// An archive of one stored 256 MiB member, followed by a block "NGIS" (not a valid signature:
// the check does all its work and then refuses it).
const std::string& SignedArchivePath() {
    // The lambda runs once per process; later calls only return the path. Both callers ask for it
    // before their loop, so building the archive is not timed.
    static const std::string path = [] {
        const std::string file = BenchSupport::ScratchFolder() + "/big.tnk";
        TnkTest::Bytes bytes = TnkTest::BuildArchive({{"big.bin", TnkTest::MakeData(kArchiveBytes, 1), 0, {}}}).bytes;
        TnkTest::Bytes block = {'N', 'G', 'I', 'S'};
        // The 4 tag bytes plus 256 filler bytes, as long as a 2048-bit signature, give 260.
        block.resize(260, 0x5A);
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
        return file;
    }();
    return path;
}

void BM_StrongCheck256MiB(benchmark::State& state) {
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive(SignedArchivePath().c_str(), 0, 0, &archive)) {
        state.SkipWithError("archive did not open");
        return;
    }
    for (auto _ : state) {
        uint32_t result = 0;
        // The outcome is not tested because a refusal is expected here.
        benchmark::DoNotOptimize(KFileAuthenticateArchiveEx(archive, &result, nullptr, 0, nullptr, 0, nullptr));
    }
    (void)KFileCloseArchive(archive);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kArchiveBytes));
}

// The same work done by the outside tools: sha1sum over the file and one raw RSA public
// operation of openssl with a 2048-bit key.
void BM_Sha1sumAndOpensslVerify256MiB(benchmark::State& state) {
    const std::string folder = BenchSupport::ScratchFolder();
    const std::string key = folder + "/key.pem", signature = folder + "/signature";
    // The block is 255 zero bytes and a final 1, which big-endian RSA reads as the number 1.
    // Without padding the input must be 256 bytes long and below the modulus, and this value fits
    // any 2048-bit key.
    if (std::system(("openssl genrsa -out '" + key + "' 2048 2>/dev/null && head -c 255 /dev/zero > '" + folder +
                     "/block' && printf '\\001' >> '" + folder + "/block' && openssl pkeyutl -decrypt -inkey '" + key +
                     "' -pkeyopt rsa_padding_mode:none -in '" + folder + "/block' -out '" + signature + "'")
                        .c_str()) != 0) {
        state.SkipWithError("openssl is not installed");
        return;
    }
    const std::string command = "sha1sum '" + SignedArchivePath() +
                                "' >/dev/null && openssl pkeyutl -verifyrecover -inkey '" + key +
                                "' -pkeyopt rsa_padding_mode:none -in '" + signature + "' >/dev/null";
    for (auto _ : state) {
        // The work runs in child processes, so wall time is measured by hand; it includes starting
        // the shell and both tools.
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("the tools failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // Counts the member's bytes only, as the library benchmark does, so the two rates compare
    // directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kArchiveBytes));
}

// A fixed seed gives the same bytes on every run, which lets both exponentiation benchmarks use
// equal operands.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> out(size);
    for (uint8_t& b : out)
        b = uint8_t(random());
    return out;
}

// A 2048-bit key: the built-in modulus with the public exponent, or a full-width exponent.
std::vector<uint8_t> Exponent(bool fullWidth) {
    if (!fullWidth)
        return {Halvorix::Tarnok::kStrongExponent, Halvorix::Tarnok::kStrongExponent + 4};
    return RandomBytes(256, 7);
}

void BM_BigNumModExp2048(benchmark::State& state) {
    Halvorix::Tarnok::RSAKey key;
    key.modulus.FromBytes(Halvorix::Tarnok::kStrongModulus, 256);
    const std::vector<uint8_t> exponent = Exponent(state.range(0) != 0);
    key.exponent.FromBytes(exponent.data(), exponent.size());
    std::vector<uint8_t> data = RandomBytes(256, 3);
    // Numbers are little-endian, so the last byte is the highest. Clearing its top two bits keeps
    // the value below 2^2046 and thus below a full 2048-bit modulus.
    data.back() &= 0x3F;
    for (auto _ : state) {
        // The call takes a writable buffer, so every iteration starts from a fresh copy; the
        // copying is part of the measured time.
        std::vector<uint8_t> work = data;
        benchmark::DoNotOptimize(Halvorix::Tarnok::BigNumModExp(key, work.data(), 256));
    }
}

void BM_LibcryptoModExp2048(benchmark::State& state) {
    const std::vector<uint8_t> exponentBytes = Exponent(state.range(0) != 0);
    std::vector<uint8_t> data = RandomBytes(256, 3);
    data.back() &= 0x3F;
    // Passing nullptr makes libcrypto allocate each number, which this function then owns and
    // frees after the loop.
    BIGNUM* n = BN_lebin2bn(Halvorix::Tarnok::kStrongModulus, 256, nullptr);
    BIGNUM* e = BN_lebin2bn(exponentBytes.data(), int(exponentBytes.size()), nullptr);
    BIGNUM* x = BN_lebin2bn(data.data(), int(data.size()), nullptr);
    BIGNUM* r = BN_new();
    BN_CTX* context = BN_CTX_new();
    for (auto _ : state)
        benchmark::DoNotOptimize(BN_mod_exp(r, x, e, n, context));
    BN_CTX_free(context);
    BN_free(r);
    BN_free(x);
    BN_free(e);
    BN_free(n);
}

}  // namespace

BENCHMARK(BM_StrongCheck256MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha1sumAndOpensslVerify256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
// Argument 0 selects the 4-byte public exponent, 1 the 256-byte one.
BENCHMARK(BM_BigNumModExp2048)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibcryptoModExp2048)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
