// The patch factory, "PTCH" patches and old-style patches.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "System/Hash/Hash.h"
#include "packages/util/Patch/Patch.h"
#include "packages/util/Patch/PatchBuilders.h"

using namespace PatchTest;
using namespace Halvorix::Patch;

namespace {

// Builds small patches in memory and checks how the engine recognises, describes, verifies and
// applies them, in both the "PTCH" and the old-style form. Create turns patch bytes into a Patch
// or a failure message, and ApplyTo runs that patch over old data into a buffer whose size the
// test has chosen. Refusals are told apart by their exact message or by Apply giving false, so a
// change of wording or of the order of checks shows up here. The tests share the 8-byte kOld and
// the 9-byte kNew, which is where the bare 8 and 9 in the calls come from.
const Bytes kOld = {'o', 'l', 'd', ' ', 'd', 'a', 't', 'a'};
// One byte longer than kOld, so a patch between the two needs an extra byte and a plain copy of
// the old data cannot satisfy the sizes.
const Bytes kNew = {'n', 'e', 'w', ' ', 'd', 'a', 't', 'a', '!'};

// A BSDIFF40 patch from kOld to kNew: the diff bytes are the differences, one extra byte.
Bytes OldToNew() {
    Bytes diff(kOld.size());
    // Differences wrap modulo 256: 'n' - 'o' is -1 and is stored as 0xFF, 'e' - 'l' is -7 and is
    // stored as 0xF9. Bytes that agree give 0. The loop stops at kOld's length, so the '!' of kNew
    // is left to the extra block.
    for (size_t i = 0; i < diff.size(); ++i)
        diff[i] = uint8_t(kNew[i] - kOld[i]);
    // One control triple: add 8 diff bytes to the old data, take 1 extra byte, seek by 0. The new
    // size is left to its default, the sum 8 + 1 = 9.
    return MakeBSDiff40({{int64_t(kOld.size()), 1, 0}}, diff, {'!'});
}

// The patch reads the bytes in place, so they are kept beside it.
struct Made {
    // Declared before the patch so that it is destroyed after it. The shared pointer also keeps
    // the bytes at one address when a Made is moved.
    std::shared_ptr<const Bytes> bytes;
    std::unique_ptr<Patch> patch;
    std::string message;
};

// Takes a copy of the bytes, so a temporary may be passed. A refused patch leaves made.patch null
// and the reason in made.message.
Made Create(const Bytes& bytes) {
    Made made;
    made.bytes = std::make_shared<const Bytes>(bytes);
    // Nothing here deletes the buffer afterwards: it is given up to CreatePatch, whether or not a
    // patch comes back.
    auto* buffer = new StreamBuffer(made.bytes->data(), uint32_t(made.bytes->size()));
    made.patch.reset(CreatePatch(buffer, &made.message));
    return made;
}

// The size of out is what the patch is told about the new buffer, so the caller must size it
// first. Passing a wrong size is how the tests provoke a refusal.
bool ApplyTo(Patch* patch, const Bytes& oldData, Bytes* out) {
    return patch->Apply(oldData.data(), uint32_t(oldData.size()), out->data(), uint32_t(out->size()));
}

void Append(Bytes* out, const Bytes& more) {
    out->insert(out->end(), more.begin(), more.end());
}

// The size word is written as given and not computed from the body, so a test can make it lie. A
// truthful word counts the 8 bytes of tag and size too: 4 bytes of body need 12.
Bytes Chunk(const char tag[4], uint32_t size, const Bytes& body) {
    Bytes out(tag, tag + 4);
    PutWord(&out, size);
    Append(&out, body);
    return out;
}

}  // namespace

