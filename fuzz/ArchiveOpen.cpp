// Opens arbitrary bytes as an archive and reads every member it lists, whole and in pieces,
// with the ordinary and the repair handler. Nothing may crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "System/Memory/Buffer.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileOpen.h"
#include "packages/tarnok/TnkTables.h"

namespace {

constexpr uint32_t kReadLimit = 1 << 20;

void ReadAll(KFileHandle* file, uint32_t chunk) {
    const int64_t size = KFileGetFileSize(file);
    if (size <= 0)
        return;
    const uint32_t total = uint32_t(size < kReadLimit ? size : kReadLimit);
    // One buffer for every read, never cleared: clearing a megabyte per member costs more than the
    // reads themselves.
    static uint8_t* const buffer = new uint8_t[kReadLimit];
    for (uint32_t done = 0; done < total;) {
        const uint32_t want = chunk == 0 ? total : (total - done < chunk ? total - done : chunk);
        uint32_t got = 0;
        if (!KFileReadFile(file, buffer, want, &got) || got == 0)
            return;
        done += got;
    }
}

void ReadMembers(ArchiveHandle handle) {
    using namespace Halvorix::Tarnok;
    ArchiveRef ref(handle);
    if (!ref || !EnsureTablesLoaded(ref.get()))
        return;
    const size_t blocks = ref->blocks.size();
    for (size_t i = 0; i < blocks && i < 64; ++i) {
        for (uint32_t options : {0u, uint32_t(KFILE_FILE_REPAIR), uint32_t(KFILE_FILE_READ_STORED)}) {
            LocateResult located;
            {
                std::lock_guard<std::recursive_mutex> guard(ref->lock);
                located.entry = ref->blocks[i];
            }
            located.blockIndex = BlockIndex(uint32_t(i));
            located.memberName = "member";
            KFileHandle* file = nullptr;
            if (!OpenMember(ref.get(), located, options, &file))
                continue;
            ReadAll(file, 0);
            KFileSetFilePointer(file, 0, nullptr, 0);
            ReadAll(file, 1000);
            (void)KFileCloseFile(file);  // any outcome of a damaged input will do: only a crash counts
        }
    }
    // Lookups by name through the hash table, including a view.
    KFileLocateFile(handle, "(listfile)", 0, nullptr);
    ArchiveHandle view = 0;
    if (KFileOpenArchiveView(handle, "dir", 0, &view)) {
        KFileHandle* file = nullptr;
        if (KFileOpenFileEx(view, "file.txt", 0, &file) != 0) {
            ReadAll(file, 0);
            (void)KFileCloseFile(file);  // as above
        }
        (void)KFileCloseArchive(view);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (uint32_t openFlags : {0u, uint32_t(KFILE_OPEN_LAST_HEADER)}) {
        Halvorix::Util::Buffer<0, unsigned char> buffer;
        buffer.Resize(size);
        if (size != 0)
            std::memcpy(buffer.Data(), data, size);
        KFileHandle* unit = nullptr;
        if (!KFileOpenMemoryIOUnit(&unit, &buffer))
            return 0;
        ArchiveHandle handle = 0;
        if (KFileOpenArchiveFromIOUnit(unit, "fuzz.tnk", 0, openFlags, &handle)) {
            ReadMembers(handle);
            (void)KFileCloseArchive(handle);
        }
        (void)KFileCloseFile(unit);
    }
    return 0;
}
