/*
 * Opens archives held in memory for the tests, lists the storage forms that table-driven tests run
 * through, and reads members back. An archive handle works on a memory unit over a buffer owned by
 * the same object, so the buffer has to live until the handle is closed. Opening failures leave a
 * zero handle instead of raising an error.
 */
#include "packages/tarnok/TnkTestArchive.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "packages/tarnok/TnkFormat.h"

namespace TnkTest {

MemoryArchive::MemoryArchive(const Bytes& bytes, uint32_t openFlags, const char* name) {
    // The copy lives in the object because the unit works on this buffer; the caller's bytes may
    // go away after construction.
    m_buffer.Resize(bytes.size());
    if (!bytes.empty())
        std::memcpy(m_buffer.Data(), bytes.data(), bytes.size());
    KFileHandle* unit = nullptr;
    if (!KFileOpenMemoryIOUnit(&unit, &m_buffer))
        return;
    // Damaged archives are built to fail here: Handle() stays 0 and the test looks at it.
    if (!KFileOpenArchiveFromIOUnit(unit, name, 0, openFlags, &m_handle))
        m_handle = 0;
    (void)KFileCloseFile(unit);  // the archive holds its own reference
}

MemoryArchive::~MemoryArchive() {
    // The destructor body runs before the members are destroyed, so the archive is closed while
    // its buffer still exists.
    if (m_handle != 0)
        (void)KFileCloseArchive(m_handle);  // tests that write close it themselves and check
}

const std::vector<Storage>& CommonStorages() {
    using Halvorix::Tarnok::kBlockCompressed;
    using Halvorix::Tarnok::kBlockSingleUnit;
    static const std::vector<Storage> storages = {
        {"stored", 0, {0x02}},
        {"zlib", kBlockCompressed, {0x02}},
        {"zlib level 9", kBlockCompressed, {0x0102}},
        {"bzip2", kBlockCompressed, {0x10}},
        {"lzma", kBlockCompressed, {0x12}},
        {"sparse", kBlockCompressed, {0x20}},
        {"sparse then zlib", kBlockCompressed, {0x22}},
        {"sparse then bzip2", kBlockCompressed, {0x30}},
        {"smallest of several", kBlockCompressed, {0x02, 0x10, 0x12, 0x20}},
        {"single unit", kBlockSingleUnit | kBlockCompressed, {0x02}},
        {"single unit bzip2", kBlockSingleUnit | kBlockCompressed, {0x10}},
        {"single unit lzma", kBlockSingleUnit | kBlockCompressed, {0x12}},
    };
    return storages;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool ReadMember(ArchiveHandle archive, const std::string& name, Bytes* out, uint32_t chunk, uint32_t options) {
    out->clear();
    KFileHandle* file = nullptr;
    if (KFileOpenFileEx(archive, name.c_str(), options, &file) == 0)
        return false;
    const int64_t size = KFileGetFileSize(file);
    bool ok = size >= 0;
    if (ok)
        out->resize(size_t(size));
    size_t done = 0;
    while (ok && done < out->size()) {
        // The last read shrinks to what is left: 10 bytes in chunks of 4 are read as 4, 4 and 2.
        const uint32_t want =
            chunk == 0 ? uint32_t(out->size() - done) : uint32_t(std::min<size_t>(chunk, out->size() - done));
        uint32_t got = 0;
        // A short read counts as a failure even when the call succeeds, which also keeps a read of
        // 0 bytes from looping forever. On failure the output keeps its full size, partly filled.
        ok = KFileReadFile(file, out->data() + done, want, &got) && got == want;
        done += got;
    }
    (void)KFileCloseFile(file);  // only read from
    return ok;
}

}  // namespace TnkTest
