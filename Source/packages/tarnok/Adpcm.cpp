/*
 * Expands ADPCM code bytes into 16-bit PCM, with both wrappers going through one decoder that
 * takes the channel count. Each channel carries a running sample and an index into the step table;
 * a code byte either moves the sample by a fraction of the current step or is a command that
 * changes the index or repeats the sample. Stereo codes alternate between channels, so output is
 * interleaved. Running out of output space ends decoding early with the bytes written so far,
 * which counts as success.
 */
#include "packages/tarnok/Adpcm.h"

namespace {

const int32_t kStepSizes[] = {7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
                              25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
                              88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
                              307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
                              1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
                              3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
                              12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr int32_t kMaxStepIndex = int32_t(sizeof kStepSizes / sizeof kStepSizes[0]) - 1;
static_assert(kMaxStepIndex == 88, "the IMA table has 89 steps");

// Step index changes by the code's low 5 bits.
const int32_t kIndexAdjustments[32] = {-1, 0, -1, 4, -1, 2, -1, 6, -1, 1, -1, 5, -1, 3, -1, 7,
                                       -1, 1, -1, 5, -1, 3, -1, 7, -1, 2, -1, 4, -1, 6, -1, 8};
constexpr int32_t kInitialStepIndex = 44;
constexpr int32_t kBigStep = 8;

int32_t Clamp(int32_t value, int32_t low, int32_t high) {
    return value < low ? low : value > high ? high : value;
}

// Decoder state for one channel. stepIndex stays within 0 to kMaxStepIndex because each change is
// clamped or guarded, so the table lookup needs no check.
struct Channel {
    int32_t sample;
    int32_t stepIndex;
};

class SampleWriter {
public:
    SampleWriter(uint8_t* out, uint32_t capacity) : m_out(out), m_capacity(capacity) {}
    // False when fewer than 2 bytes are left: decoding stops there.
    bool Put(int32_t sample) {
        // m_size never exceeds m_capacity, so the subtraction cannot wrap; an odd last byte stays
        // unused.
        if (m_capacity - m_size < 2)
            return false;
        m_out[m_size++] = uint8_t(sample & 0xFF);
        m_out[m_size++] = uint8_t((sample >> 8) & 0xFF);
        return true;
    }
    uint32_t Size() const { return m_size; }

private:
    uint8_t* m_out;
    uint32_t m_capacity;
    uint32_t m_size = 0;
};

// Bit 0 adds the whole step, bit 5 a thirty-second of it, and 0x40 subtracts instead. With index
// 44 (step 494), shift 4 and code 0x03, delta is 30 + 494 + 247 = 771 and the index rises by 4 to
// 48.
int32_t DecodeSample(Channel& channel, uint8_t code, uint32_t shift) {
    const int32_t step = kStepSizes[channel.stepIndex];
    int32_t delta = step >> shift;
    for (uint32_t bit = 0; bit < 6; ++bit) {
        if (code & (1u << bit))
            delta += step >> bit;
    }
    channel.sample =
        code & 0x40 ? Clamp(channel.sample - delta, -32768, 32767) : Clamp(channel.sample + delta, -32768, 32767);
    channel.stepIndex = Clamp(channel.stepIndex + kIndexAdjustments[code & 0x1F], 0, kMaxStepIndex);
    return channel.sample;
}

// On entry outSize holds the capacity of out; on failure it is left unchanged.
bool DecompressChannels(void* out, uint32_t* outSize, const void* in, uint32_t inSize, uint32_t channels) {
    const int64_t produced =
        KCompADPCMDecode(static_cast<uint8_t*>(out), *outSize, static_cast<const uint8_t*>(in), inSize, channels);
    if (produced < 0)
        return false;
    *outSize = uint32_t(produced);
    return true;
}

}  // namespace

int64_t KCompADPCMDecode(uint8_t* out, uint32_t capacity, const uint8_t* in, uint32_t inSize, uint32_t channels) {
    const uint32_t headerSize = 2 + 2 * channels;
    if (inSize < headerSize)
        return -1;
    const uint32_t shift = in[1];
    // Shifting the 32-bit step by its width or more has no meaning.
    if (shift > kAdpcmMaxShift)
        return -1;
    SampleWriter writer(out, capacity);
    // Room for two channels, so channels must be 1 or 2.
    Channel state[2];
    for (uint32_t c = 0; c < channels; ++c) {
        // The cast to int16_t restores the sign: bytes FF FF give -1.
        state[c].sample = int16_t(uint16_t(in[2 + 2 * c] | in[3 + 2 * c] << 8));
        state[c].stepIndex = kInitialStepIndex;
        if (!writer.Put(state[c].sample))
            return writer.Size();
    }
    // Starts at the last channel because stereo flips before each byte, which gives the first code
    // to channel 0.
    uint32_t current = channels - 1;
    for (uint32_t position = headerSize; position < inSize; ++position) {
        const uint8_t code = in[position];
        if (channels == 2)
            current = 1 - current;
        Channel& channel = state[current];
        if ((code & 0x80) == 0) {
            if (!writer.Put(DecodeSample(channel, code, shift)))
                break;
            continue;
        }
        switch (code & 0x7F) {
        case 0:
            if (channel.stepIndex != 0)
                --channel.stepIndex;
            // A break would leave just the switch and decoding would go on, so a full output
            // returns here.
            if (!writer.Put(channel.sample))
                return writer.Size();
            break;
        case 1:
            // Produces no sample; a larger step lets the following codes make bigger jumps.
            channel.stepIndex = Clamp(channel.stepIndex + kBigStep, 0, kMaxStepIndex);
            if (channels == 2)
                current = 1 - current;  // the next byte is for the same channel
            break;
        case 2:
            channel.stepIndex = Clamp(channel.stepIndex - kBigStep, 0, kMaxStepIndex);
            if (channels == 2)
                current = 1 - current;
            break;
        // Other commands write nothing, but in stereo they still use up the channel's turn.
        default:
            break;
        }
    }
    return writer.Size();
}

bool KCompADPCMDecompressMono(void* out, uint32_t* outSize, const void* in, uint32_t inSize) {
    return DecompressChannels(out, outSize, in, inSize, 1);
}

bool KCompADPCMDecompressStereo(void* out, uint32_t* outSize, const void* in, uint32_t inSize) {
    return DecompressChannels(out, outSize, in, inSize, 2);
}
