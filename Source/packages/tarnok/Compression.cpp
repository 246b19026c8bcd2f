/*
 * Turns sectors into their stored form and back by running one or two method routines taken from
 * static tables. Compress checks every mask first, then lets RunStages build a candidate for each
 * mask from the same untouched input, and copies the winner to the output last. Decompress settles
 * the raw case by size alone; otherwise it looks up byte 0 and hands the rest to
 * KCompDecompressChain. Both directions accept overlapping input and output, which they handle by
 * working in a ScratchArea and copying at the end.
 */
#include "packages/tarnok/Compression.h"

#include <cstring>
#include <memory>

#include "packages/tarnok/Adpcm.h"
#include "packages/tarnok/CompressionMethods.h"
#include "packages/tarnok/Explode.h"
#include "packages/tarnok/Huffman.h"
#include "packages/tarnok/TnkSystem.h"

namespace {

constexpr size_t kStackScratchSize = 16384;

// Sector-sized scratch stays on the stack; larger requests move to the heap.
class ScratchArea {
public:
    explicit ScratchArea(size_t size) {
        if (size > kStackScratchSize)
            m_heap.reset(new uint8_t[size]);
    }
    ScratchArea(const ScratchArea&) = delete;
    ScratchArea& operator=(const ScratchArea&) = delete;
    // Never null, even for a requested size of 0, because the stack array is then returned.
    uint8_t* Get() { return m_heap ? m_heap.get() : m_stack; }

private:
    alignas(16) uint8_t m_stack[kStackScratchSize];
    std::unique_ptr<uint8_t[]> m_heap;
};

// Treats both areas as half-open ranges, so buffers that merely touch do not overlap, and an empty
// range overlaps nothing.
bool Overlaps(const void* a, size_t aSize, const void* b, size_t bSize) {
    const auto first = reinterpret_cast<uintptr_t>(a);
    const auto second = reinterpret_cast<uintptr_t>(b);
    return aSize != 0 && bSize != 0 && first < second + bSize && second < first + aSize;
}

struct DecompressMethod {
    uint8_t method;
    KCompDecompressRoutine routines[2];  // in the order they run
};

// A chain lists its routines in the reverse of the compression order: 0x22 is packed sparse first
// and zlib second, so zlib has to be undone first.
const DecompressMethod kDecompressMethods[] = {
    {System_KComp::kHuffman, {KCompHuffmanDecompress, nullptr}},
    {System_KComp::kZlib, {KCompZlibDecompress, nullptr}},
    {System_KComp::kExplode, {KCompExplodeDecompress, nullptr}},
    {System_KComp::kBzip2, {KCompBzip2Decompress, nullptr}},
    {System_KComp::kLzma, {KCompLzmaDecompress, nullptr}},
    {System_KComp::kSparse, {KCompSparseDecompress, nullptr}},
    {System_KComp::kSparseZlib, {KCompZlibDecompress, KCompSparseDecompress}},
    {System_KComp::kSparseBzip2, {KCompBzip2Decompress, KCompSparseDecompress}},
    {System_KComp::kAdpcmMono, {KCompADPCMDecompressMono, nullptr}},
    {System_KComp::kHuffmanAdpcmMono, {KCompHuffmanDecompress, KCompADPCMDecompressMono}},
    {System_KComp::kExplodeAdpcmMono, {KCompExplodeDecompress, KCompADPCMDecompressMono}},
    {System_KComp::kAdpcmStereo, {KCompADPCMDecompressStereo, nullptr}},
    {System_KComp::kHuffmanAdpcmStereo, {KCompHuffmanDecompress, KCompADPCMDecompressStereo}},
    {System_KComp::kExplodeAdpcmStereo, {KCompExplodeDecompress, KCompADPCMDecompressStereo}},
};

struct CompressMethod {
    uint8_t method;
    KCompCompressRoutine stages[2];  // in the order they run
};

// Each low byte a mask may carry needs an entry here, or Compress fails as a whole instead of
// skipping that mask.
const CompressMethod kCompressMethods[] = {
    {System_KComp::kZlib, {KCompZlibCompress, nullptr}},
    {System_KComp::kExplode, {KCompStoreCompress, nullptr}},
    {System_KComp::kBzip2, {KCompBzip2Compress, nullptr}},
    {System_KComp::kLzma, {KCompLzmaCompress, nullptr}},
    {System_KComp::kSparse, {KCompSparseCompress, nullptr}},
    {System_KComp::kSparseZlib, {KCompSparseCompress, KCompZlibCompress}},
    {System_KComp::kSparseBzip2, {KCompSparseCompress, KCompBzip2Compress}},
};

const DecompressMethod* FindDecompressMethod(uint8_t method) {
    for (const DecompressMethod& entry : kDecompressMethods) {
        if (entry.method == method)
            return &entry;
    }
    return nullptr;
}

const CompressMethod* FindCompressMethod(uint8_t method) {
    for (const CompressMethod& entry : kCompressMethods) {
        if (entry.method == method)
            return &entry;
    }
    return nullptr;
}

// The chains 0x22 and 0x30 do not count although they end in zlib or bzip2, and neither does
// method 0, which stands for a raw sector; all of these ask for a checksum.
bool CarriesOwnCheck(uint8_t method) {
    return method == 0x02 || method == 0x10 || method == 0x12;
}

// Runs the stages of one method; each must shrink its input by at least one byte. The last
// stage writes to payload, an earlier one to intermediate.
bool RunStages(const CompressMethod& method, uint8_t parameter, const uint8_t* in, uint32_t inSize, uint8_t* payload,
               uint8_t* intermediate, uint32_t* payloadSize) {
    const uint8_t* stageIn = in;
    uint32_t stageSize = inSize;
    for (int i = 0; i < 2 && method.stages[i] != nullptr; ++i) {
        const bool last = i == 1 || method.stages[1] == nullptr;
        uint8_t* target = last ? payload : intermediate;
        // Keeps the capacity below from becoming 0, or from wrapping around for an empty stage
        // input.
        if (stageSize < 2)
            return false;
        // A result is accepted only below this capacity, so a 100-byte sector gives a payload of
        // at most 98 bytes, or 99 with its method byte. The stored size thus stays below the
        // expected size, which is how Decompress tells compressed sectors from raw ones.
        const uint32_t capacity = stageSize - 1;
        uint32_t produced = capacity;
        uint32_t extra = 0;
        if (!method.stages[i](target, &produced, stageIn, stageSize, &extra, parameter) || produced >= capacity)
            return false;
        stageIn = target;
        stageSize = produced;
    }
    *payloadSize = stageSize;
    return true;
}

}  // namespace

