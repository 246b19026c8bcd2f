// Makes the seeds of the archive and storage targets with the library's own writers and the
// tests' archive builder: patch members, a listfile, an archive holding both, an archive caught
// in the middle of a change beside its write-cache backup as a crash leaves them, and a streamed
// file's ".part" storage with some of its blocks.
// Usage: make_fuzz_seeds <corpus folder> (fuzz/corpus).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "System/File/File.h"
#include "packages/streaming/Storage.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/PatchTestData.h"
#include "packages/tarnok/TnkFormat.h"
#include "packages/tarnok/TnkTestArchive.h"

using namespace TnkTest;
namespace fs = std::filesystem;

namespace {

bool g_failed = false;

void Seed(const fs::path& corpus, const char* target, const char* name, const Bytes& bytes) {
    fs::create_directories(corpus / target);
    WriteFile((corpus / target / name).string(), bytes);
}

Bytes ReadDisk(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool AddMember(ArchiveHandle archive, const char* name, const Bytes& data) {
    KFileHandle* file = nullptr;
    if (!KFileCreateFile(archive, name, data.size(), Halvorix::Tarnok::kBlockCompressed, &file))
        return false;
    const bool written = KFileWriteFile(file, data.data(), uint32_t(data.size()));
    return KFileCloseFile(file) && written;
}

// The archive with its first change under way and the backup that guards it, in the target's
// layout: the archive's length (4 bytes, little-endian), the archive, the backup.
Bytes ChangeUnderWay(const fs::path& folder) {
    const std::string path = (folder / "a.tnk").string();
    ArchiveHandle archive = 0;
    if (!KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr) || !AddMember(archive, "old.bin", MakeData(3000, 1)) ||
        !KFileCloseArchive(archive) || !KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_WRITE, &archive) ||
        !AddMember(archive, "new.bin", MakeData(2000, 2))) {
        g_failed = true;
        return Bytes();
    }
    const Bytes changed = ReadDisk(path);
    const Bytes backup = ReadDisk(path + ".writeCacheBackup");
    if (!KFileCloseArchive(archive) || backup.empty())
        g_failed = true;
    Bytes seed(4);
    const uint32_t length = uint32_t(changed.size());
    std::memcpy(seed.data(), &length, 4);
    seed.insert(seed.end(), changed.begin(), changed.end());
    seed.insert(seed.end(), backup.begin(), backup.end());
    return seed;
}

// The ".part" file of a streamed file of two blocks and a bit with its second block stored, as
// the storage writes it.
Bytes PartFile(const fs::path& folder) {
    const std::string path = (folder / "streamed.bin").string();
    File::Layer* below = File::GetTopLayer();
    const uint64_t fileSize = 2 * Streaming::kBlockSize + 100;
    Streaming::StorageRecord* record = nullptr;
    File::Handle handle = nullptr;
    if (!Streaming::StartStorage() ||
        !(record = Streaming::GetOrCreateStorage(below, path, path.c_str(), fileSize, "1.0.7.2", 0)) ||
        !Streaming::OpenStorageFile(below, path.c_str(), File::kOpenRead | File::kOpenWrite, handle) ||
        !Streaming::ParsePartFile(below, record, handle)) {
        g_failed = true;
        return Bytes();
    }
    const Bytes block = MakeData(Streaming::kBlockSize, 4);
    for (int64_t index : {1}) {
        if (!Streaming::StoreRange(below, record, handle, block.data(), index * Streaming::kBlockSize,
                                   Streaming::kBlockSize))
            g_failed = true;
    }
    if (!Streaming::FlushFileWrites(record) || !File::Close(handle))
        g_failed = true;
    Streaming::ShutdownStorage();
    return ReadDisk(Streaming::PartFileName(path.c_str(), "part"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const fs::path corpus = argv[1];
    // The base fuzz_patch_member patches against, and what the patches make of it.
    const Bytes base = MakeData(2000, 1);
    Bytes patched = MakeData(2300, 2);
    std::memcpy(patched.data(), base.data(), 500);
    const Bytes member = PatchMember(MakePatch(base, patched), patched);
    Seed(corpus, "fuzz_patch_member", "bsdiff", member);
    Seed(corpus, "fuzz_patch_member", "bsdiff-packed", PatchMember(MakePackedPatch(base, patched), patched));

    const std::string names = "a.txt\r\ndir/file.txt\r\ndir/sub/b.bin\r\nmissing.txt\ndir\\other.txt\r\n";
    Seed(corpus, "fuzz_listfile", "names", Bytes(names.begin(), names.end()));

    const std::string listed = "game.bin\r\ndir/file.txt\r\n";
    Seed(corpus, "ArchiveOpen", "patch-member-and-listfile",
         BuildArchive({{"game.bin", member, Halvorix::Tarnok::kBlockPatch, {}},
                       {"dir/file.txt", MakeData(5000, 3), Halvorix::Tarnok::kBlockCompressed, {0x02}},
                       {"(listfile)", Bytes(listed.begin(), listed.end()), 0, {}}})
             .bytes);

    const fs::path scratch = fs::temp_directory_path() / ("archive-seeds-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    Seed(corpus, "fuzz_write_cache_backup", "change-under-way", ChangeUnderWay(scratch));
    Seed(corpus, "fuzz_part_file", "second-of-three-blocks", PartFile(scratch));
    fs::remove_all(scratch);
    if (g_failed)
        std::fprintf(stderr, "the write-cache backup or the storage seed could not be made\n");
    return g_failed ? 1 : 0;
}
