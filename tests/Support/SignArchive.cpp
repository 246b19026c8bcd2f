// Signs a TNK archive file with the project's test keys, as the publisher signs its media: a
// stored "(signature)" member of 72 bytes, when the archive has one, gets the weak signature,
// then the strong block is written directly behind the archive (replacing what followed it).
//   hx_sign_archive ARCHIVE [TAIL]
// The keys are those of tests/data/signing (HX_TEST_DATA names the data folder).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/ArchiveSigner.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/TnkTestArchive.h"

namespace {

struct Layout {
    uint64_t start = 0;
    uint64_t end = 0;
    int64_t signature = -1;  // position of a stored 72-byte "(signature)", relative to start
};

bool ReadLayout(const std::string& path, Layout* layout) {
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive(path.c_str(), 0, 0, &archive))
        return false;
    {
        Halvorix::Tarnok::ArchiveRef ref(archive);
        layout->start = ref->archiveStart;
        layout->end = ref->archiveEnd;
    }
    KFileHandle* member = nullptr;
    if (KFileOpenFileEx(archive, "(signature)", 0, &member) != 0) {
        if (KFileGetFileSize(member) == 72 && KFileGetFileCompressedSize(member) == 72)
            layout->signature = int64_t(KFileGetFileArchiveOffset(member) - layout->start);
        (void)KFileCloseFile(member);  // read only
    }
    return KFileCloseArchive(archive);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE [TAIL]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const std::string tail = argc == 3 ? argv[2] : "";
    Layout layout;
    if (!ReadLayout(path, &layout)) {
        std::fprintf(stderr, "%s: not an archive\n", path.c_str());
        return 1;
    }
    std::ifstream in(path, std::ios::binary);
    TnkTest::Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < layout.end)
        return 1;
    TnkTest::Bytes archive(file.begin() + std::ptrdiff_t(layout.start), file.begin() + std::ptrdiff_t(layout.end));
    if (layout.signature >= 0 && !TnkTest::SignWeakInPlace(&archive, size_t(layout.signature))) {
        std::fprintf(stderr, "%s: the weak signature failed\n", path.c_str());
        return 1;
    }
    TnkTest::Bytes block;
    if (!TnkTest::StrongSignatureBlock(archive, tail, &block)) {
        std::fprintf(stderr, "%s: the strong signature failed\n", path.c_str());
        return 1;
    }
    TnkTest::Bytes signedFile(file.begin(), file.begin() + std::ptrdiff_t(layout.start));
    signedFile.insert(signedFile.end(), archive.begin(), archive.end());
    signedFile.insert(signedFile.end(), block.begin(), block.end());
    TnkTest::WriteFile(path, signedFile);
    std::printf("%s: %s strong signature%s\n", path.c_str(), layout.signature >= 0 ? "weak and" : "",
                tail.empty() ? "" : " with the tail text");
    return 0;
}
