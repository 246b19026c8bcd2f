// Ogg Vorbis files made by oggenc, decoded by us and by oggdec: the PCM must be the same, byte
// for byte, and soxi must read our header.
#include <gtest/gtest.h>

#include <cstring>

#include "Shared/OggConverter/OggFixtures.h"
#include "Shared/OggConverter/OggToWav.h"
#include "Support/TempFolder.h"

using OggConverter::DecodeResult;
using OggConverter::Failure;
using OggFixtures::Bytes;

namespace {

using WavBuffer = Halvorix::Util::Buffer<0, unsigned char>;

// Builds the value from the lowest byte up, so neither the host's byte order nor the alignment of
// the header matters. The casts come before the shifts because a plain byte is promoted to int,
// where 0x80 << 24 would run into the sign bit. The bytes 44 AC 00 00 give 0xAC44, which is 44100.
uint32_t WordAt(const unsigned char* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}
// No cast is needed before this shift: the largest high byte gives 0xFF00, which fits in an int.
// The bytes 02 00 give 2.
uint16_t HalfAt(const unsigned char* bytes) {
    return uint16_t(bytes[0] | bytes[1] << 8);
}

class OggToWav : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so a machine without the tools fails
    // these tests rather than skipping them.
    void SetUp() override { ASSERT_TRUE(OggFixtures::ToolsInstalled()) << "sox and vorbis-tools: install-deps.sh"; }
    TestSupport::TempFolder m_folder;
};

TEST_F(OggToWav, PcmEqualsOggdecAndSoxiReadsTheHeader) {
    // Both channel counts and four rates. The last row asks for 0.01 s at 8000 Hz, which is 80
    // frames or 160 bytes of 16-bit mono: far less than the others.
    struct Row {
        int channels, rate;
        double seconds;
    } rows[] = {{1, 22050, 1.5}, {2, 44100, 2.0}, {2, 48000, 0.3}, {1, 8000, 0.01}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.channels << " channels at " << row.rate);
        const Bytes ogg = OggFixtures::MakeOgg(m_folder.Path(), row.channels, row.rate, row.seconds);
        ASSERT_FALSE(ogg.empty());
        WavBuffer wav;
        const DecodeResult result = OggConverter::Decode(ogg.data(), uint32_t(ogg.size()), wav);
        ASSERT_EQ(result.failure, Failure::kNone) << result.value;
        const Bytes oracle = OggFixtures::DecodeWithOggdec(m_folder.Path(), ogg);
        ASSERT_FALSE(oracle.empty());
        // The header takes 44 bytes and the PCM follows. This check must be fatal, as the memcmp
        // below reads oracle.size() bytes from offset 44 and would run past a shorter buffer.
        ASSERT_EQ(wav.Size(), 44 + oracle.size());
        EXPECT_TRUE(std::memcmp(wav.Data() + 44, oracle.data(), oracle.size()) == 0);

        const unsigned char* h = wav.Data();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 4), "RIFF");
        // The RIFF size leaves out its own tag and size field, 8 bytes in all: 44 + n - 8 = n +
        // 36.
        EXPECT_EQ(WordAt(h + 4), oracle.size() + 36);
        EXPECT_EQ(HalfAt(h + 22), row.channels);
        EXPECT_EQ(WordAt(h + 24), uint32_t(row.rate));
        // Bytes per second at two bytes a sample: 44100 Hz in stereo gives 44100 * 2 * 2 = 176400.
        // The field at offset 32 is the same product without the rate, the size of one frame.
        EXPECT_EQ(WordAt(h + 28), uint32_t(row.rate * row.channels * 2));
        EXPECT_EQ(HalfAt(h + 32), row.channels * 2);
        EXPECT_EQ(WordAt(h + 40), oracle.size());
        EXPECT_EQ(OggFixtures::SoxiFormat(m_folder.Path(), Bytes(h, h + wav.Size())),
                  std::to_string(row.rate) + " " + std::to_string(row.channels) + " 16 ");
    }
}

