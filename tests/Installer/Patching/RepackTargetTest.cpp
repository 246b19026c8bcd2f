// The repack targets, written through as the installer jobs do and read back with the archive
// library and the file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "Services/ProgressModel.h"
#include "Patching/EngineJobs.h"
#include "Patching/RepackTarget.h"
#include "ScriptEngine/ConflictManager.h"
#include "Platform/Process/Process.h"
#include "Platform/Process/Sync.h"
#include "Services/SymbolTable.h"
#include "Support/EchoChild.h"
#include "Support/FileLayer.h"
#include "Support/SmallDisk.h"
#include "Support/TempFolder.h"
#include "Support/Xvfb.h"
#include "System/Process/Process.h"
#include "packages/tarnok/KFileWrite.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A failure carries the status's own message into the test output, which a plain bool would lose.
// Whatever IsFailure does not count as a failure passes here.
testing::AssertionResult Ok(const InstallerStatus& status) {
    if (status.IsFailure()) {
        return testing::AssertionFailure() << status.GetMessage();
    }
    return testing::AssertionSuccess();
}

Bytes TextBytes(size_t size) {
    Bytes out;
    while (out.size() < size) {
        const std::string line = "line " + std::to_string(out.size()) + " of a text that compresses\n";
        out.insert(out.end(), line.begin(), line.end());
    }
    // The loop adds whole lines and so can run past the size; this cuts the last line to fit.
    out.resize(size);
    return out;
}

// A file that is missing reads as an empty string, just as an empty file does, so tests that must
// tell the two apart also ask whether the file exists.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// While on, the disk takes no change: every write, flush and size change fails.
struct FullDisk {
    // The layer stays in place once pushed, and this flag alone turns the refusing on and off. It
    // is atomic so that file operations on other threads can read it while a test sets it.
    static std::atomic<bool> on;
    static void Push() {
        // The static's initializer runs once per process, however often Push is called, so the
        // layer is not stacked a second time. The comma expression gives the bool its value after
        // the push.
        static const bool pushed = (TestSupport::PushFileLayer({{File::kOpWriteToOffset, &Refuse},
                                                                {File::kOpWrite, &Refuse},
                                                                {File::kOpFlush, &Refuse},
                                                                {File::kOpSetSize, &Refuse}}),
                                    true);
        (void)pushed;
    }
    static bool Refuse(File::Layer* layer, File::OpParams* p) {
        // While the flag is on, the call ends here with false and the layers below see nothing.
        // Otherwise the same operation is passed on by its number, which lets one function serve
        // all four entries of the table.
        return !on && layer->below->ops[p->op](layer->below, p);
    }
};
std::atomic<bool> FullDisk::on{false};

// Gives each test a fresh temporary folder as the install target and puts the process-wide
// installer state back to a known start. Tests make a target with Make, write through WriteItem or
// by hand, then take the pointer out of its unique_ptr with release() and call ReleaseTarget.
// Container sizes and contents are checked after that call, since the archive's last writes happen
// in it.
class RepackTargetTest : public ::testing::Test {
protected:
    // The conflict list, installer state, cancel flag, disk space count and options are globals
    // that an earlier test in the same process may have changed, so each is reset before the
    // target path is set.
    void SetUp() override {
        InstallerLocalization.Clear();
        ::ConflictManager.Clear();
        ::InstallerState.Reset();
        ::InstallerState.GetJobController().SetupWorkerPools(4);
        GetEngineCancelFlag().Clear();
        ResetConsumedDiskSpace();
        SetOptionString("nondestructive", "");
        ::InstallerState.targetPath = "Z:" + ToBackslashes(m_folder.Path()) + "\\";
    }
    // A failed ASSERT leaves a test at once and skips its own cleanup, such as clearing a
    // requested cancel. Repeating the resets here keeps that from reaching the next test.
    void TearDown() override {
        GetEngineCancelFlag().Clear();
        SetOptionString("nondestructive", "");
        ::InstallerState.Reset();
        ::ConflictManager.Clear();
    }

    // The container name is appended straight to the target path, which ends in a backslash.
    // Without a name the target gets the folder itself, as the file tests want. An unknown type
    // gives null.
    std::unique_ptr<RepackTarget> Make(int type, const std::string& container = "") {
        return CreateRepackTarget(type, ::InstallerState.targetPath + container, m_conflict, &m_uninstall, "");
    }
    // Open, write in the given pieces and close, as a write job does.
    InstallerStatus WriteItem(RepackTarget& target, const std::string& item, const Bytes& data,
                              const std::string& options = "", const std::string& input = "",
                              std::vector<size_t> pieces = {}) {
        // The size declared here is that of the whole item, whatever pieces follow, so the pieces
        // have to add up to data.size().
        RepackOpenResult opened = target.Open(item, input, uint32_t(data.size()), options, 0);
        if (opened.status.IsFailure()) {
            return opened.status;
        }
        // With no pieces given the item goes out in one write. For empty data that is a write of
        // zero bytes, so Write is still called once.
        if (pieces.empty()) {
            pieces.push_back(data.size());
        }
        size_t at = 0;
        // The offset moves on by each piece: {4, 36} on 40 bytes writes bytes 0 to 3 and then 4 to
        // 39. Pieces adding up to more than the data would read past its end.
        for (size_t piece : pieces) {
            InstallerStatus written = target.Write(opened.item, data.data() + at, uint32_t(piece));
            // A failed write ends the item with DiscardItem in place of Close. The write's status
            // is the one returned, and that of the discard is dropped.
            if (written.IsFailure()) {
                (void)target.DiscardItem(opened.item);
                return written;
            }
            at += piece;
        }
        return target.Close(opened.item);
    }
    std::string Path(const std::string& name) const { return m_folder.Join(name); }

