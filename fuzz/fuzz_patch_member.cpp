// Arbitrary bytes as a patch member: "game.bin" stored as a patch in one archive, read through
// the patch layer against its base in another open archive, whole and in pieces, as stored and
// repaired; and the same bytes as the middle link of a chain, the base of a sound patch in a
// third archive. Nothing may crash, read outside the bytes, leak or take memory the patch cannot
// fill.
#include <cstring>

#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/PatchTestData.h"
#include "packages/tarnok/TnkFormat.h"
#include "packages/tarnok/TnkTables.h"
#include "packages/tarnok/TnkTestArchive.h"

using namespace TnkTest;

namespace {

// The base every seed's patch was made from (fuzz/make_archive_seeds.cpp makes the same).
const Bytes& Base() {
    static const Bytes base = MakeData(2000, 1);
    return base;
}

// What the seeds' patches make of the base (fuzz/seeds/MakeSeeds.cpp makes the same), and the
// file a sound patch makes of that in turn.
const Bytes& Middle() {
    static const Bytes middle = [] {
        Bytes data = MakeData(2300, 2);
        std::memcpy(data.data(), Base().data(), 500);
        return data;
    }();
    return middle;
}

const Bytes& TopMember() {
    static const Bytes member = [] {
        Bytes top = MakeData(2500, 3);
        std::memcpy(top.data(), Middle().data(), 800);
        return PatchMember(MakePatch(Middle(), top), top);
    }();
    return member;
}

// A patch member's file size is the patched file's, which the tests' writer does not know.
void SetBlock(ArchiveHandle handle, const uint8_t* member, size_t size, const Bytes* digestOf) {
    Halvorix::Tarnok::ArchiveRef ref(handle);
    if (!ref || !Halvorix::Tarnok::EnsureTablesLoaded(ref.get()) || ref->blocks.empty())
        return;
    if (digestOf)
        std::memcpy(ref->blocks[0].md5, MD5Of(*digestOf).data(), 16);
    uint32_t patchedSize = 0;
    if (size >= 12)
        std::memcpy(&patchedSize, member + 8, 4);
    if (!digestOf)
        ref->blocks[0].fileSize = patchedSize;
}

// Reads the member in pieces of that size, at most 1 MB of it: the patched size is the input's
// to choose, and only the reads are under test.
void ReadInPieces(ArchiveHandle archive, uint32_t piece) {
    KFileHandle* file = nullptr;
    if (KFileOpenFileEx(archive, "game.bin", 0, &file) == 0)
        return;
    static uint8_t buffer[1 << 16];
    uint32_t got = 0;
    for (uint32_t total = 0; total < (1u << 20) && KFileReadFile(file, buffer, piece, &got) && got != 0; total += got) {
    }
    (void)KFileCloseFile(file);  // any outcome of a damaged input will do: only a crash counts
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Bytes baseArchive = BuildArchive({{"game.bin", Base(), 0, {}}}).bytes;
    MemoryArchive base(baseArchive, 0, "base.tnk");
    SetBlock(base.Handle(), nullptr, 0, &Base());
    const Bytes member(data, data + size);
    MemoryArchive patched(BuildArchive({{"game.bin", member, Halvorix::Tarnok::kBlockPatch, {}}}).bytes, 0,
                          "patch.tnk");
    if (!patched.IsOpen())
        return 0;
    SetBlock(patched.Handle(), data, size, nullptr);
    ReadInPieces(patched.Handle(), 1 << 16);
    ReadInPieces(patched.Handle(), 1000);
    // The input as the link the top patch finds as its base: the middle file's digest is its
    // block's, whatever its bytes and claimed size make of it.
    {
        Halvorix::Tarnok::ArchiveRef link(patched.Handle());
        if (!link || !Halvorix::Tarnok::EnsureTablesLoaded(link.get()) || link->blocks.empty())
            return 0;
        std::memcpy(link->blocks[0].md5, MD5Of(Middle()).data(), 16);
    }
    static const Bytes topArchive = BuildArchive({{"game.bin", TopMember(), Halvorix::Tarnok::kBlockPatch, {}}}).bytes;
    MemoryArchive top(topArchive, 0, "top.tnk");
    if (!top.IsOpen())
        return 0;
    SetBlock(top.Handle(), TopMember().data(), TopMember().size(), nullptr);
    ReadInPieces(top.Handle(), 1 << 16);
    ReadInPieces(top.Handle(), 1000);
    return 0;
}
