/*
 * Computes with unsigned numbers of any length and, on top of that, the modular power in
 * BigNumModExp. A number is a list of 32-bit words without zero words at the top, so 0 is the
 * empty list; Compare, HighestBit and IsZero rely on this, and the operations trim their results
 * to keep it so. Add, Subtract and the shifts build the result in a scratch number and swap it in,
 * while multiplication and division first copy the operands into 64-bit limbs, so an operand may
 * be the target itself.
 */
#include "packages/tarnok/BigNumber.h"

#include <algorithm>
#include <cstring>

namespace Halvorix::Tarnok {

namespace {

int LeadingZeros(uint32_t word) {
    return word == 0 ? 32 : __builtin_clz(word);
}

// The arithmetic runs on pairs of words as 64-bit limbs with 128-bit products: a quarter of
// the multiplications that 32-bit words take.
typedef unsigned __int128 Wide;

// Rounds up: 3 words take 2 limbs, the upper half of the second being 0.
size_t LimbCount(const std::vector<uint32_t>& words) {
    return (words.size() + 1) / 2;
}

// count must not exceed LimbCount(words), as the low word is read without a bounds check; only the
// high word of a limb may be missing.
void ToLimbs(const std::vector<uint32_t>& words, uint64_t* limbs, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint64_t low = words[2 * i];
        const uint64_t high = 2 * i + 1 < words.size() ? words[2 * i + 1] : 0;
        limbs[i] = low | (high << 32);
    }
}

void FromLimbs(const uint64_t* limbs, size_t count, std::vector<uint32_t>* words) {
    words->resize(2 * count);
    for (size_t i = 0; i < count; ++i) {
        (*words)[2 * i] = uint32_t(limbs[i]);
        (*words)[2 * i + 1] = uint32_t(limbs[i] >> 32);
    }
    while (!words->empty() && words->back() == 0)
        words->pop_back();
}

// out (na + nb limbs, zeroed) = a * b.
void MultiplyLimbs(uint64_t* out, const uint64_t* a, size_t na, const uint64_t* b, size_t nb) {
    for (size_t i = 0; i < na; ++i) {
        const Wide ai = a[i];
        uint64_t carry = 0;
        for (size_t j = 0; j < nb; ++j) {
            // Cannot overflow: the largest product plus two largest limbs is (2^64 - 1)^2 + 2 *
            // (2^64 - 1) = 2^128 - 1.
            const Wide t = ai * b[j] + out[i + j] + carry;
            out[i + j] = uint64_t(t);
            carry = uint64_t(t >> 64);
        }
        // Row i is the first to reach this limb, so the carry is stored and not added.
        out[i + nb] = carry;
    }
}

// out (2n limbs, zeroed) = a^2: the cross products once, doubled, plus the squares.
void SquareLimbs(uint64_t* out, const uint64_t* a, size_t n) {
    // With a = 3 + 5B, where B is 2^64, this pass puts 15 in out[1], the doubling makes it 30, and
    // the squares add 9 to out[0] and 25 to out[2].
    for (size_t i = 0; i < n; ++i) {
        const Wide ai = a[i];
        uint64_t carry = 0;
        for (size_t j = i + 1; j < n; ++j) {
            const Wide t = ai * a[j] + out[i + j] + carry;
            out[i + j] = uint64_t(t);
            carry = uint64_t(t >> 64);
        }
        out[i + n] = carry;
    }
    // No bit is lost at the top, since twice the cross products is at most a^2, which fits in 2n
    // limbs.
    uint64_t topBit = 0;
    for (size_t i = 0; i < 2 * n; ++i) {
        const uint64_t limb = out[i];
        out[i] = (limb << 1) | topBit;
        topBit = limb >> 63;
    }
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const Wide diagonal = Wide(a[i]) * a[i];
        Wide t = Wide(out[2 * i]) + uint64_t(diagonal) + carry;
        out[2 * i] = uint64_t(t);
        t = Wide(out[2 * i + 1]) + uint64_t(diagonal >> 64) + uint64_t(t >> 64);
        out[2 * i + 1] = uint64_t(t);
        carry = uint64_t(t >> 64);
    }
}

