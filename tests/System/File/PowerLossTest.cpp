// The power-loss layer that the crash tests run on: what it keeps and what it may lose.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "FileTestSupport.h"
#include "Support/PowerLoss.h"

using FileTest::ReadHost;
using FileTest::WriteHost;

namespace {

bool Exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

bool WriteText(File::Handle handle, int64_t offset, const std::string& text) {
    uint32_t count = uint32_t(text.size());
    return File::WriteToOffset(handle, text.data(), offset, count, 0) && count == text.size();
}

// Over many seeds a flushed write always stays; one written after it comes out kept, dropped,
// torn and garbled, never anything else.
TEST(PowerLoss, OnlyWritesSinceTheLastFlushAreLost) {
    TestSupport::TempFolder temp;
    const std::string file = temp.Join("f");
    std::set<std::string> seen;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        WriteHost(file, "old-old-old-");
        TestSupport::PowerLoss::Get().Arm(temp.Path(), 0, seed);
        File::Handle handle = nullptr;
        ASSERT_TRUE(File::Open(file.c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenExisting, handle));
        EXPECT_TRUE(WriteText(handle, 0, "AAAA") && File::Flush(handle));
        EXPECT_TRUE(WriteText(handle, 8, "BBBBBBBB"));
        EXPECT_TRUE(File::Close(handle));
        const TestSupport::PowerLossOutcome outcome = TestSupport::PowerLoss::Get().Disarm();
        ASSERT_TRUE(outcome.modelled) << outcome.trouble;
        EXPECT_EQ(outcome.writes, 2u);
        EXPECT_FALSE(outcome.crashed);
        const std::string after = ReadHost(file);
        ASSERT_GE(after.size(), 12u);
        EXPECT_EQ(after.substr(0, 8), "AAAAold-");
        const std::string tail = after.substr(8);
        if (tail == "BBBBBBBB") {
            seen.insert("kept");
        } else if (tail == "old-") {
            seen.insert("dropped");
        } else if (tail.size() == 8 && tail.find_first_not_of('B') != std::string::npos && outcome.garbled == 1) {
            seen.insert("garbled");
        } else {
            // Torn: a prefix of the new bytes over the old ones, the file no shorter than before.
            EXPECT_EQ(outcome.torn, 1u) << tail;
            const size_t landed = std::min(tail.find_first_not_of('B'), tail.size());
            EXPECT_EQ(tail.substr(landed), std::string("old-").substr(std::min<size_t>(landed, 4))) << tail;
            seen.insert("torn");
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"dropped", "garbled", "kept", "torn"}));
}

// From the crash on nothing changes, and a resize not flushed before it is kept or undone.
TEST(PowerLoss, TheCrashStopsEveryChangeAndAnUnflushedResizeMayBeUndone) {
    TestSupport::TempFolder temp;
    const std::string file = temp.Join("f"), other = temp.Join("g");
    WriteHost(other, "stays");
    TestSupport::PowerLoss& layer = TestSupport::PowerLoss::Get();
    std::set<std::string> seen;
    for (uint32_t seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE(seed);
        WriteHost(file, "0123456789");
        layer.Arm(temp.Path(), 1, seed);
        File::Handle handle = nullptr;
        ASSERT_TRUE(File::Open(file.c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenExisting, handle));
        EXPECT_TRUE(File::SetSize(handle, 4, 0));
        EXPECT_FALSE(WriteText(handle, 0, "X"));  // the crash
        EXPECT_FALSE(File::Flush(handle));
        EXPECT_FALSE(File::Delete(other.c_str()));
        EXPECT_TRUE(File::Close(handle));
        const TestSupport::PowerLossOutcome outcome = layer.Disarm();
        ASSERT_TRUE(outcome.modelled) << outcome.trouble;
        EXPECT_TRUE(outcome.crashed);
        const std::string after = ReadHost(file);
        EXPECT_TRUE(after == "0123" || after == "0123456789") << after;
        seen.insert(after);
        EXPECT_EQ(ReadHost(other), "stays");
    }
    EXPECT_EQ(seen.size(), 2u);
}

