// Arbitrary bytes as an archive and the write-cache backup beside it: the first four bytes
// (little-endian) give the archive's length, the archive follows, the rest is the backup. The
// archive is opened as a program start would, which replays, keeps aside or settles the backup,
// and every member it lists is read. Nothing may crash, read outside the bytes or leak.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzFiles.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileEnum.h"

namespace {

// A folder of the process's own: what the open moves aside lies there too.
const std::string& Folder() {
    static const std::string folder = Fuzz::ScratchPath("backup-fuzz");
    return folder;
}

void ReadListed(ArchiveHandle archive) {
    Halvorix::Tarnok::Enumerator* enumerator = nullptr;
    if (!KFileOpenArchiveEnumerator(archive, nullptr, KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES, &enumerator))
        return;
    char name[260];
    static uint8_t buffer[1 << 16];
    for (int listed = 0; listed < 16 && KFileEnumeratorNext(enumerator, name, sizeof(name)) == KFILE_ENUM_FILE;
         ++listed) {
        KFileHandle* file = nullptr;
        if (KFileOpenFileEx(archive, name, 0, &file) == 0)
            continue;
        uint32_t got = 0;
        while (KFileReadFile(file, buffer, sizeof(buffer), &got) && got != 0) {
        }
        (void)KFileCloseFile(file);  // any outcome of a damaged input will do: only a crash counts
    }
    (void)KFileCloseEnumerator(enumerator);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    const size_t archiveLength = size_t(data[0]) | size_t(data[1]) << 8 | size_t(data[2]) << 16 | size_t(data[3]) << 24;
    if (archiveLength > size - 4)
        return 0;
    std::filesystem::create_directories(Folder());
    const std::string path = Folder() + "/a.tnk";
    const std::string backup = path + ".writeCacheBackup";
    Fuzz::WriteFile(path, data + 4, archiveLength);
    Fuzz::WriteFile(backup, data + 4 + archiveLength, size - 4 - archiveLength);
    ArchiveHandle archive = 0;
    if (KFileOpenArchive(path.c_str(), 0, 0, &archive)) {
        ReadListed(archive);
        (void)KFileCloseArchive(archive);  // opened for reading only
    }
    std::error_code ignored;
    std::filesystem::remove_all(Folder(), ignored);
    return 0;
}
