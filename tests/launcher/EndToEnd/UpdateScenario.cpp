/*
 * Builds a whole update run in one folder and then judges what it left behind. Prepare installs
 * the sample medium, lays out the game with its programs, makes the patch, seeds it as a torrent,
 * wraps the response file in an update archive and starts the web and patch servers; each stage
 * feeds the next, so their order is fixed. RunLauncher then runs the real launcher against that
 * folder. Started, Log, Reports, GameFiles and IsSecondVersion read the files the run wrote, so
 * they mean something after it. The faults bend single stages of the preparation and leave the
 * others as in a good run.
 */
#include "UpdateScenario.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Installer/Patching/PatchFixtures.h"
#include "Installer/Patching/PatchMedium.h"
#include "Platform/Core/Root.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Shared/Version/VersionFixtures.h"
#include "Support/EchoChild.h"
#include "TestFiles.h"
#include "packages/tarnok/ArchiveSigner.h"

namespace LauncherTest {
namespace {

namespace fs = std::filesystem;
using LauncherTests::Md5Hex;
using VersionFixtures::ReadFile;
using VersionFixtures::WriteFile;

// The component whose version the launcher reports, kept beside the game's data as a loose file.
const char kComponentFile[] = "Mods/Core.KM2Mod/frFR.KM2Data/HalvorixComponent.xml";
// The same file as kComponentFile, spelled with the backslashes that archive members and patch
// lists use. The two must name the same path, or the patch would change one file and
// ComponentVersion would read another.
const char kComponentMember[] = "Mods\\Core.KM2Mod\\frFR.KM2Data\\HalvorixComponent.xml";
const char kFirstVersion[] = "1.0.0.2";
const char kSecondVersion[] = "1.0.0.3";
// Names the archive on the web server and, unless a fault sets another place, in the game's
// Updates folder.
const char kUpdateName[] = "km2-frFR-1.0.0.3.tnk";
// Where the update archive puts the response file, and where the downloaded patch ends up.
const char kPayloadName[] = "Updates/Patch.TNK";
// Upper bound for one launcher run. When it passes, timeout ends the launcher and exits with 124,
// so RunLauncher gives a nonzero result instead of hanging the test.
constexpr int kLauncherWaitSeconds = 600;

// Makes the text one shell word, which paths such as "Kelmspire II.exe" need for their spaces. The
// text must hold no single quote of its own.
std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

bool MakeExecutable(const std::string& path, const std::string& bytes) {
    WriteFile(path, bytes);
    return std::system(("chmod +x " + Quoted(path)).c_str()) == 0;
}

// Size and MD5 together, so that comparing two maps of files needs no file contents in memory and
// a mismatch shows the size as well.
std::string Digest(const std::string& bytes) {
    return std::to_string(bytes.size()) + " " + Md5Hex(bytes);
}

}  // namespace

// The members are destroyed after this body, so the seed is stopped while the rest of the scenario
// still exists.
UpdateScenario::~UpdateScenario() {
    m_swarm.StopSeed();
}

// False means the run cannot go on, and the tests return at once. A missing tool goes to
// Unavailable, while a stage that breaks is recorded as a test failure, either here or inside the
// stage.
bool UpdateScenario::Prepare(const ScenarioFaults& faults, size_t padding, bool threeSeeds) {
    if (!PatchFixtures::SignerReady() || !PatchFixtures::BsdiffReady()) {
        TestSupport::Unavailable("openssl or bsdiff is missing");
        return false;
    }
    std::string patch, archive;
    if (!InstallSampleMedium())
        return false;
    if (!LayOutGame()) {
        ADD_FAILURE() << "the game could not be laid out";
        return false;
    }
    if (!MakePatch(faults, padding, patch)) {
        ADD_FAILURE() << "the patch could not be made";
        return false;
    }
    m_swarm.webSeed = true;  // the launcher's downloader takes no peers ("--nop2p=1")
    if (!m_swarm.StartWith(m_root + "/swarm", patch) || (threeSeeds && !m_swarm.AddSeeds()))
        return false;
    // The response file: a stub, then the torrent with the payload's place and MD5, then the
    // trailer that leads back to it.
    const std::string torrent = ReadFile(m_swarm.torrentPath);
    // The wrong digest is still a well-formed MD5, so the response parses and the mismatch shows
    // up when the payload is checked.
    const std::string md5 = faults.wrongPayloadMd5 ? Md5Hex("another patch") : Md5Hex(patch);
    // A broken response still names the payload's place and size, which the launcher reads, but
    // its torrent has no pieces.
    std::string response = faults.brokenResponse
                               ? std::string("d4:pathl17:") + kPayloadName + "e4:infod6:lengthi5e4:name1:xee"
                               : std::string("d4:pathl17:") + kPayloadName + "e3:md532:" + md5 + torrent.substr(1);
    // The response is one bencoded dictionary: substr(1) drops the torrent's opening 'd', so its
    // keys carry on the dictionary that path and md5 began. The 17 in it is the length of
    // "Updates/Patch.TNK" and has to change with kPayloadName.
    std::string stub = "the patch arrives by the downloader " + response + "PSER";
    // The offset counts back from the start of "PSER" to the start of the response, and is stored
    // as four bytes, lowest first. A response of 300 bytes gives -300, written as D4 FE FF FF.
    const int32_t back = -int32_t(response.size());
    for (int shift = 0; shift < 32; shift += 8)
        stub.push_back(char((uint32_t(back) >> shift) & 0xFF));
    if (!MakeUpdateArchive(faults, stub, archive)) {
        ADD_FAILURE() << "the update archive could not be made";
        return false;
    }
    return StartServers(faults, archive);
}

// Runs the medium's own Installer without a window of questions about the place: destination and
// error file come as arguments, and its error output goes to install.log, which the failure
// message quotes.
bool UpdateScenario::InstallSampleMedium() {
    const std::string medium = std::string(HX_SAMPLE_MEDIUM) + "/Installer";
    const std::string command = Quoted(medium) + " " + Quoted("--destination=" + Game()) + " " +
                                Quoted("--errors=" + m_root + "/install-messages.txt") + " --nopatchnotes 2>" +
                                Quoted(m_root + "/install.log");
    fs::create_directories(m_root);
    const int status = std::system(command.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the sample medium did not install: " << ReadFile(m_root + "/install.log");
        return false;
    }
    // Taken before LayOutGame adds or replaces anything, so it holds the medium's files alone.
    // IsSecondVersion later checks that the update left them as they were.
    m_sampleFiles = GameFiles();
    EXPECT_GT(m_sampleFiles.size(), 250u);
    return true;
}

// Puts the first version's component in place twice, in the archive and as the loose file, so that
// both start from the text the component patch is made against.
bool UpdateScenario::LayOutGame() {
    const std::string component = VersionFixtures::ComponentXml("K2", "frFR", kFirstVersion);
    if (!m_game.MakeInstall({{"Mods/Core.KM2Mod/Backup.TNK", {{kComponentMember, component}}}}))
        return false;
    WriteFile(Game() + "/" + kComponentFile, component);
    // The launcher is the game's program, its skin appended at the archive format's 512-byte step.
    std::string launcher = ReadFile(HX_LAUNCHER_PROGRAM);
    // The outer remainder keeps a size that is already a multiple of 512 unchanged: 1000 bytes get
    // 24 zeros, 1024 get none.
    launcher.append((512 - launcher.size() % 512) % 512, '\0');
    const std::string skin = m_root + "/skin.tnk";
    if (!VersionFixtures::MakeArchive(skin, {{"background_frame.png", LauncherTests::SkinPng()}}))
        return false;
    const std::string support = Game() + "/Support/";
    // The launch target, KM2Switcher.exe, is a program that writes down its arguments, which is
    // how Started learns the result the launcher passed on. The medium's Installer doubles as the
    // updater.
    if (!MakeExecutable(Game() + "/Kelmspire II.exe", launcher + ReadFile(skin)) ||
        !MakeExecutable(support + "HalvorixDownloader.exe", ReadFile(HX_HALVORIX_DOWNLOADER)) ||
        !MakeExecutable(support + "Halvorix Updater.exe", ReadFile(std::string(HX_SAMPLE_MEDIUM) + "/Installer")) ||
        !MakeExecutable(support + "KM2Switcher.exe", ReadFile(HX_ECHO_ARGS_PROGRAM)))
        return false;
    WriteFile(Game() + "/Versions/Base3/KM2.exe", "");
    const std::string installFolder = m_game.InstallFolder();
    // The patch's tables name this same "Kelmspire II Retail\InstallPath" key, see MakePatch, so
    // the two spellings must stay alike.
    return m_game.UseInstallerFolder() && KRegCompatSaveString("Kelmspire II Retail", "InstallPath",
                                                               KREGCOMPAT_MACHINE_ONLY, installFolder.c_str(), true);
}

// Makes the patch from the medium's tables plus one more change, the component's step from the
// first version to the second, and hands it back as bytes.
bool UpdateScenario::MakePatch(const ScenarioFaults& faults, size_t padding, std::string& patch) {
    PatchFixtures::Members members;
    std::string patchList, hdFiles;
    if (!PatchFixtures::ReadMediumTables(std::string(HX_SAMPLE_MEDIUM) + "/Installer",
                                         "BaseUninstallRegistryKey  Kelmspire II Retail\\UninstallPath\n"
                                         "BaseInstallRegistryKey  Kelmspire II Retail\\InstallPath\n",
                                         members) ||
        !m_game.ReadPatchMember("patch.lst", patchList) || !m_game.ReadPatchMember("hdfiles.lst", hdFiles))
        return false;
    const std::string componentPatch =
        PatchFixtures::MakeToolPatch(VersionFixtures::ComponentXml("K2", "frFR", kFirstVersion),
                                     VersionFixtures::ComponentXml("K2", "frFR", kSecondVersion), m_root);
    if (componentPatch.empty())
        return false;
    members["data\\component.ptch"] = componentPatch;
    // The fixture's lists are read first and extended, because assigning a member replaces it
    // whole. The new patch.lst line gives the file to change, the member holding its difference
    // and the base it belongs to, parted by semicolons.
    members["patch.lst"] = patchList + kComponentMember + std::string(";data\\component.ptch;base\r\n");
    members["hdfiles.lst"] = hdFiles + kComponentMember + std::string(";base\r\n");
    if (padding > 0)
        members["Padding.bin"] = StorageTest::Content(padding, 41);  // a large update's bulk
    if (!m_game.MakePatch(members))
        return false;
    // The bytes are kept and the file removed, so no finished patch lies at that path when the
    // launcher runs; the swarm gets it from Prepare.
    patch = ReadFile(m_game.PatchPath());
    fs::remove(m_game.PatchPath());
    if (faults.unsignedPatch) {
        // Searches from the end, since the same four letters might occur earlier in packed data.
        // Cutting there drops the marker and all that follows. Without a marker the method fails,
        // so a run meant to be unsigned can't go ahead with an uncut patch.
        const size_t signature = patch.rfind("NGIS");
        if (signature == std::string::npos)
            return false;
        patch.resize(signature);
    }
    return true;
}

// The archive carries the response under the payload's name and a prepatch.lst that first extracts
// it, then starts the download it describes.
bool UpdateScenario::MakeUpdateArchive(const ScenarioFaults& faults, const std::string& response,
                                       std::string& archive) {
    const std::string path = m_root + "/files/" + kUpdateName;
    if (!VersionFixtures::MakeArchive(
            path, {{"prepatch.lst", std::string("extract ") + kPayloadName + "\r\ndownload " + kPayloadName + "\r\n"},
                   {kPayloadName, response}}))
        return false;
    archive = ReadFile(path);
    if (!faults.unsignedArchive) {
        // The signature is computed over the finished archive and appended, so nothing in the
        // archive may change after this. For badlySigned the block is made for "PATCH" instead of
        // "ARCHIVE".
        TnkTest::Bytes block;
        if (!TnkTest::StrongSignatureBlock(TnkTest::Bytes(archive.begin(), archive.end()),
                                           faults.badlySigned ? "PATCH" : "ARCHIVE", &block))
            return false;
        archive += std::string(block.begin(), block.end());
    }
    // Added after signing, so the signature doesn't cover it. Newlines fill up to the next
    // multiple of 512, which leaves a script runnable and the archive on its step: 62 bytes in
    // front are followed by 450 newlines.
    if (!faults.inFront.empty())
        archive = faults.inFront + std::string((512 - faults.inFront.size() % 512) % 512, '\n') + archive;
    return true;
}

bool UpdateScenario::StartServers(const ScenarioFaults& faults, const std::string& archive) {
    std::string error;
    const std::string web = m_root + "/web";
    if (!m_nginx.Start(web, false, error)) {
        TestSupport::Unavailable(error);
        return false;
    }
    WriteFile(m_nginx.Files() + "/" + kUpdateName, archive);
    const std::string config = m_root + "/patch-server.json";
    // A digest given outright wins over wrongUpdateMd5, and without either it is the real one.
    // That is taken over all the bytes served, including any text in front, so such an archive
    // passes the MD5 check and meets the later ones.
    const std::string md5 = !faults.md5.empty()     ? faults.md5
                            : faults.wrongUpdateMd5 ? Md5Hex("another archive")
                                                    : Md5Hex(archive);
    const std::string localPath = faults.localPath.empty() ? std::string("Updates/") + kUpdateName : faults.localPath;
    // The stream is a temporary, closed at the end of this statement, so the configuration is
    // fully on disk before the patch server starts and reads it.
    std::ofstream(config) << R"({"updates": [{"program": "K2", "component": "frFR", "from": ")" << kFirstVersion
                          << R"(", "to": ")" << kSecondVersion << R"(", "url": ")"
                          << m_nginx.Url(std::string("/") + kUpdateName) << R"(", "localPath": ")" << localPath
                          << R"(", "md5": ")" << md5 << R"("}], "answer": ")"
                          << (faults.serverAnswer.empty() ? "normal" : faults.serverAnswer) << R"("})";
    if (!TestSupport::StartPortFileScript(m_reportServer, {HX_PATCH_SERVER, m_root + "/report-port", config},
                                          m_root + "/report-port", m_reportPort, error)) {
        ADD_FAILURE() << error;
        return false;
    }
    // For serverDown the server still runs, but the launcher is pointed at a free port instead.
    const int reportPort = faults.serverDown ? TestSupport::FreeLoopbackPort() : m_reportPort;
    WriteFile(Game() + "/Support/realmlist.stf",
              "SET patchlist \"127.0.0.1:" + std::to_string(reportPort) + "/patch\"\n");
    // Replaces the downloader that LayOutGame put there, so it must come after it. The exec keeps
    // the script in the process the launcher started, and "$@" passes its arguments on unchanged.
    return faults.downloaderScript.empty() ||
           MakeExecutable(Game() + "/Support/HalvorixDownloader.exe",
                          "#!/bin/sh\nexec python3 " + Quoted(faults.downloaderScript) + " \"$@\"\n");
}

