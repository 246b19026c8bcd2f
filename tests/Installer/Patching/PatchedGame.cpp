/*
 * Builds a small installed game, the patch that takes it from its first version to its second, and
 * a bundle that also patches two components. One table of files, each with the bytes of both
 * versions, drives everything: MakeInstall writes the first version, PatchMembers makes the lists
 * and patch data from the differences, and Expected gives what should be there. Contents reads the
 * game on disk in the same form, so the two maps can be compared directly. MakeBundleInstall has
 * to come before MakeBundle, which patches the tools archive it finds installed.
 */
#include "Installer/Patching/PatchedGame.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Services/InstallLocation.h"
#include "Services/TextUtils.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Patching/ArchiveExtraction.h"
#include "Services/SymbolTable.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Shared/Version/VersionFixtures.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/util/Patch/Patch.h"
#include "packages/util/Patch/PatchBuilders.h"

namespace PatchFixtures {
namespace {

namespace fs = std::filesystem;

// Paths below the game folder, with forward slashes since they are used on the host. The two
// archives under "Versions" receive the patched members and are read before the ones they belong
// to.
const char kBase[] = "Mods/Core.KM2Mod/Base.KM2Data";
const char kAssets[] = "Mods/Core.KM2Mod/Base.KM2Assets";
const char kEnglish[] = "Mods/Core.KM2Mod/enUS.KM2Data";
const char kBackup[] = "Mods/Core.KM2Mod/Backup.TNK";
const char kBasePatch[] = "Versions/Base16117/patch.KM2Archive";
const char kEnglishPatch[] = "Versions/Base16117/patch-enUS.KM2Archive";
const char kTools[] = "Support/tools.TNK";
const char kProgram[] = "Versions/Base16117/KM2.exe";

// Text that bsdiff finds matches in, changed in places between the versions.
std::string Lines(const std::string& word, int count, int changedEvery) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += word + " line " + std::to_string(i) + (changedEvery > 0 && i % changedEvery == 0 ? " changed" : "") +
                "\r\n";
    }
    return text;
}

std::string Windows(const std::string& host) {
    return "Z:" + ToBackslashes(host);
}

std::string EnglishComponent(const std::string& version) {
    return VersionFixtures::ComponentXml("K2", "enUS", version);
}

// The tools archive of a version: its component file and a program that changes with it.
std::map<std::string, std::string> ToolsMembers(const std::string& version) {
    return {{"HalvorixComponent.xml", VersionFixtures::ComponentXml("Tool", "Win", version)},
            {"Editor\\editor.exe", "MZ editor " + version + std::string(2000, 'e')}};
}

std::string PatchArchiveOf(const std::string& archive) {
    // The assets archive has no patch archive of its own, so its members go into the base one.
    return archive == kEnglish ? kEnglishPatch : kBasePatch;
}

std::string LocaleOf(const GameFile& file) {
    // Hard-disk files have an empty archive and count as base.
    return file.archive == kEnglish ? "enUS" : "base";
}

// Size and MD5, so that a difference shows as one short line.
std::string Digest(const std::string& bytes) {
    const PatchTest::Bytes md5 = PatchTest::MD5Of(PatchTest::Bytes(bytes.begin(), bytes.end()));
    std::string text = std::to_string(bytes.size()) + " bytes, MD5 ";
    for (uint8_t byte : md5) {
        static const char kHex[] = "0123456789abcdef";
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

std::string Key(const std::string& archive, const std::string& name) {
    // An empty archive stands for the hard disk, so the readme's key is "disk|Support/readme.txt".
    // Contents and Expected must both build their keys here, or equal files would not meet.
    return (archive.empty() ? std::string("disk") : archive) + "|" + name;
}

// The member's bytes, "<deleted>" for a delete marker; false when the archive does not hold it.
bool ReadMember(const std::string& archivePath, const std::string& name, std::string& out) {
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive(Windows(archivePath).c_str(), 0, 0, &archive))
        return false;
    bool found = false;
    // The marker is looked for before any data is loaded. It counts as found, so a caller that
    // tries a patch archive first does not go on to the old member behind it.
    if (KFileIsDeleteMarker(archive, name.c_str(), 0)) {
        out = "<deleted>";
        found = true;
    } else {
        void* data = nullptr;
        uint64_t size = 0;
        if (KFileLoadFileData(archive, name.c_str(), &data, &size, 0, 0)) {
            out.assign(static_cast<const char*>(data), size_t(size));
            found = true;
        }
        KFileFreeFileData(data);
    }
    (void)KFileCloseArchive(archive);
    return found;
}

}  // namespace

