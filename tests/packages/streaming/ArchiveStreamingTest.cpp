// A TNK archive that is itself a streamed file: opened and read through the archive library
// block by block, prefetched, and its weak signature checked over the archive's own bytes
// rather than the ".part" storage behind its handle.
#include <algorithm>

#include "StreamingFixture.h"
#include "Support/PeakMemory.h"
#include "packages/tarnok/ArchiveSigner.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileAuthenticate.h"
#include "packages/tarnok/TnkTestArchive.h"

using namespace StreamingTest;
using namespace TnkTest;

namespace {

class ArchiveStreamingTest : public StreamingFixture {
protected:
    virtual size_t GameSize() const { return 200000; }
    virtual uint32_t GameFlags() const { return 0x200; }

    void SetUp() override {
        StreamingFixture::SetUp();
        if (!CanSign())
            GTEST_SKIP() << "no test signer";
        const std::string names = "game.bin\r\nreadme.txt\r\n(signature)\r\n";
        m_game = MakeData(GameSize(), 3);
        m_readme = MakeData(900, 4);
        BuiltArchive built = BuildArchive({{"game.bin", m_game, GameFlags(), {0x02}},
                                           {"(signature)", Bytes(72, 0), 0, {0x02}},
                                           {"readme.txt", m_readme, 0, {}},
                                           {"(listfile)", Bytes(names.begin(), names.end()), 0, {}}});
        ASSERT_TRUE(SignWeakInPlace(&built.bytes, size_t(built.dataPositions[1])));
        m_archive = built.bytes;
        m_source = folder().Join("server");
        ASSERT_TRUE(File::CreateDirectory(m_source.c_str(), false, false));
        TnkTest::WriteFile(m_source + "/Data.tnk", m_archive);
        ASSERT_TRUE(Start(LocalManifest(m_source, "Data.tnk", m_archive.size())));
        m_local = folder().Join("Data.tnk");
    }

    Bytes m_game;
    Bytes m_readme;
    Bytes m_archive;
    std::string m_source;
    std::string m_local;
};

TEST_F(ArchiveStreamingTest, MembersReadAndTheWeakSignatureHashesTheArchive) {
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(m_local.c_str(), 0, 0, &archive));
    Bytes read;
    ASSERT_TRUE(ReadMember(archive, "readme.txt", &read, 100));
    EXPECT_TRUE(read == m_readme);
    ASSERT_TRUE(ReadMember(archive, "game.bin", &read));
    EXPECT_TRUE(read == m_game);
    uint32_t result = 99;
    EXPECT_TRUE(KFileAuthenticateArchiveCrypto(archive, &result));
    EXPECT_EQ(result, 5u);
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST_F(ArchiveStreamingTest, PrefetchStoresTheMemberAndFailsWithoutTheServer) {
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(m_local.c_str(), 0, 0, &archive));
    KFileHandle* member = nullptr;
    ASSERT_NE(KFileOpenFileEx(archive, "game.bin", 0, &member), 0u);
    const std::string moved = m_source + "/Data.away";
    ASSERT_EQ(std::rename((m_source + "/Data.tnk").c_str(), moved.c_str()), 0);
    EXPECT_FALSE(KFilePrefetchFile(member, 1, true)) << "a waited prefetch that cannot be fetched fails";
    EXPECT_TRUE(KFilePrefetchFile(member, 6, false)) << "queued without waiting";
    ASSERT_EQ(std::rename(moved.c_str(), (m_source + "/Data.tnk").c_str()), 0);
    ASSERT_TRUE(KFilePrefetchFile(member, 1, true));
    ASSERT_TRUE(KFileCloseFile(member));
    ASSERT_EQ(std::remove((m_source + "/Data.tnk").c_str()), 0);
    Bytes read;
    ASSERT_TRUE(ReadMember(archive, "game.bin", &read)) << "prefetched: no server needed";
    EXPECT_TRUE(read == m_game);
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// A member opens while the storage file behind its archive cannot answer for itself (another
// thread writing a block into it): the archive's size is the streamed file's own.
TEST_F(ArchiveStreamingTest, AMemberOpensWhileTheStorageFileCannotAnswer) {
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(m_local.c_str(), 0, 0, &archive));
    g_failHandleInfo.store(true);
    KFileHandle* member = nullptr;
    const uint32_t opened = KFileOpenFileEx(archive, "readme.txt", 0, &member);
    const uint32_t code = KFileGetLastError();
    g_failHandleInfo.store(false);
    ASSERT_NE(opened, 0u) << "error " << code;
    Bytes read(m_readme.size());
    uint32_t got = 0;
    EXPECT_TRUE(KFileReadFile(member, read.data(), uint32_t(read.size()), &got));
    EXPECT_TRUE(read == m_readme);
    ASSERT_TRUE(KFileCloseFile(member));
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// A read whose bytes cannot be fetched fails on the reading thread with the fetch's own error
// record there (the background thread that tried keeps none), below the archive's record.
TEST_F(ArchiveStreamingTest, AFailedReadSaysWhyOnTheReadingThread) {
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(m_local.c_str(), 0, 0, &archive));
    KFileHandle* member = nullptr;
    ASSERT_NE(KFileOpenFileEx(archive, "game.bin", 0, &member), 0u);
    ASSERT_EQ(std::remove((m_source + "/Data.tnk").c_str()), 0);
    Error::SetRecords(nullptr);
    Bytes read(m_game.size());
    uint32_t got = 0;
    EXPECT_FALSE(KFileReadFile(member, read.data(), uint32_t(read.size()), &got));
    EXPECT_TRUE(HasErrorRecord("KFileReadFile - "));
    std::string served = m_source + "\\Data.tnk";
    std::replace(served.begin(), served.end(), '/', '\\');
    EXPECT_TRUE(HasErrorRecord(served.c_str()))
        << "the fetch's records name what failed: " << (Error::GetRecords() ? Error::GetRecords()->text : "");
    ASSERT_TRUE(KFileCloseFile(member));
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// An archive well above the check's piece size, so that reading it whole shows in the peak.
class LargeArchiveStreamingTest : public ArchiveStreamingTest {
protected:
    size_t GameSize() const override { return 12u << 20; }
    uint32_t GameFlags() const override { return 0; }  // stored: the archive is as large
};

// The weak check of a streamed archive hashes it piece by piece as it is fetched: its memory
// stays far below the archive's size.
TEST_F(LargeArchiveStreamingTest, TheWeakCheckHashesAsItStreams) {
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(m_local.c_str(), 0, 0, &archive));
    uint32_t result = 99;
    uint64_t peak = 0;
    {
        TestSupport::PeakMemory watch;
        EXPECT_TRUE(KFileAuthenticateArchiveCrypto(archive, &result));
        peak = watch.Peak();
    }
    EXPECT_EQ(result, 5u);
    EXPECT_LT(peak, m_archive.size() / 3);
    EXPECT_TRUE(KFileCloseArchive(archive));
}

}  // namespace
