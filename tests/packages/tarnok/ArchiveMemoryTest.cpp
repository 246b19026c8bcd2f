// Every size field of the archive header, the block table and a sector offset table set to its
// largest values: opening the archive and reading its members never costs more memory than its
// bytes can describe.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "Support/PeakMemory.h"
#include "Support/TempFolder.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/CompactIndex.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/TnkConstants.h"
#include "packages/tarnok/TnkFormat.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/WriteTestSupport.h"

using namespace TnkTest;
using namespace Halvorix::Tarnok;

namespace {

const char* const kNames[] = {"sector.bin", "unit.bin", "stored.bin", "empty.bin", "(listfile)", "(attributes)"};

// An archive written by the library, with its listfile and attributes, and where its tables and
// members lie.
struct Fixture {
    Bytes bytes;
    ArchiveHeader header;
    std::map<std::string, uint32_t> blockIndex;
    std::map<std::string, uint64_t> position;

    Fixture() {
        TestSupport::TempFolder folder;
        const std::string path = folder.Join("m.tnk");
        ArchiveHandle archive = 0;
        EXPECT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
        EXPECT_TRUE(AddMember(archive, "sector.bin", MakeData(20000, 1), kBlockCompressed));
        EXPECT_TRUE(AddMember(archive, "unit.bin", MakeData(20000, 2), kBlockSingleUnit | kBlockCompressed));
        EXPECT_TRUE(AddMember(archive, "stored.bin", MakeData(5000, 3), 0));
        EXPECT_TRUE(AddMember(archive, "empty.bin", {}, kBlockCompressed));
        EXPECT_TRUE(KFileCloseArchive(archive));
        bytes = ReadDiskFile(path);
        header = ParseArchiveHeader(bytes.data());
        EXPECT_TRUE(KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_LOAD_TABLES, &archive));
        {
            ArchiveRef ref(archive);
            for (const char* name : kNames) {
                const BlockIndex index = FindBlockIndex(ref.get(), name);
                EXPECT_TRUE(index.Within(ref->blocks.size())) << name;
                if (!index.Within(ref->blocks.size()))
                    continue;
                blockIndex[name] = index.Value();
                position[name] = ref->blocks[index.Value()].position;
            }
        }
        EXPECT_TRUE(KFileCloseArchive(archive));
    }

    // Word `word` of a member's entry in the (plain, enciphered) block table.
    void SetBlockWord(Bytes& b, const char* name, uint32_t word, uint32_t value) const {
        uint8_t* table = b.data() + header.BlockTablePosition();
        const uint32_t size = header.blockCount * 16;
        KFileDecryptBlock(Format::kBlockTableKey, table, size);
        std::memcpy(table + blockIndex.at(name) * 16 + word * 4, &value, 4);
        KFileEncryptBlock(Format::kBlockTableKey, table, size);
    }
};

const Fixture& TheFixture() {
    static const Fixture fixture;
    return fixture;
}

// Opens the archive, loads its tables and reads every member in pieces into one small buffer.
uint64_t PeakOfReading(const Bytes& bytes) {
    TestSupport::PeakMemory watch;
    {
        MemoryArchive archive(bytes, KFILE_OPEN_LOAD_TABLES);
        static uint8_t piece[3000];
        for (const char* name : kNames) {
            KFileHandle* file = nullptr;
            if (!archive.IsOpen() || KFileOpenFileEx(archive.Handle(), name, 0, &file) == 0)
                continue;
            uint32_t got = 0;
            for (uint64_t at = 0; at < 100000 && KFileReadFileAt(file, piece, at, sizeof(piece), &got) && got > 0;)
                at += got;
            (void)KFileCloseFile(file);  // only read from
        }
    }
    return watch.Peak();
}

TEST(ArchiveMemory, NoSizeFieldCostsMoreThanTheArchiveCanDescribe) {
    const Fixture& f = TheFixture();
    struct Case {
        std::string field;
        std::function<void(Bytes&, uint32_t)> set;
    };
    std::vector<Case> cases;
    // The header's counts are taken only as powers of two and up to 2^24 entries: those values too.
    std::vector<Case> header;
    for (const auto& [label, offset] : std::map<std::string, size_t>{{"header size", 4},
                                                                     {"archive size", 8},
                                                                     {"hash table position", 16},
                                                                     {"block table position", 20},
                                                                     {"hash table entries", 24},
                                                                     {"block table entries", 28},
                                                                     {"extended block table position", 32}}) {
        header.push_back({label, [offset = offset](Bytes& b, uint32_t v) { std::memcpy(b.data() + offset, &v, 4); }});
    }
    for (const char* name : kNames) {
        const char* words[] = {"position", "stored size", "file size"};
        for (uint32_t word = 0; word < 3; ++word)
            cases.push_back({std::string(name) + " " + words[word],
                             [&f, name, word](Bytes& b, uint32_t v) { f.SetBlockWord(b, name, word, v); }});
    }
    // The sector offset table of "sector.bin": five sectors, seven entries.
    for (uint32_t entry : {0u, 1u, 5u, 6u}) {
        cases.push_back({"sector table entry " + std::to_string(entry), [&f, entry](Bytes& b, uint32_t v) {
                             std::memcpy(b.data() + f.position.at("sector.bin") + 4 * entry, &v, 4);
                         }});
    }
    const uint64_t bound = f.bytes.size() + (4u << 20);
    EXPECT_LE(PeakOfReading(f.bytes), bound);
    auto expectBounded = [&](const Case& c, uint32_t value) {
        SCOPED_TRACE(c.field + " = " + std::to_string(value));
        Bytes bytes = f.bytes;
        c.set(bytes, value);
        EXPECT_LE(PeakOfReading(bytes), bound);
    };
    for (const Case& c : header)
        for (uint32_t value : {0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u, 0x01000000u})
            expectBounded(c, value);
    for (const Case& c : cases)
        for (uint32_t value : {0x7FFFFFFFu, 0xFFFFFFFFu})
            expectBounded(c, value);
}

}  // namespace
