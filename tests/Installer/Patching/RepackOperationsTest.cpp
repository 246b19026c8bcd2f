// The repack elements: their attributes, checks and estimates, and a fixture script that runs
// every converter through all passes into an archive and plain files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "Installer/Patching/PassRunner.h"
#include "Patching/RepackTarget.h"
#include "ScriptEngine/ConflictManager.h"
#include "Patching/RepackOperations.h"
#include "Services/SymbolTable.h"
#include "Shared/OggConverter/OggFixtures.h"
#include "Shared/OggConverter/OggToWav.h"
#include "Support/TempFolder.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/util/Patch/Patch.h"
#include "packages/util/Patch/PatchBuilders.h"

using PatchTest::Bytes;

namespace {

// The operation sits behind a pointer, so returning a Parsed by value leaves the Repack at one
// address. The parse status travels beside it, because the refusal tests want the status of a
// parse that failed, not just a usable operation.
struct Parsed {
    std::unique_ptr<Repack> repack = std::make_unique<Repack>();
    InstallerStatus status;
};

// Attributes are a flat list of name, value, name, value, so callers pass an even count. The
// parser stops at a null pointer, which is pushed here. The vector is taken by value, so the
// terminator goes into a private copy and the table rows of the tests keep their own lists
// unchanged.
Parsed ParseRepack(std::vector<const char*> attributes) {
    attributes.push_back(nullptr);
    Parsed parsed;
    parsed.status = Repack::Table().ParseAttributes(*parsed.repack, attributes.data());
    return parsed;
}

class RepackOperationsTest : public ::testing::Test {
protected:
    // The localization, conflict manager, installer state and symbols are process-wide objects, so
    // whatever an earlier test left is dropped first. Defining Part gives the attribute test a
    // symbol to expand: {Part}\b.bin becomes data\b.bin.
    void SetUp() override {
        InstallerLocalization.Clear();
        ::ConflictManager.Clear();
        ::InstallerState.Reset();
        ::Symbols.Define("Part", "data");
    }
    // The release comes before the Reset because the current target is reached through
    // InstallerState. A test that stopped at a failed assertion may still have one open; its
    // status no longer matters here and is dropped.
    void TearDown() override {
        (void)::InstallerState.ReleaseCurrentRepackTarget();
        ::InstallerState.Reset();
        ::ConflictManager.Clear();
    }
};

TEST_F(RepackOperationsTest, AttributesSetInputsChannelsSizesAndConverters) {
    // input1 has no channel suffix and is expected on channel 1. The suffix on input2 and input3
    // overrides that, and the zero of input3_channel0 must count as a given channel, not as an
    // absent one.
    Parsed parsed = ParseRepack({"input1", "a.bin", "input2_channel5", "{Part}\\b.bin", "input3_channel0", "c.bin",
                                 "md5_input2", "00112233445566778899aabbccddeeff", "size", "123?", "to", "x"});
    ASSERT_FALSE(parsed.status.IsFailure()) << parsed.status.GetMessage();
    const RepackInputs& inputs = parsed.repack->inputs;
    EXPECT_EQ(inputs.path[1], "a.bin");
    EXPECT_EQ(inputs.channel[1], 1);
    EXPECT_EQ(inputs.path[2], "data\\b.bin") << "values are expanded";
    EXPECT_EQ(inputs.channel[2], 5);
    EXPECT_EQ(inputs.channel[3], 0);
    // The 32 hex digits become 16 bytes in reading order, so the first pair 00 lands in byte 0 and
    // the last pair ff in byte 15.
    EXPECT_EQ(inputs.md5[2].md5[0], 0x00);
    EXPECT_EQ(inputs.md5[2].md5[15], 0xFF);
    // A question mark after the digits is not part of the number: 123? is stored as 123 with the
    // estimate flag set.
    EXPECT_EQ(parsed.repack->size, 123);
    EXPECT_TRUE(parsed.repack->sizeIsEstimate);

    struct Size {
        const char* text;
        int32_t size;
        bool estimate;
    } sizes[] = {{"123", 123, false}, {"?", 0, true}, {" -5x", -5, false}, {"", -1, false}};
    // The number is read leniently: a lone question mark gives 0 and the flag, and " -5x" skips
    // the blank, takes the sign and stops at the x. Parsing accepts a negative size, since it is
    // Validate that refuses it. Empty text leaves -1.
    for (const Size& row : sizes) {
        Parsed sized = ParseRepack({"size", row.text});
        EXPECT_EQ(sized.repack->size, row.size) << row.text;
        EXPECT_EQ(sized.repack->sizeIsEstimate, row.estimate) << row.text;
    }

    // The expected texts are complete messages, with the reporting method in brackets. An unknown
    // converter is reported in the same words as an unknown attribute, quoting the value bogus and
    // not the name type. input8 is refused because the table has no attribute of that name.
    struct Refusal {
        std::vector<const char*> attributes;
        std::string text;
    } refusals[] = {
        {{"type", "raw", "type", "ogg"},
         "Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)"},
        {{"type", "bogus"}, "Unrecognized attribute \"bogus\". (AttributeParser::Parse)"},
        {{"input8", "a"}, "Unrecognized attribute \"input8\". (AttributeParser::Parse)"},
    };
    for (const Refusal& row : refusals) {
        EXPECT_EQ(ParseRepack(row.attributes).status.GetMessage(), row.text);
    }
}

TEST_F(RepackOperationsTest, ValidationCountsInputsZeroAndOne) {
    // Each row parses cleanly and is judged by Validate alone. The count covers inputs 0 and 1
    // only, so a patch with input0 and input2 still reports 1 input. An emptyfile is refused for
    // having an input, while a deletemarker passes with none. A missing size is a warning but a
    // negative one an error, and the messages show the input's name with its slashes turned to
    // backslashes.
    struct Row {
        std::vector<const char*> attributes;
        InstallerStatus::Level level;
        std::string text;
    } rows[] = {
        {{"from", "a\\b.txt", "size", "1"}, InstallerStatus::SUCCESS, ""},
        {{"from", "a/b.txt"}, InstallerStatus::WARNING, "No size was given for \"a\\b.txt\". (Repack::Validate)"},
        {{"from", "a/b.txt", "size", "-5"},
         InstallerStatus::ERROR,
         "The size -5 given for \"a\\b.txt\" is negative. (Repack::Validate)"},
        {{"type", "patch", "input0", "a/b.txt", "size", "1"},
         InstallerStatus::ERROR,
         "Converter for \"a\\b.txt\" cannot take 1 input(s). (Repack::Validate)"},
        {{"type", "patch", "input0", "a", "input2_channel0", "p", "size", "1"},
         InstallerStatus::ERROR,
         "Converter for \"a\" cannot take 1 input(s). (Repack::Validate)"},
        {{"type", "patch", "input0", "a", "input1", "p", "size", "1"}, InstallerStatus::SUCCESS, ""},
        {{"type", "emptyfile", "input0", "a", "to", "e", "size", "0"},
         InstallerStatus::ERROR,
         "Converter for \"a\" cannot take 1 input(s). (Repack::Validate)"},
        {{"type", "deletemarker", "to", "gone", "size", "0"}, InstallerStatus::SUCCESS, ""},
    };
    for (const Row& row : rows) {
        Parsed parsed = ParseRepack(row.attributes);
        ASSERT_FALSE(parsed.status.IsFailure());
        const InstallerStatus status = parsed.repack->Validate();
        EXPECT_EQ(status.GetLevel(), row.level) << status.GetMessage();
        EXPECT_EQ(status.GetMessage(), row.text);
    }
    // No destination was given, so Validate has to fill it in; it must have run before the field
    // is read.
    Parsed unnamed = ParseRepack({"from", "a.txt", "size", "1"});
    ASSERT_FALSE(unnamed.repack->Validate().IsFailure());
    EXPECT_EQ(unnamed.repack->to, "a.txt") << "the item takes input 0's name";
}

// Under a target folder a container or an item name is appended to it, so an absolute one is
// refused when the operations are validated, naming it; under the location "root" it must be one.
TEST_F(RepackOperationsTest, AbsoluteNamesUnderATargetFolderAreRefusedAtValidation) {
    // An empty folder stands for the location "root". An empty text means that the row must
    // succeed, so that one column drives both the message check and the failure check below.
    struct Row {
        const char* folder;
        const char* container;
        const char* to;
        std::string text;
    } rows[] = {
        {"Z:\\game\\", "Data\\out.tnk", "C:\\Windows\\evil.dll",
         "The path \"C:\\Windows\\evil.dll\" of a <repack> element leaves its folder. <ContactTechSupport> "
         "(CheckScriptPath)"},
        {"Z:\\game\\", "C:\\Windows\\out.tnk", "a.txt",
         "The path \"C:\\Windows\\out.tnk\" of a <repack_into> element leaves its folder. <ContactTechSupport> "
         "(CheckScriptPath)"},
        {"Z:\\game\\", "Data\\out.tnk", "sub\\a.txt", ""},
        {"", "C:\\Data\\out.tnk", "C:\\Data\\a.txt", ""},  // the location "root"
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        ::InstallerState.targetPath = row.folder;
        // The type is set directly, because Validate reports an unset type and that would hide the
        // path error looked for here.
        OpenRepackTarget open;
        open.type = 1;
        ASSERT_FALSE(open.SetContainer(row.container).IsFailure()) << "the parse lets it through";
        Parsed parsed = ParseRepack({"from", "a", "to", row.to, "size", "1"});
        ASSERT_FALSE(parsed.status.IsFailure());
        // The container is checked by the open element and the item name by the repack element, so
        // both statuses are merged. At most one of them fails in a row, which leaves exactly one
        // message to compare.
        InstallerStatus status = open.Validate();
        status.Merge(parsed.repack->Validate());
        EXPECT_EQ(status.GetMessage(), row.text);
        EXPECT_EQ(status.IsFailure(), !row.text.empty());
    }
    ::InstallerState.targetPath.clear();
}

TEST_F(RepackOperationsTest, EstimatesMultiplyTheSizeByBothFactors) {
    // Weight and disk space are the size times a converter factor and a target factor. For ogg
    // into an archive, 1000 x 18 x 6 gives a weight of 108000, and 1000 x 1.9 x 0.5 gives 949, not
    // 950: 1.9f is slightly below 1.9 and the cast cuts off the fraction. The row without a size
    // expects 1 for both values, with no factor of 6 in its weight. At 2000000000 the factor 1.9
    // would pass the int range, so the result is capped.
    struct Row {
        const char* type;
        int target;
        const char* size;
        float weight;
        uint32_t disk;
    } rows[] = {
        {"ogg", 1, "1000", 1000.0f * 18.0f * 6.0f, uint32_t(int32_t(1000.0 * double(1.9f) * 0.5))},
        {"raw", 2, "4096", 4096.0f, 4096},
        {"tnkcopy", 1, "1000", float(1000.0 * double(0.2f) * 6.0), 500},
        {"patch", 3, "10", 15.0f, 10},
        {"raw", 1, "", 1.0f, 1},
        {"ogg", 2, "2000000000", float(2e9 * double(18.0f)), 2147483647},  // stops at the largest int
    };
    ::InstallerState.targetPath = "Z:\\estimates\\";
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.type << " " << row.size);
        OpenRepackTarget open;
        open.type = row.target;
        open.container = "out.tnk";
        // The sizing pass of the open element makes the target current. The repack element takes
        // its target factors from there and would otherwise fail with an unspecified target.
        ASSERT_FALSE(open.CalculateDiskSpaceAndInstallDuration().IsFailure());
        // All rows get the same two inputs, whatever number their converter takes, so the status
        // of Validate is dropped; the estimates are checked, not the input count.
        Parsed parsed = ParseRepack({"type", row.type, "input0", "a", "input1", "b", "size", row.size});
        (void)parsed.repack->Validate();
        ASSERT_FALSE(parsed.repack->CalculateDiskSpaceAndInstallDuration().IsFailure());
        EXPECT_EQ(parsed.repack->installDuration, row.weight);
        EXPECT_EQ(parsed.repack->diskSpace, row.disk);
        // Releasing the target here lets the next row open one of another type.
        CloseRepackTarget close;
        ASSERT_FALSE(close.Execute().IsFailure());
    }
}

