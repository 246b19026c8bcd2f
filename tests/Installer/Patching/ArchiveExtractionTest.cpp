// Files of the installer's data archives extracted to its temporary folder, from archives the
// tests make, with every storage the archive library reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "Services/InstallLocation.h"
#include "Services/InstallServices.h"
#include "Services/TextUtils.h"
#include "Services/WindowsIntegration.h"
#include "Patching/ArchiveExtraction.h"
#include "Platform/File/Drives.h"
#include "Platform/Core/Root.h"
#include "Services/SymbolTable.h"
#include "Shared/OggConverter/OggFixtures.h"
#include "Shared/Version/VersionFixtures.h"
#include "Support/FileLayer.h"
#include "Support/TempFolder.h"
#include "System/String/String.h"
#include "packages/tarnok/TnkFormat.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/TnkTestWriter.h"

namespace {

namespace fs = std::filesystem;
using TnkTest::Bytes;
using TnkTest::Member;

Bytes ReadBytes(const std::string& path) {
    return OggFixtures::ReadFileBytes(path);
}

// An archive of the members with a listfile naming them.
void MakeArchive(const std::string& path, std::vector<Member> members) {
    // Each name ends in CR LF, so members a.txt and b.txt give "a.txt\r\nb.txt\r\n". The list is
    // built before the listfile itself is appended, so it does not name itself. The members are
    // taken by value so that this extra one stays out of the caller's vector.
    std::string listfile;
    for (const Member& member : members)
        listfile += member.name + "\r\n";
    members.push_back({"(listfile)", Bytes(listfile.begin(), listfile.end())});
    TnkTest::WriteFile(path, TnkTest::BuildArchive(members).bytes);
}

// Turns a host path into the form the installer code takes: /tmp/x becomes Z:\tmp\x.
std::string Windows(const std::string& host) {
    return "Z:" + ToBackslashes(host);
}

std::string ForwardSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// The program's medium finder as these tests lay the drives out: the CD labelled KELM1 in D,
// once it is there and holds the check file.
std::string FindTestMedium(const std::string& label, const std::string& file) {
    // The contents of drive D live in the folder drives/d under the platform's root, so the file
    // is looked up there with forward slashes.
    const std::string folder = std::string(Platform::GetRootFolder()) + "/drives/d/";
    // Bit 0 of the drive mask is A, so D is bit 3, the value 8. The drive and the file must both
    // be there; otherwise the result is an empty path, which means not found.
    const bool there = (GetLogicalDrives() & (1u << ('D' - 'A'))) != 0 && fs::exists(folder + ForwardSlashes(file));
    return there && String::CompareNoCase(label.c_str(), "KELM1") == 0 ? "D:\\" : std::string();
}

// Holds the last request for a medium as "title/name". SetUp clears it, so an empty string means
// that the current test has not been asked for one.
std::string g_prompted;
std::string NoMediumSupplied(const std::string& title, const std::string&, const std::string& name) {
    g_prompted = title + "/" + name;
    // An empty path stands for a user who supplies no medium; the resolving call then ends in
    // CANCEL.
    return std::string();
}

// Gives each test its own folders and puts the installer's process-wide state (temporary folder,
// bootstrap path, media services, unpacked names) into a known condition.
struct Extraction : testing::Test {
    TestSupport::TempFolder temp;
    // Members are initialised in the order they are declared, so temp has to stay above the two
    // paths that are built from it.
    std::string unpacked = temp.Join("unpacked");
    std::string installer = temp.Join("installer");
    MediaServices media{&FindTestMedium, &NoMediumSupplied, nullptr};

    void SetUp() override {
        // The unpacked folder is deliberately not created here: extraction has to make the folders
        // it needs, and a test that wants it beforehand creates it itself.
        fs::create_directories(installer);
        SetInstallerTempFolder(Windows(unpacked));
        SetBootstrapPath(Windows(installer));
        SetMediaServices(&media);
        ResetUnpackedNames();
        g_prompted.clear();
    }
    void TearDown() override {
        // The services point into this fixture, so the global pointer has to be cleared before the
        // fixture is destroyed. The tables and drives below are global too and would otherwise
        // carry over into the next test.
        SetMediaServices(nullptr);
        SetInstallerTempFolder(std::string());
        ResetUnpackedNames();
        ::InstallerProductData.Clear();
        ::Symbols.Clear();
        Platform::ResetDrives();
    }
    std::string Unpacked(const std::string& name) { return unpacked + "/" + name; }
};

}  // namespace

