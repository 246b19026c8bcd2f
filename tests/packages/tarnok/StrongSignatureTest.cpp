// The strong archive signature: archives signed by the openssl tool with the project's key
// verify, and every change to what was signed, to the block or to the key is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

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

const Bytes& TestArchive() {
    static const std::string names = "Data\\one.bin\r\ntwo.txt\r\n";
    static const Bytes bytes = BuildArchive({{"Data\\one.bin", MakeData(70000, 1), 0, {}},
                                             {"two.txt", MakeData(3000, 2), 0x200, {0x02}},
                                             {"(listfile)", Bytes(names.begin(), names.end()), 0, {}}})
                                   .bytes;
    return bytes;
}

bool HasRecord(const char* text) {
    for (const Error::Record* record = Error::GetRecords(); record != nullptr; record = record->next)
        if (std::strcmp(record->message, text) == 0 && record->code == KFILE_ERROR_NOT_AUTHENTICATED &&
            record->level == 4)
            return true;
    return false;
}

struct Verdict {
    bool verified;
    uint32_t result;
};

// Opens the file as an archive and checks it; the tail and the key as given.
Verdict Check(const std::string& path, const char* tail, const Bytes& modulus = {}, const Bytes& exponent = {},
              uint32_t openFlags = 0) {
    ArchiveHandle archive = 0;
    EXPECT_TRUE(KFileOpenArchive(path.c_str(), 0, openFlags, &archive)) << path;
    Verdict verdict{false, 99};
    verdict.verified = KFileAuthenticateArchiveEx(
        archive, &verdict.result, modulus.empty() ? nullptr : modulus.data(), uint32_t(modulus.size()),
        exponent.empty() ? nullptr : exponent.data(), uint32_t(exponent.size()), tail);
    EXPECT_TRUE(KFileCloseArchive(archive));
    return verdict;
}

}  // namespace

TEST(StrongSignature, OutsideSignatureVerifiesAndEveryChangeIsRefused) {
    if (!CanSign())
        GTEST_SKIP() << "no test signer";
    const Bytes& archive = TestArchive();
    Bytes block;
    ASSERT_TRUE(StrongSignatureBlock(archive, "tail text", &block));
    ASSERT_EQ(block.size(), 260u);
    struct Case {
        const char* what;
        size_t flip;  // byte of archive + block to change; SIZE_MAX for none
        const char* tail;
        uint32_t result;
    };
    const size_t dataByte = 100;  // inside the first member
    const size_t signatureByte = archive.size() + 4 + 17;
    const Case cases[] = {
        {"as signed", SIZE_MAX, "tail text", 5},
        {"one archive byte changed", dataByte, "tail text", 1},
        {"the last table byte changed", archive.size() - 1, "tail text", 1},
        {"the tail changed", SIZE_MAX, "tail texT", 1},
        {"no tail", SIZE_MAX, nullptr, 1},
        {"one signature byte changed", signatureByte, "tail text", 1},
        {"the last signature byte changed", archive.size() + block.size() - 1, "tail text", 1},
        {"the tag is not NGIS", archive.size(), "tail text", 1},
    };
    TestSupport::TempFolder folder;
    for (const Case& c : cases) {
        Bytes file = archive;
        file.insert(file.end(), block.begin(), block.end());
        if (c.flip != SIZE_MAX)
            file[c.flip] ^= 0x20;
        const std::string path = folder.Join("signed.tnk");
        WriteFile(path, file);
        Error::SetRecords(nullptr);
        KFileSetLastError(0);
        const Verdict verdict = Check(path, c.tail);
        EXPECT_EQ(verdict.result, c.result) << c.what;
        EXPECT_EQ(verdict.verified, c.result == 5) << c.what;
        if (c.result == 1) {
            EXPECT_EQ(KFileGetLastError(), uint32_t(KFILE_ERROR_NOT_AUTHENTICATED)) << c.what;
            EXPECT_TRUE(HasRecord("KFileAuthenticateArchiveEx - KFILE_ERROR_NOT_AUTHENTICATED")) << c.what;
        }
    }
}

