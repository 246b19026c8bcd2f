/*
 * Builds the archives that the legacy patch tests run against. Old and new contents become a patch
 * member, members are written through the archive library, and a signature can be put behind the
 * result. Signing reads the finished file back, so it has to follow the close.
 */
#include "Installer/Patching/LegacyUpdate.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "packages/tarnok/ArchiveSigner.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/PatchTestData.h"
#include "packages/tarnok/TnkFormat.h"
#include "packages/tarnok/TnkTestArchive.h"

namespace PatchFixtures {

namespace fs = std::filesystem;

// Errors from making the folders or removing an old file are ignored here; the result depends on
// the creation and writing that follow.
bool WriteLibraryArchive(const std::string& path, const std::vector<TnkTest::Member>& members, bool sign) {
    std::error_code ignored;
    fs::create_directories(fs::path(path).parent_path(), ignored);
    fs::remove(path, ignored);
    ArchiveCreateSettings settings{4096, 0, 0};
    ArchiveHandle archive = 0;
    if (!KFileCreateArchive(path.c_str(), 0, 0, &archive, &settings))
        return false;
    bool written = KFileSetChecksumFlags(archive, KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5);
    for (const TnkTest::Member& member : members) {
        KFileHandle* file = nullptr;
        // After the first failure the remaining members are skipped, but the loop still leads to
        // the close.
        written = written && KFileCreateFile(archive, member.name.c_str(), member.data.size(), member.flags, &file) &&
                  KFileWriteFile(file, member.data.data(), uint32_t(member.data.size())) && KFileCloseFile(file);
    }
    // The close stands first in the expression so that it runs even when a write has failed.
    written = KFileCloseArchive(archive) && written;
    if (!written || !sign)
        return written;
    std::ifstream in(path, std::ios::binary);
    TnkTest::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TnkTest::Bytes block;
    if (!TnkTest::StrongSignatureBlock(bytes, "", &block))
        return false;
    bytes.insert(bytes.end(), block.begin(), block.end());
    TnkTest::WriteFile(path, bytes);
    return true;
}

TnkTest::Member PatchMemberOf(const std::string& name, const TnkTest::Bytes& oldData, const TnkTest::Bytes& newData) {
    return {name, TnkTest::MakePatch(oldData, newData), Halvorix::Tarnok::kBlockPatch};  // the header comes at close
}

}  // namespace PatchFixtures