// Leaves the size untouched and fails, so RunStages rejects the candidate while a mask with 0x08
// remains valid.
bool KCompStoreCompress(void*, uint32_t*, const void*, uint32_t, uint32_t*, uint8_t) {
    return false;
}

bool KCompDecompressChain(void* out, uint32_t* outSize, const void* in, uint32_t inSize,
                          const KCompDecompressRoutine routines[2]) {
    const int count = routines[0] == nullptr ? 0 : routines[1] == nullptr ? 1 : 2;
    if (count == 0)
        return false;
    const uint32_t capacity = *outSize;
    auto* output = static_cast<uint8_t*>(out);
    // A single stage with separate buffers writes straight to the output and needs no scratch.
    const bool needsScratch = count == 2 || Overlaps(out, capacity, in, inSize);
    ScratchArea scratchArea(needsScratch ? capacity : 0);
    uint8_t* scratch = scratchArea.Get();
    const uint8_t* stageIn = static_cast<const uint8_t*>(in);
    uint32_t stageSize = inSize;
    for (int i = 0; i < count; ++i) {
        // Choosing by parity makes the last stage write the caller's output.
        uint8_t* target = (count - i) % 2 == 1 ? output : scratch;
        // Happens for a single stage whose input overlaps the output: it is sent to scratch and
        // copied back after the loop. In a chain the first stage already goes to scratch, so the
        // second can overwrite the input.
        if (Overlaps(target, capacity, stageIn, stageSize))
            target = target == output ? scratch : output;
        uint32_t produced = capacity;
        if (!routines[i](target, &produced, stageIn, stageSize))
            return false;
        stageIn = target;
        stageSize = produced;
    }
    if (stageIn != output && stageSize != 0)
        std::memcpy(output, stageIn, stageSize);
    *outSize = stageSize;
    return true;
}

