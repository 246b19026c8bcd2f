/*
 * Builds a small install medium on disk and runs the embedded script over it. InstallSample puts
 * the archive, the loose file and the script text into the medium folder, then fills the
 * process-wide condition, product, localization, conflict and installer state. That state and both
 * folder settings have to be in place before PassRunner starts, since the script file is the only
 * thing handed to it directly.
 */
#include "WalkthroughInstall.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "Installer/Patching/PassRunner.h"
#include "ScriptEngine/Conditions.h"
#include "ScriptEngine/ConflictManager.h"
#include "Services/SymbolTable.h"

namespace {

// Folders made and deleted, the archive checked against its strong signature, a message, the
// install size, and "Uninstall.xml" written for what was made.
const char kScript[] =
    "<install>\n"
    "  <log message='Sample install'/>\n"
    "  <pad_install_size megabytes='1'/>\n"
    "  <progress message='Installing'/>\n"
    "  <disc with_file='Setup.txt' name='Disc 1'>\n"
    "    <base path='Data'><archive path='Data.tnk' signature='1'></archive></base>\n"
    "  </disc>\n"
    "  <target location='user'>\n"
    "    <create_folder path='Data' uninstall='recursive' option_message='Remove saved games?'/>\n"
    "    <create_folder path='Data\\Maps'/>\n"
    "    <create_folder path='Saves'/>\n"
    "    <delete path='old.cfg' optional='1'/>\n"
    "    <launch_on_shutdown path='Sample Game.exe'/>\n"
    "  </target>\n"
    "</install>\n";

// Expects an absolute path: "/tmp/out" becomes "Z:\tmp\out", while a relative "out" would give
// "Z:out", which Windows resolves against the drive's current folder.
std::string AsWindows(const std::string& folder) {
    return "Z:" + ToBackslashes(folder);
}

}  // namespace

bool InstallSample(const std::string& signedArchive, const std::string& medium, const std::string& target) {
    std::error_code error;
    std::filesystem::create_directories(medium, error);
    std::filesystem::create_directories(target, error);
    // The name must match the archive path in kScript. Overwriting lets a second run reuse the
    // same medium folder.
    std::filesystem::copy_file(signedArchive, medium + "/Data.tnk", std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) {
        std::fprintf(stderr, "walkthrough: %s\n", error.message().c_str());
        return false;
    }
    std::ofstream(medium + "/Setup.txt") << "Disc 1";
    const std::string script = medium + "/InstallerFileList.xml";
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before it is run.
    std::ofstream(script) << kScript;
    std::printf("the script (%s):\n%s", "InstallerFileList.xml", kScript);

    ::Conditions.Set("Win32", true);
    ::InstallerProductData.Define("ProductName", "Sample Game");
    ::InstallerProductData.Define("AddRemoveProgramsKey", "Sample Game");
    ::InstallerLocalization.Define("InstallSuccessful", "Done.");
    ::ConflictManager.Clear();
    ::InstallerState.Reset();
    SetInstallFolder(AsWindows(target) + "\\");
    ::InstallerState.uninstallFolder = AsWindows(target) + "\\";
    SetBootstrapPath(AsWindows(medium) + "\\");

    // Takes the path as the file was written, without the "Z:" form used for the folders.
    const PassRunner::Result result = PassRunner::RunScriptFile(script);
    std::printf(
        "every pass ran (validate, size, conflict check, preflight, preload, execute, commit, postflight):"
        " %s\n",
        result.failedPass.empty() ? "yes" : ("stopped while " + result.failedPass).c_str());
    std::printf("the most severe status: %s\n", result.status.Text().c_str());
    std::printf("committed: %s\n", result.committed ? "yes" : "no");
    for (const InstallerStatus& status : result.statuses)
        std::printf("  %s\n", status.Text().c_str());
    // Only the commit decides the result; failedPass and the statuses are just printed.
    return result.committed;
}