TEST_F(Extraction, AFolderWithEveryStorageComesOutByteForByte) {
    std::vector<Member> members;
    std::vector<std::pair<std::string, Bytes>> expected;
    // The seed changes both size and content: the first storage gets 9000 + 517 = 9517 bytes, the
    // second 10034. Data handed out for the wrong member would therefore not compare equal.
    uint32_t seed = 1;
    for (const auto& storage : TnkTest::CommonStorages()) {
        const std::string name = std::string("UI\\Pages\\") + storage.label + ".bin";
        Bytes data = TnkTest::MakeData(9000 + seed * 517, seed);
        members.push_back({name, data, storage.flags, storage.masks});
        // The expected name lacks the leading UI because the extracted folder's own name is
        // dropped: UI\Pages\x.bin goes to the target plus Pages\x.bin. The target used below ends
        // in UI itself, which puts it back on disk.
        expected.push_back({std::string("Pages/") + storage.label + ".bin", data});
        ++seed;
    }
    members.push_back({"UI\\empty.txt", {}});
    expected.push_back({"empty.txt", {}});
    members.push_back({"UI\\Deep\\er\\noise.dat", TnkTest::MakeNoise(20000, 9)});
    expected.push_back({"Deep/er/noise.dat", members.back().data});
    // Lies outside the requested folder, so it must appear neither beside the target nor inside
    // it.
    members.push_back({"Elsewhere\\not me.txt", {'x'}});
    MakeArchive(installer + "/UI.tnk", members);

    TNKArchive archive;
    ASSERT_FALSE(archive.OpenUnit((installer + "/UI.tnk").c_str(), 2000, 0).IsFailure());
    const std::string into = Windows(unpacked) + "\\UI\\";
    const InstallerStatus status = ExtractFolderToFolder(archive.GetHandle(), "UI", into);
    EXPECT_EQ(status.GetLevel(), InstallerStatus::SUCCESS) << status.Text();
    for (const auto& file : expected) {
        SCOPED_TRACE(file.first);
        EXPECT_TRUE(ReadBytes(Unpacked("UI/" + file.first)) == file.second);
        // The byte comparison alone may not tell an empty file from a missing one, so empty.txt
        // also needs this check.
        EXPECT_TRUE(fs::exists(Unpacked("UI/" + file.first)));
    }
    EXPECT_FALSE(fs::exists(Unpacked("Elsewhere")));
    EXPECT_FALSE(fs::exists(Unpacked("UI/Elsewhere")));

    // An existing destination is kept and nothing is read for it, even a name the archive lacks.
    std::ofstream(Unpacked("UI/empty.txt")) << "mine";
    EXPECT_FALSE(ExtractTNKFile(Windows(Unpacked("UI/empty.txt")), archive.GetHandle(), "UI\\absent").IsFailure());
    EXPECT_TRUE(ReadBytes(Unpacked("UI/empty.txt")) == Bytes({'m', 'i', 'n', 'e'}));
    // The same absent name fails once the destination does not exist, which shows that the success
    // above came from skipping the read.
    EXPECT_TRUE(ExtractTNKFile(Windows(Unpacked("x")), archive.GetHandle(), "UI\\absent").IsFailure());
}

