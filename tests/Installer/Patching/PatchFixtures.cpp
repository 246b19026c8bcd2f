/*
 * Writes archives to disk for tests, either with delete markers or with a signature block
 * appended, and runs script text through the project's parser and xmllint. Other helpers convert a
 * folder to the installer's path form and read back its errors log. The archive builders report
 * failure by returning false, while the script check records test failures itself.
 */
#include "Installer/Patching/PatchFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Services/TextUtils.h"
#include "Installer/ScriptEngine/ScriptDump.h"
#include "Patching/InstallerJobs.h"
#include "Shared/Version/VersionFixtures.h"
#include "packages/tarnok/ArchiveSigner.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"
#include "System/File/File.h"
#include "System/Log/Log.h"

namespace PatchFixtures {

bool MakeArchiveWithMarkers(const std::string& windowsPath, const Members& members,
                            const std::vector<std::string>& markers) {
    // Cuts the drive for the host path: "C:\game\a.tnk" becomes "/game/a.tnk". Without a colon,
    // npos + 1 wraps to 0 and the whole path stays.
    const std::string host = ReplaceAll(windowsPath.substr(windowsPath.rfind(':') + 1), "\\", "/");
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    ArchiveHandle archive = 0;
    if (!KFileCreateArchive(windowsPath.c_str(), 0, 0, &archive, nullptr))
        return false;
    bool ok = true;
    for (const auto& [name, bytes] : members) {
        KFileHandle* file = nullptr;
        // Once ok is false no further member is created, and file stays null, so the write and
        // close are skipped too.
        ok = ok && KFileCreateFile(archive, name.c_str(), uint32_t(bytes.size()), 0, &file);
        if (file) {
            // The calls stand left of "&& ok" so that an opened file is still closed after a
            // failed write.
            ok = KFileWriteFile(file, bytes.data(), uint32_t(bytes.size())) && ok;
            ok = KFileCloseFile(file) && ok;
        }
    }
    for (const std::string& name : markers)
        ok = ok && KFileCreateDeleteMarker(archive, name.c_str());
    return KFileCloseArchive(archive) && ok;
}

void ExpectAcceptedSection(const std::string& section, const std::string& folder) {
    const std::string whole = "<install>" + section + "</install>";
    const TestSupport::ScriptDump dump = TestSupport::DumpScript(whole);
    EXPECT_FALSE(dump.status.IsFailure()) << dump.status.Text();
    if (system("xmllint --version > /dev/null 2>&1") != 0) {
        if (VersionFixtures::UnderCI())
            ADD_FAILURE() << "xmllint is missing";
        return;
    }
    const std::string path = folder + "/whole.xml";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // xmllint reads it.
    std::ofstream(path) << whole;
    EXPECT_EQ(system(("xmllint --noout '" + path + "'").c_str()), 0);
}

bool MakeSignedArchive(const std::string& path, const Members& members) {
    if (!VersionFixtures::MakeArchive(path, members))
        return false;
    const std::string bytes = VersionFixtures::ReadFile(path);
    TnkTest::Bytes archive(bytes.begin(), bytes.end());
    TnkTest::Bytes block;
    if (!TnkTest::StrongSignatureBlock(archive, "", &block))
        return false;
    // The block is computed over the archive bytes alone, then goes after them unchanged.
    VersionFixtures::WriteFile(path, bytes + std::string(block.begin(), block.end()));
    return true;
}

bool SignerReady() {
    return TnkTest::CanSign();
}

std::string AsInstallFolder(const std::string& folder) {
    return EnsureTrailingChar(ToBackslashes(folder), '\\');
}

std::string InstallerErrorsLog() {
    Log::Flush(0);
    char path[600];
    File::Handle handle{};
    File::Info info{};
    if (!Log::MakeFilePath(0, GetInstallerErrorsLogPath(), path, sizeof(path), false) ||
        !File::Open(path, File::kOpenRead | File::kOpenShareRead, handle))
        return std::string();
    std::string text;
    if (File::GetFileInfoByHandle(handle, info)) {
        text.resize(size_t(info.size));
        // A failed read clears the text, so callers don't get the zero bytes left by resize.
        if (!File::ReadExact(handle, text.data(), uint32_t(text.size())))
            text.clear();
    }
    (void)File::Close(handle);
    return text;
}

}  // namespace PatchFixtures