int UpdateScenario::RunLauncher(const std::vector<std::string>& arguments) {
    // The launcher inherits this setting and passes it to the launch target, which writes its
    // arguments to that file. It is taken back after the run so that later child processes don't
    // inherit it.
    TestSupport::SetEchoEnvironment(m_root + "/started.args");
    std::string command = "timeout " + std::to_string(kLauncherWaitSeconds) + " " +
                          Quoted(Game() + "/Kelmspire II.exe") + " " +
                          Quoted("--launchtarget=" + Game() + "/Support/KM2Switcher.exe");
    for (const std::string& argument : arguments)
        command += " " + Quoted(argument);
    const int status = std::system((command + " >" + Quoted(m_root + "/launcher.out") + " 2>&1").c_str());
    unsetenv("HX_ECHO_ARGS");
    // The walkthrough shows what the run said.
    if (const char* transcript = std::getenv("HX_UPDATE_TRANSCRIPT"))
        std::ofstream(transcript, std::ios::app) << Log() << "\n--- the launch target got:" << [&] {
            std::string line;
            for (const std::string& argument : Started())
                line += " " + argument;
            return line;
        }() << "\n";
    // The shell hands on the launcher's exit code; -1 stands for a shell that didn't end normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The launcher can exit before the program it started has written its arguments, so this waits up
// to 60 seconds for the file to appear.
std::vector<std::string> UpdateScenario::Started() const {
    const std::string file = m_root + "/started.args";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> arguments = TestSupport::ReadEchoedArguments(file);
    // The first entry is dropped, so the tests compare just what follows it, such as
    // "--patch=succeeded". The check matters because erasing from an empty list is undefined.
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    return arguments;
}

std::string UpdateScenario::Log() const {
    return ReadFile(Game() + "/Logs/Launcher.log") + "\n--- downloader:\n" +
           ReadFile(Game() + "/Logs/HalvorixDownloader.log") + "\n--- output:\n" + ReadFile(m_root + "/launcher.out");
}

// Maps each path, relative to the game folder, to its digest. Comparing two such maps finds
// changed, added and removed files alike, which is how the failure tests show that the game is as
// it was.
std::map<std::string, std::string> UpdateScenario::GameFiles() const {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(Game())) {
        const std::string relative = fs::relative(entry.path(), Game()).string();
        // The logs and the downloads are the launcher's; the install log records every run.
        if (entry.is_directory() || relative.rfind("Logs/", 0) == 0 || relative.rfind("Updates/", 0) == 0 ||
            relative == "Kelmspire II Install Log.html")
            continue;
        files[relative] = Digest(ReadFile(entry.path()));
    }
    return files;
}

