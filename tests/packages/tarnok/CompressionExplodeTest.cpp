// The explode decoder, checked against Debian's libdynamite, an independent decoder of the
// same format (it decodes uncoded literals only and does not check distances).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

extern "C" {
#include <libdynamite.h>
}

#include "packages/tarnok/Compression.h"
#include "packages/tarnok/CompressionTestEncoders.h"
#include "packages/tarnok/Explode.h"

using CompressionTest::BitWriter;
using CompressionTest::Bytes;
using CompressionTest::Implode;

namespace {

// The changing square in each sentence breaks up the repeats, so the encoder has both matches and
// literals to write. The text is about 15 KB, several times the largest dictionary.
Bytes TextSample() {
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "The quick brown fox jumps over the lazy dog " + std::to_string(i * i) + ". ";
    return Bytes(text.begin(), text.end());
}

Bytes RandomBytes(size_t size, uint32_t seed, uint32_t alphabet = 256) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& b : bytes)
        b = uint8_t(random() % alphabet);
    return bytes;
}

// The period of six bytes invites copies whose distance is shorter than their length, where the
// decoder reads bytes the same copy has just written.
Bytes Repeated(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t("abcabd"[i % 6]);
    return bytes;
}

// Feeds the stream in pieces of the given size and collects the flushed output up to a limit.
struct Feed {
    const Bytes* input;
    size_t position = 0;
    size_t piece;
    Bytes output;
    size_t limit;
};

// Returning 0 once the position reaches the end is how the decoder learns that the input is over.
uint32_t FeedInput(void* context, const uint8_t** data) {
    auto* feed = static_cast<Feed*>(context);
    const size_t size = std::min(feed->piece, feed->input->size() - feed->position);
    *data = feed->input->data() + feed->position;
    feed->position += size;
    return uint32_t(size);
}

bool CollectOutput(void* context, const uint8_t* data, uint32_t size) {
    auto* feed = static_cast<Feed*>(context);
    // A refused write ends the decoding, so a damaged stream cannot grow the output without bound.
    if (feed->output.size() + size > feed->limit)
        return false;
    feed->output.insert(feed->output.end(), data, data + size);
    return true;
}

// The output is handed over even when decoding fails, and then holds whatever was flushed before
// the error. The default piece size delivers the whole stream in one call.
int Explode(const Bytes& stream, Bytes* out, size_t piece = SIZE_MAX, size_t limit = 1 << 20) {
    Feed feed{&stream, 0, piece, {}, limit};
    const int result = ExplodeDecompress(FeedInput, &feed, CollectOutput, &feed);
    *out = feed.output;
    return result;
}

// libdynamite reads zeros past the end of its input and so never stops on a stream without its
// end code: its output is capped, which ends such a run with a write error.
struct DynamiteRun {
    const Bytes* input;
    size_t position;
    Bytes output;
    size_t limit;
};

size_t DynamiteRead(void* buffer, size_t size, void* cookie) {
    auto* run = static_cast<DynamiteRun*>(cookie);
    const size_t count = std::min(size, run->input->size() - run->position);
    // An empty vector may return a null pointer, which memcpy does not accept even for zero bytes.
    if (count != 0)
        std::memcpy(buffer, run->input->data() + run->position, count);
    run->position += count;
    return count;
}

size_t DynamiteWrite(void* buffer, size_t size, void* cookie) {
    auto* run = static_cast<DynamiteRun*>(cookie);
    // Reporting zero bytes written is the write error that stops libdynamite at the cap.
    if (run->output.size() + size > run->limit)
        return 0;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    run->output.insert(run->output.end(), bytes, bytes + size);
    return size;
}

DynamiteResult Dynamite(const Bytes& stream, Bytes* out, size_t limit) {
    DynamiteRun run{&stream, 0, {}, limit};
    const DynamiteResult result = dynamite_explode(DynamiteRead, DynamiteWrite, &run);
    *out = run.output;
    return result;
}

struct Sample {
    const char* label;
    Bytes data;
};