// An archive of several megabytes, of a length that is no power of two, behind a program: the
// signature covers the archive from its start to its end, whatever lies before it; a file that
// ends inside the archive gets no verdict, and one with anything behind the block is refused.
TEST(StrongSignature, ALargeArchiveBehindAProgramIsCheckedFromItsStartToItsEnd) {
    if (!CanSign())
        GTEST_SKIP() << "no test signer";
    const BuiltArchive built = BuildArchive({{"big.bin", MakeNoise(3 * 1000 * 1000 + 7, 5), 0, {}}});
    const Bytes& archive = built.bytes;
    Bytes block;
    ASSERT_TRUE(StrongSignatureBlock(archive, "", &block));
    const size_t program = 4096;
    Bytes signedFile = Embed(archive, program);
    signedFile.insert(signedFile.end(), block.begin(), block.end());
    const size_t member = program + size_t(built.dataPositions[0]);
    struct Case {
        const char* what;
        size_t flip;     // SIZE_MAX: none
        size_t cutFrom;  // SIZE_MAX: the whole file
        uint32_t result;
        std::string behind = "";  // appended behind the block
    };
    const Case cases[] = {
        {"as signed", SIZE_MAX, SIZE_MAX, 5},
        {"a byte of the program changed", 100, SIZE_MAX, 5},
        {"the member's first byte changed", member, SIZE_MAX, 1},
        {"a byte in the member's middle changed", member + 1500 * 1000 + 3, SIZE_MAX, 1},
        {"the archive's last byte changed", program + archive.size() - 1, SIZE_MAX, 1},
        {"the file cut inside the block", SIZE_MAX, program + archive.size() + 100, 0},
        {"the file cut at the archive's end", SIZE_MAX, program + archive.size(), 0},
        {"one byte behind the block", SIZE_MAX, SIZE_MAX, 1, std::string(1, '\0')},
        {"a script behind the block", SIZE_MAX, SIZE_MAX, 1, "\n#!/bin/sh\necho run\n"},
        {"a second block behind the block", SIZE_MAX, SIZE_MAX, 1, std::string(block.begin(), block.end())},
    };
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("program.exe");
    for (const Case& c : cases) {
        Bytes file = signedFile;
        if (c.flip != SIZE_MAX)
            file[c.flip] ^= 0x01;
        if (c.cutFrom != SIZE_MAX)
            file.resize(c.cutFrom);
        file.insert(file.end(), c.behind.begin(), c.behind.end());
        WriteFile(path, file);
        Error::SetRecords(nullptr);
        const Verdict verdict = Check(path, nullptr);
        EXPECT_EQ(verdict.result, c.result) << c.what;
        EXPECT_EQ(verdict.verified, c.result == 5) << c.what;
        EXPECT_EQ(HasRecord("KFileAuthenticateArchiveEx - KFILE_ERROR_NOT_AUTHENTICATED"), c.result == 1) << c.what;
    }
    Error::SetRecords(nullptr);
}

