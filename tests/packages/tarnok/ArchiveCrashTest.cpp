// Crash safety of the write-back: a layer on the file stack fails the n-th write of a scripted
// change of new, replaced, removed and rewritten members (once, or as a crash after which
// nothing reaches the disk, optionally tearing that write), for every n; the power-loss layer
// also loses what was not flushed at the crash. Reopening must then give the archive as it was or as it was meant to be.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "Support/FileLayer.h"
#include "Support/PowerLoss.h"
#include "Support/TempFolder.h"
#include "System/File/File.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/WriteCacheBackup.h"
#include "packages/tarnok/WriteTestSupport.h"

using Halvorix::Tarnok::kBlockCompressed;

using namespace TnkTest;

namespace {

enum class Mode { FailOnce, Crash, TornCrash };

// Counts writes while armed; the n-th fails. After a crash every later change of any file fails.
class FailAtLayer {
public:
    static FailAtLayer& Instance() {
        static FailAtLayer* layer = [] {
            auto* made = new FailAtLayer;
            TestSupport::PushFileLayer({{File::kOpWrite, &FailAtLayer::Write},
                                        {File::kOpWriteToOffset, &FailAtLayer::WriteToOffset},
                                        {File::kOpSetSize, &FailAtLayer::Change},
                                        {File::kOpFlush, &FailAtLayer::Change},
                                        {File::kOpDelete, &FailAtLayer::Change},
                                        {File::kOpMove, &FailAtLayer::Change}});
            return made;
        }();
        return *layer;
    }

    void Arm(uint64_t n, Mode mode) {
        m_armed = true;
        m_failAt = n;
        m_mode = mode;
        m_count = 0;
        m_crashed = false;
    }
    uint64_t Disarm() {
        m_armed = false;
        m_crashed = false;
        return m_count;
    }

private:
    // True when the write goes through; the torn mode lets half of the failing write land.
    static bool Decide(File::Layer* layer, File::OpParams* p, bool offset) {
        FailAtLayer& self = Instance();
        if (!self.m_armed)
            return true;
        if (self.m_crashed)
            return false;
        if (++self.m_count != self.m_failAt)
            return true;
        if (self.m_mode != Mode::FailOnce)
            self.m_crashed = true;
        if (self.m_mode == Mode::TornCrash && p->count > 1) {
            File::OpParams half = *p;
            half.count = p->count / 2;
            const File::Operation op = offset ? File::kOpWriteToOffset : File::kOpWrite;
            layer->below->ops[op](layer->below, &half);
        }
        return false;
    }
    static bool Write(File::Layer* layer, File::OpParams* p) {
        return Decide(layer, p, false) && layer->below->ops[File::kOpWrite](layer->below, p);
    }
    static bool WriteToOffset(File::Layer* layer, File::OpParams* p) {
        return Decide(layer, p, true) && layer->below->ops[File::kOpWriteToOffset](layer->below, p);
    }
    static bool Change(File::Layer* layer, File::OpParams* p) {
        if (Instance().m_armed && Instance().m_crashed)
            return false;
        return layer->below->ops[p->op](layer->below, p);
    }

    bool m_armed = false;
    bool m_crashed = false;
    Mode m_mode = Mode::FailOnce;
    uint64_t m_failAt = 0;
    uint64_t m_count = 0;
};

using Contents = std::map<std::string, Bytes>;

Contents OldContents() {
    return {{"keep.bin", MakeData(9000, 1)},
            {"replace.bin", MakeData(5000, 2)},
            {"remove.bin", MakeData(7000, 3)},
            {"stored.bin", MakeData(1234, 4)}};
}

Contents NewContents() {
    Contents c = OldContents();
    c["replace.bin"] = MakeData(6000, 12);
    c.erase("remove.bin");
    c["added\\zlib.bin"] = MakeData(20000, 13);
    c["added\\stored.bin"] = MakeData(3000, 14);
    c["keep.bin"] = MakeData(4000, 15);  // rewritten in place, smaller
    c["stored.bin"] = MakeData(700, 16);
    return c;
}

// A whole-member rewrite through an in-place open.
bool RewriteInPlace(ArchiveHandle archive, const char* name, const Bytes& data) {
    KFileHandle* file = nullptr;
    if (KFileOpenFileEx(archive, name, KFILE_FILE_IN_PLACE | KFILE_FILE_WRITE, &file) != 1)
        return false;
    const bool written = KFileWriteFile(file, data.data(), uint32_t(data.size()));
    return KFileCloseFile(file) && written;
}

void MakeBase(const std::string& path) {
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    for (const auto& [name, data] : OldContents())
        ASSERT_TRUE(AddMember(archive, name, data, name == "stored.bin" ? 0u : uint32_t(kBlockCompressed)));
    ASSERT_TRUE(KFileCloseArchive(archive));
}

// The change a caller makes; any failure makes it give the change up, as a careful caller does.
bool RunScript(const std::string& path) {
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_WRITE, &archive))
        return false;
    const Contents target = NewContents();
    bool ok =
        AddMember(archive, "replace.bin", target.at("replace.bin"), kBlockCompressed | KFILE_CREATE_REPLACE, 4096) &&
        KFileRemoveFile(archive, "remove.bin", 0) == KFILE_REMOVED_FROM_ARCHIVE &&
        AddMember(archive, "added/zlib.bin", target.at("added\\zlib.bin"), kBlockCompressed, 5000) &&
        AddMember(archive, "added/stored.bin", target.at("added\\stored.bin"), 0, 1000) &&
        RewriteInPlace(archive, "keep.bin", target.at("keep.bin")) &&
        RewriteInPlace(archive, "stored.bin", target.at("stored.bin"));
    if (!ok) {
        EXPECT_TRUE(KFileCloseArchiveDiscardChanges(archive));
        return false;
    }
    return KFileCloseArchive(archive);
}

