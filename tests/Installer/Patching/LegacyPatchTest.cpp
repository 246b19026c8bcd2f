// The legacy patch mode against a game laid out by the test: game archives holding the old files,
// signed update archives whose locale folders hold patch members, and the target archives the
// patch-on-demand cache writes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "Services/InstallLocation.h"
#include "Shared/CommChannel/InstallerEngine.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "Installer/Patching/LegacyUpdate.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Patching/LegacyPatch.h"
#include "Patching/ProductLayout.h"
#include "Support/TempFolder.h"
#include "Shared/CommChannel/ChannelTestSupport.h"
#include "Shared/CommChannel/CommClient.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/TnkTestWriter.h"

namespace {

namespace fs = std::filesystem;
using TnkTest::Bytes;
using TnkTest::Member;

// What the UI thread was asked.
struct Host {
    // Guards the fields below, because the callbacks can run on the patch thread while a test is
    // still looking at them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> dialogs;
    int closes = 0;
    bool cancel = false;
};
// The callbacks capture nothing, so this pointer is their way to the running test's Host. It must
// be set for as long as kHost is registered.
Host* g_host = nullptr;

// The second callback runs the function it is handed at once on the calling thread and drops its
// result, so a run needs no message loop here.
const LegacyPatchHost kHost = {
    [](const std::string& title) {
        std::lock_guard<std::mutex> hold(g_host->lock);
        g_host->dialogs.push_back(title);
    },
    [](uint32_t (*function)(void*), void* argument, bool) { (void)function(argument); },
    [] {
        // The count changes under the lock that the waiting test holds while checking it, so the
        // wake cannot fall between its check and its sleep.
        std::lock_guard<std::mutex> hold(g_host->lock);
        ++g_host->closes;
        g_host->changed.notify_all();
    },
    [] {
        std::lock_guard<std::mutex> hold(g_host->lock);
        return g_host->cancel;
    },
    nullptr,
};

class QuietEngine : public InstallerEngine {
public:
    void RequestCancel() override {}
};

// Contents that differ by step in both length and bytes. Step 0 gives 30000 untouched bytes; step
// 3 gives 32100 with every 89th byte raised by 3, wrapping past 255.
Bytes Version(uint32_t seed, int step) {
    Bytes data = TnkTest::MakeData(30000 + size_t(step) * 700, seed);
    for (size_t i = 0; i < data.size(); i += 89)
        data[i] = uint8_t(data[i] + step);
    return data;
}

// ASSERT_TRUE returns only from this helper. A failed write marks the test as failed, but the
// caller goes on.
void WriteArchive(const std::string& path, const std::vector<Member>& members, bool sign) {
    ASSERT_TRUE(PatchFixtures::WriteLibraryArchive(path, members, sign));
}

// False covers a missing archive, an unreadable member and differing bytes alike, so an
// EXPECT_FALSE on it also passes when the archive was not made at all.
bool ArchiveHolds(const std::string& path, const std::string& name, const Bytes& expected) {
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_RAW_PATCHES, &archive))
        return false;
    Bytes got;
    const bool read = TnkTest::ReadMember(archive, name, &got);
    (void)KFileCloseArchive(archive);
    return read && got == expected;
}

// The order of the members matters: game is built from temp, which must therefore be declared
// first.
struct LegacyPatch : testing::Test {
    TestSupport::TempFolder temp;
    std::string game = temp.Join("game");
    Host host;
    Bytes sharedOld = Version(1, 0), sharedNew = Version(1, 1);
    Bytes speechOld = Version(2, 0), speechNew = Version(2, 3);

