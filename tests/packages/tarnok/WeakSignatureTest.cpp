// The weak archive signature: archives signed by the openssl tool with the project's 512-bit key
// verify through the CryptoAPI; changed bytes, other versions, missing or compressed members
// and writable archives give the result codes callers tell apart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "Platform/Crypto/Crypt.h"
#include "Support/TempFolder.h"
#include "System/Error/Error.h"
#include "packages/tarnok/ArchiveSigner.h"
#include "packages/tarnok/KFileAuthenticate.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/SignatureKeys.h"
#include "packages/tarnok/TnkSystem.h"
#include "packages/tarnok/TnkTestArchive.h"

using namespace TnkTest;

namespace {

// Eight leading bytes, then 64 bytes of signature for the 512-bit key.
constexpr size_t kSignatureSize = 72;
constexpr int kChecks = 1000;  // per thread: enough for the two to overlap in every step

struct SignedArchive {
    Bytes bytes;
    size_t signature = 0;  // where "(signature)" lies
};

// Two members, the listfile and a "(signature)" of the given flags, signed in place.
SignedArchive MakeSigned(uint32_t signatureFlags = 0) {
    const std::string names = "game.bin\r\nreadme.txt\r\n(signature)\r\n";
    // The signature member is second, so signed bytes lie both before and behind it. Its 72 zero
    // bytes reserve the room that signing fills, so that no position moves and the tables stay
    // valid.
    BuiltArchive built = BuildArchive({{"game.bin", MakeData(50000, 3), 0x200, {0x02}},
                                       {"(signature)", Bytes(kSignatureSize, 0), signatureFlags, {0x02}},
                                       {"readme.txt", MakeData(900, 4), 0, {}},
                                       {"(listfile)", Bytes(names.begin(), names.end()), 0, {}}});
    // The recorded position counts from the archive start, which is also the first byte of the
    // vector, so it serves directly as an index.
    SignedArchive out{built.bytes, size_t(built.dataPositions[1])};
    // Signing in place needs the 72 bytes stored as they are; a compressed member does not offer
    // them, so such an archive is returned unsigned.
    if (signatureFlags == 0) {
        EXPECT_TRUE(SignWeakInPlace(&out.bytes, out.signature));
    }
    return out;
}

struct Verdict {
    bool verified;
    uint32_t result;
};

Verdict Check(const std::string& path, uint32_t openFlags = 0) {
    ArchiveHandle archive = 0;
    EXPECT_TRUE(KFileOpenArchive(path.c_str(), 0, openFlags, &archive)) << path;
    // None of the tests expects 99, so a check that never writes its result shows up in the
    // comparison.
    Verdict verdict{false, 99};
    verdict.verified = KFileAuthenticateArchiveCrypto(archive, &verdict.result);
    EXPECT_TRUE(KFileCloseArchive(archive));
    return verdict;
}

}  // namespace

TEST(WeakSignature, OutsideSignatureVerifiesAndChangesAreRefused) {
    if (!CanSign())
        GTEST_SKIP() << "no test signer";
    const SignedArchive archive = MakeSigned();
    const size_t s = archive.signature;
    struct Case {
        const char* what;
        size_t flip;  // SIZE_MAX: none
        uint32_t result;
    };
    // Result 5 is a verified signature, 2 a signature that does not match and 3 a signature of
    // another version. The first 8 bytes of the member are the version word and 4 bytes that do
    // not count, which is why changes at offsets 4 and 7 still verify.
    const Case cases[] = {
        {"as signed", SIZE_MAX, 5},
        {"a member byte before the signature", 100, 2},
        {"a byte behind the signature", s + kSignatureSize + 3, 2},
        {"a signature byte", s + 8 + 20, 2},
        {"the last signature byte", s + kSignatureSize - 1, 2},
        {"byte 4 of the member, never read", s + 4, 5},
        {"byte 7 of the member, never read", s + 7, 5},
        {"version word 1", s, 3},
    };
    TestSupport::TempFolder folder;
    for (const Case& c : cases) {
        // Every case starts from the signed bytes again, so the changes do not add up.
        Bytes bytes = archive.bytes;
        // One flipped bit is enough for a mismatch. The version word gets its lowest bit flipped
        // instead, which gives the version 1 that the case is named for.
        if (c.flip != SIZE_MAX)
            bytes[c.flip] ^= c.flip == s ? 0x01 : 0x40;
        const std::string path = folder.Join("weak.tnk");
        WriteFile(path, bytes);
        // Clearing the last error and the records ties what is found afterwards to this case
        // alone.
        KFileSetLastError(0);
        Error::SetRecords(nullptr);
        const Verdict verdict = Check(path);
        EXPECT_EQ(verdict.result, c.result) << c.what;
        EXPECT_EQ(verdict.verified, c.result == 5) << c.what;
        const bool refused = c.result != 5;
        // Compared in both directions: a refusal must set the error, and a passing check must
        // leave it alone.
        EXPECT_EQ(KFileGetLastError() == KFILE_ERROR_NOT_AUTHENTICATED, refused) << c.what;
        EXPECT_EQ(Halvorix::Tarnok::HasErrorRecord(4, KFILE_ERROR_NOT_AUTHENTICATED), refused) << c.what;
    }
}