// After a run that reported success only the new archive will do; after a failure the old or
// the new one, and no backup left to replay.
void ExpectOldOrNew(const std::string& path, bool reported) {
    std::string asOld, asNew;
    if (reported) {
        // Only a write after the new archive was on disk may fail unreported.
        EXPECT_TRUE(ArchiveHolds(path, NewContents(), &asNew)) << asNew;
        return;
    }
    const bool old = ArchiveHolds(path, OldContents(), &asOld);
    EXPECT_TRUE(old || ArchiveHolds(path, NewContents(), &asNew)) << asOld << " / " << asNew;
    EXPECT_FALSE(BackupExists(path));
}

void RunEveryN(Mode mode) {
    TestSupport::TempFolder folder;
    const std::string base = folder.Join("base.tnk");
    MakeBase(base);
    const std::string path = folder.Join("a.tnk");
    FailAtLayer& layer = FailAtLayer::Instance();

    std::filesystem::copy_file(base, path);
    layer.Arm(0, mode);
    ASSERT_TRUE(RunScript(path));
    const uint64_t writes = layer.Disarm();
    ExpectArchiveHolds(path, NewContents());
    ASSERT_GT(writes, 5u);

    for (uint64_t n = 1; n <= writes; ++n) {
        SCOPED_TRACE("failing write " + std::to_string(n) + " of " + std::to_string(writes));
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".writeCacheBackup");
        std::filesystem::copy_file(base, path);
        layer.Arm(n, mode);
        const bool reported = RunScript(path);
        layer.Disarm();
        ExpectOldOrNew(path, reported);
    }
}

// Old or new, whatever the crash drops, tears or garbles of the writes since the last flush.
TEST(ArchiveCrash, APowerLossAtAnyWriteLeavesTheOldOrTheNewArchive) {
    TestSupport::TempFolder folder;
    const std::string base = folder.Join("base.tnk");
    MakeBase(base);
    const std::string path = folder.Join("a.tnk");
    const auto prepare = [&] {
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".writeCacheBackup");
        std::filesystem::copy_file(base, path);
    };
    TestSupport::ForEachPowerLoss(
        folder.Path(), 3, prepare, [&] { return RunScript(path); },
        [&](bool reported) { ExpectOldOrNew(path, reported); });
}

TEST(ArchiveCrash, AWriteThatFailsOnceLeavesTheOldOrTheNewArchive) {
    RunEveryN(Mode::FailOnce);
}

TEST(ArchiveCrash, ACrashAtAnyWriteLeavesTheOldOrTheNewArchive) {
    RunEveryN(Mode::Crash);
}

TEST(ArchiveCrash, ATornWriteAtTheCrashLeavesTheOldOrTheNewArchive) {
    RunEveryN(Mode::TornCrash);
}

// Crashes after the first change, then opens the archive read-only.
TEST(ArchiveCrash, AnArchiveOpenedReadOnlyAfterACrashIsReadable) {
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("a.tnk");
    MakeBase(path);
    FailAtLayer& layer = FailAtLayer::Instance();
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_WRITE, &archive));
    ASSERT_TRUE(AddMember(archive, "new.bin", MakeData(100000, 9), kBlockCompressed));
    layer.Arm(1, Mode::Crash);  // nothing more reaches the disk
    EXPECT_FALSE(KFileCloseArchive(archive));
    layer.Disarm();
    ASSERT_TRUE(BackupExists(path));
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    for (const auto& [name, data] : OldContents()) {
        Bytes back;
        EXPECT_TRUE(ReadMember(archive, name, &back) && back == data) << name;
    }
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// Descriptors of this process open on the file.
int OpenDescriptorsOn(const std::string& path) {
    const std::filesystem::path target = std::filesystem::canonical(path);
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == target)
            ++count;
    }
    return count;
}