    TestSupport::TempFolder m_folder;
    ConflictResolution m_conflict;
    // Targets are handed the address of this object, so it must outlive them. It does, because
    // tests hold their targets in local variables and the fixture goes last.
    UninstallInfo m_uninstall;
};

// Gives true only when the entry opens, its whole size is read and its handle closes without
// error. The caller keeps the archive handle.
bool ReadEntry(ArchiveHandle archive, const char* name, Bytes& out, bool& compressed) {
    KFileHandle* file = nullptr;
    if (!KFileOpenFileEx(archive, name, 0, &file)) {
        return false;
    }
    compressed = KFileIsFileCompressed(file);
    out.assign(size_t(KFileGetFileSize(file)), 0);
    uint32_t got = 0;
    // An empty entry skips the read, as there is no buffer to fill. For the others a short read
    // counts as a failure.
    const bool read = out.empty() || (KFileReadFile(file, out.data(), uint32_t(out.size()), &got) && got == out.size());
    // The close stands first in the condition, so the handle is closed even when the read failed.
    return KFileCloseFile(file) && read;
}

TEST_F(RepackTargetTest, ArchiveItemsReadBackWithTheirBytesAndFlags) {
    struct Item {
        const char* name;
        size_t size;
        // What both the flags and the stored entry should say. The names cover extensions in mixed
        // case, a name without an extension and a dot that belongs to the folder part alone.
        bool compressed;
    } items[] = {{"data/a.txt", 100000, true}, {"movie.BIK", 40000, false},       {"music.Mp3", 10, false},
                 {"noextension", 5000, true},  {"folder.tnk\\inner", 3000, true}, {"empty.dat", 0, true}};
    for (bool nondestructive : {false, true}) {
        SCOPED_TRACE(nondestructive ? "nondestructive" : "normal");
        SetOptionString("nondestructive", nondestructive ? "1" : "");
        // Each mode has its own container, so both rounds start without an archive and the disk
        // space counted can be compared with the whole file size.
        const std::string container = nondestructive ? "Other.tnk" : "Data.tnk";
        std::unique_ptr<RepackTarget> target = Make(1, container);
        ASSERT_TRUE(target->CompressesItems());
        for (const Item& item : items) {
            const uint32_t flags = target->FileFlagsFor(item.name, 1);
            // Only the 0x200 bit is compared, so other flags may change without breaking this
            // check.
            EXPECT_EQ(flags & 0x200, item.compressed ? 0x200u : 0u) << item.name;
            ASSERT_TRUE(Ok(WriteItem(*target, item.name, TextBytes(item.size)))) << item.name;
        }
        // The size is taken after the release, because closing the archive still writes to it.
        ASSERT_TRUE(Ok(target.release()->ReleaseTarget()));
        EXPECT_EQ(GetConsumedDiskSpace(), int64_t(std::filesystem::file_size(Path(container))))
            << "a new archive's whole size is what the install added";
        ResetConsumedDiskSpace();

        ArchiveHandle archive = 0;
        ASSERT_TRUE(KFileOpenArchive(Path(container).c_str(), 0, 0, &archive));
        for (const Item& item : items) {
            Bytes back;
            bool compressed = false;
            ASSERT_TRUE(ReadEntry(archive, item.name, back, compressed)) << item.name;
            EXPECT_EQ(back, TextBytes(item.size)) << item.name;
            // An entry of no bytes has nothing to compress, so only its flags are checked above
            // and not how it was stored.
            if (item.size > 0) {
                EXPECT_EQ(compressed, item.compressed) << item.name;
            }
        }
        ASSERT_TRUE(KFileCloseArchive(archive));
    }
}

// The second target opens the archive that the first one left. One entry is replaced by a larger
// one and the other is not touched, so both the replacing and the keeping are seen.
TEST_F(RepackTargetTest, AnExistingArchiveIsOpenedAndItsEntriesReplaced) {
    std::unique_ptr<RepackTarget> first = Make(1, "Data.tnk");
    ASSERT_TRUE(Ok(WriteItem(*first, "kept.txt", TextBytes(500))));
    ASSERT_TRUE(Ok(WriteItem(*first, "replaced.txt", TextBytes(800))));
    ASSERT_TRUE(Ok(first.release()->ReleaseTarget()));
    const int64_t before = int64_t(std::filesystem::file_size(Path("Data.tnk")));
    ResetConsumedDiskSpace();

    std::unique_ptr<RepackTarget> second = Make(1, "Data.tnk");
    ASSERT_TRUE(Ok(WriteItem(*second, "replaced.txt", TextBytes(20000))));
    ASSERT_TRUE(Ok(second.release()->ReleaseTarget()));
    // For an archive that was already there only its growth counts: the size after the release
    // less the size before the second target opened it.
    EXPECT_EQ(GetConsumedDiskSpace(), int64_t(std::filesystem::file_size(Path("Data.tnk"))) - before);

    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(Path("Data.tnk").c_str(), 0, 0, &archive));
    Bytes back;
    bool compressed = false;
    ASSERT_TRUE(ReadEntry(archive, "kept.txt", back, compressed));
    EXPECT_EQ(back, TextBytes(500));
    ASSERT_TRUE(ReadEntry(archive, "replaced.txt", back, compressed));
    EXPECT_EQ(back, TextBytes(20000));
    ASSERT_TRUE(KFileCloseArchive(archive));
}