// Only the archive's own bytes are signed: filler before it and a strong block behind it are not.
TEST(WeakSignature, HashesTheArchiveAloneInsideItsFile) {
    if (!CanSign())
        GTEST_SKIP() << "no test signer";
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("embedded.tnk");
    // The archive is signed before the filler is added, so a pass shows that the signed range
    // follows the archive's start within the file. The prefix of 1024 is a multiple of 512, as a
    // findable archive needs.
    WriteFile(path, Embed(MakeSigned().bytes, 1024, 300));
    const Verdict verdict = Check(path);
    EXPECT_TRUE(verdict.verified);
    EXPECT_EQ(verdict.result, 5u);
}

// No usable signature (1), nothing decided (0): never a pass, and the record says so, except
// for an archive open for writing, which leaves none.
TEST(WeakSignature, MissingCompressedAndWritableGiveTheirCodes) {
    if (!CanSign())
        GTEST_SKIP() << "no test signer";
    TestSupport::TempFolder folder;
    const std::string plain = folder.Join("plain.tnk");
    WriteFile(plain, BuildArchive({{"game.bin", MakeData(5000, 3), 0, {}}}).bytes);
    Error::SetRecords(nullptr);
    Verdict verdict = Check(plain);
    EXPECT_FALSE(verdict.verified);
    EXPECT_EQ(verdict.result, 1u);
    EXPECT_TRUE(Halvorix::Tarnok::HasErrorRecord(4, KFILE_ERROR_NOT_AUTHENTICATED));
    ASSERT_NE(Error::GetRecords(), nullptr);
    EXPECT_STREQ(Error::GetRecords()->message, "KFileAuthenticateArchiveCrypto - KFILE_ERROR_NOT_AUTHENTICATED");

    const std::string compressed = folder.Join("compressed.tnk");
    // The flag 0x200 stores the signature compressed. The member exists but cannot be used, which
    // gives 0 here, unlike the 1 for an archive that has none.
    WriteFile(compressed, MakeSigned(0x200).bytes);
    Error::SetRecords(nullptr);
    verdict = Check(compressed);
    EXPECT_FALSE(verdict.verified);
    EXPECT_EQ(verdict.result, 0u);
    EXPECT_TRUE(Halvorix::Tarnok::HasErrorRecord(4, KFILE_ERROR_NOT_AUTHENTICATED));

    const std::string writable = folder.Join("writable.tnk");
    WriteFile(writable, MakeSigned().bytes);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(writable.c_str(), 0, KFILE_OPEN_WRITE, &archive));
    // Removing a member leaves the archive with a change not yet written, so it is closed below by
    // discarding changes.
    ASSERT_EQ(KFileRemoveFile(archive, "readme.txt", 0), uint32_t(KFILE_REMOVED_FROM_ARCHIVE));
    // Cleared after the removal, so that only the check itself could leave a record.
    Error::SetRecords(nullptr);
    uint32_t result = 99;
    EXPECT_FALSE(KFileAuthenticateArchiveCrypto(archive, &result));
    EXPECT_EQ(result, 1u);
    EXPECT_FALSE(Halvorix::Tarnok::HasErrorRecord(4, KFILE_ERROR_NOT_AUTHENTICATED));
    EXPECT_TRUE(KFileCloseArchiveDiscardChanges(archive));

    result = 99;
    // A number that is no open archive must still set the result, here from 99 to 0.
    EXPECT_FALSE(KFileAuthenticateArchiveCrypto(0x7777, &result));
    EXPECT_EQ(result, 0u);
    Error::SetRecords(nullptr);
}

