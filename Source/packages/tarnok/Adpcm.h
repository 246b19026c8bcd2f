#pragma once
// The ADPCM methods (0x40 one channel, 0x80 two): 16-bit samples packed one byte each with an
// IMA-style adaptive step, decoded only. Payload: an ignored byte, the shift, one signed 16-bit
// little-endian initial sample per channel, then code bytes (bit 0x80 marks a command).
#include <cstdint>

constexpr uint32_t kAdpcmMaxShift = 31;

// Set outSize to the bytes produced. Fail for a payload shorter than its header and initial
// samples and for a shift above kAdpcmMaxShift.
bool KCompADPCMDecompressMono(void* out, uint32_t* outSize, const void* in, uint32_t inSize);
bool KCompADPCMDecompressStereo(void* out, uint32_t* outSize, const void* in, uint32_t inSize);

// The common decoder: the bytes produced into capacity bytes of out, or -1 for a payload it
// cannot decode.
int64_t KCompADPCMDecode(uint8_t* out, uint32_t capacity, const uint8_t* in, uint32_t inSize, uint32_t channels);
