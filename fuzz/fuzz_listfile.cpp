// Arbitrary bytes as an archive's "(listfile)" beside a few members: every name it lists is
// enumerated below the root and below "dir", in name and in block order, and opened and read.
// Nothing may crash, read outside the bytes or leak, and every enumeration must end.
#include <cstdlib>
#include <string>

#include "packages/tarnok/KFileEnum.h"
#include "packages/tarnok/TnkTestArchive.h"

using namespace TnkTest;

namespace {

void Enumerate(ArchiveHandle archive, const char* mask, uint32_t flags) {
    Halvorix::Tarnok::Enumerator* enumerator = nullptr;
    if (!KFileOpenArchiveEnumerator(archive, mask, flags, &enumerator))
        return;
    char name[260];
    for (int listed = 0;; ++listed) {
        const uint32_t kind = KFileEnumeratorNext(enumerator, name, sizeof(name));
        if (kind != KFILE_ENUM_FILE && kind != KFILE_ENUM_FOLDER && kind != KFILE_ENUM_DELETE_MARKER)
            break;
        if (listed > 100000)
            std::abort();  // more names than the listfile could hold
        if (kind == KFILE_ENUM_FILE && listed < 16) {
            const std::string path = mask ? std::string(mask) + "/" + name : std::string(name);
            Bytes out;
            (void)ReadMember(archive, path, &out);
        }
    }
    (void)KFileCloseEnumerator(enumerator);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024)
        return 0;
    const std::vector<Member> members = {
        {"a.txt", MakeData(100, 1), 0, {}},
        {"dir/file.txt", MakeData(5000, 2), 0x00000200, {0x02}},
        {"dir/sub/b.bin", MakeData(10, 3), 0, {}},
        {"(listfile)", Bytes(data, data + size), 0, {}},
    };
    MemoryArchive archive(BuildArchive(members).bytes);
    if (!archive.IsOpen())
        return 0;
    for (const char* mask : {static_cast<const char*>(nullptr), "dir"}) {
        for (uint32_t flags : {uint32_t(KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES | KFILE_ENUM_FOLDERS),
                               uint32_t(KFILE_ENUM_FILES | KFILE_ENUM_BLOCK_ORDER), uint32_t(KFILE_ENUM_DELETE_MARKERS)})
            Enumerate(archive.Handle(), mask, flags);
    }
    return 0;
}
