// Patches made by the bsdiff tool from real file pairs, converted to this system's BSDIFF40 form
// and wrapped in each patch format, must give exactly what the bspatch tool gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "Support/TempFolder.h"
#include "packages/util/Patch/Patch.h"
#include "packages/util/Patch/PatchBuilders.h"

using namespace PatchTest;
using namespace Halvorix::Patch;

namespace {

bool ToolsInstalled() {
    // The shell's own lookup succeeds only when both tools are on the path; its output is
    // discarded and only the exit status counts.
    return std::system("command -v bsdiff >/dev/null && command -v bspatch >/dev/null") == 0;
}

bool RunTool(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Builds one of two related texts. The fixed seed makes each edition the same on every run;
// edition 1 adds a line at each multiple of 97 and drops lines such as 5 and 136.
Bytes TextVersion(int edition) {
    std::mt19937 random(7);
    std::string text;
    for (int line = 0; line < 3000; ++line) {
        if (edition == 1 && line % 97 == 0)
            text += "A line added in the second edition.\n";
        // A dropped line also skips its random() call, so the numbers in the lines after it are
        // shifted by one draw against edition 0.
        if (edition == 1 && line % 131 == 5)
            continue;  // dropped
        text += "Line " + std::to_string(line) + ": the quick brown fox " +
                std::to_string(random() % (edition == 1 && line % 50 == 0 ? 7 : 1000)) + "\n";
    }
    return Bytes(text.begin(), text.end());
}

// The same seed gives the same bytes again, so a failing pair can be reproduced.
Bytes RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (uint8_t& b : out)
        b = uint8_t(random());
    return out;
}

// The old data with scattered byte changes, a few insertions and deletions and a new tail.
Bytes Mutated(const Bytes& old, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out;
    size_t at = 0;
    while (at < old.size()) {
        // Copies between 1000 and 20999 old bytes, or what is left, before the next edit.
        const size_t run = std::min<size_t>(old.size() - at, 1000 + random() % 20000);
        out.insert(out.end(), old.begin() + std::ptrdiff_t(at), old.begin() + std::ptrdiff_t(at + run));
        at += run;
        switch (random() % 4) {
        case 0:
            // This may step past the end of the old data; the loop condition then ends the
            // copying.
            at += random() % 300;
            break;
        case 1:
            for (int i = 0; i < 50; ++i)
                out.push_back(uint8_t(random()));
            break;
        default:
            // Changes bytes among the last 500 written. The second remainder keeps the index
            // inside the output when it is shorter than that.
            for (int i = 0; i < 20 && !out.empty(); ++i)
                out[out.size() - 1 - random() % 500 % out.size()] ^= 0x5A;
        }
    }
    // Another seed keeps the tail from repeating the random sequence that chose the edits.
    const Bytes tail = RandomBytes(4096, seed + 1);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

struct Pair {
    const char* what;
    Bytes oldData;
    Bytes newData;
};

std::vector<Pair> Pairs() {
    std::vector<Pair> pairs;
    // A program that is not installed reads as empty bytes, which the test reports as a missing
    // input file.
    pairs.push_back({"ls to dir", ReadFileBytes("/bin/ls"), ReadFileBytes("/bin/dir")});
    pairs.push_back({"md5sum to sha1sum", ReadFileBytes("/usr/bin/md5sum"), ReadFileBytes("/usr/bin/sha1sum")});
    pairs.push_back({"bsdiff to bspatch", ReadFileBytes("/usr/bin/bsdiff"), ReadFileBytes("/usr/bin/bspatch")});
    pairs.push_back({"text editions", TextVersion(0), TextVersion(1)});
    // The same bytes serve as the old data and as the base of the edited copy, so the two share
    // long runs.
    const Bytes random = RandomBytes(300000, 11);
    pairs.push_back({"random data, edited", random, Mutated(random, 12)});
    pairs.push_back({"unrelated random data", RandomBytes(20000, 13), RandomBytes(25000, 14)});
    // The tool cannot map empty files, so the smallest pairs hold one byte.
    pairs.push_back({"one-byte old file", {0x42}, TextVersion(0)});
    pairs.push_back({"one-byte new file", TextVersion(0), {0x42}});
    return pairs;
}

struct Wrapped {
    const char* format;
    Bytes patch;
};

// Puts the same plain patch into four containers. The BSD0 forms carry it run-length packed; the
// size word of the packing counts the 24-byte header in the old-style form, hence the 24 there and
// the 0 in the PTCH form.
std::vector<Wrapped> Wrappings(const Pair& pair, const Bytes& plain) {
    const uint32_t newSize = uint32_t(pair.newData.size());
    return {
        {"PTCH BSDP", MakePtchPatch(pair.oldData, newSize, pair.newData, kTransformBSDP, plain)},
        {"PTCH BSD0", MakePtchPatch(pair.oldData, newSize, pair.newData, kTransformBSD0, PackRLE(plain, 0))},
        {"old-style BSDP", MakeLegacyPatch(0x02, pair.oldData, newSize, plain)},
        {"old-style BSD0", MakeLegacyPatch(0x04, pair.oldData, newSize, PackRLE(plain, 24))},
    };
}

}  // namespace

TEST(BsdiffInterop, EveryWrappingGivesWhatBspatchGives) {
    ASSERT_TRUE(ToolsInstalled()) << "bsdiff and bspatch are installed by scripts/install-deps.sh";
    TestSupport::TempFolder folder;
    const std::string oldPath = folder.Join("old"), newPath = folder.Join("new");
    const std::string patchPath = folder.Join("patch"), outPath = folder.Join("out");
    for (const Pair& pair : Pairs()) {
        SCOPED_TRACE(pair.what);
        ASSERT_FALSE(pair.oldData.empty() || pair.newData.empty()) << "missing input file";
        WriteFileBytes(oldPath, pair.oldData);
        WriteFileBytes(newPath, pair.newData);
        ASSERT_TRUE(RunTool("bsdiff '" + oldPath + "' '" + newPath + "' '" + patchPath + "'"));
        ASSERT_TRUE(RunTool("bspatch '" + oldPath + "' '" + outPath + "' '" + patchPath + "'"));
        const Bytes expected = ReadFileBytes(outPath);
        // The tool's own output must equal the new file before it serves as the reference for our
        // decoder.
        ASSERT_EQ(expected, pair.newData);

        // The tool compresses its three blocks and uses wider integers, so its patch is converted
        // once here and then shared by the four wrappings.
        const Bytes plain = ConvertToolPatch(ReadFileBytes(patchPath));
        for (const Wrapped& wrapped : Wrappings(pair, plain)) {
            SCOPED_TRACE(wrapped.format);
            std::string message;
            std::unique_ptr<Patch> patch(
                CreatePatch(new StreamBuffer(wrapped.patch.data(), uint32_t(wrapped.patch.size())), &message));
            ASSERT_TRUE(patch) << message;
            EXPECT_EQ(patch->GetSizeAfter(), expected.size());
            EXPECT_TRUE(patch->Verify(pair.oldData.data(), uint32_t(pair.oldData.size()), &message)) << message;
            // The 0xCC filling makes a byte that Apply fails to write show up as a difference,
            // unless the expected byte happens to be 0xCC.
            Bytes out(expected.size(), 0xCC);
            ASSERT_TRUE(
                patch->Apply(pair.oldData.data(), uint32_t(pair.oldData.size()), out.data(), uint32_t(out.size())));
            // Comparing inside EXPECT_TRUE keeps a failure from printing both buffers.
            EXPECT_TRUE(out == expected);
        }
    }
}

// The converter's other direction, used by the benchmark, is checked against bspatch too.
TEST(BsdiffInterop, PlainPatchesConvertBackForBspatch) {
    ASSERT_TRUE(ToolsInstalled());
    TestSupport::TempFolder folder;
    const Bytes oldData = RandomBytes(5000, 3);
    Bytes diff(4000);
    for (size_t i = 0; i < diff.size(); ++i)
        diff[i] = uint8_t(i % 3 == 0 ? 1 : 0);
    // The first add reads old bytes 0 to 2999, 100 extra bytes follow, and the seek of 500 puts
    // the second add at 3500 to 4499, inside the 5000 old bytes. The output is 3000 + 100 + 1000 =
    // 4100 bytes. The final seek of -4000 moves nothing that is read later, but it takes a
    // negative value through the conversion.
    const Bytes plain = MakeBSDiff40({{3000, 100, 500}, {1000, 0, -4000}}, diff, RandomBytes(100, 4));
    Bytes ours(4100);
    ASSERT_TRUE(ApplyBSDiff40(plain.data(), uint32_t(plain.size()), ours.data(), uint32_t(ours.size()), oldData.data(),
                              uint32_t(oldData.size())));
    WriteFileBytes(folder.Join("old"), oldData);
    WriteFileBytes(folder.Join("patch"), ConvertToToolPatch(plain));
    ASSERT_TRUE(
        RunTool("bspatch '" + folder.Join("old") + "' '" + folder.Join("out") + "' '" + folder.Join("patch") + "'"));
    // Our decoder's output from the plain patch must equal what bspatch makes of the converted
    // one.
    EXPECT_TRUE(ReadFileBytes(folder.Join("out")) == ours);
}