    void SetUp() override {
        g_host = &host;
        SetLegacyPatchHost(&kHost);
        ResetProductLayoutCaches();
        fs::create_directories(game);
        // The temporary stream closes at the end of the statement, so the file is on disk before
        // the path is registered.
        std::ofstream(game + "/Kelmspire II.exe") << "MZ";
        // The trailing backslash is needed because file names are put straight behind the folder,
        // as the marker name shows: "C:\Game\" gives "C:\Game\dml-update-7.applied".
        SetBootstrapPath("Z:" + ToBackslashes(game) + "\\");
        WriteArchive(game + "/Mods/Core.KM2Mod/Base.KM2Data", {{"Data\\shared.bin", sharedOld}}, false);
        WriteArchive(game + "/Mods/Core.KM2Mod/enUS.KM2Data", {{"Data\\speech.bin", speechOld}}, false);
    }
    // The callbacks are unregistered before g_host is cleared, or a late one would go through a
    // null pointer. The option is emptied because one test sets it and it would outlast that test.
    void TearDown() override {
        SetLegacyPatchHost(nullptr);
        SetOptionString("optout", std::string());
        ResetProductLayoutCaches();
        g_host = nullptr;
    }
    // A member's first folder names the locale and the rest is the file's name in the game
    // archive: "base\Data\shared.bin" patches "Data\shared.bin". With signEnglish false only the
    // enUS archive goes unsigned.
    void MakeUpdates(bool signEnglish = true) {
        WriteArchive(game + "/Updates/update-base-7.tnk",
                     {PatchFixtures::PatchMemberOf("base\\Data\\shared.bin", sharedOld, sharedNew)}, true);
        WriteArchive(game + "/Updates/update-enUS-7.tnk",
                     {PatchFixtures::PatchMemberOf("enUS\\Data\\speech.bin", speechOld, speechNew)}, signEnglish);
    }
    // The thread procedure takes ownership of its context, so each run needs a new one. The patch
    // number is left unset here, and the run has to get it from the template.
    std::unique_ptr<LegacyPatchContext> Context(const std::string& updateTemplate = "Updates\\update-*-7.tnk") {
        auto context = std::make_unique<LegacyPatchContext>();
        context->updateTemplate = updateTemplate;
        context->installFolder = GetBootstrapPath();
        context->installerFolder = GetBootstrapPath();
        return context;
    }
    // The base target lies directly in Data, while a locale's target has a folder of its own below
    // it.
    std::string BaseTarget() { return game + "/Data/patch_base_7.tnk"; }
    std::string EnglishTarget() { return game + "/Data/enUS/patch_enUS_7.tnk"; }
    std::string Marker() { return game + "/dml-update-7.applied"; }
};

}  // namespace

TEST_F(LegacyPatch, EachLocaleGetsItsTargetArchiveAndTheRunItsMarker) {
    REQUIRE_SIGNER();
    MakeUpdates();
    // Called directly, the procedure runs on the test's own thread, so the host's fields can be
    // read afterwards without the lock.
    EXPECT_EQ(LegacyPatchThreadProc(Context()), 0u);
    EXPECT_TRUE(ArchiveHolds(BaseTarget(), "Data\\shared.bin", sharedNew));
    EXPECT_TRUE(ArchiveHolds(EnglishTarget(), "Data\\speech.bin", speechNew));
    EXPECT_FALSE(ArchiveHolds(BaseTarget(), "Data\\speech.bin", speechNew));
    EXPECT_TRUE(fs::exists(Marker()));
    EXPECT_EQ(host.dialogs, std::vector<std::string>{"Magic progress notes!"});
    EXPECT_EQ(host.closes, 1);

    // Again: the existing targets are opened for writing and keep what they hold.
    fs::remove(Marker());
    // The marker was removed first, so finding it again proves that this second run also reached
    // its end.
    EXPECT_EQ(LegacyPatchThreadProc(Context()), 0u);
    EXPECT_TRUE(ArchiveHolds(BaseTarget(), "Data\\shared.bin", sharedNew));
    EXPECT_TRUE(ArchiveHolds(EnglishTarget(), "Data\\speech.bin", speechNew));
    EXPECT_TRUE(fs::exists(Marker()));
}