// Without the CryptoAPI nothing can be decided; the check neither passes nor crashes.
TEST(WeakSignature, NoVerdictWithoutTheCryptoApi) {
    if (!CanSign())
        GTEST_SKIP() << "no test signer";
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("weak.tnk");
    WriteFile(path, MakeSigned().bytes);
    // Taking away a single export is enough to leave the check undecided. The registration is
    // shared by the process, so it has to be restored before the test ends; the checks in between
    // use EXPECT, which does not leave the test early.
    Platform::UnregisterLibraryExport("advapi32.dll", "CryptSignHashA");
    Verdict verdict = Check(path);
    EXPECT_FALSE(verdict.verified);
    EXPECT_EQ(verdict.result, 0u);
    size_t count = 0;
    const Platform::LibraryExport* exports = Platform::CryptoExports(&count);
    Platform::RegisterLibrary("advapi32.dll", exports, count);
    // The second pass proves that the exports are back and that the earlier 0 came from the
    // missing function and not from the archive.
    verdict = Check(path);
    EXPECT_TRUE(verdict.verified);
    Error::SetRecords(nullptr);
}

// Checks on two threads at once both verify, and no key container is left behind by either.
TEST(WeakSignatureThreads, TwoThreadsVerifyAtOnce) {
    if (!CanSign())
        GTEST_SKIP() << "no test signer";
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("weak.tnk");
    WriteFile(path, MakeSigned().bytes);
    // Both threads use this one handle, so it must stay open until they are joined.
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    // Counted before the threads start and compared after they end, so a container that either of
    // them leaves behind changes the number.
    const size_t containers = Platform::KeyContainerCount();
    // Each thread has its own counter, and both are read only after the joins, so no lock is
    // needed.
    int verified[2] = {0, 0};
    auto run = [archive](int* count) {
        for (int i = 0; i < kChecks; ++i) {
            uint32_t result = 0;
            // Failures are counted and not reported from the thread; the main thread compares the
            // totals with the number of rounds.
            if (KFileAuthenticateArchiveCrypto(archive, &result) && result == 5)
                ++*count;
        }
    };
    std::thread first(run, &verified[0]);
    std::thread second(run, &verified[1]);
    first.join();
    second.join();
    EXPECT_EQ(verified[0], kChecks);
    EXPECT_EQ(verified[1], kChecks);
    EXPECT_TRUE(KFileCloseArchive(archive));
    EXPECT_EQ(Platform::KeyContainerCount(), containers);
}

// The signer program signs an archive file for both checks, as a publisher signs its media.
TEST(WeakSignature, SignerProgramSignsBothWays) {
    if (!CanSign())
        GTEST_SKIP() << "no test signer";
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("medium.tnk");
    const std::string names = "setup.bin\r\n(signature)\r\n";
    // The signature member holds only zeros here, since the program under test has to fill it. The
    // prefix of 512 makes the program find the archive inside the file.
    WriteFile(path, Embed(BuildArchive({{"setup.bin", MakeData(8000, 6), 0, {}},
                                        {"(signature)", Bytes(kSignatureSize, 0), 0, {}},
                                        {"(listfile)", Bytes(names.begin(), names.end()), 0, {}}})
                              .bytes,
                          512));
    // The single quotes keep the shell from splitting the path and the text, so the path itself
    // must not contain one. The output is dropped and only the exit status counts.
    const std::string command = std::string(HX_SIGN_ARCHIVE_PROGRAM) + " '" + path + "' 'Disc 1' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    uint32_t weak = 0, strong = 0;
    EXPECT_TRUE(KFileAuthenticateArchiveCrypto(archive, &weak));
    // The last argument must be the text given to the program, because the strong check receives
    // it as well. Passing both checks on one file shows that neither signature spoils the other.
    EXPECT_TRUE(KFileAuthenticateArchiveEx(archive, &strong, nullptr, 0, nullptr, 0, "Disc 1"));
    EXPECT_EQ(weak, 5u);
    EXPECT_EQ(strong, 5u);
    EXPECT_TRUE(KFileCloseArchive(archive));
}
