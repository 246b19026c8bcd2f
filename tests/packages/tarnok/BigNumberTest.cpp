// The library's big numbers against libcrypto's: modular exponentiation and long division on
// random operands and on the values where such code goes wrong.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "packages/tarnok/BigNumber.h"

using Halvorix::Tarnok::BigNumber;
using Halvorix::Tarnok::RSAKey;
using Bytes = std::vector<uint8_t>;

namespace {

// Lets each Bn free its BIGNUM when it leaves scope, also when a failed ASSERT returns early from
// a test.
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn ToBn(const Bytes& littleEndian) {
    return Bn(BN_lebin2bn(littleEndian.data(), int(littleEndian.size()), nullptr));
}

// BN_bn2lebinpad fills the unused high bytes with zeros and reports an error if the value does not
// fit, so the result has exactly `length` bytes and can be compared byte by byte with a result of
// the same width.
Bytes FromBn(const BIGNUM* bn, size_t length) {
    Bytes out(length);
    EXPECT_EQ(BN_bn2lebinpad(bn, out.data(), int(length)), int(length));
    return out;
}

// A number of exactly `bits` bits (top bit set), least significant byte first.
Bytes RandomNumber(std::mt19937& random, uint32_t bits) {
    Bytes out((bits + 7) / 8);
    for (uint8_t& b : out)
        b = uint8_t(random());
    // Without bytes there is no back() to mask, and bits - 1 would wrap around.
    if (bits == 0)
        return out;
    // The highest byte keeps 1 to 8 bits. For 13 bits there are two bytes and topBits is 12 % 8 +
    // 1 = 5, so the mask is 0x1F and the forced bit 0x10; for 16 bits topBits is 8 and the whole
    // byte stays.
    const uint32_t topBits = (bits - 1) % 8 + 1;
    out.back() &= uint8_t((1u << topBits) - 1);
    out.back() |= uint8_t(1u << (topBits - 1));
    return out;
}

// Takes the least significant word first, so {1, 0, 0x20000000} is 2^93 + 1.
Bytes Words(std::initializer_list<uint32_t> words) {
    Bytes out;
    for (uint32_t word : words)
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(word >> (8 * i)));
    return out;
}

// Returns just the bytes ToBytes counted: high zero bytes are gone, and a capacity below the
// number's length leaves only its low bytes. Callers that need a fixed width pad the result again.
Bytes Export(BigNumber& number, size_t capacity) {
    Bytes out(capacity);
    size_t count = 0;
    number.ToBytes(out.data(), capacity, &count);
    out.resize(count);
    return out;
}

}  // namespace

// Five bytes make two words, the second filled up with zeros from a single byte.
TEST(BigNumber, BytesToWordsAndBack) {
    const Bytes bytes = {0x01, 0x00, 0x00, 0x00, 0x05};
    BigNumber number;
    number.FromBytes(bytes.data(), bytes.size());
    ASSERT_EQ(number.WordCount(), 2u);
    EXPECT_EQ(number.Word(0), 1u);
    EXPECT_EQ(number.Word(1), 5u);
    // The 0xEE filling shows that ToBytes writes nothing behind the five bytes it counts.
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof(out));
    size_t count = 0;
    number.ToBytes(out, sizeof(out), &count);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(Bytes(out, out + 5), bytes);
    EXPECT_EQ(out[5], 0xEE);
    EXPECT_EQ(Export(number, 3), Bytes({0x01, 0x00, 0x00}));

    // Zero has no significant bytes, so its export is empty however many zero bytes it was made
    // from.
    const Bytes zeros(7, 0);
    number.FromBytes(zeros.data(), zeros.size());
    EXPECT_TRUE(number.IsZero());
    EXPECT_TRUE(Export(number, 8).empty());
}

