/*
 * Runs small install scripts, and a few operations directly, to check how archives are opened, how
 * bad attributes are reported and how passes are counted. The fixture keeps two folders: "medium"
 * holds the archives to install from and "target" receives the result. Run wraps a script body in
 * a single pass and hands it to PassRunner; afterwards a test reads the status, the failed pass
 * and the folders in target. Installer state is global, so it is reset around each test and again
 * before each row of the tables.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Services/ArchiveNames.h"
#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Installer/ScriptEngine/InstallStateReset.h"
#include "Installer/Patching/PassRunner.h"
#include "ScriptEngine/ConflictManager.h"
#include "ScriptEngine/InstallStructureOperations.h"
#include "Shared/Version/VersionFixtures.h"
#include "Support/TempFolder.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/ArchiveSigner.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/SignatureKeys.h"
#include "packages/tarnok/TnkTestArchive.h"

namespace {

namespace fs = std::filesystem;

// Two lower-case digits for each byte, so 0x0a gives "0a" and the text is twice as long as the
// input. Signature attributes spell their keys this way.
std::string Hex(const uint8_t* bytes, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i)
        text += FormatString("%02x", bytes[i]);
    return text;
}

// An archive with a weak signature in its "(signature)" member, and with the strong block over
// it as it stands when asked; flip damages the weak signature (before the strong one is made)
// or the block, or cuts the block off halfway.
enum class Flip { kNone, kWeak, kStrong, kCut };
// Returns false if either signature can't be made. Flip::kStrong needs strongToo, as without it
// the block is empty and has no byte to change.
bool WriteWeaklySignedArchive(const std::string& path, bool strongToo, Flip flip) {
    using namespace TnkTest;
    const std::string names = "readme.txt\r\n(signature)\r\n";
    // The signature member starts as 72 zero bytes, which reserve its place; the signature is
    // written over them once the archive's layout is fixed.
    BuiltArchive built = BuildArchive({{"readme.txt", MakeData(5000, 1), 0, {}},
                                       {"(signature)", Bytes(72, 0), 0, {}},
                                       {"(listfile)", Bytes(names.begin(), names.end()), 0, {}}});
    // Index 1 is the second member in the list above, "(signature)", so the order of the members
    // matters.
    const size_t weak = size_t(built.dataPositions[1]);
    if (!SignWeakInPlace(&built.bytes, weak))
        return false;
    // Changes one bit of byte 18 of the member, after signing, so the weak signature no longer
    // matches.
    if (flip == Flip::kWeak)
        built.bytes[weak + 8 + 10] ^= 0x01;
    Bytes block;
    // The block is made over the bytes as they are now, a damaged weak signature included. That is
    // why BadWeak.tnk still has a matching strong signature.
    if (strongToo && !StrongSignatureBlock(built.bytes, "", &block))
        return false;
    if (flip == Flip::kStrong)
        block[4 + 10] ^= 0x01;
    if (flip == Flip::kCut)
        block.resize(block.size() / 2);
    // The strong block goes after the end of the archive. When none was asked for it is empty and
    // nothing is added.
    built.bytes.insert(built.bytes.end(), block.begin(), block.end());
    WriteFile(path, built.bytes);
    return true;
}

// Both folder paths derive from temp, which must stay the first member so that it exists when they
// are set.
struct InstallStructureTest : testing::Test {
    TestSupport::TempFolder temp;
    std::string medium = temp.Join("medium");
    std::string target = temp.Join("target");

    void SetUp() override {
        Reset();
        fs::create_directories(medium);
        fs::create_directories(target);
    }
    void TearDown() override { Reset(); }
    void Reset() { ScriptTest::ResetInstallState(target, medium); }
    // Goes through the whole engine: the body is validated before it is carried out. The stream is
    // a temporary that closes at the end of its statement, so the script is complete on disk
    // before it is read.
    PassRunner::Result Run(const std::string& body) {
        const std::string script = temp.Join("script.xml");
        std::ofstream(script) << "<multipass_install><pass/><target location='user'>" << body
                              << "</target></multipass_install>";
        return PassRunner::RunScriptFile(script);
    }
    // The archive doubles as the file by which the disc is recognised. The folder created after it
    // acts as a marker: "Installed" exists only if the script got past the archive.
    std::string ArchiveScript(const std::string& name, const std::string& signature) {
        return "<disc with_file='" + name + "' name='Disc 1'><archive path='" + name + "' signature='" + signature +
               "'></archive></disc><create_folder path='Installed'/>";
    }
};

TEST_F(InstallStructureTest, ASignedArchiveOpensAndIsSearched) {
    REQUIRE_SIGNER();
    ASSERT_TRUE(PatchFixtures::MakeSignedArchive(medium + "/Data.tnk", {{"readme.txt", "hello"}}));
    const auto result = Run(ArchiveScript("Data.tnk", "1"));
    EXPECT_LT(result.status.GetLevel(), InstallerStatus::WARNING) << result.status.Text();
    EXPECT_TRUE(result.committed);
    EXPECT_TRUE(fs::is_directory(target + "/Installed"));
}

TEST_F(InstallStructureTest, ArchivesThatFailTheirCheckAreRefused) {
    REQUIRE_SIGNER();
    ASSERT_TRUE(PatchFixtures::MakeSignedArchive(medium + "/Signed.tnk", {{"readme.txt", "hello"}}));
    ASSERT_TRUE(VersionFixtures::MakeArchive(medium + "/Unsigned.tnk", {{"readme.txt", "hello"}}));
    {
        // An archive whose "(signature)" member has the same length as a weak signature but holds
        // nothing except the letter x.
        ArchiveHandle archive = 0;
        ASSERT_TRUE(KFileCreateArchive((medium + "/Compressed.tnk").c_str(), 0, 0, &archive, nullptr));
        for (const char* name : {"(signature)", "readme.txt"}) {
            const std::string bytes(72, 'x');
            KFileHandle* file = nullptr;
            ASSERT_TRUE(KFileCreateFile(archive, name, bytes.size(), 0x200, &file));
            ASSERT_TRUE(KFileWriteFile(file, bytes.data(), uint32_t(bytes.size())));
            ASSERT_TRUE(KFileCloseFile(file));
        }
        ASSERT_TRUE(KFileCloseArchive(archive));
    }
    ASSERT_TRUE(WriteWeaklySignedArchive(medium + "/Weak.tnk", false, Flip::kNone));
    ASSERT_TRUE(WriteWeaklySignedArchive(medium + "/Both.tnk", true, Flip::kNone));
    ASSERT_TRUE(WriteWeaklySignedArchive(medium + "/BadBlock.tnk", true, Flip::kStrong));
    ASSERT_TRUE(WriteWeaklySignedArchive(medium + "/CutBlock.tnk", true, Flip::kCut));
    ASSERT_TRUE(WriteWeaklySignedArchive(medium + "/BadWeak.tnk", true, Flip::kWeak));
    ASSERT_TRUE(WriteWeaklySignedArchive(medium + "/BadWeakAlone.tnk", false, Flip::kWeak));
    // Takes a properly signed archive and changes a single bit a third of the way in, leaving its
    // length as it was.
    std::string flipped = VersionFixtures::ReadFile(medium + "/Signed.tnk");
    flipped[flipped.size() / 3] ^= 0x01;
    VersionFixtures::WriteFile(medium + "/Flipped.tnk", flipped);
    using namespace Halvorix::Tarnok;
    // The attribute may also carry a key, as hex modulus, slash, hex exponent, slash. Spelling out
    // the built-in key must give the same result as "1".
    const std::string builtIn = Hex(kStrongModulus, sizeof(kStrongModulus)) + "/" + Hex(kStrongExponent, 3) + "/";
    std::string otherModulus = Hex(kStrongModulus, sizeof(kStrongModulus));
    // Changing the first digit is enough for a different key, and the choice ensures a real
    // change: a leading "f" becomes "e", anything else becomes "f".
    otherModulus[0] = otherModulus[0] == 'f' ? 'e' : 'f';
    // Each row is one run: the archive, its signature attribute, whether the weaksignaturecheck
    // option is on, and the level the run must end with. The same archives appear with the option
    // on and off, where the option turns the error into a warning.
    const struct {
        const char* file;
        std::string signature;
        bool weakOption;
        InstallerStatus::Level level;
    } cases[] = {
        {"Signed.tnk", builtIn, false, InstallerStatus::MESSAGE},  // "{InstallSuccessful}"
        {"Unsigned.tnk", "1", false, InstallerStatus::ERROR},
        {"Compressed.tnk", "1", false, InstallerStatus::ERROR},
        {"Flipped.tnk", "1", false, InstallerStatus::ERROR},
        {"Signed.tnk", otherModulus + "/010001/", false, InstallerStatus::ERROR},
        {"Unsigned.tnk", "1", true, InstallerStatus::WARNING},
        // Only the strong signature admits an archive: a weak one, however sound, is not enough.
        {"Weak.tnk", "1", false, InstallerStatus::ERROR},
        {"CutBlock.tnk", "1", false, InstallerStatus::ERROR},
        {"BadBlock.tnk", "1", false, InstallerStatus::ERROR},
        {"Weak.tnk", otherModulus + "/010001/", false, InstallerStatus::ERROR},
        {"Weak.tnk", "1", true, InstallerStatus::WARNING},
        {"BadBlock.tnk", "1", true, InstallerStatus::WARNING},
        {"Both.tnk", "1", false, InstallerStatus::MESSAGE},
        {"BadWeak.tnk", "1", false, InstallerStatus::MESSAGE},
        {"BadWeakAlone.tnk", "1", false, InstallerStatus::ERROR},
        {"BadWeak.tnk", otherModulus + "/010001/", false, InstallerStatus::ERROR},
    };
    for (const auto& c : cases) {
        Reset();
        // A folder left by an earlier row would make a refused archive look installed.
        fs::remove_all(target + "/Installed");
        // Set after Reset, right before the run, so that the row's own value is in force.
        SetOptionString("weaksignaturecheck", c.weakOption ? "1" : "");
        const auto result = Run(ArchiveScript(c.file, c.signature));
        EXPECT_EQ(result.status.GetLevel(), c.level) << c.file << ": " << result.status.Text();
        // The levels are compared in order, with ERROR above WARNING and MESSAGE below both.
        if (c.level >= InstallerStatus::WARNING) {
            EXPECT_NE(result.status.Text().find("IsCorrupt"), std::string::npos)
                << c.file << ": " << result.status.Text();
        }
        // A warning still lets the script run to its end, so the folder is missing for errors
        // alone.
        EXPECT_EQ(fs::is_directory(target + "/Installed"), c.level < InstallerStatus::ERROR) << c.file;
        EXPECT_EQ(KFileGetNextArchive(0), 0u) << c.file;  // nothing left open
    }
}

TEST_F(InstallStructureTest, ARefusedArchiveIsNeverSearchedAndItsCloseKeepsTheOthers) {
    REQUIRE_SIGNER();
    ASSERT_TRUE(PatchFixtures::MakeSignedArchive(medium + "/Signed.tnk", {{"readme.txt", "hello"}}));
    ASSERT_TRUE(VersionFixtures::MakeArchive(medium + "/Unsigned.tnk", {{"other.txt", "x"}}));
    ::InstallerState.sourcePath = "Z:" + ToBackslashes(medium) + "\\";
    // Stays open through the whole loop below, as the archive that closing a refused one must not
    // touch.
    OpenArchive good;
    good.path = "Signed.tnk";
    good.signature = true;
    ASSERT_EQ(good.Execute().GetLevel(), InstallerStatus::SUCCESS);
    // Refused as it opens (a key that is not the built-in one needs no hashing to fail); a check
    // that needs the hash refuses at the commit instead.
    const struct {
        const char* path;
        bool foreignKey;
    } refused[] = {{"Unsigned.tnk", true}, {"Missing.tnk", false}, {"..\\Signed.tnk", false}};
    for (const auto& r : refused) {
        ::InstallerState.EnterNonfatal();  // the level the engine reports changes; the refusal does not
        OpenArchive bad;
        bad.path = r.path;
        bad.signature = r.foreignKey;
        if (r.foreignKey) {
            // Three bytes can't equal the built-in modulus, so this open is refused at once.
            bad.keyModulus = {0x01, 0x02, 0x03};
            bad.keyExponent = {0x03};
        }
        EXPECT_EQ(bad.Execute().GetLevel(), InstallerStatus::ERROR) << r.path;
        ::InstallerState.LeaveNonfatal();
        // Entries without a handle have no archive to name, so they are passed over.
        for (const ArchiveListEntry* entry : ::InstallerState.GetArchiveSearchList(0)) {
            if (entry->handle != 0) {
                EXPECT_EQ(GetArchiveDisplayName(entry->handle).find("Unsigned"), std::string::npos) << r.path;
            }
        }
        // Each open in a script has its matching close, even when the open was refused. This close
        // must take away the refused entry; taking the last good archive instead would drop the
        // count below to 0.
        CloseArchive close;
        EXPECT_FALSE(close.Execute().IsFailure()) << r.path;
        ASSERT_EQ(::InstallerState.GetArchiveList(0).size(), 1u) << r.path;  // the good one stays
    }
    // Matches the first open, of Signed.tnk, and leaves no archive open.
    CloseArchive last;
    EXPECT_FALSE(last.Execute().IsFailure());
    EXPECT_EQ(KFileGetNextArchive(0), 0u);
}

TEST_F(InstallStructureTest, ValidationMessages) {
    // The text is only a part of the message to look for. Every row has to fail while validating,
    // before any change is made to the target.
    const struct {
        const char* body;
        const char* text;
    } cases[] = {
        {"<archive path='x.tnk' channel='-1'/>", "Invalid channel -1."},
        {"<archive channel='2'/>", "Path left unspecified."},
        {"<disc with_file='a'/>", "CD name left unspecified."},
        {"<disc name='n'/>", "CD title and check file left unspecified."},
        {"<must_exist type='file'/>", "Path not specified."},
        {"<must_exist path='a'/>", "Type not specified."},
        {"<must_exist path='..\\a' type='file'/>", "leaves its folder"},
        {"<create_folder path='a' uninstall='normal' option_message='m'/>", "recursively uninstalled folder"},
        {"<pad_install_size megabytes='5000'/>", "Amount of padding"},
        {"<flunk message='Stop.'/><create_folder path='never'/>", "Stop."},
    };
    for (const auto& c : cases) {
        Reset();
        const auto result = Run(c.body);
        EXPECT_EQ(result.status.GetLevel(), InstallerStatus::ERROR) << c.body;
        EXPECT_EQ(result.failedPass, "validating") << c.body;
        EXPECT_NE(result.status.Text().find(c.text), std::string::npos) << c.body << ": " << result.status.Text();
    }
    // In the last row the folder comes after the flunk, so its absence shows that nothing was
    // carried out.
    EXPECT_FALSE(fs::exists(target + "/never"));
}

// The second element of the first script gives both an error and a warning text; warning stands
// later and so decides the level as well as the text.
TEST_F(InstallStructureTest, MustExistReportsItsFailureAndTheLaterAttributeWins) {
    fs::create_directories(target + "/Here");
    auto result =
        Run("<must_exist path='Here' type='folder'/><must_exist path='Gone' type='file' error='E' warning='W'/>");
    EXPECT_EQ(result.status.GetLevel(), InstallerStatus::WARNING);
    EXPECT_EQ(result.status.Text(), "W");
    // With neither attribute a missing path is an error, and the message names the path.
    result = Run("<must_exist path='Gone' type='folder'/>");
    EXPECT_EQ(result.status.GetLevel(), InstallerStatus::ERROR);
    EXPECT_NE(result.status.Text().find("Gone"), std::string::npos);
}

TEST_F(InstallStructureTest, PassesAreCountedInEveryEnginePass) {
    // The second pass puts B inside the folder made by the first, so the passes build on each
    // other.
    const std::string script = temp.Join("two.xml");
    std::ofstream(script) << "<multipass_install><pass/><target location='user'><create_folder path='A'/></target>"
                             "<pass/><target location='user'><create_folder path='A\\B'/></target></multipass_install>";
    const auto result = PassRunner::RunScriptFile(script);
    EXPECT_LT(result.status.GetLevel(), InstallerStatus::WARNING) << result.status.Text();
    EXPECT_TRUE(fs::is_directory(target + "/A/B"));
    // Two pass elements must give 2. The engine goes over the script more than once, validating it
    // first, and a count carried on from one time to the next would come out higher.
    EXPECT_EQ(::ConflictManager.GetLastPass(), 2u);
}

}  // namespace