TEST_F(RepackTargetTest, ADeleteMarkerOptionNeedsAValue) {
    std::unique_ptr<RepackTarget> target = Make(1, "Data.tnk");
    ArchiveHandle archive = 0;
    // This is the target's own open handle, so the lookups below see entries before the release.
    // The test does not close it, as the target still writes through it.
    ASSERT_TRUE(Ok(target->GetTNKArchive(archive)));
    RepackOpenResult opened = target->Open("marked.txt", "", 3, "delete_marker/1", 0);
    ASSERT_TRUE(Ok(opened.status));
    ASSERT_TRUE(Ok(target->Write(opened.item, "abc", 3)));
    ASSERT_TRUE(Ok(target->Close(opened.item)));
    EXPECT_EQ(KFileLocateFile(archive, "marked.txt", 0, nullptr), uint32_t(KFILE_LOCATE_ARCHIVE));

    // The same key without the slash and value. The lookup that follows runs while the item is
    // still open, which shows that the entry is already there between Open and DiscardItem.
    opened = target->Open("unmarked.txt", "", 3, "delete_marker", 0);
    ASSERT_TRUE(Ok(opened.status));
    EXPECT_EQ(KFileLocateFile(archive, "unmarked.txt", 0, nullptr), uint32_t(KFILE_LOCATE_ARCHIVE))
        << "a key without a value field does nothing";
    ASSERT_TRUE(Ok(target->DiscardItem(opened.item)));
    EXPECT_EQ(KFileLocateFile(archive, "unmarked.txt", 0, nullptr), uint32_t(KFILE_LOCATE_NOT_FOUND))
        << "a discarded item leaves no entry";
    ASSERT_TRUE(Ok(target.release()->ReleaseTarget()));
}

TEST_F(RepackTargetTest, AContainerThatCannotBeOpenedFailsEveryUseAndIsTriedAgain) {
    std::unique_ptr<RepackTarget> target = Make(1, "missing\\Data.tnk");
    const std::string expected = "<CouldntOpenFile" + ::InstallerState.targetPath +
                                 "missing\\Data.tnk> "
                                 "<ContactTechSupport> (TNKTarget::Open/IOUnit)";
    // Both ways in, GetTNKArchive and Open, are tried twice on the same target, and each of the
    // four calls must give the full message again rather than a shorter or empty one.
    for (int use = 0; use < 2; ++use) {
        ArchiveHandle archive = 0;
        InstallerStatus status = target->GetTNKArchive(archive);
        EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
        EXPECT_EQ(status.GetMessage(), expected);
        EXPECT_EQ(target->Open("a.txt", "", 1, "", 0).status.GetMessage(), expected);
    }
    // Opening makes a missing archive but not the folder above it. With the folder added, the same
    // target object works, so the earlier failure was not remembered.
    std::filesystem::create_directory(Path("missing"));
    ASSERT_TRUE(Ok(WriteItem(*target, "a.txt", TextBytes(10)))) << "the next use tries again";
    ASSERT_TRUE(Ok(target.release()->ReleaseTarget()));
    EXPECT_TRUE(std::filesystem::exists(Path("missing/Data.tnk")));
}

TEST_F(RepackTargetTest, ACancelDiscardsTheArchivesChangesAndReportsNoDiskUse) {
    std::unique_ptr<RepackTarget> first = Make(1, "Data.tnk");
    ASSERT_TRUE(Ok(WriteItem(*first, "old.txt", TextBytes(300))));
    ASSERT_TRUE(Ok(first.release()->ReleaseTarget()));
    ResetConsumedDiskSpace();

    std::unique_ptr<RepackTarget> second = Make(1, "Data.tnk");
    ASSERT_TRUE(Ok(WriteItem(*second, "new.txt", TextBytes(30000))));
    // The item is already written and closed without error when the cancel comes, so it is the
    // release that has to drop it.
    GetEngineCancelFlag().Request();
    // A cancel is no error: the release may report anything but that level.
    EXPECT_NE(second.release()->ReleaseTarget().GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(GetConsumedDiskSpace(), 0);
    GetEngineCancelFlag().Clear();

    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(Path("Data.tnk").c_str(), 0, 0, &archive));
    EXPECT_EQ(KFileLocateFile(archive, "old.txt", 0, nullptr), uint32_t(KFILE_LOCATE_ARCHIVE));
    // The archive itself stays with its old entry, and only what the second target added is gone.
    EXPECT_EQ(KFileLocateFile(archive, "new.txt", 0, nullptr), uint32_t(KFILE_LOCATE_NOT_FOUND));
    ASSERT_TRUE(KFileCloseArchive(archive));
}