TEST(PtchPatch, AppliesEachTransformAndReportsItsFields) {
    struct Case {
        uint32_t tag;
        Bytes payload;
        Bytes oldData;
        Bytes expected;
    };
    // The same bsdiff data goes in plain for BSDP and run-length packed for BSD0, where the
    // leading word gets no header size added. COPY carries no payload: its result is the old data,
    // so both sizes are 8.
    const Case cases[] = {
        {kTransformBSDP, OldToNew(), kOld, kNew},
        {kTransformBSD0, PackRLE(OldToNew(), 0), kOld, kNew},
        {kTransformCOPY, {}, kOld, kOld},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tag " << c.tag);
        const Bytes bytes = MakePtchPatch(c.oldData, uint32_t(c.expected.size()), c.expected, c.tag, c.payload);
        Made made = Create(bytes);
        ASSERT_TRUE(made.patch) << made.message;
        Patch* patch = made.patch.get();
        EXPECT_STREQ(patch->GetTypeName(), "v2patch");
        EXPECT_EQ(patch->GetTransformType(), c.tag);
        EXPECT_EQ(patch->GetSizeBefore(), c.oldData.size());
        EXPECT_EQ(patch->GetSizeAfter(), c.expected.size());
        // The header is all that precedes the payload: the PTCH chunk (16), the MD5_ chunk with
        // two 16-byte digests (8 + 32), and the head of XFRM (12).
        EXPECT_EQ(patch->GetHeaderSize(), 16u + 40u + 12u);
        uint32_t payloadSize = 0;
        const uint8_t* payload = patch->GetPayload(&payloadSize);
        EXPECT_EQ(Bytes(payload, payload + payloadSize), c.payload);
        std::string message;
        EXPECT_TRUE(patch->Verify(c.oldData.data(), uint32_t(c.oldData.size()), &message));
        Bytes out(c.expected.size());
        ASSERT_TRUE(ApplyTo(patch, c.oldData, &out));
        EXPECT_EQ(out, c.expected);
    }
}

// An unusable transform is no reason to refuse the patch when it is read: creation succeeds even
// for an unknown tag, and only Apply gives false. COPY fails here because 8 old bytes cannot fill
// 9 new ones.
TEST(PtchPatch, CopyNeedsEqualSizesAndOtherTagsNeverApply) {
    for (uint32_t tag : {uint32_t(kTransformCOPY), uint32_t(kTransformCOUP), uint32_t(kTransformCPOG), 0x12345678u}) {
        SCOPED_TRACE(testing::Message() << "tag " << tag);
        const Bytes bytes = MakePtchPatch(kOld, uint32_t(kNew.size()), kNew, tag, {});
        Made made = Create(bytes);
        ASSERT_TRUE(made.patch);
        Bytes out(kNew.size());
        EXPECT_FALSE(ApplyTo(made.patch.get(), kOld, &out)) << std::hex << tag;
    }
}

TEST(PtchPatch, VerifyNamesBothDigestsInUpperCase) {
    const Bytes bytes = MakePtchPatch(kOld, 9, kNew, kTransformBSDP, OldToNew());
    Made made = Create(bytes);
    ASSERT_TRUE(made.patch);
    // Room for 32 hex digits and the terminating zero.
    char expected[33];
    char actual[33];
    MD5::ToHexString(MD5Of(kOld).data(), expected);
    MD5::ToHexString(MD5Of(kNew).data(), actual);
    std::string message;
    // kNew's digest is in the patch as well, but as the digest of the result. Verify must compare
    // with the old data's digest, so handing it the new data has to fail.
    EXPECT_FALSE(made.patch->Verify(kNew.data(), uint32_t(kNew.size()), &message));
    EXPECT_EQ(message, std::string("(MD5 mismatch: expected 0x") + expected + ", actual 0x" + actual + ".)");
    for (const char* text : {expected, actual})
        EXPECT_EQ(std::strspn(text, "0123456789ABCDEF"), 32u);
}

// The 12-byte JUNK chunk stands before the PTCH chunk, and the search steps over it by its size
// word. The skipped bytes count towards the header size: 12 + 68 = 80.
TEST(PtchPatch, ChunkSearchSkipsLeadingChunksBySizeWord) {
    Bytes bytes = Chunk("JUNK", 12, {1, 2, 3, 4});
    Append(&bytes, MakePtchPatch(kOld, 9, kNew, kTransformBSDP, OldToNew()));
    Made made = Create(bytes);
    ASSERT_TRUE(made.patch) << made.message;
    EXPECT_EQ(made.patch->GetHeaderSize(), 12u + 68u);
    Bytes out(9);
    ASSERT_TRUE(ApplyTo(made.patch.get(), kOld, &out));
    EXPECT_EQ(out, kNew);
}

