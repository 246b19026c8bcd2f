// The strong signature of a script's archive is checked on a thread of its own while the files
// are staged from the archive; the commit waits for the verdict.
#include "ScriptEngine/ArchiveSignatureCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/Localization.h"
#include "Services/TextUtils.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Installer/ScriptEngine/InstallStateReset.h"
#include "Installer/Patching/PassRunner.h"
#include "Patching/RepackOperations.h"
#include "Patching/ScriptOperations.h"
#include "Shared/Version/VersionFixtures.h"
#include "ScriptEngine/ConflictManager.h"
#include "Support/TempFolder.h"
#include "packages/tarnok/ArchiveSigner.h"
#include "packages/tarnok/TnkTestArchive.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kBigSize = 24u << 20;  // long enough to stage that the hash could finish first
const char kBig[] = "big.bin";
const char kSmall[] = "small.txt";

// What a test waits for, from the check's thread or the install's; bounded, so a run whose
// order is wrong fails instead of hanging.
bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Every entry of the folder with the size and a digest of its contents (short enough to print).
std::map<std::string, std::string> Tree(const std::string& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        const std::string bytes = entry.is_regular_file() ? VersionFixtures::ReadFile(entry.path().string()) : "";
        tree[name] = entry.is_regular_file()
                         ? std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>()(bytes))
                         : "<folder>";
    }
    return tree;
}

// A file of the folder, other than the final name, that holds all of the bytes: the staged copy.
bool HoldsStagedCopy(const std::string& folder, const std::string& finalName, size_t size) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().filename() != finalName && entry.is_regular_file(error) && entry.file_size(error) == size)
            return true;
    }
    return false;
}

enum class Damage { kNone, kMemberByte, kBlockByte };

struct SignedArchive {
    TnkTest::BuiltArchive built;
    TnkTest::Bytes big = TnkTest::MakeNoise(kBigSize, 7);
    std::string small = "the new small file";
};

// The members stored as they are, the strong block behind them; the damage comes after signing.
bool WriteSignedArchive(const std::string& path, SignedArchive& archive, Damage damage) {
    using namespace TnkTest;
    const std::string names = std::string(kBig) + "\r\n" + kSmall + "\r\n";
    archive.built = BuildArchive({{kBig, archive.big, 0, {}},
                                  {kSmall, Bytes(archive.small.begin(), archive.small.end()), 0, {}},
                                  {"(listfile)", Bytes(names.begin(), names.end()), 0, {}}});
    Bytes block;
    if (!StrongSignatureBlock(archive.built.bytes, "", &block))
        return false;
    Bytes bytes = archive.built.bytes;
    if (damage == Damage::kMemberByte)
        bytes[size_t(archive.built.dataPositions[0]) + kBigSize / 2] ^= 0x01;
    if (damage == Damage::kBlockByte)
        block[4 + 100] ^= 0x01;
    bytes.insert(bytes.end(), block.begin(), block.end());
    WriteFile(path, bytes);
    return true;
}

// A repack that calls the test before and after it executes.
std::function<void()> g_beforeRepack, g_afterRepack;
struct HeldRepack : Repack {
    InstallerStatus Execute() override {
        if (g_beforeRepack)
            g_beforeRepack();
        InstallerStatus status = Repack::Execute();
        if (g_afterRepack)
            g_afterRepack();
        return status;
    }
};

OperationFactories WithHeldRepacks() {
    OperationFactories factories = GetScriptOperationFactories();
    factories.Register("Repack", [](const char** attributes, std::unique_ptr<FileOperation>& out) {
        auto made = std::make_unique<HeldRepack>();
        Repack& operation = *made;
        out = std::move(made);
        return Repack::Table().ParseAttributes(operation, attributes);
    });
    return factories;
}

struct ArchiveSignatureCheckTest : testing::Test {
    TestSupport::TempFolder temp;
    std::string medium = temp.Join("medium");
    std::string target = temp.Join("target");
    std::string archivePath = medium + "/Game.tnk";

