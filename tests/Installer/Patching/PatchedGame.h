#pragma once
// A small installed game in its first version and a patch to its second, made the way the
// publisher makes one: the patch archive signed with the test key, its "patch.cmd" and lists,
// and bsdiff-made patches in PTCH form (a new file is a patch of an empty one).
#include <map>
#include <string>
#include <vector>

namespace PatchFixtures {

struct GameFile {
    std::string archive;  // relative to the install folder, '/' separated; empty for a loose file
    std::string name;     // member name ('\' separated) or loose path ('/' separated)
    std::string first;    // the first version; empty when the patch adds the file
    std::string second;   // the second version; empty when the patch deletes the file
};

class PatchedGame {
public:
    explicit PatchedGame(const std::string& root);

    // The first version's install under game(), with the backup archive of its loose files;
    // extra adds members to the archives it names (relative, '/' separated), made when new.
    bool MakeInstall(const std::map<std::string, std::map<std::string, std::string>>& extra = {}) const;
    // The patch archive in the game's folder (the installer runs from there); the members may
    // be replaced (mutate) before the archive is signed.
    bool MakePatch(const std::map<std::string, std::string>& replaced = {}) const;
    // The first version with the component files a bundle's folders are chosen by: the tools
    // archive "Support/tools.TNK" at 1.0.0.5, the English data at 1.0.0.7 and the game's program
    // (the Windows fixtures' game.exe, 1.2.3.4). False without those fixtures.
    bool MakeBundleInstall() const;
    // The second version as a bundle of component patches in the patch archive, applied one
    // start-up cycle each: "Tool.Win.1.0.0.5" replaces the tools archive by one at 1.0.0.9 (a
    // hard-disk file); "K2.Win.All", for every version of the game, is the patch MakePatch()
    // makes; "K2.enUS.1.0.0.7" brings the English data's component file to 1.0.0.8. The members
    // may be replaced or added (names with their folder) before the archive is signed.
    bool MakeBundle(const std::map<std::string, std::string>& replaced = {}) const;
    // "Versions/Base16117/KM2.exe" of the first version (1.2.3.4) or of the second (2.0.0.2,
    // which the bundle's "K2.Win.All" brings).
    std::string GameProgram(bool second) const;
    // A member of an installed archive (relative to the game folder, '/' separated).
    bool ReadInstalledMember(const std::string& archive, const std::string& name, std::string& out) const;
    // A member of the patch as MakePatch() makes it, before it is replaced.
    bool ReadPatchMember(const std::string& name, std::string& out) const;
    // The installer's settings for a generation from that folder, and the uninstaller's
    // registry value.
    bool UseInstallerFolder() const;

    const std::string& Game() const { return m_game; }
    const std::string& Scratch() const { return m_scratch; }
    std::string PatchPath() const { return m_game + "/Patch.TNK"; }
    std::string Script() const { return m_scratch + "/InstallerFileList.xml"; }
    std::string InstallFolder() const;
    const std::vector<GameFile>& Files() const { return m_files; }
    // "Uninstaller/Uninstall.xml" of the first version.
    std::string FirstUninstallData() const;

    // Every file of the game (its size and digest): loose files and every member of every
    // archive, read through the game's own precedence (the patch archive first); a file that a
    // delete marker hides is left out.
    std::map<std::string, std::string> Contents() const;
    // What Contents() gives for the first and the second version.
    std::map<std::string, std::string> Expected(bool second) const;
    // Every file under the game folder with its size and digest.
    std::map<std::string, std::string> Snapshot() const;

private:
    bool PatchMembers(std::map<std::string, std::string>& members) const;

    std::string m_root;
    std::string m_game;
    std::string m_scratch;
    std::vector<GameFile> m_files;
};

// A BSDIFF40 patch made by the bsdiff tool in PTCH form; empty when the tool fails.
std::string MakeToolPatch(const std::string& oldData, const std::string& newData, const std::string& folder);
bool BsdiffReady();

}  // namespace PatchFixtures