TEST(PtchPatch, RefusesPatchesWithMissingOrCutChunks) {
    const Bytes good = MakePtchPatch(kOld, 9, kNew, kTransformBSDP, OldToNew());
    // The good patch is split at its chunk borders: PTCH at 0, MD5_ at 16, XFRM at 56 up to the
    // end. The cases below drop, reorder or shorten these pieces.
    const Bytes ptch(good.begin(), good.begin() + 16);
    const Bytes md5(good.begin() + 16, good.begin() + 56);
    const Bytes xfrm(good.begin() + 56, good.end());
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& part : parts)
            Append(&out, part);
        return out;
    };
    // Overwrites one 32-bit word in a copy of the good patch. A chunk's size word lies 4 bytes
    // after its start, so 20 is that of MD5_ and 60 that of XFRM.
    auto withWord = [&](size_t offset, uint32_t value) {
        Bytes p = good;
        std::memcpy(p.data() + offset, &value, 4);
        return p;
    };
    const std::string noMd5 = "New style patch - couldn't find MD5 chunk";
    const std::string noXfrm = "New style patch - couldn't find transform chunk";
    struct Case {
        const char* what;
        Bytes bytes;
        std::string message;
    };
    // Once PTCH is found, even a cut one, the message stays a new-style one. The search only moves
    // forward, so an MD5_ chunk behind XFRM is found, but then no XFRM follows it. The bad XFRM
    // sizes sit just outside the limits: one byte past the end, and 11 where the head alone takes
    // 12. For the wrapping case, 16 + 0xFFFFFFF0 is 2^32, which 32 bits would turn into 0, the
    // start of the data, from where the search would meet MD5_ again.
    const Case cases[] = {
        {"no MD5_ chunk", join({ptch, xfrm}), noMd5},
        {"PTCH chunk alone", ptch, noMd5},
        {"PTCH chunk cut", Bytes(ptch.begin(), ptch.begin() + 12), noMd5},
        {"MD5_ chunk cut", Bytes(good.begin(), good.begin() + 50), noMd5},
        {"MD5_ after XFRM", join({ptch, xfrm, md5}), noXfrm},
        {"no XFRM chunk", join({ptch, md5}), noXfrm},
        {"XFRM size word past the end", withWord(60, uint32_t(xfrm.size() + 1)), noXfrm},
        {"XFRM size word below its head", withWord(60, 11), noXfrm},
        {"XFRM head cut", Bytes(good.begin(), good.begin() + 56 + 10), noXfrm},
        // A size word that would wrap a 32-bit offset back to the MD5_ chunk.
        {"MD5_ size word wraps round", withWord(20, 0xFFFFFFF0u), noXfrm},
        {"MD5_ size word zero", withWord(20, 0), noXfrm},
    };
    for (const Case& c : cases) {
        Made made = Create(c.bytes);
        EXPECT_FALSE(made.patch) << c.what;
        EXPECT_EQ(made.message, c.message) << c.what;
    }
}

// Data that is no PTCH patch is handed to the old-style reader, whose message the factory keeps.
TEST(PatchFactory, NonPtchDataFallsToTheOldStyleReader) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::string message;
    };
    // A whole valid patch follows the zero-sized chunk, yet it must not be found: a size of zero
    // gives no step forward, so the search has to end there instead of looping or scanning on.
    Bytes zeroWord = Chunk("JUNK", 0, Bytes(30, 1));
    Append(&zeroWord, MakePtchPatch(kOld, 9, kNew, kTransformBSDP, OldToNew()));
    const Case cases[] = {
        {"empty", {}, "Failed to read old-style header - too short?"},
        {"sizes run off the end", Chunk("JUNK", 1000, Bytes(40, 1)), "Old style patch - header size mismatch"},
        {"zero size word ends the search", zeroWord, "Old style patch - header size mismatch"},
    };
    for (const Case& c : cases) {
        Made made = Create(c.bytes);
        EXPECT_FALSE(made.patch) << c.what;
        EXPECT_EQ(made.message, c.message) << c.what;
    }
    // A null pointer gives no patch, whatever size is claimed with it.
    EXPECT_EQ(CreatePatchFromBuffer(nullptr, 100), nullptr);
}

TEST(PatchFactory, ApplyPatchBufferSkipsVerify) {
    // As long as kOld, so no size check can stop the patch, but with its first three letters in
    // capitals. The differences then turn "OLD" into "NEW" instead of "new".
    const Bytes otherOld = {'O', 'L', 'D', ' ', 'd', 'a', 't', 'a'};
    const Bytes bytes = MakePtchPatch(kOld, 9, kNew, kTransformBSDP, OldToNew());
    Bytes out(9);
    ASSERT_TRUE(ApplyPatchBuffer(bytes.data(), uint32_t(bytes.size()), out.data(), 9, otherOld.data(), 8));
    EXPECT_NE(out, kNew);  // applied to the wrong data all the same
    // Ten bytes do not even hold the PTCH chunk, so no patch can be made and the call reports
    // failure.
    EXPECT_FALSE(ApplyPatchBuffer(bytes.data(), 10, out.data(), 9, kOld.data(), 8));
}