// Whatever layers the archive file's unit has, a write-back the disk refuses at the close is
// reported and frees the unit with all its layers (the leak checker sees what stays) and its file.
TEST(ArchiveCrash, AWriteBackFailingAtTheCloseIsReportedAndFreesTheArchiveFile) {
    const struct {
        const char* name;
        uint32_t unitFlags;
    } cases[] = {
        {"plain", KFILE_UNIT_WRITE},
        {"unbuffered", KFILE_UNIT_WRITE | KFILE_UNIT_UNBUFFERED},
        {"unbuffered, patch on demand", KFILE_UNIT_WRITE | KFILE_UNIT_UNBUFFERED | KFILE_UNIT_PATCH_ON_DEMAND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempFolder folder;
        const std::string path = folder.Join("a.tnk");
        MakeBase(path);
        KFileHandle* unit = nullptr;
        ASSERT_TRUE(KFileOpenIOUnit(path.c_str(), c.unitFlags, nullptr, 0, &unit));
        ArchiveHandle archive = 0;
        const bool opened = KFileOpenArchiveFromIOUnit(unit, path.c_str(), 0, KFILE_OPEN_WRITE, &archive);
        EXPECT_TRUE(KFileCloseFile(unit));
        ASSERT_TRUE(opened);
        ASSERT_TRUE(AddMember(archive, "new.bin", MakeData(50000, 9), kBlockCompressed));
        FailAtLayer::Instance().Arm(1, Mode::Crash);
        EXPECT_FALSE(KFileCloseArchive(archive));
        FailAtLayer::Instance().Disarm();
        EXPECT_EQ(OpenDescriptorsOn(path), 0);
        EXPECT_TRUE(BackupExists(path));  // the next open undoes the change
        ExpectOldOrNew(path, false);
    }
}

// Leaves a.tnk changed and crashed, with its backup.
void CrashMidChange(const std::string& path) {
    MakeBase(path);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_WRITE, &archive));
    ASSERT_TRUE(AddMember(archive, "new.bin", MakeData(50000, 9), kBlockCompressed));
    FailAtLayer::Instance().Arm(1, Mode::Crash);
    EXPECT_FALSE(KFileCloseArchive(archive));
    FailAtLayer::Instance().Disarm();
    ASSERT_TRUE(BackupExists(path));
}

// The replay at the next open is a change too: the power may go during it, and the open after
// that must still give the old archive.
TEST(ArchiveCrash, APowerLossWhileABackupIsReplayedStillGivesTheOldArchive) {
    TestSupport::TempFolder folder;
    const std::string crashed = folder.Join("crashed.tnk");
    CrashMidChange(crashed);
    const std::string path = folder.Join("a.tnk");
    const auto prepare = [&] {
        for (const char* suffix : {"", ".writeCacheBackup"})
            std::filesystem::copy_file(crashed + suffix, path + suffix,
                                       std::filesystem::copy_options::overwrite_existing);
    };
    const auto reopen = [&] {
        ArchiveHandle archive = 0;
        return KFileOpenArchive(path.c_str(), 0, 0, &archive) && KFileCloseArchive(archive);
    };
    TestSupport::ForEachPowerLoss(folder.Path(), 3, prepare, reopen, [&](bool) {
        std::string why;
        EXPECT_TRUE(ArchiveHolds(path, OldContents(), &why)) << why;
    });
}

TEST(ArchiveCrash, ABackupIsNeverReplayedOntoAnotherArchive) {
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("a.tnk");
    CrashMidChange(path);
    // Another archive now lies at the path.
    const std::string other = folder.Join("other.tnk");
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileCreateArchive(other.c_str(), 0, 0, &archive, nullptr));
    const Contents foreign = {{"x.bin", MakeData(30000, 77)}, {"y.bin", MakeData(10, 78)}};
    for (const auto& [name, data] : foreign)
        ASSERT_TRUE(AddMember(archive, name, data, kBlockCompressed));
    ASSERT_TRUE(KFileCloseArchive(archive));
    std::filesystem::remove(path);
    std::filesystem::copy_file(other, path);
    const auto before = std::filesystem::file_size(path);
    ExpectArchiveHolds(path, foreign);
    EXPECT_EQ(std::filesystem::file_size(path), before);
    EXPECT_FALSE(BackupExists(path));
    EXPECT_TRUE(KeptBackupExists(path));  // kept aside, not used
}

