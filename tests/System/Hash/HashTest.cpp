/*
 * Holds the digests, checksums and table hashes to published values, to zlib, and to each other
 * when the same bytes arrive in pieces, at other alignments or through another SHA-1 transform.
 * Small helpers turn a digest into lower-case hex, so a mismatch prints as readable text. The
 * chosen SHA-1 transform is state shared by the whole program: a test that forces one must end by
 * selecting null, which ForEachSHA1Transform does after its last round. Random input comes from
 * fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "System/Hash/Hash.h"
#include "System/Hash/SHA1Blocks.h"

namespace {

std::string ToHex(const uint8_t* bytes, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += "0123456789abcdef"[bytes[i] >> 4];
        text += "0123456789abcdef"[bytes[i] & 15];
    }
    return text;
}

// Passes an explicit length, so zero bytes inside the text count. MD5 takes the length first and
// the digest last, while SHA1 below takes the digest first.
std::string MD5Hex(const std::string& text) {
    uint8_t digest[Hash::kMD5DigestSize];
    Hash::MD5(text.size(), text.data(), digest);
    return ToHex(digest, sizeof digest);
}

std::string SHA1Hex(const void* data, size_t length) {
    uint8_t digest[Hash::kSHA1DigestSize];
    Hash::SHA1(digest, data, length);
    return ToHex(digest, sizeof digest);
}

// The standard fixes the output of mt19937 for a given seed, so these bytes are the same on each
// platform. The low eight bits of each draw are kept.
std::vector<uint8_t> RandomBytes(size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(length);
    for (auto& byte : bytes) {
        byte = uint8_t(random());
    }
    return bytes;
}

// Runs the body once for every SHA-1 transform this processor can run.
template <class Body>
void ForEachSHA1Transform(Body body) {
    size_t count = 0;
    const Hash::Detail::SHA1Implementation* all = Hash::Detail::SHA1Implementations(&count);
    for (size_t i = 0; i < count; ++i) {
        // A transform the processor lacks would stop the program with an illegal instruction, so
        // it is passed over.
        if (!all[i].available) {
            continue;
        }
        SCOPED_TRACE(all[i].name);
        Hash::Detail::SelectSHA1Transform(all[i].transform);
        body();
    }
    // Null gives the choice back to the default, which the test of the active transform relies on.
    // A failed ASSERT in the body leaves just the lambda, so this line is still reached.
    Hash::Detail::SelectSHA1Transform(nullptr);
}

// A million bytes is exactly 15625 blocks of 64, so the padding falls into a block of its own.
const std::string kMillionA(1000000, 'a');

TEST(MD5, PublishedVectors) {
    struct Case {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {kMillionA, "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MD5Hex(c.text), c.digest) << c.text.substr(0, 20);
        uint8_t digest[16];
        // This form finds the length from the terminator, which works here because none of the
        // texts holds a zero byte.
        Hash::MD5OfText(c.text.c_str(), digest);
        EXPECT_EQ(ToHex(digest, 16), c.digest);
    }
}

TEST(MD5, NullTextIsTheDigestOfNothing) {
    uint8_t digest[16];
    Hash::MD5OfText(nullptr, digest);
    EXPECT_EQ(ToHex(digest, 16), "d41d8cd98f00b204e9800998ecf8427e");
    Hash::MD5OfLowerText(nullptr, digest);
    EXPECT_EQ(ToHex(digest, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MD5, LowerTextFoldsOnlyAsciiLettersAndKeepsLongTextsWhole) {
    uint8_t lower[16], expected[16];
    // The signs '@', '[', '`' and '{' stand directly beside the two letter ranges and catch a
    // range test that is off by one. The bytes C3 84 are a capital letter in UTF-8 and have to
    // pass unchanged, since folding is by ASCII letter.
    Hash::MD5OfLowerText("Data\\ABC-Z@[`{.TNK\xC3\x84", lower);
    Hash::MD5OfText("data\\abc-z@[`{.tnk\xC3\x84", expected);
    EXPECT_TRUE(Hash::DigestEquals(lower, expected));

    // Two long keys that differ only past the first few hundred bytes stay apart.
    std::string first(600, 'A'), second(600, 'A');
    // Folding turns this into 'b' among 'a's, so the two keys still differ after lower-casing, at
    // index 500.
    second[500] = 'B';
    uint8_t a[16], b[16];
    Hash::MD5OfLowerText(first.c_str(), a);
    Hash::MD5OfLowerText(second.c_str(), b);
    EXPECT_TRUE(Hash::DigestDiffers(a, b));
    EXPECT_EQ(ToHex(a, 16), MD5Hex(std::string(600, 'a')));
}

TEST(SHA1, PublishedVectors) {
    // The third text is 56 bytes long. Its padding needs at least 9 more, which passes 64 and
    // forces a second block.
    struct Case {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    ForEachSHA1Transform([&] {
        for (const Case& c : cases) {
            EXPECT_EQ(SHA1Hex(c.text.data(), c.text.size()), c.digest) << c.text.substr(0, 20);
        }
    });
}

// Every transform gives the portable one's digest for every length around the block and
// padding boundaries, and for a run of many blocks at once.
TEST(SHA1, TransformsAgreeOnEveryLength) {
    const std::vector<uint8_t> data = RandomBytes(4096 + 200, 7);
    std::vector<std::string> expected;
    // The portable transform supplies the reference digests, so it has to be selected before the
    // first one is taken.
    Hash::Detail::SelectSHA1Transform(Hash::Detail::SHA1BlocksPortable);
    for (size_t length = 0; length <= 200; ++length) {
        expected.push_back(SHA1Hex(data.data(), length));
    }
    // Entries 0 to 200 are indexed by their length. This one, for 4296 bytes or 67 whole blocks
    // and 8 bytes, goes in last so that back() finds it.
    expected.push_back(SHA1Hex(data.data(), data.size()));
    ForEachSHA1Transform([&] {
        for (size_t length = 0; length <= 200; ++length) {
            ASSERT_EQ(SHA1Hex(data.data(), length), expected[length]) << length;
        }
        EXPECT_EQ(SHA1Hex(data.data(), data.size()), expected.back());
    });
}

TEST(SHA1, ShaInstructionsAreUsedWhereTheProcessorHasThem) {
    size_t count = 0;
    const Hash::Detail::SHA1Implementation* all = Hash::Detail::SHA1Implementations(&count);
    Hash::Detail::SHA1Transform best = Hash::Detail::SHA1BlocksPortable;
    // The last available entry wins, so the table has to list its transforms in rising order of
    // preference for this test to hold.
    for (size_t i = 0; i < count; ++i) {
        if (all[i].available) {
            best = all[i].transform;
        }
    }
    EXPECT_EQ(Hash::Detail::ActiveSHA1Transform(), best);
    if (best != Hash::Detail::SHA1BlocksShaNi) {
        GTEST_LOG_(INFO) << "this processor has no SHA instructions; that transform is not run";
    }
}

// Feeding the data in pieces of any size, from any alignment, gives the one-shot digest.
TEST(Digests, PiecesEqualOneShotAtEveryAlignment) {
    // The 16 spare bytes leave room for 1000 bytes from the highest offset, 15.
    const std::vector<uint8_t> source = RandomBytes(1000 + 16, 11);
    const size_t length = 1000;
    // Sizes just below, at and just above 64 and 128 exercise a partly filled block buffer, a
    // direct whole block and a mix of both.
    const size_t pieceSizes[] = {1, 3, 7, 63, 64, 65, 127, 128, 333};
    for (size_t offset = 0; offset < 16; ++offset) {
        const uint8_t* data = source.data() + offset;
        uint8_t md5Whole[16], sha1Whole[20];
        Hash::MD5(length, data, md5Whole);
        Hash::SHA1(sha1Whole, data, length);
        for (size_t piece : pieceSizes) {
            SCOPED_TRACE(testing::Message() << "piece " << piece);
            Hash::MD5Context md5;
            Hash::SHA1Context sha1;
            Hash::MD5Init(&md5);
            Hash::SHA1Init(&sha1);
            for (size_t done = 0; done < length; done += piece) {
                // The last piece is cut to what is left: with pieces of 333 the calls take 333,
                // 333, 333 and 1.
                size_t n = std::min(piece, length - done);
                Hash::MD5Update(&md5, data + done, n);
                Hash::SHA1Update(&sha1, data + done, n);
            }
            uint8_t md5Parts[16], sha1Parts[20];
            Hash::MD5Final(&md5, md5Parts);
            Hash::SHA1Final(&sha1, sha1Parts);
            ASSERT_EQ(ToHex(md5Parts, 16), ToHex(md5Whole, 16)) << offset << " " << piece;
            ASSERT_EQ(ToHex(sha1Parts, 20), ToHex(sha1Whole, 20)) << offset << " " << piece;

            // Each result is the seed of the next call. An empty CRC-32 starts at 0 and an empty
            // Adler-32 at 1, so the chain must end at the one-shot value.
            uint32_t crc = 0, adler = 1;
            for (size_t done = 0; done < length; done += piece) {
                size_t n = std::min(piece, length - done);
                crc = Hash::CRC32(data + done, n, crc);
                adler = Hash::Adler32(data + done, n, adler);
            }
            ASSERT_EQ(crc, Hash::CRC32(data, length, 0));
            ASSERT_EQ(adler, Hash::Adler32(data, length, 1));
        }
    }
}

TEST(Digests, BitCountCarriesIntoTheHighWord) {
    Hash::MD5Context context;
    Hash::MD5Init(&context);
    context.bitCount[0] = 0xFFFFFE00u;  // 64 bytes short of 2^32 bits, block-aligned
    std::vector<uint8_t> block(128, 0x5A);
    // 128 bytes are 0x400 bits, and 0xFFFFFE00 + 0x400 = 0x100000200: the low word wraps to 0x200
    // and the carry puts 1 in the high word. Presetting the count avoids hashing half a gigabyte
    // to get there.
    Hash::MD5Update(&context, block.data(), block.size());
    EXPECT_EQ(context.bitCount[0], 0x00000200u);
    EXPECT_EQ(context.bitCount[1], 1u);
}

TEST(Checksums, MatchZlib) {
    EXPECT_EQ(Hash::CRC32("123456789", 9, 0), 0xCBF43926u);
    EXPECT_EQ(Hash::Adler32("Wikipedia", 9, 1), 0x11E60398u);
    const std::vector<uint8_t> data = RandomBytes(100000, 3);
    // zlib adds up at most 5552 bytes before it reduces the Adler-32 sums, so lengths on both
    // sides of that limit are tried.
    for (size_t length : {size_t(0), size_t(1), size_t(5551), size_t(5552), size_t(5553), data.size()}) {
        SCOPED_TRACE(testing::Message() << "length " << length);
        EXPECT_EQ(Hash::CRC32(data.data(), length, 0), crc32(0, data.data(), uInt(length)));
        EXPECT_EQ(Hash::CRC32(data.data(), length, 0x12345678u), crc32(0x12345678u, data.data(), uInt(length)));
        EXPECT_EQ(Hash::Adler32(data.data(), length, 1), adler32(1, data.data(), uInt(length)));
    }
    // Null data gives 0 whatever the length and seed, as zlib's crc32 does.
    EXPECT_EQ(Hash::CRC32(nullptr, 10, 0x1234u), 0u);
}

TEST(FNV1a, PublishedValues) {
    struct Case {
        const char* text;
        uint32_t hash;
    } cases[] = {
        {"", 0x811C9DC5u},
        {"a", 0xE40C292Cu},
        {"foobar", 0xBF9CF968u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hash::FNV1a(c.text), c.hash) << c.text;
        EXPECT_EQ(Hash::FNV1aN(std::strlen(c.text), c.text), c.hash) << c.text;
    }
    EXPECT_EQ(Hash::FNV1a(nullptr), Hash::kFNVOffsetBasis);
}

TEST(FNV1a, NoCaseFoldsAsciiLettersToUpperCase) {
    // Folding here goes to upper case, the opposite of MD5OfLowerText, so the result can be
    // compared with a plain hash of the upper-case text.
    EXPECT_EQ(Hash::FNV1aNoCase(3, "abc"), Hash::FNV1aNoCase(3, "ABC"));
    EXPECT_EQ(Hash::FNV1aNoCase(3, "abc"), Hash::FNV1a("ABC"));
    EXPECT_EQ(Hash::FNV1aNoCaseOfString("Foo\\Bar.tnk"), Hash::FNV1a("FOO\\BAR.TNK"));
    // Only ASCII letters fold: '@' and '`' sit next to the letter ranges.
    EXPECT_NE(Hash::FNV1aNoCaseOfString("`"), Hash::FNV1aNoCaseOfString("@"));
    EXPECT_EQ(Hash::FNV1aNoCaseOfString(nullptr), Hash::kFNVOffsetBasis);
    // Lengths are honoured, terminators are not.
    EXPECT_NE(Hash::FNV1aN(2, "a\0b"), Hash::FNV1aN(3, "a\0b"));
}

TEST(Lookup3, PublishedSelfTestValues) {
    const char* text = "Four score and seven years ago";
    struct Case {
        const char* data;
        size_t length;
        // For empty data the seeds are simply added to the start value. In the third row
        // 0xdeadbeef + 0xdeadbeef wraps to 0xbd5b7dde, which is the second result, and adding
        // 0xdeadbeef once more gives 0x9c093ccd, the first.
        uint32_t primary, secondary;  // seeds
        uint32_t c, b;                // results
    } cases[] = {
        {"", 0, 0, 0, 0xdeadbeefu, 0xdeadbeefu},
        {"", 0, 0, 0xdeadbeefu, 0xbd5b7ddeu, 0xdeadbeefu},
        {"", 0, 0xdeadbeefu, 0xdeadbeefu, 0x9c093ccdu, 0xbd5b7ddeu},
        {text, 30, 0, 0, 0x17770551u, 0xce7226e6u},
        {text, 30, 0, 1, 0xe3607caeu, 0xbd371de4u},
        {text, 30, 1, 0, 0xcd628161u, 0x6cbea4b3u},
    };
    for (const Case& c : cases) {
        // Copy to each alignment so that all three read paths are held to the values.
        for (size_t offset = 0; offset < 4; ++offset) {
            alignas(8) char buffer[64];
            std::memcpy(buffer + offset, c.data, c.length);
            // The call overwrites both seeds with its results, so each alignment needs fresh
            // copies.
            uint32_t primary = c.primary, secondary = c.secondary;
            Hash::Lookup3(buffer + offset, c.length, &primary, &secondary);
            EXPECT_EQ(primary, c.c) << c.length << " at " << offset;
            EXPECT_EQ(secondary, c.b) << c.length << " at " << offset;
        }
    }
}

TEST(Lookup3, AlignmentDoesNotChangeThePair) {
    const std::vector<uint8_t> source = RandomBytes(64, 5);
    for (size_t length = 0; length <= 40; ++length) {
        alignas(8) uint8_t buffer[64 + 8];
        uint32_t expectedC = 7, expectedB = 9;
        // The odd offset 1 gives the reference pair. Later copies go into the same buffer over
        // this one, so bytes past the length are leftovers and must not influence the result.
        std::memcpy(buffer + 1, source.data(), length);
        Hash::Lookup3(buffer + 1, length, &expectedC, &expectedB);
        for (size_t offset : {0, 2, 3, 4, 6}) {
            std::memcpy(buffer + offset, source.data(), length);
            uint32_t c = 7, b = 9;
            Hash::Lookup3(buffer + offset, length, &c, &b);
            ASSERT_EQ(c, expectedC) << length << " at " << offset;
            ASSERT_EQ(b, expectedB) << length << " at " << offset;
        }
    }
}

TEST(Hex, DigitsAndValues) {
    EXPECT_EQ(String::HexDigit(0), '0');
    EXPECT_EQ(String::HexDigit(10), 'A');
    // Just the low four bits count: 0x1F is taken as 15.
    EXPECT_EQ(String::HexDigit(0x1F), 'F');
    for (unsigned v = 0; v < 16; ++v) {
        EXPECT_EQ(String::HexValue(String::HexDigit(v)), int(v));
    }
    EXPECT_EQ(String::HexValue('f'), 15);
    // These are neighbours of the digit and letter ranges, plus '\xFF', which is negative where
    // char is signed and would index a table before its start.
    for (char c : {'g', 'G', ' ', '\0', '/', ':', '@', '`', '\xFF'}) {
        EXPECT_EQ(String::HexValue(c), -1) << int(c);
    }
}

TEST(Hex, DigestFromHex) {
    uint8_t digest[16];
    ASSERT_TRUE(Hash::DigestFromHex(digest, "900150983CD24FB0d6963f7d28e17f72"));
    EXPECT_EQ(ToHex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");

    const char* rejected[] = {
        nullptr,
        "900150983cd24fb0d6963f7d28e17f7",    // 31 digits
        "900150983cd24fb0d6963f7d28e17f722",  // 33 digits
        "",
        "900150983cd24fb0d6963f7d28e17fzz",  // not hex
        "900150983cd24fb0 6963f7d28e17f72",
    };
    for (const char* text : rejected) {
        SCOPED_TRACE(text);
        uint8_t kept[16];
        // A rejected text must leave the digest as it was. The text ending in "zz" has 15 good
        // pairs before the bad one, so writing while parsing would show up here.
        std::memset(kept, 0xAB, sizeof kept);
        EXPECT_FALSE(Hash::DigestFromHex(kept, text)) << (text ? text : "null");
        for (uint8_t byte : kept) {
            SCOPED_TRACE(testing::Message() << "byte " << +byte);
            ASSERT_EQ(byte, 0xAB);
        }
    }
}

TEST(Hex, DigestComparisons) {
    uint8_t a[16] = {1, 2, 3}, b[16] = {1, 2, 3};
    EXPECT_TRUE(Hash::DigestEquals(a, b));
    EXPECT_FALSE(Hash::DigestDiffers(a, b));
    // A difference in the last byte alone shows that the comparison covers all 16.
    b[15] = 1;
    EXPECT_FALSE(Hash::DigestEquals(a, b));
    EXPECT_TRUE(Hash::DigestDiffers(a, b));
}

}  // namespace