// The disk refuses the entry's own close or only the archive's write-back at its close: the
// release reports it, no disk use is counted and the archive keeps its old entries alone.
TEST_F(RepackTargetTest, AWriteFailingAtTheArchivesCloseIsReportedAndTheEntryIsNotInstalled) {
    // The layer also stays for the tests that run later in this process, where it passes
    // everything through as long as the flag is off.
    FullDisk::Push();
    for (bool nondestructive : {false, true}) {
        for (bool fullAtTheEntrysClose : {true, false}) {
            SCOPED_TRACE(std::string(nondestructive ? "nondestructive" : "normal") +
                         (fullAtTheEntrysClose ? ", full from the entry's close" : ", full from the release"));
            SetOptionString("nondestructive", nondestructive ? "1" : "");
            // Four rounds share this name, so the archive of the round before is removed and
            // old.txt is again the only entry to begin with.
            std::filesystem::remove(Path("Data.tnk"));
            std::unique_ptr<RepackTarget> first = Make(1, "Data.tnk");
            ASSERT_TRUE(Ok(WriteItem(*first, "old.txt", TextBytes(300))));
            ASSERT_TRUE(Ok(first.release()->ReleaseTarget()));
            ResetConsumedDiskSpace();

            std::unique_ptr<RepackTarget> second = Make(1, "Data.tnk");
            const Bytes data = TextBytes(300000);
            RepackOpenResult opened = second->Open("new.txt", "", uint32_t(data.size()), "", 0);
            ASSERT_TRUE(Ok(opened.status));
            ASSERT_TRUE(Ok(second->Write(opened.item, data.data(), uint32_t(data.size()))));
            // In one case the disk fills before the entry's close, in the other the close still
            // succeeds on disk and the release is the first to be refused.
            FullDisk::on = fullAtTheEntrysClose;
            (void)second->Close(opened.item);  // a cache may still take it; the release cannot
            FullDisk::on = true;
            const InstallerStatus released = second.release()->ReleaseTarget();
            // Switched off before any check, since an ASSERT that leaves the test with the flag on
            // would make the writes of later tests fail.
            FullDisk::on = false;
            EXPECT_EQ(released.GetLevel(), InstallerStatus::ERROR);
            EXPECT_EQ(GetConsumedDiskSpace(), 0);

            ArchiveHandle archive = 0;
            ASSERT_TRUE(KFileOpenArchive(Path("Data.tnk").c_str(), 0, 0, &archive));
            EXPECT_EQ(KFileLocateFile(archive, "old.txt", 0, nullptr), uint32_t(KFILE_LOCATE_ARCHIVE));
            EXPECT_EQ(KFileLocateFile(archive, "new.txt", 0, nullptr), uint32_t(KFILE_LOCATE_NOT_FOUND));
            ASSERT_TRUE(KFileCloseArchive(archive));
        }
    }
}

// Bytes no compressor makes smaller, so an entry of them takes its whole size in the archive.
Bytes RandomBytes(size_t size) {
    // The fixed seed gives the same bytes on each call and run, so a failure can be repeated.
    std::mt19937 random(7);
    Bytes out(size);
    for (uint8_t& byte : out) {
        byte = uint8_t(random());
    }
    return out;
}