// No verdict: nothing to check, or an archive that may still change. None leaves a record of
// the archive library.
TEST(StrongSignature, NoVerdictWithoutBlockOrWhileWritable) {
    if (!CanSign())
        GTEST_SKIP() << "no test signer";
    TestSupport::TempFolder folder;
    const std::string bare = folder.Join("bare.tnk");
    WriteFile(bare, TestArchive());
    Error::SetRecords(nullptr);
    Verdict verdict = Check(bare, nullptr);
    EXPECT_FALSE(verdict.verified);
    EXPECT_EQ(verdict.result, 0u);
    EXPECT_FALSE(Halvorix::Tarnok::HasErrorRecord(4, KFILE_ERROR_NOT_AUTHENTICATED));

    Bytes block;
    ASSERT_TRUE(StrongSignatureBlock(TestArchive(), "", &block));
    Bytes file = TestArchive();
    file.insert(file.end(), block.begin(), block.end() - 1);  // one byte short
    const std::string shortBlock = folder.Join("short.tnk");
    WriteFile(shortBlock, file);
    verdict = Check(shortBlock, nullptr);
    EXPECT_FALSE(verdict.verified);
    EXPECT_EQ(verdict.result, 0u);

    file.push_back(block.back());
    const std::string writable = folder.Join("writable.tnk");
    WriteFile(writable, file);
    ASSERT_TRUE(Check(writable, nullptr).verified);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(writable.c_str(), 0, KFILE_OPEN_WRITE, &archive));
    ASSERT_EQ(KFileRemoveFile(archive, "two.txt", 0), uint32_t(KFILE_REMOVED_FROM_ARCHIVE));
    uint32_t result = 99;
    EXPECT_FALSE(KFileAuthenticateArchiveEx(archive, &result, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(KFileCloseArchiveDiscardChanges(archive));

    result = 99;
    EXPECT_FALSE(KFileAuthenticateArchiveEx(0x7777, &result, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(result, 0u);
    Error::SetRecords(nullptr);
}

// The check taken apart reads the archive file through its own handle: it still gives the verdict
// after the archive is closed, and a stop request ends it with no verdict.
TEST(StrongSignature, APreparedCheckOutlivesItsArchiveAndStopsWhenAsked) {
    if (!CanSign())
        GTEST_SKIP() << "no test signer";
    TestSupport::TempFolder folder;
    Bytes block;
    ASSERT_TRUE(StrongSignatureBlock(TestArchive(), "tail", &block));
    Bytes file = TestArchive();
    file.insert(file.end(), block.begin(), block.end());
    const std::string path = folder.Join("signed.tnk");
    WriteFile(path, file);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    using Halvorix::Tarnok::StrongCheck;
    auto check = StrongCheck::Prepare(archive, nullptr, 0, nullptr, 0, "tail");
    auto stopped = StrongCheck::Prepare(archive, nullptr, 0, nullptr, 0, "tail");
    auto untailed = StrongCheck::Prepare(archive, nullptr, 0, nullptr, 0, nullptr);
    ASSERT_TRUE(check && stopped && untailed);
    EXPECT_TRUE(KFileCloseArchive(archive));
    uint32_t result = 99;
    EXPECT_TRUE(check->Run(&result));
    EXPECT_EQ(result, 5u);
    EXPECT_FALSE(untailed->Run(&result));
    EXPECT_EQ(result, 1u);
    const std::atomic<bool> stop{true};
    EXPECT_FALSE(stopped->Run(&result, &stop));
    EXPECT_EQ(result, 0u);
    // Where the one-piece check gives no verdict before reading, nothing is prepared.
    EXPECT_EQ(StrongCheck::Prepare(0x7777, nullptr, 0, nullptr, 0, nullptr), nullptr);
    const uint8_t exponent[] = {3};
    EXPECT_EQ(StrongCheck::Prepare(archive, nullptr, 0, exponent, 1, nullptr), nullptr);
    Error::SetRecords(nullptr);
}

// A caller's own key (here the 512-bit test key) replaces the built-in one; the built-in key
// then refuses the same block, and an exponent without a modulus is no key.
TEST(StrongSignature, CallersKeyReplacesTheBuiltInOne) {
    if (!CanSign())
        GTEST_SKIP() << "no test signer";
    Bytes block;
    ASSERT_TRUE(StrongSignatureBlock(TestArchive(), "", &block, SigningKey("weak-private.pem"), 64));
    TestSupport::TempFolder folder;
    Bytes file = TestArchive();
    file.insert(file.end(), block.begin(), block.end());
    const std::string path = folder.Join("own-key.tnk");
    WriteFile(path, file);
    // Room behind the block for the built-in key's longer one.
    file.resize(file.size() + 200, 0);
    const std::string padded = folder.Join("padded.tnk");
    WriteFile(padded, file);
    const Bytes modulus(Halvorix::Tarnok::kWeakKeyBlob + 20, Halvorix::Tarnok::kWeakKeyBlob + 84);
    const Bytes exponent(Halvorix::Tarnok::kWeakKeyBlob + 16, Halvorix::Tarnok::kWeakKeyBlob + 20);
    const struct {
        const char* what;
        const std::string& path;
        Bytes modulus;
        Bytes exponent;
        uint32_t result;
    } cases[] = {
        {"the caller's key", path, modulus, exponent, 5},
        {"the built-in key, whose block the file is too short for", path, {}, {}, 0},
        {"an exponent without a modulus", path, {}, exponent, 0},
        {"the caller's key, bytes behind its block", padded, modulus, exponent, 1},
        {"the built-in key over the caller's block", padded, {}, {}, 1},
    };
    for (const auto& c : cases) {
        const Verdict verdict = Check(c.path, nullptr, c.modulus, c.exponent);
        EXPECT_EQ(verdict.verified, c.result == 5) << c.what;
        EXPECT_EQ(verdict.result, c.result) << c.what;
    }
    Error::SetRecords(nullptr);
}

// The window keeps the last m + 4 bytes whatever the piece sizes; SHA-1 sees the rest.
TEST(SignatureHashContext, WindowHoldsTheLastBytesForAnyPieceSizes) {
    const Bytes stream = MakeData(1000, 9);
    for (size_t piece : {1u, 7u, 67u, 68u, 69u, 1000u}) {
        Halvorix::Tarnok::SignatureHashContext context(64, 4);
        for (size_t done = 0; done < stream.size(); done += piece)
            context.Feed(stream.data() + done, std::min(piece, stream.size() - done));
        ASSERT_EQ(context.held, 68u) << piece;
        EXPECT_TRUE(std::equal(context.window.begin(), context.window.end(), stream.end() - 68)) << piece;
        uint8_t digest[20], expected[20];
        Hash::SHA1Final(&context.sha1, digest);
        Hash::SHA1(expected, stream.data(), stream.size() - 68);
        EXPECT_EQ(std::memcmp(digest, expected, 20), 0) << piece;
    }
}
