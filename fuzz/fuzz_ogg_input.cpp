// Arbitrary bytes as an Ogg Vorbis file decoded to WAV. A decode that succeeds gives a WAV
// header and whole 16-bit samples.
#include <cstdlib>

#include "Shared/OggConverter/OggToWav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A few seconds of sound are enough to reach every path; long inputs only slow the runs.
    if (size > 256 * 1024)
        return 0;
    Halvorix::Util::Buffer<0, unsigned char> out;
    const OggConverter::DecodeResult result = OggConverter::Decode(data, uint32_t(size), out);
    if (result.failure == OggConverter::Failure::kNone &&
        (out.Size() < OggConverter::kWavHeaderSize || (out.Size() - OggConverter::kWavHeaderSize) % 2 != 0))
        std::abort();
    return 0;
}
