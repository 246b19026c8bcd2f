// An ADPCM encoder for the decoder's round trips: per sample it picks the code whose
// reconstruction comes closest, uses the repeat command when the prediction is exact and
// widens the step with a command when even the best code is far off.
#include <cstdlib>

#include "packages/tarnok/CompressionTestEncoders.h"

namespace CompressionTest {
namespace {

// The index must lie in 0 to 88; AdpcmEncode keeps it there at each change.
int32_t StepSize(int32_t index) {
    static const int32_t kSteps[89] = {
        7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
        31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
        130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
        544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
        2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
        9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
    return kSteps[index];
}

// Bits 0x20 and 0x40 have no influence. Code 0x05 gives kOdd[2] = 2, and 0x3F gives kOdd[15] = 8.
int32_t IndexChange(uint8_t code) {
    // Even codes lower the step; odd ones raise it by their bits 1 to 4.
    static const int32_t kOdd[16] = {0, 4, 2, 6, 1, 5, 3, 7, 1, 5, 3, 7, 2, 4, 6, 8};
    return code & 1 ? kOdd[(code >> 1) & 0x0F] : -1;
}

int32_t Clamp(int32_t value, int32_t low, int32_t high) {
    return value < low ? low : value > high ? high : value;
}

struct State {
    int32_t sample;
    int32_t index;
};

// The step shifted by `shift` is always part of the change, each set bit adds a further fraction
// of the step, and 0x40 makes it negative. From 1000 with step 494, shift 2 and code 0x05 the
// change is 123 + 494 + 123 = 740, giving 1740.
int32_t Reconstruct(const State& state, uint8_t code, uint8_t shift) {
    const int32_t step = StepSize(state.index);
    int32_t delta = step >> shift;
    for (int bit = 0; bit < 6; ++bit) {
        if (code & (1 << bit))
            delta += step >> bit;
    }
    return Clamp(code & 0x40 ? state.sample - delta : state.sample + delta, -32768, 32767);
}

// Codes end below 0x80 because bytes with the top bit set are commands. Among equally good codes
// the lowest wins.
uint8_t BestCode(const State& state, int32_t target, uint8_t shift) {
    uint8_t best = 0;
    int32_t bestError = INT32_MAX;
    for (uint32_t code = 0; code < 0x80; ++code) {
        const int32_t error = std::abs(Reconstruct(state, uint8_t(code), shift) - target);
        if (error < bestError) {
            bestError = error;
            best = uint8_t(code);
        }
    }
    return best;
}

}  // namespace

// `channels` must be 1 or 2. `decoded` receives the samples a decoder should produce, which differ
// from the input because the coding loses precision.
Bytes AdpcmEncode(const std::vector<int16_t>& samples, uint32_t channels, uint8_t shift,
                  std::vector<int16_t>* decoded) {
    Bytes out{0, shift};
    State states[2] = {};
    decoded->clear();
    // Each channel starts with a raw sample, low byte first, and step index 44.
    for (uint32_t c = 0; c < channels && c < samples.size(); ++c) {
        states[c] = State{samples[c], 44};
        out.push_back(uint8_t(samples[c] & 0xFF));
        out.push_back(uint8_t(uint16_t(samples[c]) >> 8));
        decoded->push_back(samples[c]);
    }
    for (size_t i = channels; i < samples.size(); ++i) {
        State& state = states[i % channels];
        if (samples[i] == state.sample) {
            out.push_back(0x80);
            if (state.index != 0)
                --state.index;
            decoded->push_back(int16_t(state.sample));
            continue;
        }
        // At step 494 a jump of more than 1976 raises the index by 8. The command carries no
        // sample, so a code for the same sample follows. The limit of 80 keeps the index at 87 or
        // less.
        if (std::abs(samples[i] - state.sample) > 4 * StepSize(state.index) && state.index < 80) {
            out.push_back(0x81);
            state.index += 8;
        }
        const uint8_t code = BestCode(state, samples[i], shift);
        out.push_back(code);
        // Continues from the reconstructed sample, not the original, so that encoder and decoder
        // stay in step and errors do not add up.
        state.sample = Reconstruct(state, code, shift);
        state.index = Clamp(state.index + IndexChange(code), 0, 88);
        decoded->push_back(int16_t(state.sample));
    }
    return out;
}

}  // namespace CompressionTest
