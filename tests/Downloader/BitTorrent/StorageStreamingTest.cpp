// The download's storage in streaming mode under the real streaming layer: pieces it writes
// become stored data of the streamed file, and nothing lands in streaming's own storage file raw.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Downloader/BitTorrent/StreamedStorage.h"
#include "packages/streaming/StreamingFixture.h"

namespace {

using StreamingTest::LocalManifest;
using StreamingTest::Pattern;
using StreamingTest::ReadStreamed;
using StreamingTest::WriteHostFile;

constexpr int64_t kPiece = 16384;
constexpr size_t kSize = 16 * kPiece;

class StorageStreamingTest : public StreamingTest::StreamingFixture {
protected:
    void SetUp() override {
        StreamingFixture::SetUp();
        m_source = folder().Join("source");
        ASSERT_EQ(system(("mkdir -p '" + m_source + "'").c_str()), 0);
        WriteHostFile(m_source + "/game.dat", Pattern(kSize, 3));
        m_manifest = LocalManifest(m_source, "game.dat", kSize);
        ASSERT_TRUE(Start(m_manifest));
    }

    // Reads a range of the streamed file, which fetches and stores it when missing.
    bool ReadRange(int64_t offset, std::string& out) {
        File::Handle handle = nullptr;
        if (!File::Open(folder().Join("game.dat").c_str(), File::kOpenReadExisting, handle)) {
            return false;
        }
        uint32_t count = uint32_t(out.size());
        const bool ok = File::ReadFromOffset(handle, &out[0], offset, count, 0) && count == out.size();
        return File::Close(handle) && ok;
    }

    std::string m_source;
    std::string m_manifest;
};

TEST_F(StorageStreamingTest, WrittenPiecesAreStoredDataOfTheStreamedFile) {
    const std::string original = Pattern(kSize, 3);
    std::string streamedFirst(kPiece, '\0');
    ASSERT_TRUE(ReadRange(8 * kPiece, streamedFirst));  // stored by streaming before the download writes
    const std::string written = Pattern(4 * kPiece, 4);
    {
        std::unique_ptr<StreamedStorage> storage = StreamedStorage::Open(folder().Join("game.dat"), kSize, kPiece);
        ASSERT_NE(storage, nullptr);
        ASSERT_TRUE(storage->Write(0, written));
        std::string back(written.size(), '\0');
        ASSERT_TRUE(storage->Read(0, back));
        EXPECT_TRUE(back == written);
        std::string stored(kPiece, '\0');
        ASSERT_TRUE(storage->Read(8 * kPiece, stored));
        EXPECT_TRUE(stored == original.substr(8 * kPiece, kPiece));
    }
    std::string whole;
    ASSERT_TRUE(ReadStreamed(folder().Join("game.dat"), kSize, whole));
    EXPECT_TRUE(whole.substr(0, written.size()) == written);
    EXPECT_TRUE(whole.substr(written.size()) == original.substr(written.size()));

    // After a restart without the source every block comes out of streaming's storage file.
    Streaming::Shutdown();
    ASSERT_EQ(std::remove((m_source + "/game.dat").c_str()), 0);
    ASSERT_TRUE(Start(m_manifest));
    std::string again;
    ASSERT_TRUE(ReadStreamed(folder().Join("game.dat"), kSize, again));
    EXPECT_TRUE(again == whole);
}

}  // namespace