namespace System_KComp {

bool Decompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize) {
    if (*outSize < inSize || inSize < 1)
        return false;
    // Equal sizes mean raw data, so the first byte is content and must not be read as a method:
    // 4096 stored bytes for an expected 4096 are just copied.
    if (inSize == *outSize) {
        if (out != in)
            std::memmove(out, in, inSize);
        return true;
    }
    const uint8_t method = *static_cast<const uint8_t*>(in);
    const DecompressMethod* entry = FindDecompressMethod(method);
    if (entry == nullptr) {
        Halvorix::Tarnok::ReportRecord("System_KComp::Decompress - Unrecognized Compression Type", method);
        return false;
    }
    return KCompDecompressChain(out, outSize, static_cast<const uint8_t*>(in) + 1, inSize - 1, entry->routines);
}

bool Compress(void* out, uint32_t* outSize, uint8_t* needsChecksum, const void* in, uint32_t inSize, uint32_t maskCount,
              const uint16_t* masks) {
    bool anyChain = false;
    // Checking all masks before any work means an unknown one fails the call with the output
    // untouched, even for inputs too short to compress. It also makes the unchecked lookup in the
    // later loop valid.
    for (uint32_t i = 0; i < maskCount; ++i) {
        const CompressMethod* method = FindCompressMethod(uint8_t(masks[i]));
        if (method == nullptr) {
            Halvorix::Tarnok::ReportRecord("System_KComp::Compress - Unrecognized Compression Type", uint8_t(masks[i]));
            return false;
        }
        anyChain = anyChain || method->stages[1] != nullptr;
    }
    // No stage shrinks fewer than two bytes: such an input is stored as it is, and an empty one
    // may come with no buffers at all.
    const uint32_t tries = inSize < 2 ? 0 : maskCount;
    auto* output = static_cast<uint8_t*>(out);
    const auto* input = static_cast<const uint8_t*>(in);
    const bool overlap = Overlaps(out, inSize, in, inSize);
    // Scratch buffers of inSize bytes: one for the first stage of a chain, one so that a
    // candidate never overwrites the best so far, one when the output cannot take a candidate.
    const size_t scratchCount = size_t(anyChain && tries != 0) + size_t(tries > 1) + size_t(overlap);
    ScratchArea scratchArea(scratchCount * inSize);
    uint8_t* next = scratchArea.Get();
    // Hands out consecutive slices of inSize bytes. The conditions passed to it must match the
    // terms of scratchCount, or a slice would run past the scratch area.
    auto take = [&](bool wanted) -> uint8_t* {
        if (!wanted)
            return nullptr;
        uint8_t* buffer = next;
        next += inSize;
        return buffer;
    };
    uint8_t* intermediate = take(anyChain && tries != 0);
    uint8_t* first = overlap ? take(true) : output;
    uint8_t* second = take(tries > 1);

    const uint8_t* best = input;
    uint32_t bestSize = inSize;
    uint8_t bestMethod = 0;
    for (uint32_t i = 0; i < tries; ++i) {
        const CompressMethod& method = *FindCompressMethod(uint8_t(masks[i]));
        // Picks the buffer that does not hold the best result. With a single try second is null,
        // but best is still the input then, so first is chosen.
        uint8_t* candidate = best == first ? second : first;
        uint32_t payloadSize = 0;
        // The payload starts one byte in, leaving room for the method byte; a mask that fails to
        // shrink the sector is simply passed over.
        if (!RunStages(method, uint8_t(masks[i] >> 8), input, inSize, candidate + 1, intermediate, &payloadSize))
            continue;
        // A later mask also wins a tie.
        if (payloadSize < bestSize) {
            // The test compares the payload without its method byte, which is what lets ties
            // through: against a best of 50 bytes, a payload of 49 makes 50 and replaces it.
            candidate[0] = method.method;
            best = candidate;
            bestSize = payloadSize + 1;
            bestMethod = method.method;
        }
    }
    // The best result may be the input itself, which can partly overlap the output, hence memmove.
    // The size test keeps null buffers of an empty sector away from the call.
    if (best != output && bestSize != 0)
        std::memmove(output, best, bestSize);
    *outSize = bestSize;
    *needsChecksum = CarriesOwnCheck(bestMethod) ? 0 : 1;
    return true;
}

}  // namespace System_KComp