    void SetUp() override {
        Reset();
        fs::create_directories(medium);
        fs::create_directories(target);
        VersionFixtures::WriteFile(target + "/" + kSmall, "the old small file");
    }
    void TearDown() override {
        ArchiveSignatureCheck::SetObserver(nullptr);
        g_beforeRepack = nullptr;
        g_afterRepack = nullptr;
        Reset();
    }
    void Reset() { ScriptTest::ResetInstallState(target, medium); }
    PassRunner::Result Run(const OperationFactories& factories = GetScriptOperationFactories()) {
        const std::string script = temp.Join("script.xml");
        std::ofstream(script) << "<install><disc with_file='Game.tnk' name='Disc 1'>"
                              << "<archive path='Game.tnk' signature='1'><target location='user'>"
                              << "<repack_into type='file'><repack from='" << kBig << "' size='" << kBigSize
                              << "'/></repack_into>"
                              << "<repack_into type='file'><repack from='" << kSmall << "' size='18'/></repack_into>"
                              << "</target></archive></disc></install>";
        return PassRunner::RunScriptFile(script, factories);
    }
    std::string Refusal() const {
        return FormatLocalized("{File%sIsCorrupt} {TryDownloadingAgain}",
                               ("Z:" + ToBackslashes(archivePath)).c_str());
    }
};

TEST_F(ArchiveSignatureCheckTest, TheHashRunsWhileTheFilesAreStagedAndTheCommitWaitsForIt) {
    REQUIRE_SIGNER();
    SignedArchive archive;
    ASSERT_TRUE(WriteSignedArchive(archivePath, archive, Damage::kNone));
    std::atomic<bool> stagedBeforeHashing{false}, placedBeforeVerdict{false}, passed{false};
    ArchiveSignatureCheck::SetObserver([&](ArchiveSignatureCheck::Stage stage, bool verdict) {
        if (stage == ArchiveSignatureCheck::Stage::kBeforeHashing) {
            // The hash has not read a byte yet: the staging must get on without it.
            stagedBeforeHashing = WaitUntil([&] { return HoldsStagedCopy(target, kBig, kBigSize); });
        } else {
            placedBeforeVerdict = fs::exists(target + "/" + kBig);
            passed = verdict;
        }
    });
    const auto result = Run();
    EXPECT_TRUE(result.committed) << result.status.Text();
    EXPECT_FALSE(result.status.IsFailure()) << result.status.Text();  // small.txt's replacement warns
    EXPECT_TRUE(stagedBeforeHashing);
    EXPECT_FALSE(placedBeforeVerdict);
    EXPECT_TRUE(passed);
    const std::string big = VersionFixtures::ReadFile(target + "/" + kBig);
    EXPECT_TRUE(big == std::string(archive.big.begin(), archive.big.end()));  // not printed: 24 MiB
    EXPECT_EQ(VersionFixtures::ReadFile(target + "/" + kSmall), archive.small);
}

