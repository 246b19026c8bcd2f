// Applying patches made by Debian's bsdiff (converted to this system's forms as the patch
// engine's tests do) must give what bspatch gives; damaged patches, wrong old files and bytes
// that are no patch must give an ERROR and no output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "Patching/PatchApplication.h"
#include "Services/SymbolTable.h"
#include "Shared/OggConverter/OggFixtures.h"
#include "Shared/OggConverter/OggToWav.h"
#include "Support/TempFolder.h"
#include "packages/util/Patch/Patch.h"
#include "packages/util/Patch/PatchBuilders.h"

using namespace PatchTest;
using Halvorix::Patch::kTransformBSD0;
using Halvorix::Patch::kTransformBSDP;
using Halvorix::Patch::kTransformCOPY;
using Halvorix::Patch::kTransformCPOG;

namespace {

Bytes Edition(int edition) {
    std::mt19937 random(5);
    std::string text;
    for (int line = 0; line < 4000; ++line) {
        if (edition == 1 && line % 89 == 0)
            text += "A line of the new edition.\n";
        text += "Entry " + std::to_string(line) + " value " +
                std::to_string(random() % (edition == 1 && line % 40 == 0 ? 3 : 100000)) + "\n";
    }
    return Bytes(text.begin(), text.end());
}

Bytes ToolPatch(const TestSupport::TempFolder& folder, const Bytes& oldData, const Bytes& newData, Bytes& fromBspatch) {
    const std::string o = folder.Join("old"), n = folder.Join("new"), p = folder.Join("patch"),
                      out = folder.Join("out");
    WriteFileBytes(o, oldData);
    WriteFileBytes(n, newData);
    EXPECT_EQ(std::system(("bsdiff '" + o + "' '" + n + "' '" + p + "'").c_str()), 0);
    EXPECT_EQ(std::system(("bspatch '" + o + "' '" + out + "' '" + p + "'").c_str()), 0);
    fromBspatch = ReadFileBytes(out);
    return ConvertToolPatch(ReadFileBytes(p));
}

std::string MD5Hex(const Bytes& data) {
    char text[33];
    Halvorix::Patch::MD5::ToHexString(MD5Of(data).data(), text);
    return text;
}

InstallerStatus Apply(const Bytes& patch, const Bytes& oldData, ByteBuffer& out) {
    return ApplyPatchForJob("Data\\game.bin", oldData.data(), uint32_t(oldData.size()), patch.data(),
                            uint32_t(patch.size()), out);
}

Bytes Contents(const ByteBuffer& buffer) {
    return Bytes(buffer.Data(), buffer.Data() + buffer.Size());
}

class PatchApplication : public ::testing::Test {
protected:
    void SetUp() override { InstallerLocalization.Clear(); }
    TestSupport::TempFolder m_folder;
};

TEST_F(PatchApplication, BsdiffPatchesGiveWhatBspatchGives) {
    ASSERT_EQ(std::system("command -v bsdiff >/dev/null && command -v bspatch >/dev/null"), 0);
    const Bytes oldData = Edition(0), newData = Edition(1);
    Bytes expected;
    const Bytes plain = ToolPatch(m_folder, oldData, newData, expected);
    ASSERT_EQ(expected, newData);
    const uint32_t size = uint32_t(newData.size());
    struct Row {
        const char* format;
        Bytes patch;
    } rows[] = {
        {"PTCH BSDP", MakePtchPatch(oldData, size, newData, kTransformBSDP, plain)},
        {"PTCH BSD0", MakePtchPatch(oldData, size, newData, kTransformBSD0, PackRLE(plain, 0))},
        {"old-style BSDP", MakeLegacyPatch(0x02, oldData, size, plain)},
        {"old-style BSD0", MakeLegacyPatch(0x04, oldData, size, PackRLE(plain, 24))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        ByteBuffer out;
        const InstallerStatus status = Apply(row.patch, oldData, out);
        ASSERT_EQ(status.GetLevel(), InstallerStatus::SUCCESS) << status.GetMessage();
        EXPECT_TRUE(Contents(out) == expected);
        EXPECT_TRUE(PatchNeedsOldFile(row.patch.data(), uint32_t(row.patch.size())));
    }
}

TEST_F(PatchApplication, DamagedPatchesWrongOldFilesAndNonPatchesAreRefused) {
    const Bytes oldData = Edition(0), newData = Edition(1);
    Bytes expected;
    const Bytes plain = ToolPatch(m_folder, oldData, newData, expected);
    const uint32_t size = uint32_t(newData.size());
    const Bytes good = MakePtchPatch(oldData, size, newData, kTransformBSDP, plain);
    // A byte of the diff block changed: the difference applies, but to the wrong bytes.
    Bytes damagedDiff = good;
    damagedDiff[good.size() - 40] ^= 0x10;
    Bytes cut(good.begin(), good.begin() + long(good.size() / 2));
    Bytes otherOld = oldData;
    otherOld[10] ^= 1;
    const std::string head = "<ErrorApplyingPatchData\\game.bin> ";
    const std::string bsdiffTail = "(PTCApply_BSDiff failed.) <ContactTechSupport> (KVUpdate::PTCApply)";
    struct Row {
        const char* what;
        Bytes patch;
        Bytes old;
        std::string text;  // empty: only the level and the head are checked
    } rows[] = {
        {"another old file", good, otherOld,
         head + "(MD5 mismatch: expected 0x" + std::string(MD5Hex(oldData)) + ", actual 0x" +
             std::string(MD5Hex(otherOld)) + ".)" + bsdiffTail},
        {"another old file, old-style", MakeLegacyPatch(0x02, oldData, size, plain), otherOld, ""},
        {"a damaged diff block", damagedDiff, oldData, ""},
        {"a patch cut in half", cut, oldData, head + "(Not a patch.) <ContactTechSupport> (ApplyPatchToBuffer)"},
        {"text that is no patch", Bytes(newData.begin(), newData.begin() + 500), oldData,
         head + "(Not a patch.) <ContactTechSupport> (ApplyPatchToBuffer)"},
        {"an unknown transform", MakePtchPatch(oldData, size, newData, 0xFEDCBA98, plain), oldData,
         head + "(Unknown patch type: -19088744.) <ContactTechSupport> (KVUpdate::PTCApply)"},
        {"a copy whose payload is short", MakePtchPatch(Bytes(), size, newData, kTransformCOPY, Bytes(100, 1)), oldData,
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ByteBuffer out;
        const InstallerStatus status = Apply(row.patch, row.old, out);
        EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
        EXPECT_EQ(status.GetMessage().rfind(head, 0), 0u) << status.GetMessage();
        if (!row.text.empty()) {
            EXPECT_EQ(status.GetMessage(), row.text);
        }
        EXPECT_EQ(out.Size(), 0u) << "nothing of a refused patch is handed on";
    }
}

TEST_F(PatchApplication, CopyPatchesAndEmptyResultsNeedNoOldFile) {
    const Bytes newData = Edition(1);
    const uint32_t size = uint32_t(newData.size());
    Bytes longer = newData;
    longer.insert(longer.end(), 50, 'x');
    struct Row {
        const char* what;
        Bytes patch;
        Bytes expected;
    } rows[] = {
        {"PTCH copy", MakePtchPatch(Bytes(), size, newData, kTransformCOPY, newData), newData},
        {"a copy takes the new size of a longer payload", MakePtchPatch(Bytes(), size, newData, kTransformCOPY, longer),
         newData},
        {"old-style copy", MakeLegacyPatch(0x01, Bytes(), size, newData), newData},
        {"an empty result of any type", MakePtchPatch(Edition(0), 0, Bytes(), kTransformBSDP, Bytes(10, 0)), Bytes()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ByteBuffer out;
        const InstallerStatus status = Apply(row.patch, Bytes(), out);
        ASSERT_EQ(status.GetLevel(), InstallerStatus::SUCCESS) << status.GetMessage();
        EXPECT_TRUE(Contents(out) == row.expected);
    }
    EXPECT_FALSE(PatchNeedsOldFile(rows[0].patch.data(), uint32_t(rows[0].patch.size())));
    EXPECT_FALSE(PatchNeedsOldFile(rows[2].patch.data(), uint32_t(rows[2].patch.size())));
    EXPECT_FALSE(PatchNeedsOldFile(newData.data(), 100)) << "bytes that are no patch";

    Bytes wrongDigest = MakePtchPatch(Bytes(), size, Edition(0), kTransformCOPY, newData);
    ByteBuffer out;
    const InstallerStatus status = Apply(wrongDigest, Bytes(), out);
    EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR) << "the made file is checked against the patch's digest";
    EXPECT_NE(status.GetMessage().find("MD5 mismatch of the patched file"), std::string::npos) << status.GetMessage();
}

TEST_F(PatchApplication, AnOggPayloadBecomesItsWavDecoding) {
    ASSERT_TRUE(OggFixtures::ToolsInstalled());
    const OggFixtures::Bytes ogg = OggFixtures::MakeOgg(m_folder.Path(), 2, 44100, 0.4);
    ASSERT_FALSE(ogg.empty());
    Halvorix::Util::Buffer<0, unsigned char> wav;
    ASSERT_TRUE(DecodeOggToWav(ogg.data(), uint32_t(ogg.size()), wav));
    const Bytes patch = MakeLegacyPatch(0x10, Bytes(), uint32_t(wav.Size()), Bytes(ogg.begin(), ogg.end()));
    EXPECT_FALSE(PatchNeedsOldFile(patch.data(), uint32_t(patch.size())));
    ByteBuffer out;
    const InstallerStatus status = Apply(patch, Bytes(), out);
    ASSERT_EQ(status.GetLevel(), InstallerStatus::SUCCESS) << status.GetMessage();
    ASSERT_EQ(out.Size(), wav.Size());
    EXPECT_EQ(std::memcmp(out.Data(), wav.Data(), wav.Size()), 0);

    const Bytes notOgg = MakeLegacyPatch(0x10, Bytes(), 100, Bytes(300, 7));
    EXPECT_EQ(Apply(notOgg, Bytes(), out).GetMessage().rfind("Couldn't decompress Ogg data: ov_open_callbacks=", 0),
              0u);
}

}  // namespace
