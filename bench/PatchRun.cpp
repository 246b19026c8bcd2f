// The whole patch of 1 GiB of changed archive members (64 members of 16 MiB, every 4096th byte
// changed): the script generated and run by the engine through its transaction, beside bspatch
// applying the same BSDIFF40 patches to the same files in a shell loop. Reports both times and
// their ratio (ours / bspatch).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Installer/Patching/PassRunner.h"
#include "Patching/ArchiveExtraction.h"
#include "Patching/PatchCommand.h"
#include "Patching/PatchFileList.h"
#include "Patching/ProductLayout.h"
#include "ScriptEngine/Conditions.h"
#include "ScriptEngine/ConflictManager.h"
#include "Services/SymbolTable.h"
#include "Shared/Version/VersionFixtures.h"
#include "Support/BenchMain.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/util/Patch/Patch.h"
#include "packages/util/Patch/PatchBuilders.h"

namespace {

// The two sizes multiply to 1 GiB (64 × 16 MiB). The count also sets the end of the shell loop, so
// both sides handle members 0 to 63.
constexpr int kMembers = 64;
constexpr size_t kMemberSize = size_t(16) << 20;
// PlainPatch and SecondVersion must step by this same value, or the patch would not lead to the
// new bytes. In a 16 MiB member it gives 4096 changed bytes, the first at offset 0.
constexpr size_t kChangeEvery = 4096;

using PatchTest::Bytes;

// Takes an absolute host path, since the drive letter is put directly before its leading slash.
std::string Windows(const std::string& host) {
    return "Z:" + ToBackslashes(host);
}

Bytes FirstVersion(int member) {
    Bytes data(kMemberSize);
    // The seed differs for each member but is the same in every run. Adding 1 keeps it from being
    // zero for member 0, and a zero state would stay zero through all the shifts below.
    uint64_t state = 0x9E3779B97F4A7C15ull * uint64_t(member + 1);
    for (size_t i = 0; i < data.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        data[i] = uint8_t(state);
    }
    return data;
}

// The plain BSDIFF40 patch of the change: one control, a diff block that is zero but for the
// changed bytes.
Bytes PlainPatch() {
    // Every changed byte is stored as a difference of 1 from the old byte, not as its new value.
    // The patch therefore doesn't depend on a member's content, and one copy serves all 64
    // members.
    Bytes diff(kMemberSize, 0);
    for (size_t i = 0; i < diff.size(); i += kChangeEvery)
        diff[i] = 1;
    return PatchTest::MakeBSDiff40({{int64_t(kMemberSize), 0, 0}}, diff, {});
}

Bytes SecondVersion(const Bytes& first) {
    Bytes data = first;
    // The sum wraps at 256, so an old byte of 255 becomes 0, just as adding the diff byte does
    // when the patch is applied.
    for (size_t i = 0; i < data.size(); i += kChangeEvery)
        data[i] = uint8_t(data[i] + 1);
    return data;
}

bool WriteMember(ArchiveHandle archive, const std::string& name, const Bytes& bytes) {
    KFileHandle* file = nullptr;
    bool ok = KFileCreateFile(archive, name.c_str(), uint32_t(bytes.size()), 0, &file);
    if (file) {
        // The call stands before "&& ok" here and in the next line, so a file that was opened is
        // still written and closed after an earlier step failed, while the failure is kept in the
        // result.
        ok = KFileWriteFile(file, bytes.data(), uint32_t(bytes.size())) && ok;
        ok = KFileCloseFile(file) && ok;
    }
    return ok;
}

std::string MemberName(int member) {
    return "Data\\member" + std::to_string(member) + ".bin";
}

// The game (its data archive holds the first versions), the signed patch, and for bspatch the
// first versions as files and the patches in the tool's form. Empty when a step failed.
std::string MakeGameAndPatches() {
    const std::string root = BenchSupport::ScratchFolder();
    const std::string game = root + "/game", loose = root + "/loose";
    std::filesystem::create_directories(game + "/Mods/Core.KM2Mod");
    std::filesystem::create_directories(loose);
    const Bytes plain = PlainPatch();
    // The shell loop applies this one file to every loose member.
    PatchTest::WriteFileBytes(loose + "/patch", PatchTest::ConvertToToolPatch(plain));
    // The packed diff is shared too. Only the wrapping made in the loop below differs, because it
    // is built from each member's own old and new bytes.
    const Bytes packed = PatchTest::PackRLE(plain, 0);
    ArchiveHandle data = 0;
    if (!KFileCreateArchive(Windows(game + "/Mods/Core.KM2Mod/Base.KM2Data").c_str(), 0, 0, &data, nullptr))
        return {};
    bool ok = WriteMember(data, "ProductLocale.txt", {'e', 'n', 'U', 'S'});
    // Maps member names to their contents. The patch data and "patch.lst" join it below, once the
    // loop has built them.
    PatchFixtures::Members patch = {{"patch.cmd",
                                     "PatchVersion 1.0.0.2\r\nTargetVersion 1.0.0.2\r\n"
                                     "SourceBaseBuildNumber 16117\r\nDestBaseBuildNumber 16117\r\n"
                                     "IgnoreBackupTnk\r\n"},
                                    {"revert.lst", "\r\n"},
                                    {"hdfiles.lst", "\r\n"},
                                    {"delete.lst", "\r\n"}};
    std::string list;
    // Stops at the first member that could not be written. The list is then incomplete, but the
    // function returns an empty text at its end, so it goes unused.
    for (int i = 0; ok && i < kMembers; ++i) {
        const Bytes first = FirstVersion(i);
        // The same bytes go into the archive and into the loose file, so the engine and bspatch
        // start from equal input.
        ok = WriteMember(data, MemberName(i), first);
        PatchTest::WriteFileBytes(loose + "/member" + std::to_string(i) + ".bin", first);
        const Bytes ptch = PatchTest::MakePtchPatch(first, uint32_t(kMemberSize), SecondVersion(first),
                                                    Halvorix::Patch::kTransformBSD0, packed);
        const std::string source = "data\\" + std::to_string(i) + ".ptch";
        patch[source].assign(ptch.begin(), ptch.end());
        // One line for each member: target, patch member and "base". For member 0 it reads
        // "Data\member0.bin;data\0.ptch;base".
        list += MemberName(i) + ";" + source + ";base\r\n";
    }
    patch["patch.lst"] = list;
    // Closes the archive even when a member failed, and keeps that failure.
    ok = KFileCloseArchive(data) && ok;
    VersionFixtures::WriteFile(game + "/Kelmspire II.exe", "MZ");
    // Signing comes last and is skipped when anything before it failed.
    ok = ok && VersionFixtures::MakeArchive(game + "/Mods/Core.KM2Mod/Base.KM2Assets", {{"a", "a"}}) &&
         PatchFixtures::MakeSignedArchive(game + "/Patch.TNK", patch);
    return ok ? game : std::string();
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void PatchRun1GiBBesideBspatch(benchmark::State& state) {
    // The last argument of 0 leaves a value already set in the environment in place.
    setenv("HX_TEST_DATA", HX_TEST_DATA_DIR, 0);
    // Made at the first call and kept for the process, so repeated runs of the benchmark don't
    // build the 1 GiB of input again.
    static const std::string game = MakeGameAndPatches();
    if (game.empty()) {
        state.SkipWithError("the game or its patch could not be made (openssl is needed to sign)");
        return;
    }
    // Relies on ScratchFolder returning the folder it gave to MakeGameAndPatches, because "loose"
    // is looked up under it below.
    const std::string root = BenchSupport::ScratchFolder();
    std::filesystem::create_directories(root + "/temp");
    SetBootstrapPath(Windows(game));
    SetInstallerTempFolder(Windows(root + "/temp"));
    ::Symbols.Define("InternalArchive", Windows(game) + "\\Patch.TNK");
    ::Conditions.Set("Win32", false);
    // Results go to new files, so the first versions stay intact for another iteration. The first
    // failing bspatch ends the loop with 1, which std::system reports as nonzero.
    const std::string bspatch = "cd '" + root + "/loose' && for n in $(seq 0 " + std::to_string(kMembers - 1) +
                                "); do bspatch member$n.bin new$n.bin patch || exit 1; done";
    double ours = 0, tool = 0;
    for (auto _ : state) {
        // These resets let each iteration start from the unpatched game. They run before the clock
        // starts, so they count in the benchmark's own time but not in the engine's seconds.
        std::filesystem::remove_all(game + "/Versions");
        ::ConflictManager.Clear();
        ::InstallerState.Reset();
        ::InstallerState.runAgain = 0;
        GetPatchProcessValues() = PatchProcessValues();
        ResetProductLayoutCaches();
        auto started = std::chrono::steady_clock::now();
        // Generation has to come first, since the run reads the script from the temp folder set
        // above. When it fails, nothing is run and a default result takes its place.
        const InstallerStatus generated = GeneratePatchFileList();
        const PassRunner::Result run = generated.IsFailure()
                                           ? PassRunner::Result()
                                           : PassRunner::RunScriptFile(root + "/temp/InstallerFileList.xml");
        ours += Seconds(started);
        if (!run.committed) {
            state.SkipWithError((generated.Text() + run.status.Text()).c_str());
            // SkipWithError only marks the benchmark as failed. Without the break, the rest of the
            // body would still run bspatch.
            break;
        }
        started = std::chrono::steady_clock::now();
        // This time includes the shell and the start of one bspatch process for each member.
        if (std::system(bspatch.c_str()) != 0) {
            state.SkipWithError("bspatch failed or is missing");
            break;
        }
        tool += Seconds(started);
    }
    const double iterations = double(state.iterations());
    state.counters["ours_s"] = ours / iterations;
    state.counters["bspatch_s"] = tool / iterations;
    // Avoids a division by zero when the loop ended before bspatch was timed. With 6 s for the
    // engine and 4 s for bspatch the ratio is 1.5.
    state.counters["ratio"] = tool > 0 ? ours / tool : 0;
    state.counters["MiB"] = double(kMembers * kMemberSize >> 20);
}

// Real time is needed because the work of the shell's child processes isn't part of this process's
// CPU time.
BENCHMARK(PatchRun1GiBBesideBspatch)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