// Collects every mismatch in why instead of stopping at the first, so one failed run tells the
// whole difference; an empty why is success.
bool UpdateScenario::IsSecondVersion(std::string& why) const {
    std::map<std::string, std::string> expected = m_game.Expected(true), contents = m_game.Contents();
    // The game's program is the launcher here, not the fixture's.
    expected.erase("disk|Kelmspire II.exe");
    contents.erase("disk|Kelmspire II.exe");
    why.clear();
    if (contents != expected)
        why += "the patched files: " + testing::PrintToString(contents) + "\n";
    const std::map<std::string, std::string> now = GameFiles();
    // Walks the medium's files, so files the update added don't count against it here. The game's
    // program is passed over because LayOutGame put the launcher in its place.
    for (const auto& [name, digest] : m_sampleFiles) {
        const auto found = now.find(name);
        if (name != "Kelmspire II.exe" && (found == now.end() || found->second != digest))
            why += "the medium's file " + name + " changed\n";
    }
    if (ComponentVersion() != kSecondVersion)
        why += "the component reports " + ComponentVersion() + "\n";
    return why.empty();
}

// Reads the log kept beside the configuration StartServers wrote and keeps its POST lines in file
// order, which the tests rely on when they index the reports. If there is no log, the result is
// empty.
std::vector<std::string> UpdateScenario::Reports() const {
    std::vector<std::string> reports;
    std::ifstream log(m_root + "/patch-server.json.log");
    for (std::string line; std::getline(log, line);) {
        if (line.rfind("POST ", 0) == 0)
            reports.push_back(line);
    }
    return reports;
}

std::string UpdateScenario::ComponentVersion() const {
    const std::string text = ReadFile(Game() + "/" + kComponentFile);
    const size_t start = text.find("<version>");
    const size_t end = text.find("</version>");
    return start == std::string::npos || end == std::string::npos ? "" : text.substr(start + 9, end - start - 9);
}

}  // namespace LauncherTest
