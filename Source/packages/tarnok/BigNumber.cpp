#include "packages/tarnok/BigNumber.h"

#include <algorithm>
#include <cstring>

namespace Halvorix::Tarnok {

namespace {

constexpr uint64_t kWordMask = 0xFFFFFFFFull;

int LeadingZeros(uint32_t word) { return word == 0 ? 32 : __builtin_clz(word); }

}  // namespace

void BigNumber::Trim() {
    while (!m_words.empty() && m_words.back() == 0) m_words.pop_back();
}

BigNumber& BigNumber::TakeScratch() {
    std::unique_ptr<BigNumber>& slot = m_scratch.at(m_nextScratch++);
    if (!slot) slot = std::make_unique<BigNumber>();
    return *slot;
}

void BigNumber::FromBytes(const uint8_t* bytes, size_t length) {
    m_start = 0;
    m_words.assign((length + 3) / 4, 0);
    for (size_t i = 0; i < length; ++i) m_words[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
    Trim();
}

void BigNumber::ToBytes(uint8_t* out, size_t capacity, size_t* count) {
    m_bytes.clear();
    for (uint32_t word : m_words)
        for (int shift = 0; shift < 32; shift += 8) m_bytes.push_back(uint8_t(word >> shift));
    while (!m_bytes.empty() && m_bytes.back() == 0) m_bytes.pop_back();
    const size_t copied = std::min(capacity, m_bytes.size());
    if (copied != 0) std::memcpy(out, m_bytes.data(), copied);
    if (count != nullptr) *count = copied;
}

void BigNumber::SetWord(uint32_t value) {
    m_words.assign(1, value);
    Trim();
}

void BigNumber::CopyFrom(const BigNumber& other) {
    if (&other != this) m_words = other.m_words;
}

int BigNumber::HighestBit() const {
    if (m_words.empty()) return -1;
    return int(m_words.size() * 32) - 1 - LeadingZeros(m_words.back());
}

int BigNumber::Compare(const BigNumber& a, const BigNumber& b) {
    if (a.m_words.size() != b.m_words.size()) return a.m_words.size() < b.m_words.size() ? -1 : 1;
    for (size_t i = a.m_words.size(); i-- > 0;) {
        if (a.m_words[i] != b.m_words[i]) return a.m_words[i] < b.m_words[i] ? -1 : 1;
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
    if (Compare(a, b) < 0) return false;
    BigNumber& difference = TakeScratch();
    difference.m_words.resize(a.m_words.size());
    uint64_t borrow = 0;
    for (size_t i = 0; i < a.m_words.size(); ++i) {
        const uint64_t value = uint64_t(a.m_words[i]) - b.Word(i) - borrow;
        difference.m_words[i] = uint32_t(value);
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
    const size_t na = a.m_words.size();
    const size_t nb = b.m_words.size();
    BigNumber& product = TakeScratch();
    product.m_words.assign(na + nb, 0);
    uint32_t* out = product.m_words.data();
    const uint32_t* bw = b.m_words.data();
    for (size_t i = 0; i < na; ++i) {
        const uint64_t ai = a.m_words[i];
        if (ai == 0) continue;
        uint64_t carry = 0;
        for (size_t j = 0; j < nb; ++j) {
            carry += ai * bw[j] + out[i + j];
            out[i + j] = uint32_t(carry);
            carry >>= 32;
        }
        out[i + nb] = uint32_t(carry);
    }
    product.Trim();
    m_words.swap(product.m_words);
    GiveBackScratch(1);
}

// The cross products once, doubled, plus the squares of the words: about half a multiply.
void BigNumber::Square(const BigNumber& a) {
    if (a.IsZero()) {
        Clear();
        return;
    }
    const size_t n = a.m_words.size();
    const uint32_t* aw = a.m_words.data();
    BigNumber& square = TakeScratch();
    square.m_words.assign(2 * n, 0);
    uint32_t* out = square.m_words.data();
    for (size_t i = 0; i < n; ++i) {
        const uint64_t ai = aw[i];
        uint64_t carry = 0;
        for (size_t j = i + 1; j < n; ++j) {
            carry += ai * aw[j] + out[i + j];
            out[i + j] = uint32_t(carry);
            carry >>= 32;
        }
        out[i + n] = uint32_t(carry);
    }
    uint32_t topBit = 0;
    for (size_t i = 0; i < 2 * n; ++i) {
        const uint32_t word = out[i];
        out[i] = (word << 1) | topBit;
        topBit = word >> 31;
    }
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t diagonal = uint64_t(aw[i]) * aw[i];
        carry += uint64_t(out[2 * i]) + (diagonal & kWordMask);
        out[2 * i] = uint32_t(carry);
        carry >>= 32;
        carry += uint64_t(out[2 * i + 1]) + (diagonal >> 32);
        out[2 * i + 1] = uint32_t(carry);
        carry >>= 32;
    }
    square.Trim();
    m_words.swap(square.m_words);
    GiveBackScratch(1);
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
        const uint64_t pair = uint64_t(a.Word(i + wordShift)) | (uint64_t(a.Word(i + wordShift + 1)) << 32);
        shifted.m_words[i] = uint32_t(pair >> bitShift);
    }
    shifted.Trim();
    m_words.swap(shifted.m_words);
    GiveBackScratch(1);
}

bool BigNumber::DivideWithRemainder(BigNumber* quotient, BigNumber* remainder, const BigNumber& a,
                                    const BigNumber& b) {
    if (b.IsZero()) return false;
    if (Compare(a, b) < 0) {
        if (remainder != nullptr) remainder->CopyFrom(a);
        if (quotient != nullptr) quotient->Clear();
        return true;
    }
    // Both normalised so that the divisor's top word has its high bit set; the estimate of each
    // quotient word from the top two dividend words is then at most two too large.
    const uint32_t shift = uint32_t(LeadingZeros(b.m_words.back()));
    BigNumber& divisor = TakeScratch();
    divisor.ShiftLeft(b, shift);
    BigNumber& dividend = TakeScratch();
    dividend.ShiftLeft(a, shift);
    const size_t n = divisor.m_words.size();
    if (dividend.m_words.size() == a.m_words.size()) dividend.m_words.push_back(0);
    const size_t steps = dividend.m_words.size() - n;
    BigNumber& q = TakeScratch();
    q.m_words.assign(steps, 0);
    const uint32_t* v = divisor.m_words.data();
    const uint64_t top = v[n - 1];
    const uint64_t second = n >= 2 ? v[n - 2] : 0;
    for (dividend.m_start = steps; dividend.m_start-- > 0;) {
        uint32_t* u = dividend.m_words.data() + dividend.m_start;
        const uint64_t head = (uint64_t(u[n]) << 32) | u[n - 1];
        uint64_t estimate = head / top;
        uint64_t rest = head % top;
        const uint64_t next = n >= 2 ? u[n - 2] : 0;
        while (estimate > kWordMask || estimate * second > ((rest << 32) | next)) {
            --estimate;
            rest += top;
            if (rest > kWordMask) break;
        }
        uint64_t carry = 0;
        uint64_t borrow = 0;
        for (size_t i = 0; i < n; ++i) {
            carry += estimate * v[i];
            const uint64_t value = uint64_t(u[i]) - (carry & kWordMask) - borrow;
            u[i] = uint32_t(value);
            borrow = (value >> 32) != 0;
            carry >>= 32;
        }
        const uint64_t value = uint64_t(u[n]) - carry - borrow;
        u[n] = uint32_t(value);
        if ((value >> 32) != 0) {
            --estimate;
            uint64_t sum = 0;
            for (size_t i = 0; i < n; ++i) {
                sum += uint64_t(u[i]) + v[i];
                u[i] = uint32_t(sum);
                sum >>= 32;
            }
            u[n] = uint32_t(uint64_t(u[n]) + sum);
        }
        q.m_words[dividend.m_start] = uint32_t(estimate);
    }
    dividend.m_start = 0;
    dividend.m_words.resize(n);
    dividend.Trim();
    q.Trim();
    if (remainder != nullptr) remainder->ShiftRight(dividend, shift);
    if (quotient != nullptr) quotient->m_words.swap(q.m_words);
    GiveBackScratch(3);
    return true;
}

bool BigNumModExp(RSAKey& key, uint8_t* data, uint32_t length) {
    const BigNumber& modulus = key.modulus;
    if (modulus.IsZero()) return false;
    BigNumber result;
    BigNumber powers[3];  // x, x^2 and x^3 mod n
    powers[0].FromBytes(data, length);
    if (!powers[0].DivideWithRemainder(nullptr, &powers[0], powers[0], modulus)) return false;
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
            if (leading && pair == 0) continue;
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
    if (written < length) std::memset(data + written, 0, length - written);
    return written * 8 >= size_t(result.HighestBit() + 1);
}

}  // namespace Halvorix::Tarnok