TEST_F(ArchiveSignatureCheckTest, AFailedCheckFoundAfterTheStagingUndoesItAndPlacesNothing) {
    REQUIRE_SIGNER();
    const struct {
        Damage damage;
        bool weakOption;
    } cases[] = {{Damage::kMemberByte, false}, {Damage::kBlockByte, false}, {Damage::kMemberByte, true}};
    for (const auto& c : cases) {
        Reset();
        fs::remove_all(target);
        fs::create_directories(target);
        VersionFixtures::WriteFile(target + "/" + kSmall, "the old small file");
        const auto before = Tree(target);
        SignedArchive archive;
        ASSERT_TRUE(WriteSignedArchive(archivePath, archive, c.damage));
        SetOptionString("weaksignaturecheck", c.weakOption ? "1" : "");
        // Each check (the preloading pass's and the executing pass's) holds its verdict until the
        // big member is staged; one that comes after the run has ended waits no longer. A check
        // can outlive its run, so what it looks at is its own.
        struct Seen {
            std::atomic<bool> staged{false}, ended{false};
        };
        const auto seen = std::make_shared<Seen>();
        ArchiveSignatureCheck::SetObserver([seen, folder = target](ArchiveSignatureCheck::Stage stage, bool) {
            if (stage == ArchiveSignatureCheck::Stage::kVerdict &&
                WaitUntil([&] { return seen->ended || HoldsStagedCopy(folder, kBig, kBigSize); }) && !seen->ended)
                seen->staged = true;
        });
        const auto result = Run();
        seen->ended = true;
        const int damage = int(c.damage);
        EXPECT_TRUE(seen->staged) << damage << " " << result.failedPass << " " << result.status.Text();
        EXPECT_EQ(result.status.Text(), Refusal()) << damage;
        if (c.weakOption) {
            // The run goes on with its warning.
            EXPECT_EQ(result.status.GetLevel(), InstallerStatus::WARNING);
            EXPECT_TRUE(result.committed);
            EXPECT_EQ(VersionFixtures::ReadFile(target + "/" + kSmall), archive.small);
            continue;
        }
        EXPECT_EQ(result.status.GetLevel(), InstallerStatus::ERROR) << damage;
        EXPECT_FALSE(result.committed) << damage;
        EXPECT_EQ(Tree(target), before) << damage;  // nothing placed, nothing staged left
    }
}

TEST_F(ArchiveSignatureCheckTest, AnArchiveChangedOnDiskAfterItsHashIsRefused) {
    REQUIRE_SIGNER();
    const auto before = Tree(target);
    SignedArchive archive;
    ASSERT_TRUE(WriteSignedArchive(archivePath, archive, Damage::kNone));
    std::mutex lock;
    std::condition_variable changed;
    bool verdict = false, passed = false;
    ArchiveSignatureCheck::SetObserver([&](ArchiveSignatureCheck::Stage stage, bool ok) {
        if (stage != ArchiveSignatureCheck::Stage::kVerdict)
            return;
        std::lock_guard<std::mutex> hold(lock);
        verdict = true;
        passed = passed || ok;
        changed.notify_all();
    });
    // The first copy starts only once the hash has seen the signed bytes; then a byte of its
    // member changes on disk, so the staging reads what the hash never saw.
    bool flipped = false;
    g_beforeRepack = [&] {
        if (flipped)
            return;
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(120), [&] { return verdict; }));
        std::fstream file(archivePath, std::ios::in | std::ios::out | std::ios::binary);
        const auto at = std::streamoff(archive.built.dataPositions[0] + kBigSize / 2);
        file.seekg(at);
        const char byte = char(file.get() ^ 0x01);
        file.seekp(at);
        file.put(byte);
        flipped = file.good();
    };
    const auto result = Run(WithHeldRepacks());
    EXPECT_TRUE(flipped);
    EXPECT_TRUE(passed);  // the signature itself held (the preloading pass's check may have seen the change)
    EXPECT_EQ(result.status.GetLevel(), InstallerStatus::ERROR) << result.status.Text();
    EXPECT_EQ(result.status.Text(), Refusal());
    EXPECT_FALSE(result.committed);
    EXPECT_EQ(Tree(target), before);
}

TEST_F(ArchiveSignatureCheckTest, ARefusalFoundWhileStagingStopsThePassAtItsNextWait) {
    REQUIRE_SIGNER();
    const auto before = Tree(target);
    SignedArchive archive;
    ASSERT_TRUE(WriteSignedArchive(archivePath, archive, Damage::kMemberByte));
    // After the first copy the install waits until the refusal is queued: the next operation
    // that waits for the jobs stops the pass, so the second copy never runs.
    int copies = 0;
    bool queued = false;
    g_afterRepack = [&] {
        if (++copies == 1)
            queued = WaitUntil([] { return !::InstallerState.GetStatusQueue().IsEmpty(); });
    };
    const auto result = Run(WithHeldRepacks());
    EXPECT_TRUE(queued);
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(result.failedPass, "executing");
    EXPECT_EQ(result.status.Text(), Refusal());
    EXPECT_FALSE(result.committed);
    EXPECT_EQ(Tree(target), before);
}

}  // namespace