TEST_F(RepackOperationsTest, BlocksWithoutATargetAndTargetsWithoutAType) {
    Parsed parsed = ParseRepack({"from", "a", "size", "1"});
    ASSERT_FALSE(parsed.repack->Validate().IsFailure());
    // The lambdas capture parsed by reference, so the five passes run on the same operation. The
    // name is the method's own, from which the loop builds the expected message.
    struct Slot {
        std::function<InstallerStatus()> run;
        const char* name;
    } slots[] = {
        {[&] { return parsed.repack->CalculateDiskSpaceAndInstallDuration(); }, "CalculateDiskSpaceAndInstallDuration"},
        {[&] { return parsed.repack->ConflictCheck(); }, "ConflictCheck"},
        {[&] { return parsed.repack->Preflight(); }, "Preflight"},
        {[&] { return parsed.repack->Execute(); }, "Execute"},
        {[&] { return parsed.repack->Postflight(); }, "Postflight"}};
    for (const Slot& slot : slots) {
        EXPECT_EQ(slot.run().GetMessage(), std::string("Repack target was unspecified. (Repack::") + slot.name + ")");
    }
    EXPECT_FALSE(parsed.repack->Preload().IsFailure()) << "preloading needs no target";
    CloseRepackTarget close;
    EXPECT_EQ(close.Execute().GetLevel(), InstallerStatus::SUCCESS) << "nothing to release";

    // One element goes through the refusals in turn. A container with .. is refused while parsing,
    // unlike an absolute one, which waits for Validate. The rejected type "zip" gives Execute
    // nothing to build a target from, and it must then leave no target current.
    OpenRepackTarget open;
    EXPECT_TRUE(open.SetContainer("..\\out.tnk").IsFailure()) << "a container stays inside the target folder";
    EXPECT_EQ(open.Validate().GetMessage(),
              "Repack type left unspecified. <ContactTechSupport> (OpenRepackTarget::Validate)");
    EXPECT_EQ(open.SetType("zip").GetMessage(),
              "Unrecognized repack type \"zip\". <ContactTechSupport> (OpenRepackTarget::SetRepackType)");
    EXPECT_EQ(open.Execute().GetMessage(),
              "Unable to create a RepackTarget! <ContactTechSupport> (OpenRepackTarget::InternalExecute)");
    EXPECT_EQ(::InstallerState.GetCurrentRepackTarget(), nullptr);
}

