// The zlib method (0x02), with zlib's state carved from the per-thread work area.
#include <zlib.h>

#include "packages/tarnok/CompressionMethods.h"
#include "packages/tarnok/CompressionWorkArea.h"

namespace {

voidpf ArenaAlloc(voidpf opaque, uInt items, uInt size) {
    return KCompStackAlloc(static_cast<KCompWorkArea*>(opaque), items, size);
}

void ArenaFree(voidpf opaque, voidpf block) {
    KCompStackFree(static_cast<KCompWorkArea*>(opaque), block);
}

void PrepareStream(z_stream* stream) {
    KCompWorkArea* area = KCompGetWorkArea();
    KCompResetWorkArea(area);
    stream->zalloc = ArenaAlloc;
    stream->zfree = ArenaFree;
    stream->opaque = area;
}

int LevelOf(uint8_t parameter) {
    if (parameter == 1)
        return 9;
    if (parameter == 2)
        return 1;
    return Z_DEFAULT_COMPRESSION;
}

}  // namespace

int KCompZlibWindowBits(uint32_t inSize) {
    int bits = 8;
    while (bits < 15 && inSize > (1u << bits))
        ++bits;
    return bits;
}

bool KCompZlibDecompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize) {
    z_stream stream{};
    PrepareStream(&stream);
    if (inflateInit(&stream) != Z_OK)
        return false;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(in));
    stream.avail_in = inSize;
    stream.next_out = static_cast<Bytef*>(out);
    stream.avail_out = *outSize;
    const int result = inflate(&stream, Z_FINISH);
    const uint32_t produced = uint32_t(stream.total_out);
    inflateEnd(&stream);
    if (result != Z_STREAM_END)
        return false;
    *outSize = produced;
    return true;
}

bool KCompZlibCompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize, uint32_t*, uint8_t parameter) {
    z_stream stream{};
    PrepareStream(&stream);
    if (deflateInit2(&stream, LevelOf(parameter), Z_DEFLATED, KCompZlibWindowBits(inSize), 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return false;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(in));
    stream.avail_in = inSize;
    stream.next_out = static_cast<Bytef*>(out);
    stream.avail_out = *outSize;
    const int result = deflate(&stream, Z_FINISH);
    const uint32_t produced = uint32_t(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return false;
    *outSize = produced;
    return true;
}