bool BsdiffReady() {
    // The shell's own lookup is used, so the tool is found on the path without being run.
    return std::system("command -v bsdiff >/dev/null 2>&1") == 0;
}

// Makes a patch between two byte strings in the form the installer reads: the output of bsdiff is
// converted, packed and wrapped with the old and the new data. The result is empty when bsdiff
// cannot run or writes nothing, and callers take that as failure. The work files have fixed names
// in the folder, so two calls must not share a folder at the same time.
std::string MakeToolPatch(const std::string& oldData, const std::string& newData, const std::string& folder) {
    const PatchTest::Bytes before(oldData.begin(), oldData.end()), after(newData.begin(), newData.end());
    if (oldData.empty()) {
        // bsdiff cannot map an empty file: a new file is all extra bytes.
        const PatchTest::Bytes plain = PatchTest::MakeBSDiff40({{0, int64_t(after.size()), 0}}, {}, after);
        const PatchTest::Bytes ptch = PatchTest::MakePtchPatch(
            before, uint32_t(after.size()), after, Halvorix::Patch::kTransformBSD0, PatchTest::PackRLE(plain, 0));
        return std::string(ptch.begin(), ptch.end());
    }
    const std::string oldPath = folder + "/bsdiff.old", newPath = folder + "/bsdiff.new";
    const std::string patchPath = folder + "/bsdiff.patch";
    VersionFixtures::WriteFile(oldPath, oldData);
    VersionFixtures::WriteFile(newPath, newData);
    const int run = std::system(("bsdiff '" + oldPath + "' '" + newPath + "' '" + patchPath + "'").c_str());
    const PatchTest::Bytes tool = PatchTest::ReadFileBytes(patchPath);
    // The work files go before the result is judged, so a failed run leaves none behind either.
    fs::remove(oldPath);
    fs::remove(newPath);
    fs::remove(patchPath);
    if (run != 0 || tool.empty())
        return {};
    const PatchTest::Bytes plain = PatchTest::ConvertToolPatch(tool);
    const PatchTest::Bytes ptch = PatchTest::MakePtchPatch(
        before, uint32_t(after.size()), after, Halvorix::Patch::kTransformBSD0, PatchTest::PackRLE(plain, 0));
    return std::string(ptch.begin(), ptch.end());
}

std::string PatchedGame::FirstUninstallData() const {
    return "<uninstall product=\"Kelmspire II\">\r\n <uninstall_file path=\"" + InstallFolder() +
           "Kelmspire II.exe\" />\r\n</uninstall>\r\n";
}

PatchedGame::PatchedGame(const std::string& root) : m_root(root), m_game(root + "/game"), m_scratch(root + "/scratch") {
    // Each row is archive, name, first bytes and second bytes. An empty archive means the hard
    // disk, and empty bytes mean that the version lacks the file. The rows cover a changed, an
    // added, a removed and an unchanged member, one that gets shorter, and hard-disk files with
    // and without a change. Names in archives use backslashes, those on disk forward slashes.
    m_files = {
        {kBase, "Data\\unit.txt", Lines("unit", 400, 0), Lines("unit", 420, 37)},
        {kBase, "Data\\added.txt", "", Lines("added", 50, 0)},
        {kBase, "Data\\old.txt", "retired in the second version", ""},
        {kBase, "Data\\keep.txt", "unchanged", "unchanged"},
        {kAssets, "Art\\logo.tga", std::string(3000, 'A') + "logo", std::string(2990, 'A') + "new logo"},
        {kEnglish, "Text\\strings.txt", Lines("Hello", 200, 0), Lines("Hello", 200, 11)},
        {"", "Support/readme.txt", Lines("read me", 80, 0), Lines("read me", 81, 9)},
        {"", "Kelmspire II.exe", "MZ first", "MZ first"},
    };
}