// Modelling renames: a move counts as a crash point; moves since the last flush survive only as a
// prefix, in order, and carry back the unflushed writes of the file they moved; a flush makes
// every earlier move durable.
TEST(PowerLoss, UnflushedRenamesSurviveAsAPrefix) {
    TestSupport::TempFolder temp;
    TestSupport::PowerLoss& layer = TestSupport::PowerLoss::Get();
    std::set<std::string> seen;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        for (const char* name : {"a", "b", "c", "d", "e", "a2", "b2", "c2", "d2"})
            (void)File::Delete(temp.Join(name).c_str());
        for (const char* name : {"a", "b", "c", "d"})
            WriteHost(temp.Join(name), name);
        layer.Arm(temp.Path(), 0, seed, TestSupport::kRenamesInOrder);
        EXPECT_TRUE(File::Move(temp.Join("a").c_str(), temp.Join("a2").c_str()));
        File::Handle handle = nullptr;
        ASSERT_TRUE(File::Open(temp.Join("e").c_str(), File::kOpenWrite | File::kOpenCreateOrTruncate, handle));
        EXPECT_TRUE(File::Flush(handle));  // "a" to "a2" is durable now
        EXPECT_TRUE(File::Close(handle));
        EXPECT_TRUE(File::Move(temp.Join("b").c_str(), temp.Join("b2").c_str()));
        EXPECT_TRUE(File::Move(temp.Join("d").c_str(), temp.Join("d2").c_str()));
        ASSERT_TRUE(
            File::Open(temp.Join("d2").c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenExisting, handle));
        EXPECT_TRUE(WriteText(handle, 0, "D"));  // into the moved file
        EXPECT_TRUE(File::Close(handle));
        EXPECT_TRUE(File::Move(temp.Join("c").c_str(), temp.Join("c2").c_str()));
        const TestSupport::PowerLossOutcome outcome = layer.Disarm();
        ASSERT_TRUE(outcome.modelled) << outcome.trouble;
        EXPECT_EQ(outcome.writes, 5u);
        EXPECT_EQ(outcome.renamesKept + outcome.renamesLost, 3u);
        EXPECT_TRUE(Exists(temp.Join("a2")));
        std::string survived;
        for (const char* name : {"b", "d", "c"}) {
            const bool moved = Exists(temp.Join(std::string(name) + "2"));
            EXPECT_NE(moved, Exists(temp.Join(name))) << name;
            survived += moved ? "1" : "0";
        }
        EXPECT_EQ(survived.find("01"), std::string::npos) << "not a prefix: " << survived;
        // The unflushed write went with its file, wherever that ended up.
        const std::string d = Exists(temp.Join("d2")) ? ReadHost(temp.Join("d2")) : ReadHost(temp.Join("d"));
        EXPECT_TRUE(d == "d" || d == "D" || d.size() == 1) << d;
        seen.insert(survived);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"000", "100", "110", "111"}));
}

TEST(PowerLoss, AMoveIsACrashPointWhenRenamesAreModelled) {
    TestSupport::TempFolder temp;
    TestSupport::PowerLoss& layer = TestSupport::PowerLoss::Get();
    WriteHost(temp.Join("a"), "a");
    WriteHost(temp.Join("b"), "b");
    layer.Arm(temp.Path(), 2, 1, TestSupport::kRenamesInOrder);
    EXPECT_TRUE(File::Move(temp.Join("a").c_str(), temp.Join("a2").c_str()));
    EXPECT_FALSE(File::Move(temp.Join("b").c_str(), temp.Join("b2").c_str()));  // the crash
    const TestSupport::PowerLossOutcome outcome = layer.Disarm();
    ASSERT_TRUE(outcome.modelled) << outcome.trouble;
    EXPECT_TRUE(outcome.crashed);
    EXPECT_TRUE(Exists(temp.Join("b")));
    EXPECT_FALSE(Exists(temp.Join("b2")));
}

// Per folder, the flush of a file leaves a rename as unsure as before; the flush of its folder
// makes it durable.
TEST(PowerLoss, PerFolderOnlyTheFoldersFlushMakesARenameDurable) {
    TestSupport::TempFolder temp;
    TestSupport::PowerLoss& layer = TestSupport::PowerLoss::Get();
    std::set<std::string> seen;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        for (const char* name : {"a", "b", "a2", "b2", "e"})
            (void)File::Delete(temp.Join(name).c_str());
        WriteHost(temp.Join("a"), "a");
        WriteHost(temp.Join("b"), "b");
        layer.Arm(temp.Path(), 0, seed, TestSupport::kRenamesPerFolder);
        EXPECT_TRUE(File::Move(temp.Join("a").c_str(), temp.Join("a2").c_str()));
        File::Handle handle = nullptr;
        ASSERT_TRUE(File::Open(temp.Join("e").c_str(), File::kOpenWrite | File::kOpenCreateOrTruncate, handle));
        EXPECT_TRUE(File::Flush(handle));  // the file alone
        EXPECT_TRUE(File::Close(handle));
        EXPECT_TRUE(File::Move(temp.Join("b").c_str(), temp.Join("b2").c_str()));
        ASSERT_TRUE(File::FlushDirectory(temp.Path().c_str()));
        EXPECT_TRUE(File::Move(temp.Join("b2").c_str(), temp.Join("b").c_str()));
        const TestSupport::PowerLossOutcome outcome = layer.Disarm();
        ASSERT_TRUE(outcome.modelled) << outcome.trouble;
        EXPECT_EQ(outcome.renamesKept + outcome.renamesLost, 1u);
        EXPECT_TRUE(Exists(temp.Join("a2")));
        EXPECT_NE(Exists(temp.Join("b")), Exists(temp.Join("b2")));
        seen.insert(Exists(temp.Join("b")) ? "back" : "moved");
    }
    EXPECT_EQ(seen, (std::set<std::string>{"back", "moved"}));
}

}  // namespace