// Takes every byte the disk under the folder has left.
void FillTheDisk(const std::string& folder) {
    std::ofstream filler(folder + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    // Flushing after each block brings the disk's refusal to light at once instead of leaving the
    // data in the stream's buffer. The count only bounds the loop: 1024 blocks of 4096 bytes are 4
    // MiB, well over the 256 KiB disk used here.
    for (int i = 0; i < 1024 && filler.write(block.data(), std::streamsize(block.size())).flush(); ++i) {
    }
}

// A repack into an archive on a disk too small for it, the entry written or copied from another
// archive, or the disk filled before the archive's close: the install fails saying
// the disk is full, with the room to make, and the archive the game had is left as it was.
TEST_F(RepackTargetTest, AnArchiveWriteThatFindsTheDiskFullSaysSoWithTheBytesItNeedsAndTheOldArchiveStays) {
    // The step of the repack that meets the full disk. It decides both how the callback below
    // writes the entry and which message fragments are expected.
    enum class Full { kAtTheWrite, kAtTheCopy, kAtTheRelease };
    const struct {
        Full full;
        const char* name;
        const char* where;
    } rows[] = {{Full::kAtTheWrite, "Data.tnk : new.bin could not", "(TNKTarget::Write/KFileWriteFile)"},
                {Full::kAtTheCopy, "Data.tnk : new.bin could not", "(TNKTarget::DoTNKCopy)"},
                {Full::kAtTheRelease, "Data.tnk could not", "(TNKTarget::ReleaseTarget)"}};
    // 1 MiB that does not shrink cannot fit on a 256 KiB disk, so writing or copying this entry
    // has to fail.
    const Bytes large = RandomBytes(1 << 20);
    // 48 KiB fits beside the old archive, so the entry itself is written without error and the
    // disk can be filled afterwards to make the release fail.
    const Bytes small = RandomBytes(48 * 1024);
    std::unique_ptr<RepackTarget> source = Make(1, "Source.tnk");
    ASSERT_TRUE(Ok(WriteItem(*source, "new.bin", large)));
    ASSERT_TRUE(Ok(source.release()->ReleaseTarget()));
    const std::string sourcePath = Path("Source.tnk");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.where);
        // The report has a folder of its own, off the small disk, so it can be written while that
        // disk is full.
        TestSupport::TempFolder disk, report;
        const std::string reportPath = report.Join("report");
        // The callback uses no test assertions. It tells its outcome by the return value, 0 for
        // done and 2 to 5 for the preparing step that failed, and leaves its findings in the
        // report file.
        const int result = TestSupport::OnASmallDisk(disk.Path(), 256 * 1024, [&] {
            ::InstallerState.targetPath = "Z:" + ToBackslashes(disk.Path()) + "\\";
            std::unique_ptr<RepackTarget> first = Make(1, "Data.tnk");
            if (WriteItem(*first, "old.txt", TextBytes(3000)).IsFailure() ||
                first.release()->ReleaseTarget().IsFailure())
                return 2;
            // Taken after the first release, when the archive is complete, to be compared byte for
            // byte at the end.
            const std::string before = ReadFile(disk.Join("Data.tnk"));
            ::InstallerState.passNumber = 1;
            std::unique_ptr<RepackTarget> second = Make(1, "Data.tnk");
            StatusList statuses;
            // The container is registered and CreateAll run before the second target writes, so
            // that UncreateAll has something to take back after the failure.
            if (second->RegisterContainer().IsFailure() || !::ConflictManager.CreateAll(statuses))
                return 3;
            InstallerStatus status;
            if (row.full == Full::kAtTheCopy) {
                // The copy reads from an archive in the fixture's folder, off the small disk, so
                // only the writing side can run out of room.
                ArchiveHandle from = 0;
                KFileHandle* file = nullptr;
                if (!KFileOpenArchive(sourcePath.c_str(), 0, 0, &from) || !KFileOpenFileEx(from, "new.bin", 0, &file))
                    return 4;
                status = second->DoTNKCopy(file, "new.bin");
                (void)KFileCloseFile(file);  // read only
                (void)KFileCloseArchive(from);
            } else if (row.full == Full::kAtTheWrite) {
                status = WriteItem(*second, "new.bin", large);
            } else {
                RepackOpenResult opened = second->Open("new.bin", "", uint32_t(small.size()), "", 0);
                status = opened.status;
                status.Merge(second->Write(opened.item, small.data(), uint32_t(small.size())));
                status.Merge(second->Close(opened.item));
                if (status.IsFailure())
                    return 5;
                // Filled only after the item was closed without error, which leaves the archive's
                // own close as the step that fails.
                FillTheDisk(disk.Path());
            }
            // The target is released after a failed write or copy too. Its status is used only
            // when the item had no failure, so the message checked is that of the first thing to
            // go wrong.
            const InstallerStatus released = second.release()->ReleaseTarget();
            if (!status.IsFailure())
                status = released;
            ::ConflictManager.UncreateAll(statuses);
            std::filesystem::remove(disk.Join("filler"));
            // Two parts are written: "kept" or "changed" on the first line, then the message. The
            // archive is read after UncreateAll has taken the install back.
            std::ofstream(reportPath) << (ReadFile(disk.Join("Data.tnk")) == before ? "kept" : "changed") << "\n"
                                      << status.GetMessage();
            return 0;
        });
        // A machine that cannot mount a small disk skips the test, but under CI this is a failure,
        // so the case cannot go untested there unnoticed.
        if (result == TestSupport::kNoSmallDisk) {
            if (TestSupport::UnderCI()) {
                FAIL() << "a small disk cannot be mounted";
            }
            GTEST_SKIP() << "no small disk to fill";
        }
        ASSERT_EQ(result, 0);
        std::ifstream in(reportPath);
        std::string archive, message;
        std::getline(in, archive);
        std::getline(in, message);
        EXPECT_EQ(archive, "kept");
        std::smatch bytes;
        if (!std::regex_search(message, bytes, std::regex("the disk is full, and the archive needs ([0-9]+) bytes"))) {
            ADD_FAILURE() << "not said to be a full disk: " << message;
            // Without a match there is no captured number to read, so the remaining checks of this
            // row are left out and the next row still runs.
            continue;
        }
        EXPECT_GT(std::stoull(bytes[1].str()), 0u) << message;
        EXPECT_NE(message.find(row.name), std::string::npos) << message;
        EXPECT_NE(message.find(row.where), std::string::npos) << message;
    }
}