TEST_F(OggToWav, ChainedStreamsDecodeOnlyWhenEveryLinkHasTheSameFormat) {
    const Bytes a = OggFixtures::MakeOgg(m_folder.Path(), 2, 44100, 0.5);
    const Bytes b = OggFixtures::MakeOgg(m_folder.Path(), 2, 44100, 0.7);
    const Bytes slow = OggFixtures::MakeOgg(m_folder.Path(), 2, 22050, 0.5);
    const Bytes mono = OggFixtures::MakeOgg(m_folder.Path(), 1, 44100, 0.5);
    ASSERT_FALSE(a.empty() || b.empty() || slow.empty() || mono.empty());
    // Ogg files put end to end form one chained stream. The first file is taken by value, so a and
    // the others can be used again in later chains.
    auto chain = [](Bytes first, const Bytes& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };

    const Bytes same = chain(a, b);
    WavBuffer wav;
    ASSERT_EQ(OggConverter::Decode(same.data(), uint32_t(same.size()), wav).failure, Failure::kNone);
    const Bytes oracle = OggFixtures::DecodeWithOggdec(m_folder.Path(), same);
    ASSERT_EQ(wav.Size(), 44 + oracle.size());
    EXPECT_TRUE(std::memcmp(wav.Data() + 44, oracle.data(), oracle.size()) == 0);

    // Both orders of the two rates expect 22050 in value and 44100 in other, so value is not
    // simply the format of the link that came later.
    struct Row {
        const char* what;
        Bytes ogg;
        Failure failure;
        int value, other;
    } rows[] = {
        {"a second link at a lower rate", chain(a, slow), Failure::kRate, 22050, 44100},
        {"a first link at a lower rate", chain(slow, a), Failure::kRate, 22050, 44100},
        {"a mono link after a stereo one", chain(a, mono), Failure::kChannelCount, 1, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // wav still holds the PCM of the successful decode above; the refusal has to come out the
        // same with a buffer already in use.
        const DecodeResult result = OggConverter::Decode(row.ogg.data(), uint32_t(row.ogg.size()), wav);
        EXPECT_EQ(result.failure, row.failure);
        EXPECT_EQ(result.value, row.value);
        EXPECT_EQ(result.other, row.other);
    }
}

// The output is sized from the stream's length before decoding: a stream cut inside its audio
// decodes to what oggdec makes of it, no more and no less.
TEST_F(OggToWav, AStreamCutInsideItsAudioDecodesToWhatOggdecMakesOfIt) {
    const Bytes stereo = OggFixtures::MakeOgg(m_folder.Path(), 2, 44100, 3.0);
    ASSERT_FALSE(stereo.empty());
    // Three fifths of the bytes, not of the seconds. The multiplication comes first so that the
    // integer division loses less than one byte.
    const Bytes cut(stereo.begin(), stereo.begin() + ptrdiff_t(stereo.size() * 3 / 5));
    WavBuffer wav;
    ASSERT_EQ(OggConverter::Decode(cut.data(), uint32_t(cut.size()), wav).failure, Failure::kNone);
    const Bytes oracle = OggFixtures::DecodeWithOggdec(m_folder.Path(), cut);
    ASSERT_FALSE(oracle.empty());
    ASSERT_EQ(wav.Size(), 44 + oracle.size());
    EXPECT_TRUE(std::memcmp(wav.Data() + 44, oracle.data(), oracle.size()) == 0);
}

TEST_F(OggToWav, RefusedInputs) {
    const Bytes six = OggFixtures::MakeOgg(m_folder.Path(), 6, 48000, 0.2);
    const Bytes stereo = OggFixtures::MakeOgg(m_folder.Path(), 2, 44100, 0.5);
    ASSERT_FALSE(six.empty() || stereo.empty());
    Bytes cut(stereo.begin(), stereo.begin() + 100);
    Bytes damaged = stereo;
    // XOR with a nonzero mask changes all 200 bytes in the middle while the length stays the same.
    for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 200; ++i) {
        damaged[i] ^= 0xA5;
    }
    struct Row {
        const char* what;
        Bytes ogg;
        Failure failure;
    } rows[] = {
        {"six channels", six, Failure::kChannels},
        {"empty", Bytes(), Failure::kOpen},
        {"cut after its first page", cut, Failure::kOpen},
        {"no Ogg at all", Bytes(5000, 0x41), Failure::kOpen},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WavBuffer wav;
        const DecodeResult result = OggConverter::Decode(row.ogg.data(), uint32_t(row.ogg.size()), wav);
        EXPECT_EQ(result.failure, row.failure);
        // value depends on the failure: the channel count for kChannels, a negative library result
        // for kOpen.
        if (row.failure == Failure::kChannels) {
            EXPECT_EQ(result.value, 6);
        } else {
            EXPECT_LT(result.value, 0) << "libvorbis's negative result";
        }
        EXPECT_FALSE(DecodeOggToWav(row.ogg.data(), uint32_t(row.ogg.size()), wav));
    }
    // Damage inside the audio: libvorbis skips what it cannot read or reports it; never a crash.
    WavBuffer wav;
    (void)OggConverter::Decode(damaged.data(), uint32_t(damaged.size()), wav);
}

}  // namespace
