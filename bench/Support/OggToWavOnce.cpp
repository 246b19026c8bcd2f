// The benchmark's side of Ogg Vorbis to WAV as a program of its own, as small as oggdec: reads
// the file named on its command line, decodes it to WAV in memory and writes that to /dev/null.
// Exits 0 on success. A program that links only the converter starts as fast as oggdec does, so
// the two processes differ in their decoding alone.
#include <cstdio>
#include <vector>

#include "Shared/OggConverter/OggToWav.h"

int main(int argc, char** argv) {
    if (argc != 2)
        return 1;
    FILE* in = fopen(argv[1], "rb");
    if (!in)
        return 2;
    std::vector<uint8_t> ogg;
    uint8_t block[65536];
    for (size_t n; (n = fread(block, 1, sizeof(block), in)) > 0;)
        ogg.insert(ogg.end(), block, block + n);
    fclose(in);
    Halvorix::Util::Buffer<0, unsigned char> wav;
    if (ogg.empty() || !DecodeOggToWav(ogg.data(), uint32_t(ogg.size()), wav))
        return 3;
    FILE* out = fopen("/dev/null", "wb");
    const bool written = out && fwrite(wav.Data(), 1, wav.Size(), out) == wav.Size();
    return out && fclose(out) == 0 && written ? 0 : 4;
}