TEST_F(RepackTargetTest, TheFirstUseOpensTheContainerOnceFromAnyThread) {
    std::unique_ptr<RepackTarget> target = Make(1, "Data.tnk");
    // Each thread writes to its own slot and the slots are read only after the joins, so the array
    // needs no lock.
    ArchiveHandle seen[8] = {};
    std::vector<std::thread> threads;
    for (ArchiveHandle& archive : seen) {
        threads.emplace_back([&target, &archive] { EXPECT_TRUE(Ok(target->GetTNKArchive(archive))); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (ArchiveHandle archive : seen) {
        EXPECT_EQ(archive, seen[0]);
    }
    // Eight zero handles would also be equal to each other, so the shared handle is checked to be
    // a real one too.
    EXPECT_NE(seen[0], 0u);
    ASSERT_TRUE(Ok(target.release()->ReleaseTarget()));
}

TEST_F(RepackTargetTest, FileItemsAreWrittenBelowTheTargetFolderAndCountWholeBlocks) {
    std::filesystem::create_directory(Path("sub"));
    std::unique_ptr<RepackTarget> target = Make(2);
    EXPECT_FALSE(target->CompressesItems());
    ArchiveHandle archive = 0;
    // A target that writes plain files has no archive to give and says so with a message, leaving
    // other calls usable.
    EXPECT_EQ(target->GetTNKArchive(archive).GetMessage(),
              "Current target is not an TNK archive. (RepackTarget::GetTNKArchive)");
    std::ofstream(Path("sub/b.bin")) << "an older and longer file";
    struct Row {
        const char* item;
        size_t size;
        // Sizes are rounded up to blocks of 4096: 1 byte counts 4096, 4097 bytes count 8192 and an
        // empty file counts nothing. Unlike in an archive, the size of a file already there is not
        // subtracted, as the row for sub\b.bin shows.
        int64_t consumed;
    } rows[] = {{"a.bin", 1, 4096}, {"sub\\b.bin", 4096, 4096}, {"c.bin", 4097, 8192}, {"d.bin", 0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.item);
        ResetConsumedDiskSpace();
        // The type and creator option is accepted for a plain file and leaves its bytes as they
        // were given.
        ASSERT_TRUE(Ok(WriteItem(*target, row.item, TextBytes(row.size), "type_and_creator/TEXTttxt")));
        EXPECT_EQ(GetConsumedDiskSpace(), row.consumed);
        const Bytes expected = TextBytes(row.size);
        EXPECT_EQ(ReadFile(Path(ReplaceChar(row.item, '\\', '/'))), std::string(expected.begin(), expected.end()));
    }
    ASSERT_TRUE(Ok(target.release()->ReleaseTarget()));
}

// In a folder that the install makes, an item's file is made by its write, once, at the place
// the item's jobs were given; an item that no write made is there, empty, once committed.
TEST_F(RepackTargetTest, FileItemsOfANewFolderAreMadeByTheirWritesAndTheRestByTheCommit) {
    ::InstallerState.passNumber = 1;
    ::InstallerState.targetPath += "game\\";
    // Made after the target path was changed, as Make reads the path when it is called. The game
    // folder does not exist yet.
    std::unique_ptr<RepackTarget> target = Make(2);
    for (const char* item : {"a.bin", "b.bin", "c.bin"}) {
        ASSERT_TRUE(Ok(target->RegisterItem(item))) << item;
    }
    StatusList statuses;
    // The items have to be registered before this call, and the place is asked for after it, when
    // the temporary folder has been settled.
    ASSERT_TRUE(::ConflictManager.CreateAll(statuses));
    const std::string place = target->PlaceOf("b.bin");
    EXPECT_NE(place.find(".temp\\b.bin"), std::string::npos) << place;
    // The first two characters are the "Z:" of the drive, and what is left is a host path once the
    // slashes are turned.
    EXPECT_FALSE(std::filesystem::exists(ReplaceChar(place.substr(2), '\\', '/'))) << "left to the write";
    ASSERT_TRUE(Ok(WriteItem(*target, "a.bin", TextBytes(5))));
    // This item is given its place outright, while a.bin leaves the target to find it. Both must
    // end up in the game folder.
    RepackOpenResult opened = target->Open("b.bin", "", 3, "", 0, place);
    ASSERT_TRUE(Ok(opened.status));
    ASSERT_TRUE(Ok(target->Write(opened.item, "bbb", 3)));
    ASSERT_TRUE(Ok(target->Close(opened.item)));
    // The target is released first, so its files are finished before ResolveConflicts puts them in
    // their final place.
    ASSERT_TRUE(Ok(target.release()->ReleaseTarget()));
    ASSERT_TRUE(::ConflictManager.ResolveConflicts(statuses));
    // The message is built only when the check fails, so reading the first status of an empty list
    // cannot happen.
    EXPECT_TRUE(statuses.empty()) << statuses[0].Text();
    const Bytes five = TextBytes(5);
    EXPECT_EQ(ReadFile(Path("game/a.bin")), std::string(five.begin(), five.end()));
    EXPECT_EQ(ReadFile(Path("game/b.bin")), "bbb");
    ASSERT_TRUE(std::filesystem::exists(Path("game/c.bin")));
    EXPECT_EQ(std::filesystem::file_size(Path("game/c.bin")), 0u);
}

TEST_F(RepackTargetTest, ADiscardedFileItemIsLeftEmpty) {
    std::unique_ptr<RepackTarget> target = Make(2);
    RepackOpenResult opened = target->Open("a.bin", "", 5, "", 0);
    ASSERT_TRUE(Ok(opened.status));
    ASSERT_TRUE(Ok(target->Write(opened.item, "abcde", 5)));
    // After a discard the file remains but loses the five bytes already written, whereas an
    // archive drops the entry itself.
    ASSERT_TRUE(Ok(target->DiscardItem(opened.item)));
    EXPECT_EQ(std::filesystem::file_size(Path("a.bin")), 0u);
    ASSERT_TRUE(Ok(WriteItem(*target, "b.bin", TextBytes(3)))) << "the next item can open";
    ASSERT_TRUE(Ok(target.release()->ReleaseTarget()));
}

// A 32-byte trailer: the mark, then flags, type and creator.
Bytes Trailer(uint32_t flags) {
    Bytes out(32, 0);
    const uint32_t words[] = {0x5245563A, 0, flags, 0x54455854, 0x74747874};
    for (int w = 0; w < 5; ++w) {
        // Each word is stored low byte first, so 0x5245563A becomes 3A 56 45 52 and the flags
        // start at byte 8. The five words fill 20 bytes and the last 12 stay zero.
        for (int b = 0; b < 4; ++b) {
            out[size_t(w * 4 + b)] = uint8_t(words[w] >> (8 * b));
        }
    }
    return out;
}

TEST_F(RepackTargetTest, ForksAreChosenByTheInputNameAndTheTrailerOnlyAtTheItemsEnd) {
    std::unique_ptr<RepackTarget> target = Make(3);
    Bytes stripped = {'8', 'b', 'y', 't', 'e', 's', '!', '!'};
    // Bit 0 of the flags asks for the trailer to be stripped, which turns the 40 bytes of
    // withTrailer back into the first 8.
    const Bytes tail = Trailer(0x1);
    Bytes withTrailer = stripped;
    withTrailer.insert(withTrailer.end(), tail.begin(), tail.end());
    // A trailer in the middle of the item is data.
    Bytes inside = withTrailer;
    // 48 bytes: with pieces of 40 and 8 the first write ends in a complete trailer, yet nothing
    // may be cut because more data follows.
    inside.insert(inside.end(), stripped.begin(), stripped.end());
    Bytes settings = stripped;
    // The flags come to 0x1234000A. Bit 0 is off, so the trailer is recognizable but has to stay
    // in the file.
    const Bytes typed = Trailer(0x2 | 0x8 | (0x1234u << 16));
    settings.insert(settings.end(), typed.begin(), typed.end());
    struct Row {
        const char* what;
        // The last part of this name picks the fork by its prefix, in either case and whatever
        // folder stands before it. The item's own name plays no part.
        const char* input;
        Bytes data;
        // The cuts fall before, inside and at the end of the trailer. {30, 10} puts 22 of its 32
        // bytes in the first write, so a check of the last write alone would miss it.
        std::vector<size_t> pieces;
        Bytes expected;
    } rows[] = {
        {"a trailer with the strip flag", "x\\DF.app", withTrailer, {}, stripped},
        {"the trailer in the last of two writes", "df.app", withTrailer, {4, 36}, stripped},
        {"the trailer split by the last write", "DF.app", withTrailer, {30, 10}, stripped},
        {"a last write of one byte", "DF.app", withTrailer, {39, 1}, stripped},
        {"the trailer over three writes", "DF.app", withTrailer, {8, 20, 12}, stripped},
        {"a split trailer without the strip flag", "DF.app", settings, {16, 24}, settings},
        {"a trailer ending a first write", "DF.app", inside, {40, 8}, inside},
        {"a trailer without the strip flag", "DF.app", settings, {}, settings},
        {"no trailer", "DF.app", stripped, {}, stripped},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // All rows write the same file, so each one also shows that nothing of the row before is
        // left behind.
        ASSERT_TRUE(Ok(WriteItem(*target, "item.app", row.data, "", row.input, row.pieces)));
        const std::string back = ReadFile(Path("item.app"));
        EXPECT_EQ(back, std::string(row.expected.begin(), row.expected.end()));
    }
    EXPECT_EQ(WriteItem(*target, "item.app", stripped, "", "RF.app").GetMessage(),
              "Resource forks are not supported on this platform. <ContactTechSupport> (InstallerFile::OpenRF)");
    // The input was given with a forward slash, and the message shows it with a backslash.
    EXPECT_EQ(WriteItem(*target, "item.app", stripped, "", "path/XF.app").GetMessage(),
              "Couldn't identify destination fork of \"path\\XF.app\"; the destination filename wasn't prefixed with "
              "either \"DF.\" or \"RF.\" <ContactTechSupport> (ForkTarget::Open)");
    ResetConsumedDiskSpace();
    ASSERT_TRUE(Ok(WriteItem(*target, "item.app", withTrailer, "", "DF.x")));
    EXPECT_EQ(GetConsumedDiskSpace(), 4096) << "the declared size, in whole blocks";
    ASSERT_TRUE(Ok(target.release()->ReleaseTarget()));
}

TEST_F(RepackTargetTest, OnlyAFileThatExistedBeforeTheInstallIsWaitedFor) {
    std::unique_ptr<RepackTarget> target = Make(2);
    EXPECT_TRUE(Ok(target->PreflightItem("new.bin")));
    std::ofstream(Path("old.bin")) << "x";
    // Being there before the install is not enough to hold things up: the file must also be in
    // use.
    EXPECT_TRUE(Ok(target->PreflightItem("old.bin"))) << "a file no program runs from";
    ASSERT_TRUE(Ok(target.release()->ReleaseTarget()));
}

// The progress texts posted while a test runs.
struct PostedTexts {
    // Texts are recorded on the thread that runs the preflight while the test's own thread looks
    // for them, so each access takes this lock.
    static std::mutex lock;
    static std::vector<std::string> texts;
    static void Record(const std::string& text, const std::string&, uint32_t) {
        std::lock_guard<std::mutex> held(lock);
        texts.push_back(text);
    }
    static bool Contains(const std::string& text) {
        std::lock_guard<std::mutex> held(lock);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    static std::string Last() {
        std::lock_guard<std::mutex> held(lock);
        // Nothing posted gives an empty string, as back() may not be called on an empty vector.
        return texts.empty() ? std::string() : texts.back();
    }
};
std::mutex PostedTexts::lock;
// The list lives as long as the process, so a test has to clear it before it looks for new texts.
std::vector<std::string> PostedTexts::texts;

// Polls until the condition holds or a generous time has passed.
bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        // The deadline is looked at only after the condition failed, so one that already holds
        // returns without sleeping. The steady clock keeps a change of the system time from ending
        // the wait early.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A program started from the target folder, so the item of that name is a file in use.
class ProgramInTarget {
public:
    explicit ProgramInTarget(const std::string& hostPath) : m_path(TestSupport::OnDriveZ(hostPath)) {
        std::filesystem::copy_file(TestSupport::EchoProgram(), hostPath);
        // The child takes these settings from the environment, so they are set before it starts.
        // The sleep of 600000 ms, ten minutes, keeps it running until End stops it.
        TestSupport::SetEchoEnvironment(hostPath + ".args", 600000);
        std::u16string image(m_path.begin(), m_path.end());
        // CreateProcessW may write to its command line, so it gets a buffer of its own rather than
        // a literal.
        std::vector<WCHAR> line = {u'x', 0};
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        m_started = CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                   &m_child);
        // Removed again once the child has started, so that programs started later in this process
        // do not inherit them.
        unsetenv("HX_ECHO_ARGS");
        unsetenv("HX_ECHO_SLEEP_MS");
        unsetenv("HX_ECHO_EXIT_CODE");
    }
    ~ProgramInTarget() { End(); }
    bool Started() {
        // The creation can return before the program shows up as running, so this waits until the
        // check by path finds it.
        return m_started && Eventually([this] { return Process::IsProgramRunning(m_path.c_str()); });
    }
    // Can be called twice: the test ends the program itself and the destructor calls this again,
    // when the cleared flag makes it return at once.
    void End() {
        if (!m_started) {
            return;
        }
        TerminateProcess(m_child.hProcess, 1);
        // TerminateProcess only asks for the end, so the file may still be in use until this wait
        // returns.
        WaitForSingleObject(m_child.hProcess, 60000);
        CloseHandle(m_child.hProcess);
        CloseHandle(m_child.hThread);
        m_started = false;
    }

private:
    std::string m_path;
    PROCESS_INFORMATION m_child{};
    bool m_started = false;
};

TEST_F(RepackTargetTest, AProgramRunningFromTheItemIsWaitedForUntilItEndsOrTheUserCancels) {
    ::InstallerLocalization.Define("WaitingForFileClose", "Waiting for the file to close");
    ::InstallerLocalization.Define("FilesMustBeClosed", "Close the game first");
    ::InstallerLocalization.Define("PreparingToInstall", "Preparing");
    PostedTexts::texts.clear();
    SetProgressPosters(nullptr, &PostedTexts::Record);
    std::unique_ptr<RepackTarget> target = Make(2);
    ProgramInTarget program(Path("game.exe"));
    ASSERT_TRUE(program.Started());

    // Requested before the preflight starts, so the wait for the running program ends by itself
    // and needs no second thread. The text for waiting is still posted first.
    ASSERT_TRUE(GetEngineCancelFlag().Request());
    InstallerStatus cancelled = target->PreflightItem("game.exe");
    EXPECT_EQ(cancelled.GetLevel(), InstallerStatus::CANCEL);
    EXPECT_EQ(cancelled.GetMessage(), "Close the game first");
    EXPECT_TRUE(PostedTexts::Contains("Waiting for the file to close"));
    GetEngineCancelFlag().Clear();

    PostedTexts::texts.clear();
    // Starts as an error, so the check below passes only if the thread really stored a result.
    InstallerStatus waited = InstallerStatus::Error("not returned");
    std::thread preflight([&] { waited = target->PreflightItem("game.exe"); });
    const bool seenWaiting = Eventually([] { return PostedTexts::Contains("Waiting for the file to close"); });
    // Not an ASSERT, because leaving the test here would destroy a thread that was not joined, and
    // that ends the whole process.
    EXPECT_TRUE(seenWaiting);
    // The program must end before the join, as the preflight returns only when the file is free.
    program.End();
    preflight.join();
    EXPECT_TRUE(Ok(waited));
    EXPECT_EQ(PostedTexts::Last(), "Preparing") << "posted once the file is free";
    // Takes the recorder out again so that later tests do not post into this list.
    SetProgressPosters(nullptr, nullptr);
    ASSERT_TRUE(Ok(target.release()->ReleaseTarget()));
}

TEST_F(RepackTargetTest, FactorsAndTypes) {
    // The valid types are 1 to 3, and the numbers on either side give null instead of a target.
    EXPECT_EQ(Make(0), nullptr);
    EXPECT_EQ(Make(4), nullptr);
    struct Row {
        int type;
        float duration, disk;
    } rows[] = {{1, 6.0f, 0.5f}, {2, 1.0f, 1.0f}, {3, 1.0f, 1.0f}};
    // The factors are compared exactly, which works because 6, 0.5 and 1 have exact float values.
    // Each target is released without having opened an item.
    for (const Row& row : rows) {
        std::unique_ptr<RepackTarget> target = Make(row.type, "Data.tnk");
        EXPECT_EQ(target->DurationFactor(), row.duration) << row.type;
        EXPECT_EQ(target->DiskSpaceFactor(), row.disk) << row.type;
        ASSERT_TRUE(Ok(target.release()->ReleaseTarget()));
    }
}

}  // namespace