std::vector<Sample> Samples() {
    return {
        {"text", TextSample()},       {"random", RandomBytes(20000, 1)}, {"few symbols", RandomBytes(30000, 2, 4)},
        {"repeated", Repeated(9000)}, {"one byte", Bytes{0x42}},         {"empty", Bytes{}},
    };
}

}  // namespace

// Coding 0 keeps the literals uncoded, the only kind the reference decodes. Comparing with the
// sample as well as with the reference tells an encoder error from a disagreement between
// decoders. The dictionary codes 4, 5 and 6 stand for 1024, 2048 and 4096 bytes.
TEST(CompressionExplode, AgreesWithLibdynamiteOnUncodedLiterals) {
    for (const Sample& sample : Samples()) {
        for (uint8_t dictionary = 4; dictionary <= 6; ++dictionary) {
            SCOPED_TRACE(std::string(sample.label) + " dictionary " + std::to_string(dictionary));
            const Bytes stream = Implode(sample.data, 0, dictionary);
            Bytes ours;
            Bytes theirs;
            ASSERT_EQ(kExplodeOk, Explode(stream, &ours));
            ASSERT_EQ(DYNAMITE_SUCCESS, Dynamite(stream, &theirs, sample.data.size() + 65536));
            EXPECT_EQ(sample.data, ours);
            EXPECT_EQ(theirs, ours);
        }
    }
}

// With coded literals there is no reference to compare with, so the check is a round trip through
// the test encoder.
TEST(CompressionExplode, DecodesCodedLiteralsInEveryDictionary) {
    for (const Sample& sample : Samples()) {
        for (uint8_t dictionary = 4; dictionary <= 6; ++dictionary) {
            SCOPED_TRACE(std::string(sample.label) + " dictionary " + std::to_string(dictionary));
            Bytes ours;
            ASSERT_EQ(kExplodeOk, Explode(Implode(sample.data, 1, dictionary), &ours));
            EXPECT_EQ(sample.data, ours);
        }
    }
}

// Pieces of one byte split the two header bytes and let codes straddle refills, so bits left over
// from one piece must carry into the next.
TEST(CompressionExplode, InputInPiecesDecodesTheSame) {
    const Bytes data = TextSample();
    const Bytes stream = Implode(data, 1, 5);
    for (size_t piece : {size_t(1), size_t(3), size_t(4096)}) {
        SCOPED_TRACE(testing::Message() << "piece " << piece);
        Bytes out;
        ASSERT_EQ(kExplodeOk, Explode(stream, &out, piece)) << piece;
        EXPECT_EQ(data, out);
    }
}

// The 10000 bytes arrive as two full windows of 4096 and a rest of 10000 - 8192 = 1808. The rest
// must be flushed at the end code, although the window is not full.
TEST(CompressionExplode, OutputIsFlushedInWindowPieces) {
    const Bytes data = RandomBytes(10000, 3);
    const Bytes stream = Implode(data, 0, 6);
    std::vector<uint32_t> pieces;
    struct Input {
        const Bytes* stream;
        bool given;
    } input{&stream, false};
    // The stream is handed out once and after that the input counts as ended; without the flag the
    // decoder could be given the same bytes again.
    auto give = [](void* context, const uint8_t** bytes) -> uint32_t {
        auto* in = static_cast<Input*>(context);
        if (in->given)
            return 0;
        in->given = true;
        *bytes = in->stream->data();
        return uint32_t(in->stream->size());
    };
    auto record = [](void* context, const uint8_t*, uint32_t size) {
        static_cast<std::vector<uint32_t>*>(context)->push_back(size);
        return true;
    };
    ASSERT_EQ(kExplodeOk, ExplodeDecompress(give, &input, record, &pieces));
    EXPECT_EQ((std::vector<uint32_t>{4096, 4096, 1808}), pieces);
}

