// The walk over the listfile's names, which reads the tables a window at a time, against the
// lookups of the loaded tables: the same names in the same order with the same records, on
// tables whose probes cross windows and wrap around, on listfiles of several pieces and on
// damaged archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <strings.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Support/TempFolder.h"
#include "packages/tarnok/KFileOpen.h"
#include "packages/tarnok/ListedMembers.h"
#include "packages/tarnok/ReservedMembers.h"
#include "packages/tarnok/TnkConstants.h"
#include "packages/tarnok/TnkFormat.h"
#include "packages/tarnok/TnkTestArchive.h"

namespace {

using namespace Halvorix::Tarnok;
using TnkTest::Bytes;

struct Listed {
    std::string name;
    uint64_t position, storedSize, fileSize;
    uint32_t flags, crc32;
    bool operator==(const Listed& o) const {
        return name == o.name && position == o.position && storedSize == o.storedSize && fileSize == o.fileSize &&
               flags == o.flags && crc32 == o.crc32;
    }
};

std::ostream& operator<<(std::ostream& out, const Listed& l) {
    return out << l.name << " at " << l.position << ", " << l.storedSize << "/" << l.fileSize << " flags " << std::hex
               << l.flags << " crc " << l.crc32 << std::dec;
}

Listed Of(const std::string& name, const BlockEntry& e) {
    return {name, e.position, e.storedSize, e.fileSize, e.flags, e.crc32};
}

std::vector<Listed> Walked(ArchiveHandle archive, bool* ok) {
    std::vector<Listed> walked;
    *ok =
        WalkListedMembers(archive, [&walked](const char* name, const BlockEntry& e) { walked.push_back(Of(name, e)); });
    return walked;
}

bool IsLibraryMember(const std::string& name) {
    for (const char* special : {kListfileName, kAttributesName, kSignatureName, kPatchMetadataName})
        if (strcasecmp(name.c_str(), special) == 0)
            return true;
    return false;
}

// What the loaded tables give for each name of the listfile, as a listing takes them: nothing
// when the listfile does not open.
std::vector<Listed> Looked(ArchiveHandle archive, const std::vector<std::string>& names) {
    std::vector<Listed> found;
    KFileHandle* listfile = nullptr;
    if (KFileOpenFileEx(archive, kListfileName, 0, &listfile) == 0)
        return found;
    EXPECT_TRUE(KFileCloseFile(listfile));
    for (const std::string& name : names) {
        if (name.empty() || name.size() > 1023 || IsLibraryMember(name))
            continue;
        LocateResult located;
        if (LocateFileInternal(archive, name.c_str(), nullptr, 0, &located, false) == KFILE_LOCATE_ARCHIVE)
            found.push_back(Of(name, located.entry));
        if (located.archive != nullptr)
            (void)ReleaseArchivePtr(located.archive);
    }
    return found;
}

Bytes Attributes(uint32_t blocks, uint32_t flags = 1) {
    Bytes data(8 + 4ull * blocks);
    const uint32_t version = 100;
    std::memcpy(data.data(), &version, 4);
    std::memcpy(data.data() + 4, &flags, 4);
    for (uint32_t i = 0; i < blocks; ++i) {
        const uint32_t crc = 0xC0DE0000u + i * 7;
        std::memcpy(data.data() + 8 + 4ull * i, &crc, 4);
    }
    return data;
}

// An archive of `stored` small members in a hash table of `hashCount` slots, nearly full so
// that probes run long, cross windows and wrap; its listfile names them shuffled among `absent`
// names it does not hold, with the cases a listing must take as the lookups do.
struct Fixture {
    std::vector<TnkTest::Member> members;
    std::vector<std::string> listed;  // the listfile's names, in its order
    Bytes listfile;
};

Fixture MakeFixture(size_t stored, size_t absent) {
    Fixture f;
    for (size_t i = 0; i < stored; ++i) {
        TnkTest::Member m;
        m.name = "Data\\Folder" + std::to_string(i % 13) + "\\File" + std::to_string(i) + ".dat";
        m.data = TnkTest::MakeData(1 + i % 300, uint32_t(i));
        m.flags = i % 3 == 0 ? kBlockCompressed : (i % 3 == 1 ? kBlockCompressed | kBlockSingleUnit : 0);
        f.members.push_back(m);
        f.listed.push_back(m.name);
    }
    TnkTest::Member removed;
    removed.name = "Data\\Removed.dat";
    removed.flags = kBlockDeleteMarker;
    f.members.push_back(removed);
    f.listed.push_back(removed.name);
    for (size_t i = 0; i < absent; ++i)
        f.listed.push_back("Missing\\Name" + std::to_string(i) + ".txt");
    f.listed.push_back("data/folder1/FILE1.DAT");  // another case and separator
    f.listed.push_back(f.members[5].name);         // listed twice
    f.listed.push_back("(Attributes)");            // the library's own
    f.listed.push_back(std::string(1100, 'x'));    // too long for a name
    std::mt19937 shuffle(7);
    std::shuffle(f.listed.begin(), f.listed.end(), shuffle);
    const std::string ends[] = {"\r\n", "\n", "\r\r\n\n", std::string(1, '\0')};
    for (size_t i = 0; i < f.listed.size(); ++i) {
        f.listfile.insert(f.listfile.end(), f.listed[i].begin(), f.listed[i].end());
        const std::string& end = ends[i % 4];
        f.listfile.insert(f.listfile.end(), end.begin(), end.end());
    }
    f.listfile.resize(f.listfile.size() - ends[(f.listed.size() - 1) % 4].size());  // the last name ends with the data
    TnkTest::Member list;
    list.name = kListfileName;
    list.data = f.listfile;
    list.flags = kBlockCompressed;
    f.members.push_back(list);
    TnkTest::Member attributes;
    attributes.name = kAttributesName;
    attributes.data = Attributes(uint32_t(f.members.size() + 1));
    attributes.flags = kBlockCompressed;
    f.members.push_back(attributes);
    return f;
}

struct TableForm {
    const char* label;
    uint16_t version;
    bool compressTables;
    bool extendedTable;
};

void PrintTo(const TableForm& form, std::ostream* out) {
    *out << form.label;
}

class ListedMembersForms : public testing::TestWithParam<TableForm> {};

// 1,900 members in 2,048 slots (two windows), 20,000 names in the listfile (three pieces).
TEST_P(ListedMembersForms, GiveWhatTheLoadedTablesGiveForEveryName) {
    const TableForm& form = GetParam();
    Fixture f = MakeFixture(1900, 18000);
    TnkTest::ArchiveOptions options;
    options.version = form.version;
    options.compressTables = form.compressTables;
    options.extendedTable = form.extendedTable;
    options.hashCount = 2048;
    TnkTest::BuiltArchive built = TnkTest::BuildArchive(f.members, options);
    if (form.extendedTable) {
        // A high position word on one member: its position is read from both tables.
        uint64_t ext = 0;
        std::memcpy(&ext, built.bytes.data() + 32, 8);
        const uint16_t high = 1;
        std::memcpy(built.bytes.data() + ext + 2 * 1234, &high, 2);
    }
    TnkTest::MemoryArchive archive(built.bytes);
    ASSERT_TRUE(archive.IsOpen());
    bool ok = false;
    const std::vector<Listed> walked = Walked(archive.Handle(), &ok);
    ASSERT_TRUE(ok);
    const std::vector<Listed> looked = Looked(archive.Handle(), f.listed);
    ASSERT_EQ(looked.size(), 1900u + 2);  // the name in another case, and the one listed twice
    ASSERT_EQ(walked.size(), looked.size());
    for (size_t i = 0; i < looked.size(); ++i)
        ASSERT_EQ(walked[i], looked[i]) << "name " << i;
    EXPECT_TRUE(std::any_of(walked.begin(), walked.end(), [](const Listed& l) { return l.crc32 != 0; }));
}

INSTANTIATE_TEST_SUITE_P(Tables, ListedMembersForms,
                         testing::Values(TableForm{"Plain", 1, false, false}, TableForm{"Version0", 0, false, false},
                                         TableForm{"Compressed", 1, true, false},
                                         TableForm{"Extended", 1, false, true}),
                         [](const testing::TestParamInfo<TableForm>& info) { return info.param.label; });

// Damage the loaded tables refuse or "(attributes)" that the load does not take: the walk gives
// what the lookups give then (nothing, or records without CRCs).
struct Damage {
    const char* label;
    std::function<void(Fixture&)> fixture;
    std::function<void(TnkTest::BuiltArchive&)> bytes;
    const char* message;
};

void PrintTo(const Damage& damage, std::ostream* out) {
    *out << damage.label;
}

void SetHashEntryBlock(TnkTest::BuiltArchive& built, uint32_t hashCount, uint32_t block) {
    uint8_t* table = built.bytes.data() + built.hashTablePos;
    DecryptBlock(Format::kHashTableKey, table, 16ull * hashCount);
    for (uint32_t i = 0; i < hashCount; ++i) {
        HashEntry e;
        std::memcpy(&e, table + 16ull * i, 16);
        if (e.blockIndex == kHashEmpty) {
            e.blockIndex = block;
            std::memcpy(table + 16ull * i, &e, 16);
            break;
        }
    }
    EncryptBlock(Format::kHashTableKey, table, 16ull * hashCount);
}

class ListedMembersDamage : public testing::TestWithParam<Damage> {};

TEST_P(ListedMembersDamage, GivesWhatTheLookupsGive) {
    const Damage& damage = GetParam();
    Fixture f = MakeFixture(300, 50);
    if (damage.fixture)
        damage.fixture(f);
    TnkTest::ArchiveOptions options;
    options.hashCount = 512;
    TnkTest::BuiltArchive built = TnkTest::BuildArchive(f.members, options);
    if (damage.bytes)
        damage.bytes(built);
    TnkTest::MemoryArchive archive(built.bytes);
    ASSERT_TRUE(archive.IsOpen());
    testing::internal::CaptureStderr();
    bool ok = false;
    const std::vector<Listed> walked = Walked(archive.Handle(), &ok);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok);
    EXPECT_EQ(said, damage.message);
    testing::internal::CaptureStderr();
    const std::vector<Listed> looked = Looked(archive.Handle(), f.listed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), damage.message);
    EXPECT_EQ(walked, looked);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ListedMembersDamage,
    testing::Values(
        Damage{"HashEntryBeyondTheBlocks", nullptr, [](TnkTest::BuiltArchive& b) { SetHashEntryBlock(b, 512, 100000); },
               "Unable to read archive hash table: \"memory.tnk\"\n"},
        Damage{"AttributesOfAnotherSize",
               [](Fixture& f) { f.members.back().data.resize(f.members.back().data.size() - 4); }, nullptr,
               "Unable to read extra attributes: \"memory.tnk\"\n"},
        Damage{"AttributesWithoutCRCs", [](Fixture& f) { f.members.back().data = Attributes(0, 0); }, nullptr, ""},
        Damage{"NoListfile", [](Fixture& f) { f.members.erase(f.members.end() - 2); }, nullptr,
               "Unable to read extra attributes: \"memory.tnk\"\n"},
        Damage{"ListfileDeleted",
               [](Fixture& f) {
                   f.members[f.members.size() - 2].data.clear();
                   f.members[f.members.size() - 2].flags = kBlockDeleteMarker;
               },
               nullptr, ""}),
    [](const testing::TestParamInfo<Damage>& info) { return info.param.label; });