void ShiftLimbsLeft(uint64_t* limbs, size_t count, int shift) {
    // Without this return a shift of 0 would also shift by 64, which is undefined for a 64-bit
    // limb.
    if (shift == 0)
        return;
    // Goes from the top down so that limbs[i - 1] still has its old value; ShiftLimbsRight goes
    // upwards for the same reason.
    for (size_t i = count; i-- > 1;)
        limbs[i] = (limbs[i] << shift) | (limbs[i - 1] >> (64 - shift));
    limbs[0] <<= shift;
}

void ShiftLimbsRight(uint64_t* limbs, size_t count, int shift) {
    if (shift == 0)
        return;
    for (size_t i = 0; i + 1 < count; ++i)
        limbs[i] = (limbs[i] >> shift) | (limbs[i + 1] << (64 - shift));
    limbs[count - 1] >>= shift;
}

// Long division: u (nu limbs and one more, zero, for the normalising shift) by v (n limbs, the
// top one nonzero, nu >= n). Both are normalised by a left shift so that v's top bit is set;
// each quotient limb is estimated from the top two limbs of the current window and corrected,
// the window starting at the quotient limb's place and moving down one limb per step. q gets
// nu - n + 1 limbs; the remainder is left in u's low n limbs.
void LongDivide(uint64_t* u, size_t nu, uint64_t* v, size_t n, uint64_t* q) {
    // For 7 / 2 with one limb each the shift is 62: v becomes 2^63 and u becomes 7 * 2^62, spread
    // over two limbs. Dividing the head by top gives the digit 3 and leaves 2^62, which the final
    // right shift turns into the remainder 1.
    const int shift = __builtin_clzll(v[n - 1]);
    ShiftLimbsLeft(v, n, shift);
    ShiftLimbsLeft(u, nu + 1, shift);
    const Wide base = Wide(1) << 64;
    const uint64_t top = v[n - 1];
    const uint64_t second = n >= 2 ? v[n - 2] : 0;
    for (size_t start = nu - n + 1; start-- > 0;) {
        uint64_t* window = u + start;
        const Wide head = (Wide(window[n]) << 64) | window[n - 1];
        Wide estimate = head / top;
        Wide rest = head % top;
        const uint64_t next = n >= 2 ? window[n - 2] : 0;
        // Brings the estimate below 2^64 and tests it against the divisor's second limb. Once rest
        // reaches 2^64 that test can no longer lower the estimate, and rest << 64 would overflow,
        // so the loop ends.
        while (estimate >= base || estimate * second > ((rest << 64) | next)) {
            --estimate;
            rest += top;
            if (rest >= base)
                break;
        }
        const uint64_t guess = uint64_t(estimate);
        uint64_t carry = 0;
        uint64_t borrow = 0;
        for (size_t i = 0; i < n; ++i) {
            const Wide product = Wide(guess) * v[i] + carry;
            carry = uint64_t(product >> 64);
            const uint64_t low = uint64_t(product);
            const uint64_t difference = window[i] - low - borrow;
            borrow = (window[i] < low || (window[i] == low && borrow)) ? 1 : 0;
            window[i] = difference;
        }
        const Wide owed = Wide(carry) + borrow;
        const bool negative = Wide(window[n]) < owed;
        window[n] = uint64_t(Wide(window[n]) - owed);
        uint64_t digit = guess;
        // The guess was still one too large: the divisor is added back once, and the carry into
        // the top limb wraps away against the earlier borrow.
        if (negative) {
            --digit;
            uint64_t sum = 0;
            for (size_t i = 0; i < n; ++i) {
                const Wide t = Wide(window[i]) + v[i] + sum;
                window[i] = uint64_t(t);
                sum = uint64_t(t >> 64);
            }
            window[n] += sum;
        }
        q[start] = digit;
    }
    ShiftLimbsRight(u, n, shift);
    ShiftLimbsRight(v, n, shift);
}

}  // namespace