std::string PatchedGame::InstallFolder() const {
    return Windows(m_game) + "\\";
}

// Writes the first version. The members in extra are taken first, so a file of the table with the
// same name replaces them.
bool PatchedGame::MakeInstall(const std::map<std::string, Members>& extra) const {
    std::map<std::string, Members> archives = extra;
    archives[kBase]["ProductLocale.txt"] = "enUS";
    // Naming the key is enough to add it with no members, so the archive is made even if no file
    // goes into it.
    archives[kEnglish];
    archives[kAssets];
    for (const GameFile& file : m_files) {
        if (file.first.empty())
            continue;
        if (file.archive.empty()) {
            VersionFixtures::WriteFile(m_game + "/" + file.name, file.first);
            // A hard-disk file is stored twice: on disk and, under a backslash name, in the backup
            // archive.
            archives[kBackup][ToBackslashes(file.name)] = file.first;
        } else {
            archives[file.archive][file.name] = file.first;
        }
    }
    // The loop above put the program into the backup archive too. It is taken out, so it exists on
    // disk only.
    archives[kBackup].erase("Kelmspire II.exe");
    // Not in the table, so Contents does not report it. The patch's "delete.lst" names it.
    VersionFixtures::WriteFile(m_game + "/Support/obsolete.txt", "deleted by the patch");
    VersionFixtures::WriteFile(m_game + "/Uninstaller/Uninstall.exe", "MZ uninstaller");
    VersionFixtures::WriteFile(m_game + "/Uninstaller/Uninstall.xml", FirstUninstallData());
    fs::create_directories(m_scratch);
    for (const auto& [path, members] : archives) {
        if (!VersionFixtures::MakeArchive(m_game + "/" + path, members))
            return false;
    }
    return true;
}

bool PatchedGame::MakePatch(const std::map<std::string, std::string>& replaced) const {
    Members members;
    if (!PatchMembers(members))
        return false;
    // Replacements come after the generated members and win, which lets a test spoil or add a
    // single one.
    for (const auto& [name, bytes] : replaced)
        members[name] = bytes;
    return MakeSignedArchive(PatchPath(), members);
}

bool PatchedGame::MakeBundleInstall() const {
    const std::string cross = VersionFixtures::CrossFixtures();
    if (cross.empty() || !MakeInstall({{kEnglish, {{"HalvorixComponent.xml", EnglishComponent("1.0.0.7")}}},
                                       {kTools, ToolsMembers("1.0.0.5")}}))
        return false;
    VersionFixtures::WriteFile(m_game + "/" + kProgram, GameProgram(false));
    return true;
}

std::string PatchedGame::GameProgram(bool second) const {
    const std::string program = VersionFixtures::ReadFile(VersionFixtures::CrossFixtures() + "/pe/game.exe");
    // The same length: the resource keeps its size, the program its layout.
    return second ? ReplaceAll(program, "<version>1.2.3.4</version>", "<version>2.0.0.2</version>") : program;
}

