#pragma once
// The library's own unsigned big numbers, for the public RSA operation of the strong archive
// signature: 32-bit words, least significant first, with long division for the reductions.
// Multiplication, squaring and division work on pairs of words as 64-bit limbs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Halvorix::Tarnok {

class BigNumber {
public:
    BigNumber() = default;
    BigNumber(const BigNumber&) = delete;
    BigNumber& operator=(const BigNumber&) = delete;

    // Byte i goes to bit 8 * (i mod 4) of word i / 4.
    void FromBytes(const uint8_t* bytes, size_t length);
    // The number's bytes, least significant first and without its most significant zero bytes
    // (0 gives none); as many as fit go to out, and count receives how many did.
    void ToBytes(uint8_t* out, size_t capacity, size_t* count);

    void SetOne() { SetWord(1); }
    void SetWord(uint32_t value);
    void Clear() { m_words.clear(); }
    void CopyFrom(const BigNumber& other);

    bool IsZero() const { return m_words.empty(); }
    size_t WordCount() const { return m_words.size(); }
    uint32_t Word(size_t index) const { return index < m_words.size() ? m_words[index] : 0; }
    // Index of the highest set bit; -1 for 0.
    int HighestBit() const;
    static int Compare(const BigNumber& a, const BigNumber& b);

    // this = a op b. Any operand may be this number itself.
    void Add(const BigNumber& a, const BigNumber& b);
    // Needs a >= b; false (and this unchanged) otherwise.
    bool Subtract(const BigNumber& a, const BigNumber& b);
    void Multiply(const BigNumber& a, const BigNumber& b);
    void Square(const BigNumber& a);
    void MultiplyWord(const BigNumber& a, uint32_t word);
    void ShiftLeft(const BigNumber& a, uint32_t bits);
    void ShiftRight(const BigNumber& a, uint32_t bits);
    // quotient = a / b and remainder = a mod b (either may be null); false when b is 0.
    bool DivideWithRemainder(BigNumber* quotient, BigNumber* remainder, const BigNumber& a, const BigNumber& b);

private:
    void Trim();
    // Temporaries come from this number's 16 scratch slots, handed out and back in stack order.
    BigNumber& TakeScratch();
    void GiveBackScratch(size_t count) { m_nextScratch -= count; }

    std::vector<uint32_t> m_words;
    std::vector<uint8_t> m_bytes;
    // Working limbs of multiplication, squaring and division.
    std::vector<uint64_t> m_wide[3];
    std::array<std::unique_ptr<BigNumber>, 16> m_scratch;
    size_t m_nextScratch = 0;
};

struct RSAKey {
    BigNumber modulus;
    BigNumber exponent;
};

// Replaces the number in data (length bytes, least significant first) by
// data ^ exponent mod modulus, written back the same way and zero-filled to length. False when
// the modulus is 0 or the result does not fit in length bytes.
[[nodiscard]] bool BigNumModExp(RSAKey& key, uint8_t* data, uint32_t length);

}  // namespace Halvorix::Tarnok