TEST(ArchiveCrash, ABackupCutShortWhileItWasSavedIsKeptAsideWithoutTouchingTheArchive) {
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("a.tnk");
    CrashMidChange(path);
    const std::string backup = path + ".writeCacheBackup";
    const auto full = std::filesystem::file_size(backup);
    std::filesystem::rename(backup, backup + ".full");
    std::filesystem::remove(path);
    MakeBase(path);  // the archive as it was when the backup was being saved
    const auto before = std::filesystem::file_size(path);
    for (uint64_t cut : {uint64_t(0), uint64_t(20), uint64_t(32), full / 2, full - 1}) {
        SCOPED_TRACE(cut);
        std::filesystem::copy_file(backup + ".full", backup, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(backup, cut);
        ExpectArchiveHolds(path, OldContents());
        EXPECT_EQ(std::filesystem::file_size(path), before);
        EXPECT_FALSE(BackupExists(path));
        EXPECT_TRUE(KeptBackupExists(path));
        std::filesystem::remove(backup + ".kept");
    }
}

// A backup in the plain layout: the 32-byte record, the saved header and the saved tail.
Bytes PlainBackup(const Bytes& archive, uint64_t tailStart) {
    const uint64_t archiveStart = 0;
    const uint32_t headerSize = 44;
    const uint32_t tailLength = uint32_t(archive.size() - tailStart);
    Bytes out(32, 0);
    std::memcpy(out.data(), &archiveStart, 8);
    std::memcpy(out.data() + 8, &headerSize, 4);
    std::memcpy(out.data() + 16, &tailStart, 8);
    std::memcpy(out.data() + 24, &tailLength, 4);
    out.insert(out.end(), archive.begin(), archive.begin() + headerSize);
    out.insert(out.end(), archive.begin() + long(tailStart), archive.end());
    return out;
}

uint64_t HashTableStart(const Bytes& archive) {
    uint32_t position = 0;
    std::memcpy(&position, archive.data() + 16, 4);
    return position;
}

// What a first change leaves behind before a crash: the magic cleared, the tail overwritten and
// new data behind it.
Bytes ChangedUnderWay(const Bytes& archive, uint64_t tailStart) {
    Bytes changed = archive;
    std::memset(changed.data(), 0, 4);
    std::fill(changed.begin() + long(tailStart), changed.end(), 0x5A);
    changed.resize(changed.size() + 3000, 0x5A);
    return changed;
}

TEST(ArchiveCrash, APlainBackupIsReplayedWhenTheArchiveShowsAChangeUnderWay) {
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("a.tnk");
    MakeBase(path);
    const Bytes original = ReadDiskFile(path);
    const uint64_t tailStart = HashTableStart(original);
    WriteFile(path + ".writeCacheBackup", PlainBackup(original, tailStart));
    WriteFile(path, ChangedUnderWay(original, tailStart));
    ExpectArchiveHolds(path, OldContents());
    EXPECT_EQ(ReadDiskFile(path), original);
    EXPECT_FALSE(BackupExists(path));
    EXPECT_FALSE(KeptBackupExists(path));
}

TEST(ArchiveCrash, APlainBackupThatCannotBeUsedIsKeptAsideAndTheArchiveLeftAsItIs) {
    struct Case {
        const char* label;
        bool changeUnderWay;
        std::function<void(Bytes&)> damage;
    } cases[] = {
        {"no change under way", false, [](Bytes&) {}},
        {"record longer than the backup", true, [](Bytes& b) { b.pop_back(); }},
        {"backup longer than the record", true, [](Bytes& b) { b.push_back(0); }},
        {"saved header without magic", true, [](Bytes& b) { std::memset(b.data() + 32, 0, 4); }},
        {"header size of neither version", true, [](Bytes& b) { b[8] = 40; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestSupport::TempFolder folder;
        const std::string path = folder.Join("a.tnk");
        MakeBase(path);
        const Bytes original = ReadDiskFile(path);
        const uint64_t tailStart = HashTableStart(original);
        Bytes backup = PlainBackup(original, tailStart);
        c.damage(backup);
        WriteFile(path + ".writeCacheBackup", backup);
        const Bytes archive = c.changeUnderWay ? ChangedUnderWay(original, tailStart) : original;
        WriteFile(path, archive);
        ArchiveHandle handle = 0;
        EXPECT_EQ(KFileOpenArchive(path.c_str(), 0, 0, &handle), !c.changeUnderWay);
        if (handle != 0) {
            EXPECT_TRUE(KFileCloseArchive(handle));
        }
        EXPECT_EQ(ReadDiskFile(path), archive);
        EXPECT_FALSE(BackupExists(path));
        ASSERT_TRUE(KeptBackupExists(path));
        EXPECT_EQ(ReadDiskFile(path + ".writeCacheBackup.kept"), backup);
    }
}

}  // namespace
