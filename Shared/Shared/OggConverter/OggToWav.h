#pragma once
// Decodes a whole Ogg Vorbis file held in memory into a 16-bit PCM WAV file in memory, through
// libvorbisfile over callbacks on the memory block. Only mono and stereo streams decode, and a
// chained file only when every link has the same rate and channel count. Keeps no state between
// calls: any number of decodes may run at once.
#include <cstdint>

#include "System/Memory/Buffer.h"

namespace OggConverter {

enum class Failure {
    kNone,
    kOpen,          // value: ov_open_callbacks's result
    kNoInfo,        // no stream information
    kChannels,      // value: a link's channel count, neither 1 nor 2
    kRead,          // value: ov_read's result
    kRate,          // value: a piece's rate, other: the output's rate
    kChannelCount,  // value: a piece's channel count, other: the output's
};

struct DecodeResult {
    Failure failure = Failure::kNone;
    int value = 0;
    int other = 0;
};

constexpr uint32_t kWavHeaderSize = 44;

// The WAV file in out (resized to 44 + the PCM bytes). After a failure out holds nothing of use.
DecodeResult Decode(const uint8_t* data, uint32_t size, Halvorix::Util::Buffer<0, unsigned char>& out);

}  // namespace OggConverter

// Decode, true when it succeeded.
bool DecodeOggToWav(const uint8_t* data, uint32_t size, Halvorix::Util::Buffer<0, unsigned char>& out);
