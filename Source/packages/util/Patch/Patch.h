#pragma once
// The patch engine: turns a patch and the old contents of a file into the new contents. Two
// formats are read behind one abstract Patch made by one factory: the chunked "PTCH" patches and
// the older fixed-header patches. Both carry their transform as BSDIFF40 data, plain or packed
// with a run-length code.
//
// Calling order: create, optionally the accessors, Verify on the old data, Apply, delete.
#include <cstdint>
#include <string>

namespace Halvorix::Patch {

// Transform tags: four ASCII characters read as a little-endian word.
enum TransformTag : uint32_t {
    kTransformBSD0 = 0x30445342,  // BSDIFF40 data in the run-length packing
    kTransformBSDP = 0x50445342,  // plain BSDIFF40 data
    kTransformCOPY = 0x59504F43,
    kTransformCPOG = 0x474F5043,
    kTransformCOUP = 0x50554F43,
};

// A source of patch bytes.
class IStream {
public:
    virtual ~IStream() = default;
    virtual uint32_t GetFlags() = 0;
    // Copies count bytes starting at offset of the source into destination.
    virtual bool Read(uint32_t offset, void* destination, uint32_t count) = 0;
};

// The bytes of one patch, filled from a source on demand.
class StreamBuffer {
public:
    // Over the caller's bytes: all present, not owned, never read from a source. The bytes must
    // outlive the buffer.
    StreamBuffer(const uint8_t* data, uint32_t size);
    // Owned bytes of the given size, read from the source as they are needed.
    StreamBuffer(IStream* source, uint32_t size);
    ~StreamBuffer();
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;

    // Makes the bytes up to end present; false when end is beyond the patch or the source
    // could not supply them.
    bool EnsureLoaded(uint64_t end);
    // The range made present, or null when it is not wholly inside the patch.
    const uint8_t* PointerAt(uint64_t offset, uint64_t count);
    // The two little-endian words at offset; false when the 8 bytes are not inside the patch.
    bool ReadChunkHeader(uint64_t offset, uint32_t out[2]);
    uint32_t Size() const { return size_; }

private:
    uint32_t loaded_;
    uint8_t* data_;
    uint32_t size_;
    bool owned_;
    IStream* source_;
};

class Patch {
public:
    // Takes ownership of the buffer.
    explicit Patch(StreamBuffer* buffer) : buffer_(buffer) {}
    virtual ~Patch();
    Patch(const Patch&) = delete;
    Patch& operator=(const Patch&) = delete;

    virtual uint32_t GetSizeBefore() = 0;
    virtual uint32_t GetSizeAfter() = 0;
    virtual uint32_t GetTransformType() = 0;
    virtual const char* GetTypeName() = 0;  // "v2patch" or "legacy"
    virtual const uint8_t* GetPayload(uint32_t* size) = 0;
    virtual uint32_t GetHeaderSize() = 0;  // offset of the payload within the patch bytes
    // Leaves the new buffer partly written on failure.
    virtual bool Apply(const uint8_t* oldData, uint32_t oldSize, uint8_t* newData, uint32_t newSize) = 0;
    // Checks the data the patch is about to be applied to; a mismatch leaves a message.
    virtual bool Verify(const uint8_t* data, uint32_t size, std::string* message) = 0;
    // The MD5 digest of the data the patch makes, when the patch carries one (old-style patches
    // carry none; an all-zero digest counts as none).
    virtual bool GetDigestAfter(uint8_t digest[16]) {
        (void)digest;
        return false;
    }

protected:
    StreamBuffer* buffer_;
};

// Null with a message when the bytes are no patch; takes ownership of the buffer either way.
Patch* CreatePatch(StreamBuffer* buffer, std::string* message);
// Over the caller's bytes, which must outlive the patch; the factory's message is dropped.
Patch* CreatePatchFromBuffer(const uint8_t* data, uint32_t size);
// Creates, applies (without Verify) and deletes; false when no patch could be made.
bool ApplyPatchBuffer(const uint8_t* patch, uint32_t patchSize, uint8_t* newData, uint32_t newSize,
                      const uint8_t* oldData, uint32_t oldSize);

// BSDIFF40 data as stored by this system: 4-byte sign-magnitude header values and control words,
// blocks not compressed. Every block must be consumed exactly.
bool ApplyBSDiff40(const uint8_t* patch, uint32_t patchSize, uint8_t* newData, uint32_t newSize, const uint8_t* oldData,
                   uint32_t oldSize);

// Unpacks the run-length packing of *size input bytes into a new buffer of (first input word -
// headerAdjust) bytes, which the caller releases with Memory::Free; *size becomes the output
// size. Null when the input cannot hold that word, when the word is below headerAdjust or when
// the runs could not describe that many bytes. Bytes that no run reaches are zero.
uint8_t* DecodePatchRLE(const uint8_t* input, uint32_t* size, uint32_t headerAdjust);

namespace MD5 {
// 32 upper-case hex digits and a terminator.
void ToHexString(const uint8_t digest[16], char text[33]);
}  // namespace MD5

}  // namespace Halvorix::Patch