// Packs several patches into one archive, each in a folder of its own with its own "patch.cmd" and
// lists. The game's patch comes from PatchMembers, and the tools and the English data get one
// patch each. The top "patch.cmd" marks the whole as a bundle.
bool PatchedGame::MakeBundle(const std::map<std::string, std::string>& replaced) const {
    Members game;
    if (!PatchMembers(game))
        return false;
    Members members = {{"patch.cmd", "StandaloneBundle\r\nLanguage enUS\r\nTargetVersion 1.0.0.2\r\n"}};
    for (const auto& [name, bytes] : game)
        members["K2.Win.All\\" + name] = bytes;
    // These lines are appended to the members copied just above, so the copy has to come first:
    // the added list lines follow those of the table's files.
    members["K2.Win.All\\patch.cmd"] += "SourceVersion 1.0.0.1\r\n";
    // The game's program learns its new version, so that no later run takes the patch again.
    members["K2.Win.All\\patch.lst"] += "Versions\\Base16117\\KM2.exe;data\\program.ptch;base\r\n";
    members["K2.Win.All\\hdfiles.lst"] += "Versions\\Base16117\\KM2.exe;base\r\n";
    members["K2.Win.All\\data\\program.ptch"] = MakeToolPatch(GameProgram(false), GameProgram(true), m_root);
    const std::string second = m_root + "/tools-second.TNK";
    if (!VersionFixtures::MakeArchive(second, ToolsMembers("1.0.0.9")))
        return false;
    // The tools archive is patched as one whole file, so the old side must be the very bytes on
    // disk. They are read from the install rather than built again.
    const std::string tools =
        MakeToolPatch(VersionFixtures::ReadFile(m_game + "/" + kTools), VersionFixtures::ReadFile(second), m_root);
    fs::remove(second);
    const std::string component = MakeToolPatch(EnglishComponent("1.0.0.7"), EnglishComponent("1.0.0.8"), m_root);
    // An empty patch means that MakeToolPatch failed. Going on would sign a bundle with data that
    // cannot be applied.
    if (tools.empty() || component.empty() || members["K2.Win.All\\data\\program.ptch"].empty())
        return false;
    const struct {
        const char* folder;
        const char* component;  // what "ComponentPatch" names
        const char* version;    // the version the patch brings
        const char* target;     // the "patch.lst" line's name and locale text
        const char* hdFile;     // the "hdfiles.lst" line, when the target is a hard-disk file
        std::string patch;
    } folders[] = {
        {"Tool.Win.1.0.0.5", "tools", "1.0.0.9", "Support\\tools.TNK;data\\0.ptch;base", "Support\\tools.TNK;base",
         tools},
        {"K2.enUS.1.0.0.7", "enUS", "1.0.0.8",
         "HalvorixComponent.xml;data\\0.ptch;enUS\\Mods\\Core.KM2Mod\\enUS.KM2Data", "", component},
    };
    for (const auto& folder : folders) {
        const std::string prefix = std::string(folder.folder) + "\\";
        members[prefix + "patch.cmd"] = std::string("ComponentPatch ") + folder.component + "\r\nPatchVersion " +
                                        folder.version + "\r\nTargetVersion " + folder.version +
                                        "\r\nSourceBaseBuildNumber 16117\r\nDestBaseBuildNumber 16117\r\n";
        members[prefix + "patch.lst"] = std::string(folder.target) + "\r\n";
        members[prefix + "hdfiles.lst"] = std::string(folder.hdFile) + "\r\n";
        // A lone line break is a list with no lines in it. The member still exists, which matters
        // because a patch without its revert list is not read.
        members[prefix + "revert.lst"] = "\r\n";
        members[prefix + "delete.lst"] = "\r\n";
        members[prefix + "data\\0.ptch"] = folder.patch;
    }
    // Names here include the folder, such as "K2.Win.All\patch.lst", since the bundle is already
    // complete.
    for (const auto& [name, bytes] : replaced)
        members[name] = bytes;
    return MakeSignedArchive(PatchPath(), members);
}