TEST_F(LegacyPatch, AnUnsignedUpdateArchiveIsNeverApplied) {
    REQUIRE_SIGNER();
    MakeUpdates(false);
    // The result is 0 although a locale was left out; the missing marker is what tells an
    // incomplete run from a full one.
    EXPECT_EQ(LegacyPatchThreadProc(Context()), 0u);
    EXPECT_TRUE(ArchiveHolds(BaseTarget(), "Data\\shared.bin", sharedNew));  // the locale before it
    EXPECT_FALSE(fs::exists(EnglishTarget()));
    EXPECT_FALSE(fs::exists(Marker()));
    EXPECT_EQ(host.closes, 1);  // the window still closes
}

TEST_F(LegacyPatch, ACancelStopsTheRunWithoutAMarker) {
    REQUIRE_SIGNER();
    MakeUpdates();
    // Set before the run starts, so the first time the run asks, the answer is already to cancel.
    host.cancel = true;
    EXPECT_EQ(LegacyPatchThreadProc(Context()), 0u);
    EXPECT_FALSE(ArchiveHolds(BaseTarget(), "Data\\shared.bin", sharedNew));
    EXPECT_FALSE(fs::exists(EnglishTarget()));
    EXPECT_FALSE(fs::exists(Marker()));
    EXPECT_EQ(host.closes, 1);
}

// The rows fit a reading of the digits behind the last hyphen, up to the first other character:
// "a-42x" gives 42, while "a-3-b.tnk" gives -1 because a letter follows its last hyphen. Zero
// counts as no number.
TEST_F(LegacyPatch, NoNameIsBuiltWithoutAPatchNumber) {
    const struct {
        const char* updateTemplate;
        int32_t number;
    } cases[] = {
        {"Updates\\update-*-12.tnk", 12},
        {"Updates\\update-*-0.tnk", -1},
        {"Updates\\update-*-.tnk", -1},
        {"Updates\\update.tnk", -1},
        {"a-3-b.tnk", -1},
        {"a-42x", 42},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.updateTemplate);
        EXPECT_EQ(ReadLegacyPatchNumber(row.updateTemplate), row.number);
    }
    LegacyPatchContext context;
    // The patch number still has its default here, and both names come back empty instead of
    // carrying a number that means none.
    context.installerFolder = "C:\\Game\\";
    EXPECT_EQ(LegacyPatchArchiveName(context, "enUS"), "");
    EXPECT_EQ(LegacyPatchMarkerName(context), "");
    context.patchNumber = 7;
    EXPECT_EQ(LegacyPatchArchiveName(context, "base"), "Data\\patch_base_7.tnk");
    // The base locale is recognised in either case, but the file name keeps the spelling it was
    // given.
    EXPECT_EQ(LegacyPatchArchiveName(context, "BASE"), "Data\\patch_BASE_7.tnk");
    EXPECT_EQ(LegacyPatchArchiveName(context, "enUS"), "Data\\enUS\\patch_enUS_7.tnk");
    EXPECT_EQ(LegacyPatchMarkerName(context), "C:\\Game\\dml-update-7.applied");

    // A run without a number writes nothing, and reports no completion.
    MakeUpdates();
    // An asterisk follows the last hyphen, so the template yields -1 even though update archives
    // are present.
    EXPECT_EQ(LegacyPatchThreadProc(Context("Updates\\update-*.tnk")), 0u);
    EXPECT_FALSE(fs::exists(game + "/Data"));
    // This is the name that would appear if -1 were put into the marker's name unchecked.
    EXPECT_FALSE(fs::exists(game + "/dml-update--1.applied"));
    EXPECT_EQ(host.closes, 1);
}

