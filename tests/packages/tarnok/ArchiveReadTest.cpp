/*
 * Builds archives in memory from generated members, opens them through the KFile functions and
 * compares what comes back with the data that went in. Most tests run the same path: a list of
 * members goes to BuildArchive, its bytes to a MemoryArchive, and ExpectMembersRead asks for each
 * member by name. Others look at how an archive is found inside a larger file, how names are
 * looked up across open archives, views and directories, and how different table forms are loaded.
 * The open archives and the last error are state that outlives a single call, so tests clear the
 * error before the call whose error they check, and lookups with handle 0 can meet archives opened
 * elsewhere. The read counters work only between the two switches in BytesReadToOpen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>

#include "Support/FileLayer.h"
#include "Support/TempFolder.h"
#include "packages/tarnok/CompressionTestEncoders.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/TnkFormat.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/TnkTestWriter.h"

using namespace TnkTest;
using namespace Halvorix::Tarnok;

namespace {

// Named apart from the list below because the sector-size test uses this one storage alone.
const Storage kSectorChecksums = {"sector checksums", kBlockSectorChecksums | kBlockCompressed, {0x20}};

// Besides the common ones: what only archives written elsewhere hold.
const Storage kReadOnlyStorages[] = {
    kSectorChecksums,
    {"zlib with checksums", kBlockSectorChecksums | kBlockCompressed, {0x02}},
    {"encrypted", 0x00010000 | kBlockCompressed, {0x02}},
    {"encrypted raw sectors", 0x00010000 | kBlockCompressed, {}},
    {"key adjusted", 0x00030000 | kBlockCompressed, {0x10}},
    {"encrypted with checksums", 0x00010000 | kBlockSectorChecksums | kBlockCompressed, {0x22}},
    {"encrypted single unit", 0x00010000 | kBlockSingleUnit | kBlockCompressed, {0x02}},
};

// Sizes around 4096-byte steps: 4095, 4096 and 4097 lie just before, on and just after the first,
// 3 * 4096 ends exactly on one, and 70000 is 17 full steps and 368 bytes. Size 0 covers a member
// without any data.
const size_t kSizes[] = {0, 1, 511, 4095, 4096, 4097, 3 * 4096, 10000, 70000};

// Ten members per storage, one for each entry of kSizes and one of noise, all with the storage's
// own flags and masks. The label and the size are part of the name, so a failure tells which form
// and length broke.
std::vector<Member> MembersFor(const Storage& storage) {
    std::vector<Member> members;
    uint32_t seed = 1;
    for (size_t size : kSizes) {
        Member m;
        m.name = std::string("dir\\") + storage.label + "\\" + std::to_string(size) + ".bin";
        // The seed rises with each size, from 1 for the empty member to 9 for the one of 70000
        // bytes.
        m.data = MakeData(size, seed++);
        m.flags = storage.flags;
        m.masks = storage.masks;
        members.push_back(m);
    }
    // Noise hardly shrinks under compression, so this member covers sectors where packing gains
    // nothing. Its name is written with a forward slash while the sized ones use backslashes, so
    // both separators pass through the lookup.
    Member noisy;
    noisy.name = "noise/incompressible.bin";
    noisy.data = MakeNoise(9000, 7);
    noisy.flags = storage.flags;
    noisy.masks = storage.masks;
    members.push_back(noisy);
    return members;
}

// Reads each member several times, in pieces of different sizes, and compares the whole result
// each time. The ASSERT macros return only from this helper: after a failure the remaining members
// are skipped, but the calling test goes on.
void ExpectMembersRead(ArchiveHandle archive, const std::vector<Member>& members, const std::string& context) {
    for (const Member& m : members) {
        for (uint32_t chunk : {0u, 1000u, 4096u, 7u}) {
            // Pieces of 7 bytes end at odd places inside sectors but need many calls. A member of
            // 70000 bytes would take 10000 of them, so this size is kept for members of up to 5000
            // bytes, at most 715 reads.
            if (chunk == 7 && m.data.size() > 5000)
                continue;
            Bytes got;
            ASSERT_TRUE(ReadMember(archive, m.name, &got, chunk)) << context << " " << m.name << " chunk " << chunk;
            ASSERT_EQ(got, m.data) << context << " " << m.name << " chunk " << chunk;
        }
    }
}

// Crosses each storage with the header versions and table forms. A storage that reads well in one
// archive can still fail in another, for instance when its sector positions or keys depend on
// where the data lies.
TEST(ArchiveRead, EveryStorageRoundTrips) {
    std::vector<Storage> storages = CommonStorages();
    storages.insert(storages.end(), std::begin(kReadOnlyStorages), std::end(kReadOnlyStorages));
    for (const Storage& storage : storages) {
        const std::vector<Member> members = MembersFor(storage);
        for (uint16_t version : {0, 1}) {
            for (bool compressTables : {false, true}) {
                // Compressed tables are tried with version 1 only, which leaves three archives per
                // storage: version 0 plain, version 1 plain and version 1 compressed.
                if (version == 0 && compressTables)
                    continue;
                ArchiveOptions options;
                options.version = version;
                options.compressTables = compressTables;
                // The archive lives for one round only, so no two of these archives are open at
                // once, although their members share names.
                MemoryArchive archive(BuildArchive(members, options).bytes);
                ASSERT_TRUE(archive.IsOpen()) << storage.label;
                ExpectMembersRead(archive.Handle(), members,
                                  std::string(storage.label) + " v" + std::to_string(version) +
                                      (compressTables ? " compressed tables" : ""));
            }
        }
    }
}

// The same ten members are cut into sectors of four different sizes. A length that ends exactly on
// a sector at one shift falls inside a sector at another, and the number of sectors, and so of
// checksums, changes with it.
TEST(ArchiveRead, SectorSizesFromOneToManyKilobytes) {
    for (uint16_t shift : {0, 1, 3, 5}) {
        SCOPED_TRACE(testing::Message() << "shift " << shift);
        const std::vector<Member> members = MembersFor(kSectorChecksums);
        ArchiveOptions options;
        options.sectorShift = shift;
        MemoryArchive archive(BuildArchive(members, options).bytes);
        ASSERT_TRUE(archive.IsOpen());
        ExpectMembersRead(archive.Handle(), members, "shift " + std::to_string(shift));
    }
}

// Covers both ways to read: KFileReadFileAt takes its position as an argument, KFileReadFile
// starts at the file pointer and moves it on by what it read.
TEST(ArchiveRead, ReadsAtExplicitPositionsAndAdvancesThePointer) {
    Member m{"file.dat", MakeData(20000, 3), kBlockCompressed, {0x02}};
    MemoryArchive archive(BuildArchive({m}).bytes);
    KFileHandle* file = nullptr;
    // The member is stored as "file.dat", so this open also shows that names are matched without
    // regard to case. The result 1 stands for a member of an archive; the directory test below
    // gets 2 for a file on disk.
    ASSERT_EQ(KFileOpenFileEx(archive.Handle(), "FILE.DAT", 0, &file), 1u);
    EXPECT_EQ(KFileGetFileSize(file), 20000);
    EXPECT_TRUE(KFileIsFileCompressed(file));
    // With 4096-byte sectors, 20 bytes at 4090 take 6 from the first sector and 14 from the
    // second, and 4096 bytes at 8192 are exactly the third. The 12000 bytes at 100 end at 12100,
    // so they need part of the first sector, all of the second and part of the third. At 19990
    // only 10 bytes are left, and at 20000, the very end, none.
    struct Case {
        uint64_t offset;
        uint32_t size;
        uint32_t expect;
    } cases[] = {{0, 10, 10}, {4090, 20, 20}, {8192, 4096, 4096}, {19990, 100, 10}, {20000, 5, 0}, {100, 12000, 12000}};
    for (const Case& c : cases) {
        Bytes buffer(c.size);
        // Starts at a value that no case expects, so a call that leaves the count unwritten is
        // noticed, also where 0 bytes are due.
        uint32_t got = 99;
        ASSERT_TRUE(KFileReadFileAt(file, buffer.data(), c.offset, c.size, &got)) << c.offset;
        ASSERT_EQ(got, c.expect) << c.offset;
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, m.data.begin() + long(c.offset))) << c.offset;
    }
    // Five bytes before the end, so the next read of 10 can deliver only half and must leave the
    // pointer at 20000.
    KFileSetFilePointer(file, 19995, nullptr, 0);
    Bytes tail(10);
    uint32_t got = 0;
    // The read below returns true, so only the last error can tell that it was short. Without the
    // reset an older error could pass for it.
    KFileSetLastError(0);
    EXPECT_TRUE(KFileReadFile(file, tail.data(), 10, &got));
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(KFileGetLastError(), 38u) << "a short read succeeds but says so";
    EXPECT_EQ(KFileGetFilePointer(file), 20000);
    KFileSetLastError(0);
    // The pointer still stands at the end here, where a read of one byte or more would be short.
    // Asking for nothing must leave the error at 0.
    EXPECT_TRUE(KFileReadFile(file, tail.data(), 0, &got));
    EXPECT_EQ(KFileGetLastError(), 0u) << "a read of 0 bytes is no short read";
    // The last argument chooses the base: 0 is the start, 1 the current position, 2 the end. A
    // target before the start becomes 0 rather than an error, as in 0 - 10 here and 4 - 10 below,
    // while 20000 - 100 gives 19900.
    EXPECT_EQ(KFileSetFilePointer(file, -10, nullptr, 0), 0);
    KFileSetFilePointer(file, 4, nullptr, 0);
    EXPECT_EQ(KFileSetFilePointer(file, -10, nullptr, 1), 0);
    EXPECT_EQ(KFileSetFilePointer(file, -100, nullptr, 2), 19900);
    EXPECT_TRUE(KFileCloseFile(file));
}

// A member can carry the compressed and checksum flags and still have no data. Opening it must not
// depend on a sector offset table, and a read must succeed with 0 bytes instead of failing on
// missing sectors.
TEST(ArchiveRead, CompressedMemberOfSizeZeroHasNoSectors) {
    Member empty{"empty.bin", {}, kBlockCompressed, {0x02}};
    Member emptyChecked{"checked.bin", {}, kBlockSectorChecksums | kBlockCompressed, {0x02}};
    MemoryArchive archive(BuildArchive({empty, emptyChecked}).bytes);
    for (const char* name : {"empty.bin", "checked.bin"}) {
        SCOPED_TRACE(name);
        KFileHandle* file = nullptr;
        ASSERT_EQ(KFileOpenFileEx(archive.Handle(), name, 0, &file), 1u) << name;
        EXPECT_EQ(KFileGetFileSize(file), 0);
        uint8_t byte = 0;
        // Not 0, so that the count of 0 checked below must have been written by the read.
        uint32_t got = 7;
        EXPECT_TRUE(KFileReadFile(file, &byte, 1, &got));
        EXPECT_EQ(got, 0u);
        EXPECT_TRUE(KFileCloseFile(file));
    }
}

// Where the archive lies in its file and which header the search takes.
TEST(ArchiveOpen, FindsArchivesInsideLargerFiles) {
    // Each archive holds one member that the other lacks, so the name that can be found tells
    // which of the two was opened.
    const std::vector<Member> first = {{"one.txt", MakeData(5000, 1), kBlockCompressed, {0x02}}};
    const std::vector<Member> second = {{"two.txt", MakeData(7000, 2), kBlockCompressed, {0x10}}};
    const Bytes a = BuildArchive(first).bytes;
    const Bytes b = BuildArchive(second).bytes;
    // The first archive goes 1536 bytes in, and the length is then rounded up to a multiple of 512
    // before the second follows: 1000 would become 1511 / 512 * 512 = 1024. The rounding is needed
    // because the search looks for headers on 512-byte steps only, as the case at position 700
    // shows.
    Bytes appended = Embed(a, 512 * 3);
    appended.resize((appended.size() + 511) / 512 * 512, 0);
    appended.insert(appended.end(), b.begin(), b.end());
    // A program whose own bytes hold a user-data magic on a sector step, pointing past the end.
    Bytes strayUserData = WithUserData(Bytes(200, 0x33), Bytes(40, 0x66));
    strayUserData[9] = 0x10;  // header offset 1 MiB + 512
    // The 512 bytes in front move the magic off the file's start and onto the next step. Bringing
    // the block to 2048 bytes, again a multiple of 512, keeps the archives behind it on a step:
    // the first then lies at 2048 + 1536 = 3584.
    strayUserData.insert(strayUserData.begin(), 512, 0x90);
    strayUserData.resize(512 * 4, 0);
    strayUserData.insert(strayUserData.end(), appended.begin(), appended.end());

    // Flag 0x08 accepts an archive only at the very start of the file, and even a user-data header
    // in front of it is too much. Flag 0x20 takes the last header instead of the first. 512 x 6151
    // is 3 MiB and 3584 bytes.
    struct Case {
        const char* label;
        Bytes bytes;
        uint32_t flags;
        const char* expectMember;  // null: not an archive
    } cases[] = {
        {"at 512 x 7 with trailing bytes", Embed(a, 512 * 7, 1000), 0, "one.txt"},
        {"3 MiB in, past the largest read window", Embed(a, 512 * 6151), 0, "one.txt"},
        {"at an unaligned position", Embed(a, 700), 0, nullptr},
        {"not at the start with flag 0x08", Embed(a, 512), 0x08, nullptr},
        {"at the start with flag 0x08", a, 0x08, "one.txt"},
        {"behind a user-data header with flag 0x08", WithUserData(a, Bytes(300, 0x55)), 0x08, nullptr},
        {"behind a user-data header", WithUserData(a, Bytes(300, 0x55)), 0, "one.txt"},
        {"behind a stray user-data magic", strayUserData, 0, "one.txt"},
        {"behind a stray user-data magic, flag 0x20", strayUserData, 0x20, "two.txt"},
        {"two appended, no flag: the first", appended, 0, "one.txt"},
        {"two appended, flag 0x20: the last", appended, 0x20, "two.txt"},
        {"no archive at all", MakeData(9000, 4), 0, nullptr},
        {"empty file", Bytes(), 0, nullptr},
    };
    for (const Case& c : cases) {
        KFileSetLastError(0);
        MemoryArchive archive(c.bytes, c.flags);
        if (c.expectMember == nullptr) {
            EXPECT_FALSE(archive.IsOpen()) << c.label;
            // The refused cases share one error, whether the file is empty, holds no archive at
            // all or holds one where the flags do not allow it.
            EXPECT_EQ(KFileGetLastError(), 108u) << c.label;
            continue;
        }
        ASSERT_TRUE(archive.IsOpen()) << c.label;
        Bytes got;
        EXPECT_TRUE(ReadMember(archive.Handle(), c.expectMember, &got)) << c.label;
        // The other archive's member must be absent. Finding the expected one alone would not show
        // that the search settled on the right header.
        EXPECT_EQ(KFileLocateFile(archive.Handle(), std::string(c.expectMember) == "one.txt" ? "two.txt" : "one.txt", 0,
                                  nullptr),
                  0u)
            << c.label;
    }
}

// The bytes that positional reads of the file stack bring back while counted.
std::atomic<bool> g_countReads{false};
// Atomic, as is the switch above, because the layer sees the reads of whichever thread makes them.
std::atomic<uint64_t> g_bytesRead{0};
// Passes the read on first and counts it only if it succeeded and counting is switched on. The
// layer stays in place for the rest of the run, and the switch keeps the reads of other tests out
// of the sum.
bool CountingReadFromOffset(File::Layer* layer, File::OpParams* p) {
    const bool ok = layer->below->ops[File::kOpReadFromOffset](layer->below, p);
    if (ok && g_countReads.load())
        g_bytesRead += p->count;
    return ok;
}

// Bytes read while an archive of the file is opened (and closed again), and which member it holds.
uint64_t BytesReadToOpen(const std::string& path, uint32_t flags, std::string* member) {
    // The order matters: the sum is cleared before counting starts, and counting stops as soon as
    // the open returns. The lookups below may read tables, and those bytes must not be charged to
    // the open.
    g_bytesRead = 0;
    g_countReads = true;
    ArchiveHandle handle = 0;
    const bool opened = KFileOpenArchive(path.c_str(), 0, flags, &handle);
    g_countReads = false;
    // If the open fails, the caller finds an empty name here and not the one left from an earlier
    // call.
    member->clear();
    if (opened) {
        for (const char* name : {"one.txt", "two.txt"}) {
            if (KFileLocateFile(handle, name, 0, nullptr) != 0)
                *member = name;
        }
        EXPECT_TRUE(KFileCloseArchive(handle));
    }
    return g_bytesRead.load();
}

// A program's own archive lies behind megabytes of its code: the search walks them once, and
// opens of the same unchanged file go straight to the archive. A file changed since, even one
// of the same size and time whose archive moved, is searched again.
TEST(ArchiveOpen, AnArchiveFoundBehindAProgramIsNotSearchedForAgain) {
    // The static makes sure the layer is pushed once in the process, even if the test is repeated.
    // A second copy would count the same read twice.
    static const bool pushed = (TestSupport::PushFileLayer({{File::kOpReadFromOffset, &CountingReadFromOffset}}), true);
    (void)pushed;
    TestSupport::TempFolder folder;
    const Bytes one = BuildArchive({{"one.txt", MakeData(5000, 1), kBlockCompressed, {0x02}}}).bytes;
    const Bytes two = BuildArchive({{"two.txt", MakeData(7000, 2), kBlockCompressed, {0x10}}}).bytes;
    // 8 MiB, far more than the 64 KiB a repeated open may read, so a search and a direct open
    // cannot be mistaken for each other.
    constexpr size_t kProgram = 8 << 20;
    const std::string path = folder.Join("setup.exe");
    // Both search directions are tried. The file is written anew in each round, so the first open
    // of the second round has to search again and reads at least 8 MiB once more.
    for (const uint32_t flags : {0u, uint32_t(KFILE_OPEN_LAST_HEADER)}) {
        SCOPED_TRACE(flags);
        WriteFile(path, Embed(WithUserData(one, Bytes(100, 0x55)), kProgram));
        std::string member;
        EXPECT_GE(BytesReadToOpen(path, flags, &member), kProgram) << "the first open searches";
        EXPECT_EQ(member, "one.txt");
        EXPECT_LT(BytesReadToOpen(path, flags, &member), 64u << 10) << "the same file again";
        EXPECT_EQ(member, "one.txt");
        Bytes got;
        // A third open reads the member in full, which shows that the position taken without a
        // search leads to usable tables and data and not just to a header.
        ArchiveHandle handle = 0;
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, flags, &handle));
        EXPECT_TRUE(ReadMember(handle, "one.txt", &got));
        EXPECT_EQ(got, MakeData(5000, 1));
        EXPECT_TRUE(KFileCloseArchive(handle));
    }

    // Rewritten: the archive lies elsewhere now.
    const size_t trailing = 8192 + two.size();
    // The tail is chosen so that both versions of the file have the same length. This one is
    // program + 4096 + two + (one + trailing - 4096 - two), which comes to program + one +
    // trailing, the length written below for the first archive. Only the position and the content
    // of the archive differ.
    const Bytes moved = Embed(two, kProgram + 4096, one.size() + trailing - 4096 - two.size());
    std::string member;
    // The first round leaves the new write time in place, the second puts the old one back, so
    // that neither size nor time gives the change away.
    for (const bool sameTime : {false, true}) {
        SCOPED_TRACE(sameTime ? "same size and time" : "written anew");
        WriteFile(path, Embed(one, kProgram, trailing));
        (void)BytesReadToOpen(path, 0, &member);
        // This open is the one that makes the archive's place known. Were it to fail, the search
        // expected below would prove nothing about a remembered place that went out of date.
        ASSERT_EQ(member, "one.txt");
        // Taken before the file is overwritten, since the second write changes it.
        const auto written = std::filesystem::last_write_time(path);
        WriteFile(path, moved);
        if (sameTime)
            std::filesystem::last_write_time(path, written);
        EXPECT_GE(BytesReadToOpen(path, 0, &member), kProgram);
        EXPECT_EQ(member, "two.txt");
    }
}

// The archive lies 2048 bytes into a file with 333 bytes behind it and is opened from disk by its
// path, where most tests here use memory.
TEST(ArchiveOpen, OpensArchiveFilesByPathAndReadsThem) {
    TestSupport::TempFolder folder;
    const std::vector<Member> members = MembersFor({"lzma", kBlockCompressed, {0x12}});
    const std::string path = folder.Join("game.exe");
    WriteFile(path, Embed(BuildArchive(members).bytes, 512 * 4, 333));
    ArchiveHandle handle = 0;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 42, 0x800, &handle));
    char name[300];
    ASSERT_TRUE(KFileGetArchiveName(handle, name, sizeof(name)));
    // The name handed back is the path exactly as given to the open, and the same path leads back
    // to the handle.
    EXPECT_EQ(std::string(name), path);
    EXPECT_EQ(KFileFindOpenArchive(path.c_str()), handle);
    ExpectMembersRead(handle, members, "file");
    EXPECT_TRUE(KFileCloseArchive(handle));

    KFileSetLastError(0);
    // The variable still holds the handle closed above, so the 0 checked below must have been
    // written by the failed open.
    EXPECT_FALSE(KFileOpenArchive(folder.Join("missing.tnk").c_str(), 0, 0, &handle));
    EXPECT_EQ(KFileGetLastError(), 2u);
    EXPECT_EQ(handle, 0u);
}

// Handle 0 asks each open archive in turn, and the last argument reports which of them answered.
// Both archives hold "shared.txt", so that name also shows the order of the walk.
TEST(ArchiveLocate, FindsNamesInEveryOpenArchive) {
    MemoryArchive a(BuildArchive({{"shared.txt", MakeData(10, 1), 0, {}}, {"a.txt", MakeData(10, 2), 0, {}}}).bytes);
    MemoryArchive b(BuildArchive({{"shared.txt", MakeData(10, 3), 0, {}}, {"b.txt", MakeData(10, 4), 0, {}}}).bytes);
    ArchiveHandle where = 0;
    EXPECT_EQ(KFileLocateFile(0, "b.txt", 0, &where), 1u);
    EXPECT_EQ(where, b.Handle());
    EXPECT_EQ(KFileLocateFile(0, "A.TXT", 0, &where), 1u);
    EXPECT_EQ(where, a.Handle());
    EXPECT_EQ(KFileLocateFile(0, "shared.txt", 0, &where), 1u);
    ArchiveHandle first = 0;
    // The order is taken from the registry itself rather than from the order of opening, because a
    // handle opened later can come first when it reuses a freed slot.
    for (ArchiveHandle h = KFileGetNextArchive(0); h != 0; h = KFileGetNextArchive(h))
        if (h == a.Handle() || h == b.Handle()) {
            first = h;
            break;
        }
    EXPECT_EQ(where, first) << "the walk asks the archives in registry order";
    EXPECT_EQ(KFileLocateFile(b.Handle(), "shared.txt", 0x1000, &where), 1u);
    EXPECT_EQ(where, b.Handle()) << "flag 0x1000 walks from the given archive";
    // Without flag 0x1000 a lookup through a handle stays within that archive, so a member that
    // only the other one holds is not found.
    EXPECT_EQ(KFileLocateFile(b.Handle(), "a.txt", 0, &where), 0u);
    EXPECT_EQ(KFileLocateFile(0, "nowhere.txt", 0, &where), 0u);
    KFileHandle* file = nullptr;
    KFileSetLastError(0);
    // A failed open returns 0, sets error 2 and leaves no file behind, so the caller has nothing
    // to close.
    EXPECT_EQ(KFileOpenFileEx(0, "nowhere.txt", 0, &file), 0u);
    EXPECT_EQ(KFileGetLastError(), 2u);
    EXPECT_EQ(file, nullptr);
}

// A view is a handle that puts a prefix before the names asked of it. A view opened through
// another view joins both prefixes: "blue/" through "Skins" reaches Skins\Blue, whatever the case
// and the kind of slash.
TEST(ArchiveLocate, ViewsPrefixNamesAndNeverNest) {
    MemoryArchive archive(BuildArchive({{"Skins\\Blue\\frame.png", MakeData(100, 1), 0, {}},
                                        {"Skins\\Red\\frame.png", MakeData(100, 2), 0, {}}})
                              .bytes);
    ArchiveHandle skins = 0, blue = 0;
    ASSERT_TRUE(KFileOpenArchiveView(archive.Handle(), "Skins", 0, &skins));
    ASSERT_TRUE(KFileOpenArchiveView(skins, "blue/", 0, &blue));
    Bytes got;
    ASSERT_TRUE(ReadMember(blue, "frame.png", &got));
    EXPECT_EQ(got, MakeData(100, 1));
    ASSERT_TRUE(ReadMember(skins, "Red/frame.png", &got));
    EXPECT_EQ(got, MakeData(100, 2));
    KFileHandle* file = nullptr;
    ASSERT_EQ(KFileOpenFileEx(blue, "frame.png", 0, &file), 1u);
    ArchiveHandle owner = 0;
    EXPECT_TRUE(KFileGetFileArchive(file, &owner));
    EXPECT_EQ(owner, blue) << "a member located through a view keeps the view's handle";
    EXPECT_TRUE(KFileCloseFile(file));
    // The view opened through the other is closed first, then that one. Neither close ends the
    // archive beneath, which the last read goes on to use.
    EXPECT_TRUE(KFileCloseArchive(blue));
    EXPECT_TRUE(KFileCloseArchive(skins));
    EXPECT_TRUE(ReadMember(archive.Handle(), "Skins/Red/frame.png", &got));
}

// A search of every open archive that asks a view in vain and then finds the member elsewhere
// names the archive that holds it, the view asked first.
TEST(ArchiveLocate, AViewSearchedInVainIsNotTakenForTheHolder) {
    // The bundle has to be open for as long as the views do, since they are opened on it. It is
    // declared first and so is destroyed last.
    MemoryArchive bundle(BuildArchive({{"Tools\\patch.lst", MakeData(10, 1), 0, {}}}).bytes, 0, "bundle.tnk");
    // The search asks the archives in handle order, and which of two new handles comes first
    // depends on the slots earlier tests freed. Pairs are opened, all kept, until a view comes
    // before its holder: once the freed slots are used up, new handles rise.
    const Bytes dataBytes = BuildArchive({{"Text\\strings.txt", MakeData(10, 2), 0, {}}}).bytes;
    std::vector<ArchiveHandle> views;
    std::vector<std::unique_ptr<MemoryArchive>> holders;
    // A pair is wrong while the view's handle is greater than the holder's. With view 12 and
    // holder 9 the search would reach the holder first and never ask the view, so another pair is
    // opened. The last pair of a finished loop has the view in front.
    while (views.empty() || views.back() > holders.back()->Handle()) {
        ASSERT_LT(views.size(), 0x10000u) << "no view came before its holder";
        ArchiveHandle view = 0;
        ASSERT_TRUE(KFileOpenArchiveView(bundle.Handle(), "Tools", 0, &view));
        views.push_back(view);
        const std::string name = "data" + std::to_string(holders.size()) + ".tnk";
        holders.push_back(std::make_unique<MemoryArchive>(dataBytes, 0, name.c_str()));
        ASSERT_TRUE(holders.back()->IsOpen());
    }
    holders.erase(holders.begin(), holders.end() - 1);  // they could come before the view
    const MemoryArchive& data = *holders.back();
    KFileHandle* file = nullptr;
    // Handle 0 starts the search over all archives. It passes the last view, which cannot hold the
    // name, before it reaches the holder, and the owner read below must be the second of the two.
    ASSERT_EQ(KFileOpenFileEx(0, "Text\\strings.txt", 0, &file), 1u);
    ArchiveHandle owner = 0;
    EXPECT_TRUE(KFileGetFileArchive(file, &owner));
    EXPECT_EQ(owner, data.Handle());
    EXPECT_TRUE(KFileCloseFile(file));
    for (ArchiveHandle view : views)
        EXPECT_TRUE(KFileCloseArchive(view));
}

// An open member holds a reference to its archive. Closing the handle ends lookups at once, but
// the tables and the data stay until the member is closed too.
TEST(ArchiveLocate, MemberOutlivesItsClosedArchive) {
    const Bytes data = MakeData(9000, 5);
    auto archive = std::make_unique<MemoryArchive>(BuildArchive({{"keep.bin", data, kBlockCompressed, {0x02}}}).bytes);
    const ArchiveHandle handle = archive->Handle();
    KFileHandle* file = nullptr;
    ASSERT_EQ(KFileOpenFileEx(handle, "keep.bin", 0, &file), 1u);
    ASSERT_TRUE(KFileCloseArchive(handle));
    EXPECT_EQ(KFileLocateFile(0, "keep.bin", 0, nullptr), 0u) << "a closed archive answers no lookups";
    Bytes got(data.size());
    uint32_t read = 0;
    EXPECT_TRUE(KFileReadFile(file, got.data(), uint32_t(got.size()), &read));
    EXPECT_EQ(got, data);
    EXPECT_TRUE(KFileCloseFile(file));
    // A tag of 0 could also belong to a live archive, so the error has to tell the two apart. It
    // is cleared first and must become 6.
    KFileSetLastError(0);
    EXPECT_EQ(KFileGetArchiveTag(handle), 0u);
    EXPECT_EQ(KFileGetLastError(), 6u) << "once the last member is gone, so is the archive";
}

}  // namespace

namespace {

// A directory can be opened like an archive, and its files are then found by relative path. The
// lookup result tells the sources apart: 1 for an archive member, 2 for a file of a directory
// archive, 3 for a file on disk reached through flag 0x01.
TEST(ArchiveLocate, DirectoryArchivesAndDiskFiles) {
    TestSupport::TempFolder folder;
    const std::string root = folder.Join("game");
    ASSERT_EQ(system(("mkdir -p '" + root + "/Data'").c_str()), 0);
    WriteFile(root + "/Data/loose.txt", MakeData(50, 1));
    ArchiveHandle directory = 0;
    ASSERT_TRUE(KFileOpenArchive(root.c_str(), 0, 0, &directory));
    ArchiveHandle where = 0;
    EXPECT_EQ(KFileLocateFile(directory, "Data/loose.txt", 0, &where), 2u) << "a file of a directory archive";
    EXPECT_EQ(where, directory);
    Bytes got;
    ASSERT_TRUE(ReadMember(directory, "Data/loose.txt", &got));
    EXPECT_EQ(got, MakeData(50, 1));
    EXPECT_EQ(KFileLocateFile(directory, "Data/absent.txt", 0, nullptr), 0u);

    // Flag 0x01 asks the disk first: an archive member of the same name loses.
    MemoryArchive archive(BuildArchive({{"loose.txt", MakeData(50, 2), 0, {}}}).bytes);
    const std::string onDisk = root + "/Data/loose.txt";
    EXPECT_EQ(KFileLocateFile(archive.Handle(), onDisk.c_str(), 0x01, nullptr), 3u);
    EXPECT_EQ(KFileLocateFile(archive.Handle(), "loose.txt", 0, nullptr), 1u);
    KFileHandle* file = nullptr;
    // The open counts differently from the lookup: the same disk file gives 2 here and 3 from
    // KFileLocateFile.
    EXPECT_EQ(KFileOpenFileEx(archive.Handle(), onDisk.c_str(), KFILE_FILE_DISK_FIRST, &file), 2u);
    EXPECT_TRUE(KFileCloseFile(file));
    EXPECT_TRUE(KFileCloseArchive(directory));
}

}  // namespace

namespace {

// The same two members behind four forms of the tables. The compressed mark on the archive record
// is checked as well as the data, because the members would read correctly even if the builder had
// written plain tables.
TEST(ArchiveTables, ExtendedAndCompressedTables) {
    const std::vector<Member> members = {{"a.bin", MakeData(5000, 1), kBlockCompressed, {0x02}},
                                         {"b.bin", MakeData(100, 2), 0, {}}};
    struct Case {
        const char* label;
        ArchiveOptions options;
        bool compressedMark;
    } cases[] = {
        {"extended block table",
         [] {
             ArchiveOptions o;
             o.extendedTable = true;
             return o;
         }(),
         false},
        {"compressed tables",
         [] {
             ArchiveOptions o;
             o.compressTables = true;
             // For two members, 256 entries leave nearly all of the hash table unused.
             o.hashCount = 256;
             return o;
         }(),
         true},
        {"compressed tables and extended table",
         [] {
             ArchiveOptions o;
             o.compressTables = true;
             o.extendedTable = true;
             o.hashCount = 256;
             return o;
         }(),
         true},
        {"plain version 1", ArchiveOptions{}, false},
    };
    for (const Case& c : cases) {
        MemoryArchive archive(BuildArchive(members, c.options).bytes, 0x800);
        ASSERT_TRUE(archive.IsOpen()) << c.label;
        Halvorix::Tarnok::ArchiveRef ref(archive.Handle());
        EXPECT_EQ(ref->compressedTables, c.compressedMark) << c.label;
        // The reference is given back here, so the reads that follow rely on the handle alone.
        ref.Release();
        ExpectMembersRead(archive.Handle(), members, c.label);
    }
}

// The archive-size field is written but not trusted: a wrong one must not hide intact tables.
TEST(ArchiveTables, AWrongArchiveSizeFieldStillFindsPlainTables) {
    const std::vector<Member> members = {{"a.bin", MakeData(5000, 1), kBlockCompressed, {0x02}},
                                         {"b.bin", MakeData(100, 2), 0, {}},
                                         {"c.bin", MakeData(9000, 3), kBlockCompressed, {0x02}}};
    const BuiltArchive built = BuildArchive(members);
    const uint32_t blockPos = uint32_t(built.blockTablePos);
    // Three entries of 16 bytes make a block table of 48 bytes. The sizes end the archive one byte
    // into it, after its first entry, one byte before its end, at 0, right at its start and at the
    // largest value.
    for (uint32_t field : {blockPos + 1, blockPos + 16, blockPos + 3 * 16 - 1, 0u, blockPos, 0xFFFFFFFFu}) {
        SCOPED_TRACE(field);
        Bytes bytes = built.bytes;
        // Writes into a fresh copy in each round, so the size field at offset 8 is the only thing
        // wrong with the archive.
        std::memcpy(bytes.data() + 8, &field, 4);
        MemoryArchive archive(bytes, 0x800);
        ASSERT_TRUE(archive.IsOpen());
        ExpectMembersRead(archive.Handle(), members, "archive size " + std::to_string(field));
    }
}

}  // namespace

namespace {

// Members imploded sector by sector without a method byte (any compression field but 0x0200).
TEST(ArchiveRead, ImplodedMembersAreExploded) {
    // Six members from two field values and three lengths, then one stored as a single unit. Only
    // the 10000-byte ones carry sector checksums, so both forms are read. The masks stay empty
    // because no method byte is written.
    std::vector<Member> members;
    for (uint32_t field : {0x0100u, 0x0800u}) {
        for (size_t size : {1u, 4096u, 10000u}) {
            const uint32_t checksums = size > 4096 ? uint32_t(kBlockSectorChecksums) : 0u;
            members.push_back({"implode\\" + std::to_string(field) + "\\" + std::to_string(size),
                               MakeData(size, uint32_t(size + field)),
                               field | checksums,
                               {}});
        }
    }
    members.push_back({"implode\\single", MakeData(3000, 9), kBlockSingleUnit | 0x0100, {}});
    ArchiveOptions options;
    // Takes the place of the builder's own compression for each sector. The second argument of
    // Implode follows the length: a sector of 1 byte gets 0, one of 4096 or 3000 bytes gets 1, so
    // both values are read back.
    options.encodeSector = [](const uint8_t* data, uint32_t n) {
        return CompressionTest::Implode(Bytes(data, data + n), n % 2 == 0 ? 1 : 0, 6);
    };
    MemoryArchive archive(BuildArchive(members, options).bytes);
    ASSERT_TRUE(archive.IsOpen());
    ExpectMembersRead(archive.Handle(), members, "imploded");
}

}  // namespace
