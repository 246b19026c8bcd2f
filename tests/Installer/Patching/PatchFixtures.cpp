#include "Installer/Patching/PatchFixtures.h"

#include "Application/TextUtils.h"
#include "packages/tarnok/ArchiveSigner.h"

namespace PatchFixtures {

bool MakeSignedArchive(const std::string& path, const Members& members) {
    if (!VersionFixtures::MakeArchive(path, members))
        return false;
    const std::string bytes = VersionFixtures::ReadFile(path);
    TnkTest::Bytes archive(bytes.begin(), bytes.end());
    TnkTest::Bytes block;
    if (!TnkTest::StrongSignatureBlock(archive, "", &block))
        return false;
    VersionFixtures::WriteFile(path, bytes + std::string(block.begin(), block.end()));
    return true;
}

bool SignerReady() {
    return TnkTest::CanSign();
}

std::string AsInstallFolder(const std::string& folder) {
    return EnsureTrailingChar(ToBackslashes(folder), '\\');
}

}  // namespace PatchFixtures