// The fixture writes only the two Core archives, so the Patch names found here show that the list
// holds possible names, whether or not the files exist.
TEST_F(LegacyPatch, ArchivesOfALocale) {
    const std::vector<std::string> english = ListLocaleArchives("enUS");
    const auto has = [&english](const char* name) {
        return std::find(english.begin(), english.end(), name) != english.end();
    };
    EXPECT_TRUE(has("Mods\\Core.KM2Mod\\enUS.KM2Data"));
    EXPECT_TRUE(has("Versions\\Base\\Patch-enUS.KM2Archive"));
    EXPECT_TRUE(has("Versions\\Base\\Patch-enUS-9.KM2Archive"));
    EXPECT_FALSE(has("Mods\\Core.KM2Mod\\Base.KM2Data"));
    EXPECT_FALSE(has("Kettlemoor\\Kettlemoor.TNK"));
    const std::vector<std::string> base = ListLocaleArchives("base");
    EXPECT_NE(std::find(base.begin(), base.end(), "Versions\\Base\\Patch-2.KM2Archive"), base.end());
    // The Kettlemoor archives have a locale name of their own, which is why the enUS list must not
    // contain them.
    const std::vector<std::string> service = ListLocaleArchives("kmor");
    EXPECT_NE(std::find(service.begin(), service.end(), "Kettlemoor\\Kettlemoor-patch.TNK"), service.end());
}

TEST_F(LegacyPatch, TheThreadStartsOnceAndOnlyForAnInstall) {
    REQUIRE_SIGNER();
    MakeUpdates();
    // Whether the thread was started is remembered beyond one test, so it is cleared before and
    // after.
    ResetLegacyPatchStart();
    StartLegacyPatch();  // no "optout": nothing
    SetOptionString("optout", "Updates\\update-*-7.tnk");
    // This folder is never created, so the option is now set but there is no install to find.
    SetBootstrapPath("Z:" + ToBackslashes(temp.Join("nowhere")) + "\\");
    StartLegacyPatch();  // no install found: nothing, and a later call may try again
    {
        std::lock_guard<std::mutex> hold(host.lock);
        EXPECT_EQ(host.closes, 0);
    }
    SetBootstrapPath("Z:" + ToBackslashes(game) + "\\");
    StartLegacyPatch();
    StartLegacyPatch();  // started already
    std::unique_lock<std::mutex> hold(host.lock);
    // Waiting on the count also works when the close came before the wait began. The time limit
    // turns a thread that never closes into a failure instead of a hang.
    ASSERT_TRUE(host.changed.wait_for(hold, std::chrono::seconds(120), [this] { return host.closes > 0; }));
    // The close callback needs this lock, so it is given back before the remaining checks.
    hold.unlock();
    EXPECT_TRUE(fs::exists(Marker()));
    EXPECT_EQ(host.closes, 1);
    ResetLegacyPatchStart();
}

TEST_F(LegacyPatch, TheLauncherHearsOfCompletionOnlyWhenEverythingWasDone) {
    REQUIRE_SIGNER();
    Net::Startup();
    {
        // The inner block destroys the server and the engine before Net::Shutdown is called.
        ChannelTest::RecordingServer launcher;  // accepts everything
        launcher.Start();
        QuietEngine engine;
        for (bool signEnglish : {true, false}) {
            SCOPED_TRACE(signEnglish ? "every locale done" : "an unsigned update");
            // The targets and the marker of the previous round are removed, so the second round
            // cannot pass or fail on what the first one left.
            fs::remove_all(game + "/Data");
            fs::remove(Marker());
            MakeUpdates(signEnglish);
            CommClient client(launcher.Port());
            ASSERT_TRUE(client.Connect(kProgramKindInstaller, &engine, std::string(kChannelTokenLength, '7')));
            // Counted after connecting, so that messages received up to here do not end the wait
            // below.
            const size_t before = launcher.Count();
            ::InstallerState.hiddenProcessing = true;
            ::InstallerState.commClient = &client;
            (void)LegacyPatchThreadProc(Context());
            ::InstallerState.hiddenProcessing = false;
            ::InstallerState.commClient = nullptr;
            ASSERT_TRUE(ChannelTest::WaitUntil([&] { return launcher.Count() > before; }));
            client.Release();
            const ChannelTest::Received last = launcher.Messages().back();
            // With every locale done the last message is the completion code. With the unsigned
            // enUS update it stays a status text, and no marker is written either.
            EXPECT_EQ(last.header.code, signEnglish ? CommChannel::kCodeComplete : CommChannel::kCodeStatusText);
            EXPECT_EQ(fs::exists(Marker()), signEnglish);
        }
        launcher.Channel().Shutdown();
    }
    (void)Net::Shutdown();
}