TEST_F(Extraction, MemberNamesNeverLeaveTheFolder) {
    // With this folder in place the hostile names would have somewhere real to go: from here
    // UI\..\..\escaped2.txt climbs to the parent, the test's own temp folder, where the checks
    // below look.
    fs::create_directories(unpacked);
    MakeArchive(installer + "/Hostile.tnk", {{"..\\escaped.txt", {'a'}},
                                             {"UI\\..\\..\\escaped2.txt", {'b'}},
                                             {"C:\\rooted.txt", {'c'}},
                                             {"UI\\fine.txt", {'d'}}});
    TNKArchive archive;
    ASSERT_FALSE(archive.OpenUnit((installer + "/Hostile.tnk").c_str(), 2000, 0).IsFailure());
    const std::string into = Windows(unpacked) + "\\";
    // The archive would hand the hostile member out: only the name check keeps it in.
    Halvorix::Util::Buffer<0, unsigned char> bytes;
    ASSERT_FALSE(ReadTNKFile("..\\escaped.txt", archive.GetHandle(), bytes).IsFailure());
    EXPECT_FALSE(ExtractFileToFolder("UI\\fine.txt", archive.GetHandle(), into).IsFailure());
    EXPECT_TRUE(ReadBytes(Unpacked("UI/fine.txt")) == Bytes({'d'}));
    for (const char* name : {"..\\escaped.txt", "UI\\..\\..\\escaped2.txt", "C:\\rooted.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ExtractFileToFolder(name, archive.GetHandle(), into).GetLevel(), InstallerStatus::ERROR);
    }
    // Extracting a whole folder must refuse such names just as the single-file call does, and
    // report it rather than pass over them.
    EXPECT_EQ(ExtractFolderToFolder(archive.GetHandle(), "", into).GetLevel(), InstallerStatus::ERROR);
    EXPECT_FALSE(fs::exists(temp.Join("escaped.txt")));
    EXPECT_FALSE(fs::exists(installer + "/escaped.txt"));
    EXPECT_FALSE(fs::exists(temp.Join("escaped2.txt")));
    EXPECT_FALSE(fs::exists(std::string(Platform::GetRootFolder()) + "/drives/c/rooted.txt"));
}

TEST_F(Extraction, SoundsStoredAsOggAreWrittenAsWav) {
    if (!OggFixtures::ToolsInstalled()) {
        // Under CI a missing tool is a failure, so that this coverage cannot vanish unnoticed;
        // elsewhere the test is skipped.
        if (VersionFixtures::UnderCI())
            FAIL() << "sox, oggenc or oggdec is missing";
        GTEST_SKIP() << "sox, oggenc or oggdec is missing";
    }
    const Bytes ogg = OggFixtures::MakeOgg(temp.Path(), 2, 22050, 0.4);
    ASSERT_FALSE(ogg.empty());
    // The reference samples come from an independent decoder, not from the converter under test.
    const Bytes pcm = OggFixtures::DecodeWithOggdec(temp.Path(), ogg);
    MakeArchive(installer + "/UI.tnk", {{"Sounds\\click.ogg", ogg}, {"Sounds\\BEEP.OGG", ogg}});
    TNKArchive archive;
    ASSERT_FALSE(archive.OpenUnit((installer + "/UI.tnk").c_str(), 2000, 0).IsFailure());
    const std::string into = Windows(unpacked) + "\\";
    // The two requests cover both directions: the first asks for a .wav that the archive holds as
    // .ogg, the second names the .OGG itself. Both must end up as .wav on disk.
    EXPECT_FALSE(ExtractFileToFolder("Sounds\\click.wav", archive.GetHandle(), into).IsFailure());
    EXPECT_FALSE(ExtractFileToFolder("Sounds\\BEEP.OGG", archive.GetHandle(), into).IsFailure());
    for (const char* name : {"Sounds/click.wav", "Sounds/BEEP.wav"}) {
        SCOPED_TRACE(name);
        const Bytes wav = ReadBytes(Unpacked(name));
        ASSERT_GT(wav.size(), 44u);
        // A plain PCM WAV header takes 44 bytes, hence the size check above. Comparing the tail of
        // the file avoids relying on the exact header length.
        EXPECT_TRUE(Bytes(wav.end() - long(pcm.size()), wav.end()) == pcm);
        // Rate, channels and bits per sample: the first two must match the 22050 and 2 given to
        // MakeOgg.
        EXPECT_EQ(OggFixtures::SoxiFormat(temp.Path(), wav), "22050 2 16 ");
    }
    EXPECT_FALSE(fs::exists(Unpacked("Sounds/click.ogg")));
}

TEST_F(Extraction, ArchivesAreFoundByKindNextToTheInstallerOrOnTheirMedium) {
    ::Symbols.Define("InternalArchive", "Z:\\installer.exe");
    std::string path;
    ASSERT_FALSE(ResolveArchiveLocation("", path).IsFailure());
    EXPECT_EQ(path, "Z:\\installer.exe");

    // Next to the installer on a fixed disk: no volume check.
    MakeArchive(installer + "/UI.tnk", {{"Pages\\intro.html", {'h', 'i'}}});
    ::Symbols.Define("UIName", "UI.tnk");
    // The location has three parts split by colons: disc name, volume label and path. {UIName} is
    // replaced from the symbol table, giving UI.tnk.
    ASSERT_FALSE(ResolveArchiveLocation("Disc 1:NO SUCH LABEL:{UIName}", path).IsFailure());
    EXPECT_EQ(path, Windows(installer) + "\\UI.tnk");
    EXPECT_TRUE(g_prompted.empty());

    // On a CD drive the medium must pass the volume check; another label is asked for.
    Platform::SetDrive('D', {DRIVE_CDROM, "KELM1", 7});
    const std::string cd = std::string(Platform::GetRootFolder()) + "/drives/d";
    fs::create_directories(cd + "/Data");
    MakeArchive(cd + "/Data/UI.tnk", {{"Pages\\intro.html", {'c', 'd'}}});
    // Moves the installer onto the CD drive, which is what makes the label matter from here on.
    SetBootstrapPath("D:\\");
    // The label is written in lower case on purpose; the finder compares it without regard to
    // case.
    ASSERT_FALSE(ResolveArchiveLocation("Disc 1:kelm1:Data\\UI.tnk", path).IsFailure());
    EXPECT_EQ(path, "D:\\Data\\UI.tnk");
    // The finder knows just KELM1, so KELM2 leads to the prompt, which supplies nothing. The
    // recorded text shows that the label is passed as the title and the disc name as the name.
    EXPECT_EQ(ResolveArchiveLocation("Disc 2:KELM2:Data\\UI.tnk", path).GetLevel(), InstallerStatus::CANCEL);
    EXPECT_EQ(g_prompted, "KELM2/Disc 2");

    // A kind without a symbol falls back to the installer data's.
    ::InstallerProductData.Define("Win32_InstallerData", "Disc 1:KELM1:Data\\UI.tnk");
    EXPECT_FALSE(EnsureUnpackedFile("Pages\\intro.html").IsFailure());
    // The bytes tell the two archives apart: "cd" comes from the one on the medium, "hi" would be
    // the one in the installer folder.
    EXPECT_TRUE(ReadBytes(Unpacked("Pages/intro.html")) == Bytes({'c', 'd'}));
}

TEST_F(Extraction, InstallerDataNamesAreUnpackedOncePerRun) {
    MakeArchive(installer + "/Data.tnk", {{"Notes\\a.txt", {'1'}}, {"Notes\\b.txt", {'2'}}});
    ::InstallerProductData.Define("Win32_InstallerData", "Disc 1:KELM1:Data.tnk");
    EXPECT_FALSE(UnpackArchive("Notes", true, kInstallerData, 0).IsFailure());
    EXPECT_TRUE(ReadBytes(Unpacked("a.txt")) == Bytes({'1'}));
    EXPECT_TRUE(ReadBytes(Unpacked("b.txt")) == Bytes({'2'}));
    // With the archive and one unpacked file gone, the repeated call can succeed only by
    // remembering the name, and a.txt must stay missing.
    fs::remove(installer + "/Data.tnk");
    fs::remove(Unpacked("a.txt"));
    EXPECT_FALSE(UnpackArchive("Notes", true, kInstallerData, 0).IsFailure());  // not opened again
    EXPECT_FALSE(fs::exists(Unpacked("a.txt")));
    // What was unpacked is remembered per kind: the same name under another kind needs its archive
    // again, and that can no longer be found.
    EXPECT_EQ(UnpackArchive("Notes", true, kPreloadUIData, 0).GetLevel(), InstallerStatus::CANCEL);
}

namespace {

// The flushes that the file stack is asked for while counted (-1: not counting).
std::atomic<int> g_flushes{-1};
bool CountingFlush(File::Layer* layer, File::OpParams* p) {
    if (g_flushes.load() >= 0)
        ++g_flushes;
    // Passes the flush on to the layer below, so counting changes neither the effect nor the
    // result.
    return layer->below->ops[File::kOpFlush](layer->below, p);
}

}  // namespace

// What is extracted to the run's temporary folder goes with the folder: it is not flushed file
// by file. A file extracted anywhere else is on the disk once its extraction succeeded.
TEST_F(Extraction, OnlyWhatGoesOutsideTheTemporaryFolderIsFlushed) {
    // A local static is initialised once per process, so repeating the test does not stack a
    // second counting layer.
    static const bool pushed = (TestSupport::PushFileLayer({{File::kOpFlush, &CountingFlush}}), true);
    (void)pushed;
    MakeArchive(installer + "/Data.tnk", {{"vcredist_x86.exe", {'1', '2'}}, {"Notes\\a.txt", {'3'}}});
    TNKArchive archive;
    ASSERT_FALSE(archive.Open(Windows(installer + "/Data.tnk").c_str(), 0, 0).IsFailure());
    const std::string elsewhere = temp.Join("elsewhere");
    fs::create_directories(elsewhere);
    const struct {
        const char* what;
        std::string folder;
        bool flushed;
    } rows[] = {{"the temporary folder", Windows(unpacked) + "\\", false},
                {"another folder", Windows(elsewhere) + "\\", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Zero starts the counting and -1 below stops it, so flushes made outside the two
        // extractions are left out.
        g_flushes = 0;
        EXPECT_FALSE(ExtractFileToFolder("vcredist_x86.exe", archive.GetHandle(), row.folder).IsFailure());
        EXPECT_FALSE(ExtractFolderToFolder(archive.GetHandle(), "Notes", row.folder).IsFailure());
        // Checks for some flush or none at all, not for an exact number, so the temporary folder
        // must give exactly zero.
        EXPECT_EQ(g_flushes.load() > 0, row.flushed);
        g_flushes = -1;
    }
    EXPECT_TRUE(ReadBytes(Unpacked("vcredist_x86.exe")) == Bytes({'1', '2'}));
    EXPECT_TRUE(ReadBytes(Unpacked("a.txt")) == Bytes({'3'}));
    EXPECT_TRUE(ReadBytes(elsewhere + "/vcredist_x86.exe") == Bytes({'1', '2'}));
    EXPECT_TRUE(ReadBytes(elsewhere + "/a.txt") == Bytes({'3'}));
}
