#pragma once
// Fixtures of the patching tests: patch archives signed with the test keys, and a game install
// laid out in a temporary folder.
#include <map>
#include <string>
#include <vector>

#include "Shared/Version/VersionFixtures.h"

namespace PatchFixtures {

using Members = std::map<std::string, std::string>;

// A TNK archive at the installer's path (with its folders) holding the members and delete
// markers for the names given.
bool MakeArchiveWithMarkers(const std::string& windowsPath, const Members& members,
                            const std::vector<std::string>& markers);
// The parser takes the script section inside an "install" root, and so does xmllint (written
// into folder); under CI a missing xmllint is a failure.
void ExpectAcceptedSection(const std::string& section, const std::string& folder);
// A TNK archive of the members with the strong signature behind it.
bool MakeSignedArchive(const std::string& path, const Members& members);
// Whether the tests can sign (openssl); under CI a missing signer is a failure.
bool SignerReady();

// The folder as the installer writes paths: backslashes and a trailing one.
std::string AsInstallFolder(const std::string& folder);

// What the installer's errors log holds now (flushed first); empty when there is none.
std::string InstallerErrorsLog();

}  // namespace PatchFixtures

#define REQUIRE_SIGNER()                          \
    do {                                          \
        if (!PatchFixtures::SignerReady()) {      \
            if (VersionFixtures::UnderCI())       \
                FAIL() << "openssl is missing";   \
            GTEST_SKIP() << "openssl is missing"; \
        }                                         \
    } while (false)

// The Windows fixtures (the game's program) are built with the cross tools; under CI missing
// ones are a failure.
#define REQUIRE_WINDOWS_FIXTURES()                              \
    do {                                                        \
        if (VersionFixtures::CrossFixtures().empty()) {         \
            if (VersionFixtures::UnderCI())                     \
                FAIL() << "the Windows fixtures are missing";   \
            GTEST_SKIP() << "the Windows fixtures are missing"; \
        }                                                       \
    } while (false)