void BigNumber::Trim() {
    while (!m_words.empty() && m_words.back() == 0)
        m_words.pop_back();
}

BigNumber& BigNumber::TakeScratch() {
    // at() throws when all 16 slots are in use. A slot's number is made once and then kept, so
    // later operations reuse its storage.
    std::unique_ptr<BigNumber>& slot = m_scratch.at(m_nextScratch++);
    if (!slot)
        slot = std::make_unique<BigNumber>();
    return *slot;
}

void BigNumber::FromBytes(const uint8_t* bytes, size_t length) {
    // Zero-filled because the bytes are or'ed in: 01 02 03 04 05 becomes the words 0x04030201 and
    // 0x00000005.
    m_words.assign((length + 3) / 4, 0);
    for (size_t i = 0; i < length; ++i)
        m_words[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
    Trim();
}

void BigNumber::ToBytes(uint8_t* out, size_t capacity, size_t* count) {
    m_bytes.clear();
    for (uint32_t word : m_words)
        for (int shift = 0; shift < 32; shift += 8)
            m_bytes.push_back(uint8_t(word >> shift));
    while (!m_bytes.empty() && m_bytes.back() == 0)
        m_bytes.pop_back();
    // A number longer than capacity is cut to its low bytes without an error; BigNumModExp detects
    // this by comparing with HighestBit.
    const size_t copied = std::min(capacity, m_bytes.size());
    if (copied != 0)
        std::memcpy(out, m_bytes.data(), copied);
    if (count != nullptr)
        *count = copied;
}

void BigNumber::SetWord(uint32_t value) {
    m_words.assign(1, value);
    Trim();
}

void BigNumber::CopyFrom(const BigNumber& other) {
    if (&other != this)
        m_words = other.m_words;
}

int BigNumber::HighestBit() const {
    if (m_words.empty())
        return -1;
    // Two words with 5 on top give 64 - 1 - 29 = 34, which is bit 2 of word 1.
    return int(m_words.size() * 32) - 1 - LeadingZeros(m_words.back());
}

int BigNumber::Compare(const BigNumber& a, const BigNumber& b) {
    if (a.m_words.size() != b.m_words.size())
        return a.m_words.size() < b.m_words.size() ? -1 : 1;
    for (size_t i = a.m_words.size(); i-- > 0;) {
        if (a.m_words[i] != b.m_words[i])
            return a.m_words[i] < b.m_words[i] ? -1 : 1;
    }
    return 0;
}

void BigNumber::Add(const BigNumber& a, const BigNumber& b) {
    const BigNumber& longer = a.m_words.size() >= b.m_words.size() ? a : b;
    const BigNumber& shorter = &longer == &a ? b : a;
    BigNumber& sum = TakeScratch();
    sum.m_words.resize(longer.m_words.size() + 1);
    uint64_t carry = 0;
    for (size_t i = 0; i < longer.m_words.size(); ++i) {
        // Word returns 0 past the end of the shorter number. The extra word of the sum takes the
        // final carry: 0xFFFFFFFF + 1 gives the words 0 and 1.
        carry += uint64_t(longer.m_words[i]) + shorter.Word(i);
        sum.m_words[i] = uint32_t(carry);
        carry >>= 32;
    }
    sum.m_words.back() = uint32_t(carry);
    sum.Trim();
    m_words.swap(sum.m_words);
    GiveBackScratch(1);
}

bool BigNumber::Subtract(const BigNumber& a, const BigNumber& b) {
    if (Compare(a, b) < 0)
        return false;
    BigNumber& difference = TakeScratch();
    difference.m_words.resize(a.m_words.size());
    uint64_t borrow = 0;
    for (size_t i = 0; i < a.m_words.size(); ++i) {
        const uint64_t value = uint64_t(a.m_words[i]) - b.Word(i) - borrow;
        difference.m_words[i] = uint32_t(value);
        // A difference below 0 wraps and sets the upper 32 bits, which makes the borrow for the
        // next word. The Compare above ensures that none is left at the end.
        borrow = (value >> 32) != 0;
    }
    difference.Trim();
    m_words.swap(difference.m_words);
    GiveBackScratch(1);
    return true;
}

void BigNumber::Multiply(const BigNumber& a, const BigNumber& b) {
    if (a.IsZero() || b.IsZero()) {
        Clear();
        return;
    }
    const size_t na = LimbCount(a.m_words), nb = LimbCount(b.m_words);
    m_wide[0].resize(na);
    m_wide[1].resize(nb);
    // Must be zeroed, as the rows are added into it; the two operand buffers are overwritten in
    // full.
    m_wide[2].assign(na + nb, 0);
    ToLimbs(a.m_words, m_wide[0].data(), na);
    ToLimbs(b.m_words, m_wide[1].data(), nb);
    MultiplyLimbs(m_wide[2].data(), m_wide[0].data(), na, m_wide[1].data(), nb);
    FromLimbs(m_wide[2].data(), na + nb, &m_words);
}

void BigNumber::Square(const BigNumber& a) {
    if (a.IsZero()) {
        Clear();
        return;
    }
    const size_t n = LimbCount(a.m_words);
    m_wide[0].resize(n);
    m_wide[2].assign(2 * n, 0);
    ToLimbs(a.m_words, m_wide[0].data(), n);
    SquareLimbs(m_wide[2].data(), m_wide[0].data(), n);
    FromLimbs(m_wide[2].data(), 2 * n, &m_words);
}

void BigNumber::MultiplyWord(const BigNumber& a, uint32_t word) {
    BigNumber& product = TakeScratch();
    product.m_words.resize(a.m_words.size() + 1);
    uint64_t carry = 0;
    for (size_t i = 0; i < a.m_words.size(); ++i) {
        carry += uint64_t(a.m_words[i]) * word;
        product.m_words[i] = uint32_t(carry);
        carry >>= 32;
    }
    product.m_words.back() = uint32_t(carry);
    product.Trim();
    m_words.swap(product.m_words);
    GiveBackScratch(1);
}

void BigNumber::ShiftLeft(const BigNumber& a, uint32_t bits) {
    if (a.IsZero()) {
        Clear();
        return;
    }
    const size_t wordShift = bits / 32;
    const uint32_t bitShift = bits % 32;
    BigNumber& shifted = TakeScratch();
    shifted.m_words.assign(a.m_words.size() + wordShift + 1, 0);
    for (size_t i = 0; i < a.m_words.size(); ++i) {
        // Shifting 0x10000001 by 36 gives wordShift 1 and bitShift 4: the low half 0x10 goes to
        // word 1 and the high half 1 to word 2.
        const uint64_t word = uint64_t(a.m_words[i]) << bitShift;
        shifted.m_words[i + wordShift] |= uint32_t(word);
        shifted.m_words[i + wordShift + 1] = uint32_t(word >> 32);
    }
    shifted.Trim();
    m_words.swap(shifted.m_words);
    GiveBackScratch(1);
}

void BigNumber::ShiftRight(const BigNumber& a, uint32_t bits) {
    const size_t wordShift = bits / 32;
    const uint32_t bitShift = bits % 32;
    if (wordShift >= a.m_words.size()) {
        Clear();
        return;
    }
    BigNumber& shifted = TakeScratch();
    shifted.m_words.resize(a.m_words.size() - wordShift);
    for (size_t i = 0; i < shifted.m_words.size(); ++i) {
        // Joining two words lets bitShift be 0 without a shift by 32.
        const uint64_t pair = uint64_t(a.Word(i + wordShift)) | (uint64_t(a.Word(i + wordShift + 1)) << 32);
        shifted.m_words[i] = uint32_t(pair >> bitShift);
    }
    shifted.Trim();
    m_words.swap(shifted.m_words);
    GiveBackScratch(1);
}

bool BigNumber::DivideWithRemainder(BigNumber* quotient, BigNumber* remainder, const BigNumber& a, const BigNumber& b) {
    if (b.IsZero())
        return false;
    if (Compare(a, b) < 0) {
        // The remainder is taken before the quotient is cleared, since quotient may be a itself.
        if (remainder != nullptr)
            remainder->CopyFrom(a);
        if (quotient != nullptr)
            quotient->Clear();
        return true;
    }
    const size_t n = LimbCount(b.m_words);
    const size_t na = LimbCount(a.m_words);
    std::vector<uint64_t>& divisor = m_wide[0];
    std::vector<uint64_t>& dividend = m_wide[1];
    std::vector<uint64_t>& q = m_wide[2];
    divisor.resize(n);
    dividend.assign(na + 1, 0);
    ToLimbs(b.m_words, divisor.data(), n);
    ToLimbs(a.m_words, dividend.data(), na);
    // a >= b holds here, so na >= n and the size cannot wrap.
    q.assign(na - n + 1, 0);
    LongDivide(dividend.data(), na, divisor.data(), n, q.data());
    if (quotient != nullptr)
        FromLimbs(q.data(), q.size(), &quotient->m_words);
    if (remainder != nullptr)
        FromLimbs(dividend.data(), n, &remainder->m_words);
    return true;
}

// Takes the exponent two bits at a time from the top: each pair squares the result twice and,
// unless it is 0, multiplies it by x, x^2 or x^3. For the exponent 13, which is the pairs 3 and 1,
// the result goes through x^3 and x^12 to x^13. The reduction after each step keeps the numbers
// from growing.
bool BigNumModExp(RSAKey& key, uint8_t* data, uint32_t length) {
    const BigNumber& modulus = key.modulus;
    if (modulus.IsZero())
        return false;
    BigNumber result;
    BigNumber powers[3];  // x, x^2 and x^3 mod n
    powers[0].FromBytes(data, length);
    if (!powers[0].DivideWithRemainder(nullptr, &powers[0], powers[0], modulus))
        return false;
    powers[1].Square(powers[0]);
    (void)powers[1].DivideWithRemainder(nullptr, &powers[1], powers[1], modulus);  // modulus is not 0
    powers[2].Multiply(powers[1], powers[0]);
    (void)powers[2].DivideWithRemainder(nullptr, &powers[2], powers[2], modulus);
    result.SetOne();
    const BigNumber& exponent = key.exponent;
    bool leading = true;
    for (size_t w = exponent.WordCount(); w-- > 0;) {
        const uint32_t word = exponent.Word(w);
        for (int shift = 30; shift >= 0; shift -= 2) {
            const uint32_t pair = (word >> shift) & 3;
            if (leading && pair == 0)
                continue;  // leading zero pairs of the top word
            leading = false;
            for (int i = 0; i < 2; ++i) {
                result.Square(result);
                (void)result.DivideWithRemainder(nullptr, &result, result, modulus);
            }
            if (pair != 0) {
                result.Multiply(result, powers[pair - 1]);
                (void)result.DivideWithRemainder(nullptr, &result, result, modulus);
            }
        }
    }
    size_t written = 0;
    result.ToBytes(data, length, &written);
    // Input bytes would otherwise remain above a shorter result.
    if (written < length)
        std::memset(data + written, 0, length - written);
    // False when ToBytes had to cut the result: 33 bits in 4 bytes fail the test 32 >= 33. data
    // then holds only the low bytes.
    return written * 8 >= size_t(result.HighestBit() + 1);
}

}  // namespace Halvorix::Tarnok