// A listfile whose second sector is damaged: the names before it come, then the read's error.
TEST(ListedMembers, AListfileThatCannotBeReadFailsWithItsError) {
    Fixture f = MakeFixture(600, 0);
    const size_t listfile = f.members.size() - 2;
    f.members[listfile].flags |= kBlockSectorChecksums;
    TnkTest::BuiltArchive built = TnkTest::BuildArchive(f.members);
    // The second sector's bytes start after the sector offset table.
    const uint64_t at = built.dataPositions[listfile] + built.storedSizes[listfile] - 8;
    built.bytes[at] ^= 0x5A;
    TnkTest::MemoryArchive archive(built.bytes);
    ASSERT_TRUE(archive.IsOpen());
    bool ok = true;
    const std::vector<Listed> walked = Walked(archive.Handle(), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(KFileGetLastError(), uint32_t(KFILE_ERROR_FILE_INVALID));
    EXPECT_LT(walked.size(), 600u);
}

// Tables that were whole when the walk checked them and cannot be read once it is under way (the
// archive cut short behind its members): the walk fails with an error, not a short listing.
TEST(ListedMembers, TablesThatFailAfterTheirCheckFailTheWalk) {
    Fixture f = MakeFixture(1900, 18000);
    TnkTest::ArchiveOptions options;
    options.hashCount = 2048;
    const TnkTest::BuiltArchive built = TnkTest::BuildArchive(f.members, options);
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("cut.tnk");
    TnkTest::WriteFile(path, built.bytes);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    size_t visited = 0;
    const bool ok = WalkListedMembers(archive, [&](const char*, const BlockEntry&) {
        if (visited++ == 0)
            std::filesystem::resize_file(path, built.hashTablePos);
    });
    EXPECT_FALSE(ok);
    EXPECT_NE(KFileGetLastError(), 0u);
    EXPECT_GT(visited, 0u);
    EXPECT_LT(visited, 1900u + 2);
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(ListedMembers, AStaleHandleIsRefused) {
    bool ok = true;
    EXPECT_TRUE(Walked(0xDEAD, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(KFileGetLastError(), uint32_t(KFILE_ERROR_INVALID_HANDLE));
}

}  // namespace
