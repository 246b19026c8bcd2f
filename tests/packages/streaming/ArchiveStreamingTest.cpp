// A TNK archive that is itself a streamed file: opened and read through the archive library
// block by block, prefetched, and its weak signature checked over the archive's own bytes
// rather than the ".part" storage behind its handle.
#include "StreamingFixture.h"
#include "packages/tarnok/ArchiveSigner.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileAuthenticate.h"
#include "packages/tarnok/TnkTestArchive.h"

using namespace StreamingTest;
using namespace TnkTest;

namespace {

class ArchiveStreamingTest : public StreamingFixture {
protected:
    void SetUp() override {
        StreamingFixture::SetUp();
        if (!CanSign())
            GTEST_SKIP() << "no test signer";
        const std::string names = "game.bin\r\nreadme.txt\r\n(signature)\r\n";
        m_game = MakeData(200000, 3);
        m_readme = MakeData(900, 4);
        BuiltArchive built = BuildArchive({{"game.bin", m_game, 0x200, {0x02}},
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

}  // namespace