TEST(CompressionExplode, DamagedStreamsFailLikeLibdynamite) {
    const Bytes stream = Implode(TextSample(), 0, 6);
    struct Damage {
        const char* label;
        Bytes stream;
        int ours;
    };
    std::vector<Damage> damages = {
        {"no end code", Implode(TextSample(), 0, 6, false), kExplodeInputEnded},
        {"header only", Bytes{0, 6}, kExplodeInputEnded},
        {"half a header", Bytes{0}, kExplodeInputEnded},
        {"nothing", Bytes{}, kExplodeInputEnded},
    };
    // The elements of a braced list must share one type, so the error constants are converted to
    // int in every tuple.
    for (const auto& [label, coding, dictionary, ours] :
         {std::tuple{"literal coding 2", 2, 6, int(kExplodeBadLiteralCoding)},
          std::tuple{"dictionary code 3", 0, 3, int(kExplodeBadDictionary)},
          std::tuple{"dictionary code 7", 0, 7, int(kExplodeBadDictionary)}}) {
        Bytes bad = stream;
        bad[0] = uint8_t(coding);
        bad[1] = uint8_t(dictionary);
        damages.push_back({label, bad, ours});
    }
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.label);
        Bytes ours;
        Bytes theirs;
        EXPECT_EQ(damage.ours, Explode(damage.stream, &ours));
        // The two decoders name their errors differently, so the reference only has to fail. For
        // the stream without an end code that failure comes from the output cap.
        EXPECT_NE(DYNAMITE_SUCCESS, Dynamite(damage.stream, &theirs, 65536));
    }
}

TEST(CompressionExplode, EveryCutStreamFailsInBothDecoders) {
    const Bytes data = TextSample();
    const Bytes stream = Implode(data, 0, 5);
    // The bound leaves at least two bytes missing in every round. The shortest cuts also cover an
    // empty stream, and a step of five keeps the number of runs down.
    for (size_t cut = 0; cut + 1 < stream.size(); cut += 5) {
        const Bytes cutStream(stream.begin(), stream.begin() + ptrdiff_t(cut));
        Bytes ours;
        Bytes theirs;
        EXPECT_EQ(kExplodeInputEnded, Explode(cutStream, &ours)) << cut;
        EXPECT_NE(DYNAMITE_SUCCESS, Dynamite(cutStream, &theirs, data.size() + 4096)) << cut;
    }
}

// A flipped bit may still leave a valid stream, so success is allowed if both decoders give the
// same bytes. Any error other than a far distance must be an error for the reference too.
TEST(CompressionExplode, EveryFlippedBitAgreesWithLibdynamiteOrIsAFarDistance) {
    const Bytes data = TextSample();
    const Bytes stream = Implode(data, 0, 6);
    const size_t limit = data.size() + 65536;
    int farDistances = 0;
    // Starting at bit 16 leaves the two header bytes intact. As 3 and 8 share no factor, the step
    // reaches all eight bit positions: bit 19 is bit 3 of byte 2, bit 22 is bit 6, bit 25 is bit 1
    // of byte 3.
    for (size_t bit = 16; bit < stream.size() * 8; bit += 3) {
        Bytes damaged = stream;
        damaged[bit / 8] ^= uint8_t(1u << (bit % 8));
        Bytes ours;
        Bytes theirs;
        // Both decoders get the same limit, so a stream that runs away is cut off at the same
        // output size in each.
        const int result = Explode(damaged, &ours, SIZE_MAX, limit);
        const DynamiteResult reference = Dynamite(damaged, &theirs, limit);
        if (result == kExplodeOk) {
            ASSERT_EQ(DYNAMITE_SUCCESS, reference) << bit;
            ASSERT_EQ(theirs, ours) << bit;
        } else if (result == kExplodeDistanceTooFar) {
            ++farDistances;  // libdynamite copies from a window it never wrote
        } else {
            ASSERT_NE(DYNAMITE_SUCCESS, reference) << bit << " result " << result;
        }
    }
    // Without at least one such case the branch that skips the comparison would go unexercised.
    EXPECT_GT(farDistances, 0);
}