// ---- A fixture script through every pass -------------------------------------------------------

bool MakeSource(const std::string& path, const std::map<std::string, Bytes>& entries) {
    ArchiveHandle archive = 0;
    if (!KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr))
        return false;
    // Once a step fails, later entries are neither created nor written, but a file already opened
    // and the archive itself are still closed, and the failure is what the caller gets.
    bool ok = true;
    for (const auto& [name, bytes] : entries) {
        KFileHandle* file = nullptr;
        ok = ok && KFileCreateFile(archive, name.c_str(), bytes.size(), 0x200, &file);
        // An empty entry skips the write, as its vector may have no data pointer to hand over. The
        // 0x200 given at creation is the flag that the pipeline test's MakeArchive uses for
        // compressed entries.
        ok = ok && (bytes.empty() || KFileWriteFile(file, bytes.data(), uint32_t(bytes.size())));
        // The close stands before ok in the condition, so a file whose write failed is closed all
        // the same. A null handle means that nothing was created, and it makes the result false.
        ok = file && KFileCloseFile(file) && ok;
    }
    return KFileCloseArchive(archive) && ok;
}

// The number in a line is the length so far plus the seed, so the content is repeatable and
// differs by seed. With seed 1 the first line has 22 bytes and says 1, the next says 23. The loop
// may overshoot, so the final resize cuts the last line to the exact size.
Bytes Text(size_t size, int seed) {
    Bytes out;
    while (out.size() < size) {
        const std::string line = "line " + std::to_string(out.size() + size_t(seed)) + " of the fixture\n";
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(size);
    return out;
}

TEST_F(RepackOperationsTest, AFixtureScriptRunsEveryConverterIntoAnArchiveAndFiles) {
    ASSERT_TRUE(OggFixtures::ToolsInstalled());
    ASSERT_EQ(std::system("command -v bsdiff >/dev/null"), 0);
    TestSupport::TempFolder temp;
    const std::string target = temp.Join("target");
    std::filesystem::create_directories(target);
    // Item names are appended straight to the install folder, hence the closing backslash. The Z:
    // form names the same folder that the test reads back by its native path.
    SetInstallFolder("Z:" + ToBackslashes(target) + "\\");

    // The edited file has one flipped bit at byte 100 and 500 bytes of the text appended, 20500
    // bytes in all, so the patch has both a change and new data to carry.
    const Bytes text = Text(50000, 1), old = Text(20000, 2);
    Bytes edited = old;
    edited[100] ^= 1;
    edited.insert(edited.end(), text.begin(), text.begin() + 500);
    PatchTest::WriteFileBytes(temp.Join("o"), old);
    PatchTest::WriteFileBytes(temp.Join("n"), edited);
    ASSERT_EQ(
        std::system(("bsdiff '" + temp.Join("o") + "' '" + temp.Join("n") + "' '" + temp.Join("p") + "'").c_str()), 0);
    const Bytes patch = PatchTest::MakePtchPatch(old, uint32_t(edited.size()), edited, Halvorix::Patch::kTransformBSDP,
                                                 PatchTest::ConvertToolPatch(PatchTest::ReadFileBytes(temp.Join("p"))));
    const Bytes copy =
        PatchTest::MakePtchPatch(Bytes(), uint32_t(text.size()), text, Halvorix::Patch::kTransformCOPY, text);
    const OggFixtures::Bytes ogg = OggFixtures::MakeOgg(temp.Path(), 2, 22050, 0.3);
    Halvorix::Util::Buffer<0, unsigned char> wavBuffer;
    // The expected WAV comes from a direct call to the decoder, so the later comparison checks
    // what the passes deliver, not whether the decoder is right.
    ASSERT_TRUE(DecodeOggToWav(ogg.data(), uint32_t(ogg.size()), wavBuffer));
    const Bytes wav(wavBuffer.Data(), wavBuffer.Data() + wavBuffer.Size());
    ASSERT_TRUE(MakeSource(target + "/src.tnk", {{"text.txt", text},
                                                 {"old.dat", old},
                                                 {"edit.ptch", patch},
                                                 {"copy.ptch", copy},
                                                 {"sound.ogg", Bytes(ogg.begin(), ogg.end())}}));
    const std::string script = temp.Join("InstallerFileList.xml");
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the passes read it. Sizes written as 1? are mere estimates: the patched file comes
    // out at 20500 bytes. The same patch runs once into the archive and once into a plain file.
    std::ofstream(script) << "<install><target location='user'>"
                             "<archive origin='target' path='src.tnk'>"
                             "<repack_into type='tnk' container='Data\\out.tnk'>"
                             "<repack from='text.txt' to='text.txt' size='50000'/>"
                             "<repack type='tnkcopy' from='text.txt' to='copy.txt' size='50000'/>"
                             "<repack type='ogg' from='sound.ogg' to='sound.wav' size='1?'/>"
                             "<repack type='copypatch' from='copy.ptch' to='copied.txt' size='50000'/>"
                             "<repack type='patch' input0='old.dat' input1='edit.ptch' to='patched.dat' size='1?'/>"
                             "<repack type='emptyfile' to='empty.txt' size='0'/>"
                             "<repack type='deletemarker' to='gone.txt' size='0'/>"
                             "</repack_into>"
                             "<repack_into type='file'>"
                             "<repack type='patch' input0='old.dat' input1='edit.ptch' to='patched.dat' size='1?'/>"
                             "<repack type='raw' from='text.txt' to='Data\\text.txt' size='50000'/>"
                             "</repack_into>"
                             "</archive></target></install>";
    std::filesystem::create_directories(target + "/Data");
    const PassRunner::Result result = PassRunner::RunScriptFile(script);
    ASSERT_TRUE(result.committed) << result.failedPass << ": " << result.status.GetMessage();
    EXPECT_FALSE(result.status.IsFailure()) << result.status.GetMessage();

    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive((target + "/Data/out.tnk").c_str(), 0, 0, &archive));
    const std::map<std::string, Bytes> expected = {{"text.txt", text},      {"copy.txt", text},
                                                   {"sound.wav", wav},      {"copied.txt", text},
                                                   {"patched.dat", edited}, {"empty.txt", Bytes()}};
    // gone.txt is absent from this map because a delete marker has no data to load; it is checked
    // by its own call. The contents are compared inside EXPECT_TRUE, so a mismatch prints the
    // item's name and not thousands of bytes.
    for (const auto& [name, bytes] : expected) {
        void* data = nullptr;
        uint64_t size = 0;
        ASSERT_TRUE(KFileLoadFileData(archive, name.c_str(), &data, &size, 0, 0)) << name;
        EXPECT_TRUE(Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size) == bytes) << name;
        KFileFreeFileData(data);
    }
    EXPECT_TRUE(KFileIsDeleteMarker(archive, "gone.txt", 0));
    ASSERT_TRUE(KFileCloseArchive(archive));
    EXPECT_TRUE(PatchTest::ReadFileBytes(target + "/patched.dat") == edited);
    EXPECT_TRUE(PatchTest::ReadFileBytes(target + "/Data/text.txt") == text);
}

}  // namespace