// A buffer filled from a source reads only what the reader asks for, and a source that fails
// makes the patch unreadable instead of handing out bytes that were never read.
TEST(PatchFactory, StreamedBufferReadsOnDemandAndHonoursFailures) {
    // Serves the patch bytes but refuses a read that ends past failFrom, and records in highest
    // how far the reads have reached. A read ending exactly at failFrom still succeeds.
    class Source : public IStream {
    public:
        Source(const Bytes& bytes, uint32_t failFrom) : bytes_(bytes), failFrom_(failFrom) {}
        uint32_t GetFlags() override { return 0; }
        bool Read(uint32_t offset, void* destination, uint32_t count) override {
            if (offset + count > failFrom_)
                return false;
            std::memcpy(destination, bytes_.data() + offset, count);
            highest = std::max(highest, offset + count);
            return true;
        }
        uint32_t highest = 0;

    private:
        // Held by reference: the bytes must outlive the source.
        const Bytes& bytes_;
        uint32_t failFrom_;
    };
    const Bytes bytes = MakePtchPatch(kOld, 9, kNew, kTransformBSDP, OldToNew());
    Source source(bytes, uint32_t(bytes.size()));
    std::string message;
    std::unique_ptr<Patch> patch(CreatePatch(new StreamBuffer(&source, uint32_t(bytes.size())), &message));
    ASSERT_TRUE(patch) << message;
    // Making the patch has read the 68 header bytes and no payload. The payload comes from the
    // source later, so the source must still exist when Apply runs.
    EXPECT_EQ(source.highest, 16u + 40u + 12u);
    Bytes out(9);
    ASSERT_TRUE(ApplyTo(patch.get(), kOld, &out));
    EXPECT_EQ(out, kNew);

    // Byte 30 lies inside the MD5_ chunk (16 to 56): the PTCH chunk can be read, the digests
    // cannot.
    Source failing(bytes, 30);
    patch.reset(CreatePatch(new StreamBuffer(&failing, uint32_t(bytes.size())), &message));
    EXPECT_FALSE(patch);
}

TEST(LegacyPatch, ReaderChecksInOrder) {
    struct Case {
        const char* what;
        Bytes header;
        std::string message;
    };
    // A header padded with zeros to 24 bytes, so that only the three given fields can be at fault.
    auto header = [](uint8_t size, uint8_t version, uint8_t flag) {
        Bytes out = {size, 0, version, flag};
        out.resize(24, 0);
        return out;
    };
    // Where two fields are wrong, the message shows which is checked first: size 25 with version 3
    // reports the size. The size is two bytes wide, low byte first, so {24, 1} means 280 and not
    // 24. Flags are single choices and not a set: 0x03, which is 0x01 and 0x02 together, is
    // refused like the unassigned 0x08.
    const Case cases[] = {
        {"23 bytes", Bytes(23, 0), "Failed to read old-style header - too short?"},
        {"version 3", header(24, 3, 1), "Old style patch - version mismatch"},
        {"size 25 and version 3", header(25, 3, 1), "Old style patch - header size mismatch"},
        {"high byte of the size",
         [] {
             Bytes b = {24, 1, 4, 1};
             b.resize(24);
             return b;
         }(),
         "Old style patch - header size mismatch"},
        {"flag 0x03", header(24, 4, 0x03), "Old style patch - Invalid flag for transform type"},
        {"flag 0x08", header(24, 4, 0x08), "Old style patch - Invalid flag for transform type"},
        {"flag 0x00", header(24, 4, 0x00), "Old style patch - Invalid flag for transform type"},
    };
    for (const Case& c : cases) {
        Made made = Create(c.header);
        EXPECT_FALSE(made.patch) << c.what;
        EXPECT_EQ(made.message, c.message) << c.what;
    }
    const std::pair<uint8_t, uint32_t> flags[] = {{0x01, kTransformCOPY},
                                                  {0x02, kTransformBSDP},
                                                  {0x04, kTransformBSD0},
                                                  {0x10, kTransformCPOG},
                                                  {0x20, kTransformCOUP}};
    for (const auto& [flag, tag] : flags) {
        SCOPED_TRACE(testing::Message() << "flag " << flag);
        // The payload is empty, which BSDP could not apply, but reading the header does not look
        // at it.
        Made made = Create(MakeLegacyPatch(flag, kOld, 9, {}));
        ASSERT_TRUE(made.patch) << int(flag);
        EXPECT_EQ(made.patch->GetTransformType(), tag);
        EXPECT_STREQ(made.patch->GetTypeName(), "legacy");
        EXPECT_EQ(made.patch->GetHeaderSize(), 24u);
    }
}