bool PatchedGame::PatchMembers(Members& members) const {
    members["patch.cmd"] =
        "PatchVersion 1.0.0.2\r\nTargetVersion 1.0.0.2\r\nSourceBaseBuildNumber 16117\r\n"
        "DestBaseBuildNumber 16117\r\nLanguage enUS\r\n";
    std::string patchList, hdFiles;
    int n = 0;
    for (const GameFile& file : m_files) {
        if (file.first == file.second)
            continue;
        const std::string name = ToBackslashes(file.name);
        if (file.second.empty()) {
            patchList += "D:" + name + ";" + LocaleOf(file) + "\r\n";
            continue;
        }
        // The number rises only for files that get data, so skipped and deleted ones leave no gap:
        // the readme, sixth row after the English texts, ends up as "data\4.ptch".
        const std::string data = "data\\" + std::to_string(n++) + ".ptch";
        const std::string patch = MakeToolPatch(file.first, file.second, m_root);
        if (patch.empty())
            return false;
        members[data] = patch;
        patchList += name + ";" + data + ";" + LocaleOf(file) + "\r\n";
        // Without this line the entry would not be marked as a file on the hard disk.
        if (file.archive.empty())
            hdFiles += name + ";base\r\n";
    }
    members["patch.lst"] = patchList;
    members["hdfiles.lst"] = hdFiles;
    members["revert.lst"] = "\r\n";
    members["delete.lst"] = "Support\\obsolete.txt\r\n";
    members["Patch.txt"] = "The second version.\r\n";
    return true;
}

bool PatchedGame::ReadInstalledMember(const std::string& archive, const std::string& name, std::string& out) const {
    return ReadMember(m_game + "/" + archive, name, out);
}

// Builds the patch at the usual path and removes it afterwards, so a patch a test has already made
// there is lost.
bool PatchedGame::ReadPatchMember(const std::string& name, std::string& out) const {
    if (!MakePatch())
        return false;
    const bool read = ReadMember(PatchPath(), name, out);
    fs::remove(PatchPath());
    return read;
}

// Points the installer's global state at this game, including the registry value that tells where
// the uninstaller is. The product data name that value as one text, and its two parts are the key
// and value name saved below. The scratch folder is created by MakeInstall, so that goes first.
bool PatchedGame::UseInstallerFolder() const {
    SetBootstrapPath(InstallFolder());
    ::InstallerProductData.Define("BaseUninstallRegistryKey", "Kelmspire II Retail\\UninstallPath");
    SetInstallerTempFolder(Windows(m_scratch) + "\\");
    return KRegCompatSaveString("Kelmspire II Retail", "UninstallPath", KREGCOMPAT_MACHINE_ONLY,
                                (InstallFolder() + "Uninstaller\\Uninstall.exe").c_str(), true);
}

std::map<std::string, std::string> PatchedGame::Contents() const {
    std::map<std::string, std::string> contents;
    for (const GameFile& file : m_files) {
        std::string bytes;
        bool found = false;
        if (file.archive.empty()) {
            found = fs::exists(m_game + "/" + file.name);
            if (found)
                bytes = VersionFixtures::ReadFile(m_game + "/" + file.name);
        } else {
            // The patch archive is asked first, as its member overrides the installed one. A
            // delete marker there also ends the search, and the check below then leaves the file
            // out.
            found = ReadMember(m_game + "/" + PatchArchiveOf(file.archive), file.name, bytes) ||
                    ReadMember(m_game + "/" + file.archive, file.name, bytes);
        }
        if (found && bytes != "<deleted>")
            contents[Key(file.archive, file.name)] = Digest(bytes);
    }
    return contents;
}

std::map<std::string, std::string> PatchedGame::Expected(bool second) const {
    std::map<std::string, std::string> contents;
    for (const GameFile& file : m_files) {
        const std::string& bytes = second ? file.second : file.first;
        // Empty bytes mean that the version has no such file, so it must be missing from the map
        // as well.
        if (!bytes.empty())
            contents[Key(file.archive, file.name)] = Digest(bytes);
    }
    return contents;
}

// Covers the whole game folder, archives and folders included, and not only the files of the
// table. Two snapshots are equal only if no file was added, removed or changed in between.
std::map<std::string, std::string> PatchedGame::Snapshot() const {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(m_game)) {
        const std::string relative = fs::relative(entry.path(), m_game).string();
        files[relative] =
            entry.is_directory() ? std::string("<folder>") : Digest(VersionFixtures::ReadFile(entry.path()));
    }
    return files;
}

}  // namespace PatchFixtures