TEST(CompressionExplode, DistanceBeforeTheFirstByteIsRejected) {
    // A literal 'a', then a 3-byte copy from 5 bytes back.
    BitWriter bits;
    // The header comes first: coding 0 for plain 8-bit literals, then dictionary 6, which makes
    // the low part of a distance six bits wide. A 0 bit then announces a literal and a 1 bit a
    // copy.
    bits.Put(0, 8);
    bits.Put(6, 8);
    bits.Put(0, 1);
    bits.Put('a', 8);
    bits.Put(1, 1);
    bits.PutCode(0x3, 2);  // length 3
    bits.PutCode(0x3, 2);  // distance symbol 0
    // The distance is stored less one: symbol 0 supplies the high part, so (0 << 6) + 4 + 1 = 5,
    // while only one byte has been produced.
    bits.Put(4, 6);        // distance 5
    const Bytes stream = bits.Finish();
    Bytes out;
    EXPECT_EQ(kExplodeDistanceTooFar, Explode(stream, &out));
}

TEST(CompressionExplode, DistanceIntoAWrappedWindowIsAccepted) {
    // Once the window has been flushed, the whole dictionary lies behind every position.
    Bytes data = RandomBytes(4096, 4);
    data.insert(data.end(), data.begin() + 10, data.begin() + 600);
    Bytes out;
    ASSERT_EQ(kExplodeOk, Explode(Implode(data, 0, 6), &out));
    EXPECT_EQ(data, out);
}

// The capacity is a limit, not a required length: a stream that ends early succeeds and reports
// its real size, while one that needs a single byte more fails instead of being truncated.
TEST(CompressionExplode, MethodRoutineHonoursTheExpectedSize) {
    const Bytes data = TextSample();
    const Bytes stream = Implode(data, 1, 6);
    struct Case {
        const char* label;
        uint32_t capacity;
        bool ok;
        uint32_t produced;
    };
    const Case cases[] = {
        {"exact", uint32_t(data.size()), true, uint32_t(data.size())},
        {"end code comes first", uint32_t(data.size() + 100), true, uint32_t(data.size())},
        {"one byte short", uint32_t(data.size() - 1), false, 0},
        {"far too small", 100, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes out(c.capacity);
        uint32_t size = c.capacity;
        EXPECT_EQ(c.ok, KCompExplodeDecompress(out.data(), &size, stream.data(), uint32_t(stream.size())));
        // The produced size is compared only on success. In those rows the output is at least as
        // long as the data, which std::equal relies on, and the 100 spare bytes are not compared.
        if (c.ok) {
            EXPECT_EQ(c.produced, size);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        }
    }
}

// The routine has no method byte to go by, so equal sizes alone mark a raw sector. The second half
// uses repetitive data, whose stream is shorter than the 4096 bytes expected.
TEST(CompressionExplode, SectorRoutineCopiesFullSizedSectorsAndExplodesOthers) {
    const Bytes raw = RandomBytes(512, 5);
    Bytes out(512);
    uint32_t size = 512;
    ASSERT_TRUE(KCompExplodeSectorDecompress(out.data(), &size, raw.data(), 512));
    EXPECT_EQ(raw, out);

    const Bytes data = Repeated(4096);
    const Bytes stream = Implode(data, 0, 4);
    out.assign(4096, 0);
    size = 4096;
    ASSERT_TRUE(KCompExplodeSectorDecompress(out.data(), &size, stream.data(), uint32_t(stream.size())));
    EXPECT_EQ(data, out);
}

TEST(CompressionExplode, SectorRoutineDecodesAStreamLyingInsideItsOutput) {
    // The sector reader places stored bytes at the end of the buffer they decode into.
    const Bytes data = TextSample();
    const Bytes stream = Implode(data, 1, 6);
    // The buffer is exactly as long as the decoded data, so the stream occupies bytes that the
    // output must also fill. Comparing the whole buffer shows whether input was overwritten before
    // it was used.
    Bytes buffer(data.size());
    std::copy(stream.begin(), stream.end(), buffer.end() - ptrdiff_t(stream.size()));
    uint32_t size = uint32_t(data.size());
    ASSERT_TRUE(KCompExplodeSectorDecompress(buffer.data(), &size, buffer.data() + buffer.size() - stream.size(),
                                             uint32_t(stream.size())));
    EXPECT_EQ(data, buffer);
}