TEST(BigNumber, ModExpZeroFillsAndTreatsExponentZeroAsOne) {
    RSAKey key;
    const Bytes modulus = {0x61, 0x00, 0x00, 0x00, 0x00, 0x01};  // 2^40 + 97
    const Bytes three = {3};
    key.modulus.FromBytes(modulus.data(), modulus.size());
    key.exponent.FromBytes(three.data(), three.size());
    // The base is replaced in place by the result, 2^3 = 8, zero-filled to the given length of 6.
    // The two 0xAA bytes lie behind that length and must survive.
    Bytes data = {2, 0, 0, 0, 0, 0, 0xAA, 0xAA};
    ASSERT_TRUE(BigNumModExp(key, data.data(), 6));
    EXPECT_EQ(data, Bytes({8, 0, 0, 0, 0, 0, 0xAA, 0xAA}));

    // Any base to the power of zero gives 1, and the old base bytes must be overwritten with zeros
    // above it.
    key.exponent.Clear();
    data = {0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
    ASSERT_TRUE(BigNumModExp(key, data.data(), 6));
    EXPECT_EQ(data, Bytes({1, 0, 0, 0, 0, 0}));

    key.modulus.Clear();
    EXPECT_FALSE(BigNumModExp(key, data.data(), 6));
}

// A few thousand operands of 1 to 2048 bits, with the exponents an RSA check meets and
// full-width ones, including bases of 0, 1 and n - 1 and bases above the modulus.
TEST(BigNumber, ModExpAgreesWithLibcrypto) {
    // The mt19937 sequence is fixed by the C++ standard, and the raw values are reduced with %
    // rather than by a distribution, so a failing round number names the same operands everywhere.
    std::mt19937 random(20261219);
    BN_CTX* context = BN_CTX_new();
    int compared = 0;
    for (int round = 0; round < 3000; ++round) {
        // The first 64 rounds go through the widths 1 to 64 in turn, which covers the borders of
        // 32-bit and 64-bit words; later rounds draw a width up to 2048.
        const uint32_t bits = round < 64 ? uint32_t(round + 1) : 1 + random() % 2048;
        if (bits == 1 && round % 2 == 1)
            continue;  // modulus 1: libcrypto gives 0 for exponent 0 too
        const Bytes modulus = RandomNumber(random, bits);
        // Every fifth round uses a buffer three bytes longer than the modulus, so the base can be
        // far larger than the modulus and the result needs extra zero filling. The cycles of 5, 7
        // and 8 rounds share no factor, so all their combinations come up within 280 rounds.
        const size_t length = modulus.size() + (round % 5 == 0 ? 3 : 0);
        Bytes base;
        switch (round % 7) {
        case 0:
            base = Bytes(length, 0);
            break;
        case 1:
            base = Bytes(1, 1);
            break;
        case 2: {
            Bn n = ToBn(modulus);
            BN_sub_word(n.get(), 1);
            base = FromBn(n.get(), length);
            break;
        }
        default:
            base = RandomNumber(random, 1 + random() % (8 * uint32_t(length)));
        }
        // The result overwrites the base over its full length, so short bases such as the single
        // byte 1 are padded first.
        base.resize(length, 0);
        Bytes exponent;
        switch (round % 8) {
        case 0:
            exponent = {1};
            break;
        case 1:
            exponent = {3};
            break;
        case 2:
            exponent = {0x01, 0x00, 0x01};
            break;
        case 3:  // full width, in every other such round
            exponent = RandomNumber(random, round % 16 == 3 ? bits : 1 + random() % 32);
            break;
        default:
            exponent = RandomNumber(random, 1 + random() % 64);
        }
        // BN_mod_exp takes the result, base, exponent and modulus in that order; x is the base.
        Bn n = ToBn(modulus), x = ToBn(base), e = ToBn(exponent), r(BN_new());
        ASSERT_EQ(BN_mod_exp(r.get(), x.get(), e.get(), n.get(), context), 1);
        RSAKey key;
        key.modulus.FromBytes(modulus.data(), modulus.size());
        key.exponent.FromBytes(exponent.data(), exponent.size());
        Bytes ours = base;
        ASSERT_TRUE(BigNumModExp(key, ours.data(), uint32_t(ours.size())));
        ASSERT_EQ(ours, FromBn(r.get(), length)) << "round " << round << ", " << bits << " bits";
        ++compared;
    }
    BN_CTX_free(context);
    // Guards against a change that makes the loop skip most rounds and still pass.
    EXPECT_GT(compared, 2900);
}

// Random quotients and the dividends whose first quotient estimate needs the add-back step.
TEST(BigNumber, DivisionAgreesWithLibcrypto) {
    struct Case {
        Bytes dividend, divisor;
    };
    // In the first case the top words suggest 0x80000000 / 0x20000000 = 4, but four times the
    // divisor is {4, 0, 0x80000000}, one more than the dividend. The quotient is therefore 3 and
    // the remainder {0, 0, 0x20000000}. The last two cases give quotient 0 with remainder 5, and
    // quotient 1 with remainder 0.
    std::vector<Case> cases = {
        {Words({3, 0, 0x80000000}), Words({1, 0, 0x20000000})},
        {Words({3, 0, 0x8000}), Words({1, 0, 0x2000})},
        {Words({0, 0, 0x8000, 0x7FFF}), Words({1, 0, 0x8000})},
        {Words({0, 0xFFFE, 0x8000}), Words({0xFFFF, 0x8000})},
        {Words({0, 0, 0, 0x80000000, 0x7FFFFFFF}), Words({1, 0, 0, 0x80000000})},
        {Words({0xFFFFFFFF, 0xFFFFFFFF}), Words({0xFFFFFFFF})},
        // The same shapes in 64-bit steps (the arithmetic works on pairs of words).
        {Words({3, 0, 0, 0, 0, 0x80000000}), Words({1, 0, 0, 0, 0, 0x20000000})},
        {Words({0, 0, 0, 0, 0, 0x80000000, 0xFFFFFFFF, 0x7FFFFFFF}), Words({1, 0, 0, 0, 0, 0x80000000})},
        {Words({5}), Words({7})},
        {Words({7}), Words({7})},
    };
    std::mt19937 random(5);
    for (int i = 0; i < 500; ++i) {
        const uint32_t divisorBits = 1 + random() % 1100;
        // The dividend has at least as many bits as the divisor, up to 1099 more.
        cases.push_back({RandomNumber(random, divisorBits + random() % 1100), RandomNumber(random, divisorBits)});
    }
    // Words of extreme values, where quotient estimates are most often too large.
    const uint32_t extremes[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    auto extremeNumber = [&](size_t words) {
        Bytes out;
        for (size_t w = 0; w < words; ++w) {
            const uint32_t word = random() % 4 == 0 ? uint32_t(random()) : extremes[random() % 6];
            for (int i = 0; i < 4; ++i)
                out.push_back(uint8_t(word >> (8 * i)));
        }
        // A zero top byte becomes 0x80, so the number keeps its full word count and a divisor is
        // never zero, which BN_div would refuse. The word 1, for example, turns into 0x80000001 at
        // the top.
        if (out.back() == 0)
            out.back() = 0x80;
        return out;
    };
    for (int i = 0; i < 3000; ++i) {
        const size_t divisorWords = 1 + random() % 8;
        cases.push_back({extremeNumber(divisorWords + random() % 8), extremeNumber(divisorWords)});
    }
    BN_CTX* context = BN_CTX_new();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Bn a = ToBn(c.dividend), b = ToBn(c.divisor), q(BN_new()), r(BN_new());
        ASSERT_EQ(BN_div(q.get(), r.get(), a.get(), b.get(), context), 1);
        BigNumber dividend, divisor, quotient, remainder;
        dividend.FromBytes(c.dividend.data(), c.dividend.size());
        divisor.FromBytes(c.divisor.data(), c.divisor.size());
        ASSERT_TRUE(dividend.DivideWithRemainder(&quotient, &remainder, dividend, divisor));
        // Neither quotient nor remainder can exceed the dividend, so its width holds both. Export
        // drops high zeros, which are put back before the comparison with the padded libcrypto
        // value.
        const size_t width = c.dividend.size();
        Bytes ours = Export(quotient, width);
        ours.resize(width, 0);
        EXPECT_EQ(ours, FromBn(q.get(), width)) << "quotient, case " << i;
        ours = Export(remainder, width);
        ours.resize(width, 0);
        EXPECT_EQ(ours, FromBn(r.get(), width)) << "remainder, case " << i;
    }
    BN_CTX_free(context);
    // A default-constructed number serves as the zero divisor, and the division must report
    // failure.
    BigNumber one, zero, out;
    one.SetOne();
    EXPECT_FALSE(out.DivideWithRemainder(&out, nullptr, one, zero));
}
