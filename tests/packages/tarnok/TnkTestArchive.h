#pragma once
// Opening test archives: from memory (a memory unit over the bytes) or from a file on disk, and
// reading members whole or in pieces.
#include <string>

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

void WriteFile(const std::string& path, const Bytes& bytes);

// Reads a member whole, in reads of `chunk` bytes (0: one read). False when it cannot be opened
// or a read fails.
bool ReadMember(ArchiveHandle archive, const std::string& name, Bytes* out, uint32_t chunk = 0,
                uint32_t options = 0);

}  // namespace TnkTest
