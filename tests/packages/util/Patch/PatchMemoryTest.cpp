// Every size field of a patch set to its largest values: the engine never allocates more than
// what the patch's own bytes can describe.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "Support/PeakMemory.h"
#include "packages/util/Patch/Patch.h"
#include "packages/util/Patch/PatchBuilders.h"

using namespace PatchTest;
using namespace Halvorix::Patch;

namespace {

constexpr uint32_t kBSD0 = 0x30445342;
constexpr uint32_t kBSDP = 0x50445342;

// New data of literal runs only, about 17 MB: the run-length word's largest values then lie
// below 128 bytes per packed byte, the most any run could stand for.
struct Fixture {
    Bytes oldData = Bytes(1000, 7);
    Bytes newData;
    Bytes bsdiff;
    Bytes ptchBSD0, ptchBSDP, legacyBSD0;

    Fixture() : newData(17u << 20) {
        uint32_t x = 1;
        for (uint8_t& b : newData) {
            x = x * 1103515245u + 12345u;
            b = uint8_t((x >> 24) | 1);
        }
        bsdiff = MakeBSDiff40({{0, int64_t(newData.size()), 0}}, {}, newData);
        ptchBSD0 = MakePtchPatch(oldData, uint32_t(newData.size()), newData, kBSD0, PackRLE(bsdiff, 0));
        ptchBSDP = MakePtchPatch(oldData, uint32_t(newData.size()), newData, kBSDP, bsdiff);
        legacyBSD0 = MakeLegacyPatch(0x04, oldData, uint32_t(newData.size()), PackRLE(bsdiff, 24));
    }
};

const Fixture& TheFixture() {
    static const Fixture fixture;
    return fixture;
}

// Makes the patch, verifies and applies it into the caller's buffer, and gives the peak of the
// memory the engine took meanwhile.
uint64_t PeakOfApplying(const Bytes& patchBytes, Bytes* newData) {
    const Fixture& f = TheFixture();
    TestSupport::PeakMemory watch;
    std::unique_ptr<Patch> patch(CreatePatchFromBuffer(patchBytes.data(), uint32_t(patchBytes.size())));
    if (patch) {
        std::string message;
        (void)patch->Verify(f.oldData.data(), uint32_t(f.oldData.size()), &message);  // only the memory counts
        (void)patch->Apply(f.oldData.data(), uint32_t(f.oldData.size()), newData->data(), uint32_t(newData->size()));
        (void)patch->GetSizeAfter();
    }
    patch.reset();
    return watch.Peak();
}

TEST(PatchMemory, NoSizeFieldCostsMoreThanThePatchCanDescribe) {
    const Fixture& f = TheFixture();
    // Offsets in a PTCH patch: the PTCH chunk (16), MD5_ (40), the XFRM head (12), the payload.
    constexpr size_t kPayload = 16 + 40 + 12;
    struct Case {
        const char* field;
        const Bytes* patch;
        size_t offset;
    } cases[] = {
        {"PTCH chunk size", &f.ptchBSD0, 4},
        {"size before", &f.ptchBSD0, 8},
        {"size after", &f.ptchBSD0, 12},
        {"MD5_ chunk size", &f.ptchBSD0, 20},
        {"XFRM chunk size", &f.ptchBSD0, 16 + 40 + 4},
        {"BSD0 unpacked size", &f.ptchBSD0, kPayload},
        {"BSDIFF40 control length", &f.ptchBSDP, kPayload + 8},
        {"BSDIFF40 diff length", &f.ptchBSDP, kPayload + 16},
        {"BSDIFF40 new size", &f.ptchBSDP, kPayload + 24},
        {"BSDIFF40 control triple", &f.ptchBSDP, kPayload + 32},
        {"old-style size before", &f.legacyBSD0, 8},
        {"old-style size after", &f.legacyBSD0, 12},
        {"old-style BSD0 unpacked size", &f.legacyBSD0, 24},
    };
    Bytes newData(f.newData.size());
    for (const Case& c : cases) {
        for (uint32_t value : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
            SCOPED_TRACE(std::string(c.field) + " = " + std::to_string(value));
            Bytes patch = *c.patch;
            std::memcpy(patch.data() + c.offset, &value, 4);
            // At most one decoded copy of the payload, which cannot be larger than the payload.
            EXPECT_LE(PeakOfApplying(patch, &newData), patch.size() + (1u << 20));
        }
    }
}

TEST(PatchMemory, AnIntactPatchStillApplies) {
    const Fixture& f = TheFixture();
    for (const Bytes* patch : {&f.ptchBSD0, &f.ptchBSDP, &f.legacyBSD0}) {
        Bytes newData(f.newData.size());
        std::unique_ptr<Patch> made(CreatePatchFromBuffer(patch->data(), uint32_t(patch->size())));
        ASSERT_TRUE(made);
        ASSERT_TRUE(
            made->Apply(f.oldData.data(), uint32_t(f.oldData.size()), newData.data(), uint32_t(newData.size())));
        EXPECT_EQ(newData, f.newData);
    }
}

}  // namespace
