/*
 * Exercises the storage that lays a torrent's files end to end in one byte space. Tests initialize
 * a Storage with a list from Files(), then write, read or finish, and compare the disk with what
 * they expect. Data is kept under a name ending in .part until FinishFiles renames it, so the name
 * found shows whether a file counts as complete. Inner blocks end a storage's life where a test
 * goes on to look at the disk or to open the same files again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "BitTorrent/Storage.h"
#include "Downloader/BitTorrent/StorageFixture.h"
#include "Shared/Oracle.h"
#include "Support/FileLayer.h"
#include "Support/TempFolder.h"

namespace {

using namespace StorageTest;

// -A lists dot files too, so a file created under such a name does not go unnoticed; an empty
// folder gives an empty string.
std::string ListFolder(const std::string& path) {
    return Oracle::RunCommand("ls -A '" + path + "'");
}

class StorageFiles : public ::testing::Test {
protected:
    std::string At(const std::string& name) const { return m_folder.Join(name); }

    std::vector<TorrentFileEntry> Files(std::initializer_list<std::pair<const char*, int64_t>> list) const {
        std::vector<TorrentFileEntry> files;
        // The order matters: a file's offset in the byte space is the sum of the lengths before
        // it.
        for (const auto& [name, length] : list) {
            files.push_back(TorrentFileEntry{At(name), length});
        }
        return files;
    }

    TestSupport::TempFolder m_folder;
};

// The byte space of a multi-file torrent, mapped to files and back.
TEST_F(StorageFiles, MapsTheByteSpaceToFilesAndBack) {
    Storage storage;
    // a takes offsets 0 to 4, sub/b 5 to 11, the hidden entry 12 to 14 and c 15 to 18. The empty
    // file takes no offset and appears in no interval, though it is created on disk.
    auto files = Files({{"a", 5}, {"empty", 0}, {"sub/b", 7}, {"pad.hidden_file__1", 3}, {"c", 4}});
    ASSERT_TRUE(storage.InitializeFiles(files, false, false));
    EXPECT_EQ(storage.GetTotalLength(), 19);
    // Interval ends are exclusive and count within the file: 4 bytes from offset 3 are the last 2
    // of a and the first 2 of sub/b. A range past the end, such as 5 bytes from 18, is cut to what
    // exists.
    struct Row {
        int64_t offset, length;
        std::vector<std::tuple<std::string, int64_t, int64_t>> intervals;
    } table[] = {
        {0, 5, {{"a", 0, 5}}},
        {3, 4, {{"a", 3, 5}, {"sub/b", 0, 2}}},
        {5, 7, {{"sub/b", 0, 7}}},
        {10, 9, {{"sub/b", 5, 7}, {"pad.hidden_file__1", 0, 3}, {"c", 0, 4}}},
        {15, 4, {{"c", 0, 4}}},
        {18, 5, {{"c", 3, 4}}},
        {0, 19, {{"a", 0, 5}, {"sub/b", 0, 7}, {"pad.hidden_file__1", 0, 3}, {"c", 0, 4}}},
    };
    for (const Row& row : table) {
        std::vector<StorageRange> got = storage.GetIntervals(row.offset, row.length);
        ASSERT_EQ(got.size(), row.intervals.size()) << row.offset;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].path, At(std::get<0>(row.intervals[i]))) << row.offset;
            EXPECT_EQ(got[i].begin, std::get<1>(row.intervals[i])) << row.offset;
            EXPECT_EQ(got[i].end, std::get<2>(row.intervals[i])) << row.offset;
        }
    }
    // Written across the hidden entry: its bytes are dropped, reads give zeros there.
    const std::string payload = Content(19, 1);
    ASSERT_TRUE(storage.Write(0, payload.data(), 19));
    // Filled with 'x', so the zeros of the hidden entry must come from Read and not from the
    // buffer.
    std::string back(19, 'x');
    ASSERT_EQ(storage.Read(0, &back[0], 19, 0), 19);
    std::string expected = payload;
    // The hidden entry's 3 bytes begin at 5 + 0 + 7 = 12.
    std::memset(&expected[12], 0, 3);
    EXPECT_EQ(back, expected);
    EXPECT_EQ(storage.ReadToText(0, 19, 0), expected);
    EXPECT_TRUE(Exists(At("empty")));
    EXPECT_FALSE(Exists(At("pad.hidden_file__1")));
    EXPECT_FALSE(Exists(At("pad.hidden_file__1.part")));
    // Flushed first, since ReadBytes goes past the storage straight to the file.
    ASSERT_TRUE(storage.FlushAll());
    EXPECT_EQ(ReadBytes(At("sub/b.part")), payload.substr(5, 7));
    EXPECT_TRUE(storage.IsRangeOnDisk(0, 19));
}

TEST_F(StorageFiles, ResumesFilesFoundOnDisk) {
    // Four cases: a file of the right length under its final name wins over a stale .part; a short
    // one is renamed to .part; with both names present the .part is kept; an overlong one is
    // emptied.
    const std::string full = Content(8, 2);
    WriteBytes(At("complete"), full);
    WriteBytes(At("complete.part"), "stale");
    WriteBytes(At("short"), "abc");
    WriteBytes(At("both"), "ab");
    WriteBytes(At("both.part"), "part");
    WriteBytes(At("long"), Content(20, 3));
    Storage storage;
    ASSERT_TRUE(
        storage.InitializeFiles(Files({{"complete", 8}, {"short", 8}, {"both", 8}, {"long", 8}}), false, false));
    EXPECT_TRUE(storage.HasExistingData());
    EXPECT_FALSE(Exists(At("complete.part")));
    EXPECT_FALSE(storage.GetIntervals(0, 8)[0].incomplete);
    EXPECT_EQ(ReadBytes(At("short.part")), "abc");
    EXPECT_FALSE(Exists(At("short")));
    EXPECT_TRUE(storage.GetIntervals(8, 8)[0].incomplete);
    EXPECT_EQ(ReadBytes(At("both.part")), "part");
    EXPECT_FALSE(Exists(At("both")));
    EXPECT_EQ(ReadBytes(At("long.part")), "");  // longer than its length: wiped
    // The complete file is read-only until written.
    std::string first(8, '\0');
    ASSERT_EQ(storage.Read(0, &first[0], 8, 0), 8);
    EXPECT_EQ(first, full);
    // The byte goes to a file that was already complete, and it must show under the final name
    // after FinishFiles.
    ASSERT_TRUE(storage.Write(0, "Z", 1));
    ASSERT_TRUE(storage.FinishFiles());
    EXPECT_EQ(ReadBytes(At("complete"))[0], 'Z');
    // FinishFiles renames without asking for the full length: this file keeps its 3 of 8 bytes.
    EXPECT_EQ(ReadBytes(At("short")), "abc");
    EXPECT_FALSE(Exists(At("short.part")));
}

TEST_F(StorageFiles, PreallocatesAndRefusesAFolderWhereAFileBelongs) {
    {
        Storage storage;
        ASSERT_TRUE(storage.InitializeFiles(Files({{"p", 4096}}), true, false));
        // Nothing has been written, so the range is on disk only because the first flag asked for
        // preallocation.
        EXPECT_TRUE(storage.IsRangeOnDisk(0, 4096));
    }
    EXPECT_EQ(ReadBytes(At("p.part")).size(), 4096u);
    ASSERT_EQ(system(("mkdir -p '" + At("dir") + "'").c_str()), 0);
    Storage storage;
    EXPECT_FALSE(storage.InitializeFiles(Files({{"dir", 4}}), false, false));
}

// No trailer, or one whose length does not lead to a block: nothing is cut off the file.
TEST_F(StorageFiles, CarrierWithoutAValidTrailerIsLeftAlone) {
    // The trailer is the tag and a negative length counted back from it. Here -50 leads to byte 50
    // of the payload, where no magic starts.
    std::string misleading = Content(100, 4) + "ATEM";
    const int32_t negated = -50;
    misleading.append(reinterpret_cast<const char*>(&negated), 4);
    for (const std::string& data : {Content(100, 4), misleading}) {
        WriteBytes(At("first.part"), data);
        {
            Storage storage;
            ASSERT_TRUE(storage.InitializeFiles(Files({{"first", 200}}), false, false));
            EXPECT_TRUE(storage.GetMetaData().empty());
        }
        EXPECT_EQ(ReadBytes(At("first.part")), data);
    }
}

TEST_F(StorageFiles, CarriesTheBlockAtTheEndOfTheFirstFile) {
    const std::string data = Content(100, 5);
    WriteBytes(At("first.part"), data);
    std::string block(Storage::kMetaMagic, sizeof Storage::kMetaMagic);
    block += "state data";
    // The length leaves out the 8 trailer bytes, so it is taken before they are appended.
    const int32_t negated = -static_cast<int32_t>(block.size());
    block += "ATEM";
    block.append(reinterpret_cast<const char*>(&negated), 4);
    {
        Storage storage;
        ASSERT_TRUE(storage.InitializeFiles(Files({{"first", 200}, {"second", 5}}), false, false));
        storage.SetMetaData(block);
    }
    EXPECT_EQ(ReadBytes(At("first.part")), data + block);
    // Opening again takes the block into memory and cuts it off the file. Left there, it would lie
    // within the first file's own range, which runs to byte 199.
    Storage storage;
    ASSERT_TRUE(storage.InitializeFiles(Files({{"first", 200}, {"second", 5}}), false, false));
    EXPECT_EQ(storage.GetMetaData(), block);
    EXPECT_EQ(ReadBytes(At("first.part")), data);  // the payload file has its own length again
}

// Hostile torrents are refused before anything is created: nothing appears in or beside the
// install folder.
TEST_F(StorageFiles, HostileTorrentsWriteNothing) {
    ASSERT_EQ(system(("mkdir -p '" + At("install") + "'").c_str()), 0);
    // In turn: a parent step, an absolute path, a drive letter, a parent step with a backslash,
    // and a parent step in a single file's name. The absolute path's length is computed because it
    // depends on the temporary folder.
    const std::string hostile[] = {
        "d4:infod5:filesld6:lengthi4e4:pathl2:..7:outsideeee4:name1:n12:piece lengthi4e6:pieces0:ee",
        "d4:infod5:filesld6:lengthi4e4:pathl" + std::to_string(At("abs").size()) + ":" + At("abs") +
            "eee4:name1:n12:piece lengthi4e6:pieces0:ee",
        "d4:infod5:filesld6:lengthi4e4:pathl8:C:\\x.bineee4:name1:n12:piece lengthi4e6:pieces0:ee",
        "d4:infod5:filesld6:lengthi4e4:pathl10:..\\outsideeee4:name1:n12:piece lengthi4e6:pieces0:ee",
        "d4:infod6:lengthi4e4:name10:../outside12:piece lengthi4e6:pieces0:ee",
    };
    for (const std::string& torrent : hostile) {
        TorrentInfo info;
        info.Reset();
        std::vector<TorrentFileEntry> paths;
        // Either stage may refuse, and paths are resolved only after parsing has succeeded.
        const bool accepted =
            TorrentInfo::Read(torrent.data(), torrent.size(), info) && ResolveStoragePaths(At("install"), info, paths);
        ASSERT_FALSE(accepted) << torrent;
    }
    // The folder above install is listed as well, because a path that climbs out would show there.
    EXPECT_EQ(ListFolder(m_folder.Path()), "install\n");
    EXPECT_EQ(ListFolder(At("install")), "");
}

bool g_failMoves = false;

// Fails moves while the flag is set and otherwise hands the call to the layer below, so the file
// system works as usual.
bool FailingMove(File::Layer* layer, File::OpParams* params) {
    if (g_failMoves) {
        return false;
    }
    return layer->below->ops[params->op](layer->below, params);
}

TEST_F(StorageFiles, FailedRenameAtCompletionIsAFailure) {
    // Static, so repeated runs of the test in one process push the layer once.
    static File::Layer* layer = TestSupport::PushFileLayer({{File::kOpMove, FailingMove}});
    (void)layer;
    Storage storage;
    ASSERT_TRUE(storage.InitializeFiles(Files({{"one", 4}, {"two", 4}}), false, false));
    ASSERT_TRUE(storage.Write(0, "abcdefgh", 8));
    g_failMoves = true;
    EXPECT_FALSE(storage.FinishFiles());
    g_failMoves = false;
    EXPECT_TRUE(Exists(At("one.part")));
    // After the failed rename the first file must still count as incomplete, or the retry below
    // would pass it over.
    EXPECT_TRUE(storage.GetIntervals(0, 4)[0].incomplete);
    ASSERT_TRUE(storage.FinishFiles());  // the next try completes
    EXPECT_EQ(ReadBytes(At("one")), "abcd");
    EXPECT_EQ(ReadBytes(At("two")), "efgh");
}

}  // namespace
