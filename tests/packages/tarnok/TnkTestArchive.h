#pragma once
// Opening test archives: from memory (a memory unit over the bytes) or from a file on disk, and
// reading members whole or in pieces.
#include <string>
#include <vector>

#include "System/Memory/Buffer.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/TnkTestWriter.h"

namespace TnkTest {

class MemoryArchive {
public:
    explicit MemoryArchive(const Bytes& bytes, uint32_t openFlags = 0, const char* name = "memory.tnk");
    ~MemoryArchive();
    MemoryArchive(const MemoryArchive&) = delete;
    MemoryArchive& operator=(const MemoryArchive&) = delete;

    ArchiveHandle Handle() const { return m_handle; }
    bool IsOpen() const { return m_handle != 0; }
    // The bytes behind the archive, for damaging them while it is open.
    uint8_t* Data() { return m_buffer.Data(); }

private:
    Halvorix::Util::Buffer<0, unsigned char> m_buffer;
    ArchiveHandle m_handle = 0;
};

// How the members of a table-driven test are stored: block flags and the compression masks.
struct Storage {
    const char* label;
    uint32_t flags;
    std::vector<uint16_t> masks;
};

// What both the library's reader and its writer handle: stored, each method and their
// combinations, single units.
const std::vector<Storage>& CommonStorages();

void WriteFile(const std::string& path, const Bytes& bytes);

// Reads a member whole, in reads of `chunk` bytes (0: one read). False when it cannot be opened
// or a read fails.
bool ReadMember(ArchiveHandle archive, const std::string& name, Bytes* out, uint32_t chunk = 0, uint32_t options = 0);

}  // namespace TnkTest
