#pragma once
// The LZMA SDK's sequential stream interfaces over a caller's buffer.
#include <cstddef>
#include <cstdint>

#include "LzmaEnc.h"

// Reading hands over what is left of the buffer, never more; it always succeeds.
struct CInStreamMemory {
    ISeqInStream stream;  // first, so that the SDK's stream pointer is the object
    const uint8_t* buffer;
    uint64_t capacity;
    uint64_t position;

    CInStreamMemory(const void* data, uint64_t size);
    SRes Read(void* data, size_t* size);
};

// A write that does not fit sets the overflow flag and writes nothing, which the SDK reports
// as a write error.
struct COutStreamMemory {
    ISeqOutStream stream;
    uint8_t* buffer;
    uint64_t capacity;
    uint64_t position;
    bool overflow;

    COutStreamMemory(void* data, uint64_t size);
    bool Write(const void* data, size_t size);
};
