// The LZMA method (0x12) over the LZMA SDK. Payload: a 0 byte, the 5 property bytes, the
// uncompressed size as 8 little-endian bytes, the LZMA stream.
#include <cstring>

#include "LzmaDec.h"
#include "LzmaEnc.h"
#include "System/Memory/Memory.h"
#include "packages/tarnok/CompressionMethods.h"
#include "packages/tarnok/CompressionWorkArea.h"
#include "packages/tarnok/LzmaStreams.h"

namespace {

// 1 + 5 + 8 = 14 bytes. A shorter payload is refused on decoding, and the LZMA stream starts at
// offset 14.
constexpr uint32_t kHeaderSize = 1 + LZMA_PROPS_SIZE + 8;
constexpr uint32_t kMaxDictionary = 1u << 26;
constexpr int kAlgorithm = 2;
constexpr int kFastBytes = 64;
constexpr char kAllocationName[] = "LZMA encoder";

void* ArenaAlloc(void*, size_t size) {
    return KCompStackAlloc(KCompGetWorkArea(), 1, size);
}
void ArenaFree(void*, void* block) {
    KCompStackFree(KCompGetWorkArea(), block);
}
void* HeapAlloc(void*, size_t size) {
    return Memory::Allocate(size, 0, __FILE__, __LINE__, kAllocationName);
}

// Blocks that miss the arena come from the core allocator, so the arena's free also releases
// heap blocks, the encoder object among them.
ISzAlloc g_arenaAlloc = {ArenaAlloc, ArenaFree};
ISzAlloc g_heapAlloc = {HeapAlloc, ArenaFree};

SRes ReadThunk(void* stream, void* data, size_t* size) {
    return static_cast<CInStreamMemory*>(stream)->Read(data, size);
}

size_t WriteThunk(void* stream, const void* data, size_t size) {
    return static_cast<COutStreamMemory*>(stream)->Write(data, size) ? size : 0;
}

// Owns the encoder object, so that each early return in Encode releases it. The object comes from
// the heap because Encode resets the work area while the object is in use. It cannot be copied, as
// two owners would destroy the same handle.
class Encoder {
public:
    Encoder() : m_handle(LzmaEnc_Create(&g_heapAlloc)) {}
    ~Encoder() {
        if (m_handle != nullptr)
            LzmaEnc_Destroy(m_handle, &g_arenaAlloc, &g_arenaAlloc);
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    CLzmaEncHandle Get() const { return m_handle; }

private:
    CLzmaEncHandle m_handle;
};

bool Encode(COutStreamMemory* out, const void* in, uint32_t inSize) {
    Encoder encoder;
    if (encoder.Get() == nullptr)
        return false;
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.algo = kAlgorithm;
    props.dictSize = KCompLzmaDictionarySize(inSize);
    props.fb = kFastBytes;
    if (LzmaEnc_SetProps(encoder.Get(), &props) != SZ_OK)
        return false;
    uint8_t header[kHeaderSize] = {0};
    SizeT propsSize = LZMA_PROPS_SIZE;
    if (LzmaEnc_WriteProperties(encoder.Get(), header + 1, &propsSize) != SZ_OK || propsSize != LZMA_PROPS_SIZE)
        return false;
    // The size is widened to 64 bits because the shift runs up to 56, and shifting a 32-bit value
    // by 32 or more is undefined. 0x1234 is stored as 34 12 and six 0 bytes.
    for (int i = 0; i < 8; ++i)
        header[1 + LZMA_PROPS_SIZE + i] = uint8_t(uint64_t(inSize) >> (8 * i));
    if (!out->Write(header, kHeaderSize))
        return false;
    CInStreamMemory source(in, inSize);
    KCompResetWorkArea(KCompGetWorkArea());
    return LzmaEnc_Encode(encoder.Get(), &out->stream, &source.stream, nullptr, &g_arenaAlloc, &g_arenaAlloc) ==
               SZ_OK &&
           !out->overflow;
}

}  // namespace

CInStreamMemory::CInStreamMemory(const void* data, uint64_t size)
    : stream{ReadThunk}, buffer(static_cast<const uint8_t*>(data)), capacity(size), position(0) {}

SRes CInStreamMemory::Read(void* data, size_t* size) {
    // Takes the smaller of the request and the rest: with 10 bytes, position 8 and a request for
    // 4, 2 are copied. At the end the size comes back as 0 with SZ_OK, which the SDK takes as the
    // end of the stream.
    const uint64_t count = *size < capacity - position ? *size : capacity - position;
    if (count != 0)
        std::memcpy(data, buffer + position, size_t(count));
    position += count;
    *size = size_t(count);
    return SZ_OK;
}

COutStreamMemory::COutStreamMemory(void* data, uint64_t size)
    : stream{WriteThunk}, buffer(static_cast<uint8_t*>(data)), capacity(size), position(0), overflow(false) {}

bool COutStreamMemory::Write(const void* data, size_t size) {
    // The subtraction cannot wrap: position grows only by writes that fit, so it never passes
    // capacity.
    if (size > capacity - position) {
        overflow = true;
        return false;
    }
    if (size != 0)
        std::memcpy(buffer + position, data, size);
    position += size;
    return true;
}

// The smallest power of two above inSize, up to 1 << 26: 0 gives 1, 4,095 gives 4,096 and 4,096
// gives 8,192. Below the limit the dictionary thus covers the whole input.
uint32_t KCompLzmaDictionarySize(uint32_t inSize) {
    uint32_t size = 1;
    while (size <= inSize && size < kMaxDictionary)
        size <<= 1;
    return size;
}

bool KCompLzmaDecompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize) {
    const auto* payload = static_cast<const uint8_t*>(in);
    if (inSize < kHeaderSize || payload[0] != 0)
        return false;
    CLzmaProps props;
    if (LzmaProps_Decode(&props, payload + 1, LZMA_PROPS_SIZE) != SZ_OK)
        return false;
    KCompResetWorkArea(KCompGetWorkArea());
    // On entry *outSize is the room in out; it becomes the number of bytes produced, and is left
    // alone on failure. LZMA_FINISH_ANY lets the decoder stop when that room is full, without an
    // end mark in the stream.
    SizeT produced = *outSize;
    SizeT consumed = inSize - kHeaderSize;
    ELzmaStatus status;
    if (LzmaDecode(static_cast<Byte*>(out), &produced, payload + kHeaderSize, &consumed, payload + 1, LZMA_PROPS_SIZE,
                   LZMA_FINISH_ANY, &status, &g_arenaAlloc) != SZ_OK)
        return false;
    *outSize = uint32_t(produced);
    return true;
}

bool KCompLzmaCompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize, uint32_t*, uint8_t) {
    // *outSize is read as the room in out and, on success only, replaced by the bytes written, the
    // header included. After a failure out may hold part of a payload.
    COutStreamMemory stream(out, *outSize);
    if (!Encode(&stream, in, inSize))
        return false;
    *outSize = uint32_t(stream.position);
    return true;
}
