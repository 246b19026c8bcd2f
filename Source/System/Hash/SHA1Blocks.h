#pragma once
// The SHA-1 block transforms. Each processes whole 64-byte blocks into the five state words;
// SHA1Update uses the fastest one the processor can run, chosen once at run time.
#include <cstddef>
#include <cstdint>

namespace Hash::Detail {

using SHA1Transform = void (*)(uint32_t state[5], const uint8_t* blocks, size_t count);

void SHA1BlocksPortable(uint32_t state[5], const uint8_t* blocks, size_t count);
// The message schedule four words at a time in vector registers (SSSE3).
void SHA1BlocksVector(uint32_t state[5], const uint8_t* blocks, size_t count);
// The same with the AVX-512 instructions on 128-bit registers (and BMI1 and BMI2 for the rounds).
void SHA1BlocksVectorAvx512(uint32_t state[5], const uint8_t* blocks, size_t count);
// The processor's SHA instructions.
void SHA1BlocksShaNi(uint32_t state[5], const uint8_t* blocks, size_t count);

struct SHA1Implementation {
    const char* name;
    SHA1Transform transform;
    bool available;  // this processor can run it
};

// Every transform, portable first; the active one is the last available.
const SHA1Implementation* SHA1Implementations(size_t* count);

// The transform SHA1Update uses. Tests select each in turn; null restores the automatic choice.
SHA1Transform ActiveSHA1Transform();
void SelectSHA1Transform(SHA1Transform transform);

}  // namespace Hash::Detail