TEST(LegacyPatch, AppliesEachTransform) {
    struct Case {
        const char* what;
        uint8_t flag;
        Bytes payload;
        Bytes expected;
    };
    // The leading word of BSD0 counts the 24-byte header here, hence the 24 where a PTCH patch has
    // 0. COPY also differs from the PTCH form: it copies the payload and not the old data, so it
    // can give kNew.
    const Case cases[] = {
        {"BSDP", 0x02, OldToNew(), kNew},
        {"BSD0", 0x04, PackRLE(OldToNew(), 24), kNew},
        {"COPY copies the payload", 0x01, kNew, kNew},
        {"CPOG copies the payload", 0x10, kNew, kNew},
    };
    for (const Case& c : cases) {
        Made made = Create(MakeLegacyPatch(c.flag, kOld, uint32_t(c.expected.size()), c.payload));
        ASSERT_TRUE(made.patch) << c.what;
        uint32_t payloadSize = 0;
        const uint8_t* payload = made.patch->GetPayload(&payloadSize);
        EXPECT_EQ(Bytes(payload, payload + payloadSize), c.payload) << c.what;
        Bytes out(c.expected.size());
        ASSERT_TRUE(ApplyTo(made.patch.get(), kOld, &out)) << c.what;
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

TEST(LegacyPatch, ApplyChecksSizesAndCrcBeforeTouchingTheBuffer) {
    struct Case {
        const char* what;
        Bytes patch;
        Bytes oldData;
        size_t newSize;
    };
    // Its first 8 bytes are those of kOld, so a checksum over just the expected length would
    // match. The length itself has to be compared.
    Bytes longerOld = kOld;
    longerOld.push_back('x');
    Bytes changedOld = kOld;
    // Flips a single bit, 'o' to 'n', and keeps the length, so only the CRC can tell the
    // difference.
    changedOld[0] ^= 1;
    const Bytes bsdp = MakeLegacyPatch(0x02, kOld, 9, OldToNew());
    const Case cases[] = {
        {"old one byte longer, CRC right", MakeLegacyPatch(0x02, kOld, 9, OldToNew()), longerOld, 9},
        {"new buffer too small", bsdp, kOld, 8},
        {"old data differs", bsdp, changedOld, 9},
        {"BSDIFF new size differs from a larger buffer", bsdp, kOld, 10},
        {"COPY payload larger than the new buffer", MakeLegacyPatch(0x01, kOld, 4, kNew), kOld, 4},
        {"COUP never applies", MakeLegacyPatch(0x20, kOld, 9, OldToNew()), kOld, 9},
        {"BSDP shorter than 32 bytes", MakeLegacyPatch(0x02, kOld, 9, {1, 2, 3}), kOld, 9},
        {"BSD0 word below the header", MakeLegacyPatch(0x04, kOld, 9, PackRLE(OldToNew(), 0)), kOld, 9},
    };
    for (const Case& c : cases) {
        Made made = Create(c.patch);
        ASSERT_TRUE(made.patch) << c.what;
        // Filled with a marker so that a write by a refused patch can be seen.
        Bytes out(c.newSize, 0xEE);
        EXPECT_FALSE(ApplyTo(made.patch.get(), c.oldData, &out)) << c.what;
        // Only refusals over a small buffer or wrong old data are held to leave the buffer
        // untouched. The others, such as the 10-byte buffer or the short BSDP payload, need only
        // fail.
        if (c.newSize < 9 || c.oldData != kOld) {
            EXPECT_EQ(out, Bytes(c.newSize, 0xEE)) << c.what;
        }
    }
}

TEST(LegacyPatch, EmptyCopyAndVerifyMessage) {
    // Nothing to read and nothing to write: null pointers with zero sizes must be accepted, not
    // taken for missing buffers.
    Made made = Create(MakeLegacyPatch(0x01, {}, 0, {}));
    ASSERT_TRUE(made.patch);
    EXPECT_TRUE(made.patch->Apply(nullptr, 0, nullptr, 0));

    // Flag 0x20 gives a transform that Apply refuses, which shows that Verify depends on the old
    // data alone.
    made = Create(MakeLegacyPatch(0x20, kOld, 9, {}));
    ASSERT_TRUE(made.patch);
    std::string message;
    EXPECT_TRUE(made.patch->Verify(kOld.data(), uint32_t(kOld.size()), &message));
    EXPECT_TRUE(message.empty());
    // The CRC-32 of no bytes is 0, hence the fixed "actual" value in the message. Its digits are
    // in lower case, unlike those of the MD5 message.
    EXPECT_FALSE(made.patch->Verify(nullptr, 0, &message));
    char expected[64];
    std::snprintf(expected, sizeof(expected), "(CRC mismatch: expected 0x%08x, actual 0x00000000.)",
                  Hash::CRC32(kOld.data(), kOld.size(), 0));
    EXPECT_EQ(message, expected);
}
