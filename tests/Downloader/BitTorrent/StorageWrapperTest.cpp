/*
 * Drives the piece storage as a download would: pieces are asked for in blocks, delivered, hashed
 * and placed, and the files are compared at the end. Start initializes a session, storage and
 * wrapper over the fixture's files, and Deliver takes one piece through NewRequest and
 * PieceReceived. Destroying a Download and calling Start again on the same files plays a restart,
 * which either restores a saved state block or hashes what is on disk; IsVerified tells the two
 * apart. File layers pushed by some tests make renames or writes fail on demand.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "BitTorrent/StorageWrapper.h"
#include "Downloader/BitTorrent/StorageFixture.h"
#include "Support/FileLayer.h"
#include "Support/PeakMemory.h"
#include "Support/TempFolder.h"
#include "System/Hash/Hash.h"

namespace {

using namespace StorageTest;

constexpr uint32_t kPieceLength = 16384;

// One download's session, storage and wrapper, destroyed wrapper first as the engine does.
struct Download {
    RecordingSession session;
    Storage storage;
    // Initialize gets the session and the storage by reference, so the wrapper is declared last
    // and goes before them.
    StorageWrapper wrapper;
};

class PieceStorage : public ::testing::Test {
protected:
    void SetUp() override {
        // The 120010 bytes make 8 pieces of 16384, the last with only 5322. Piece 4 crosses from
        // a.bin into b.bin at offset 70000, and piece 7 crosses into the 9 bytes of c.bin, so file
        // borders inside a piece are covered.
        m_files = {{m_folder.Join("game/a.bin"), 70000},
                   {m_folder.Join("game/sub/b.bin"), 50001},
                   {m_folder.Join("game/c.bin"), 9}};
        for (size_t i = 0; i < m_files.size(); ++i) {
            // A seed per file keeps the contents different, so data written into the wrong file
            // does not match.
            m_contents.push_back(Content(static_cast<size_t>(m_files[i].length), static_cast<uint32_t>(i + 10)));
            m_payload += m_contents.back();
        }
        m_hashes = PieceHashes(m_payload, kPieceLength);
    }

    // A SHA-1 digest has 20 bytes, and the digests are joined without separators.
    uint32_t Pieces() const { return static_cast<uint32_t>(m_hashes.size() / 20); }

    void WriteAllFiles() {
        ASSERT_EQ(system(("mkdir -p '" + m_folder.Join("game/sub") + "'").c_str()), 0);
        for (size_t i = 0; i < m_files.size(); ++i) {
            WriteBytes(m_files[i].path, m_contents[i]);
        }
    }

    // Opens the files as they are on disk now, so the outcome depends on what earlier runs left
    // there. The Download is built on the heap because Initialize takes its session and storage by
    // reference, and they must not move when it is returned.
    std::unique_ptr<Download> Start(uint32_t blockSize = 4096, bool expectInit = true) {
        auto download = std::make_unique<Download>();
        EXPECT_TRUE(download->storage.InitializeFiles(m_files, false, false));
        StorageWrapper::Options options;
        options.blockSize = blockSize;
        options.report = &m_report;
        EXPECT_EQ(download->wrapper.Initialize(download->session, download->storage, m_hashes, kPieceLength, options),
                  expectInit);
        // Set after Initialize, so the session counts as running only once the check or the
        // restore is done.
        download->session.state = StorageWrapper::kStateRunning;
        return download;
    }

    // Every block of the piece, requested and delivered.
    bool Deliver(Download& download, PieceIndex piece, const std::string& payload) {
        // The requests are taken first and the data follows, so the piece stays unfinished until
        // its last block, whose result is returned. With 4096-byte blocks a full piece takes 4
        // calls and the last piece 2, of 4096 and 1226 bytes. When there is nothing to request,
        // the result is false.
        std::vector<BlockRequest> blocks;
        while (download.wrapper.HasInactiveBlocks(piece)) {
            blocks.push_back(download.wrapper.NewRequest(piece));
        }
        bool last = false;
        for (const BlockRequest& block : blocks) {
            // Block offsets count from the start of the piece, payload offsets from the start of
            // the torrent.
            std::string data = payload.substr(size_t(piece.Value()) * kPieceLength + block.begin, block.length);
            last = download.wrapper.PieceReceived(piece, block.begin, data.data(), block.length, false);
        }
        return last;
    }

    TestSupport::TempFolder m_folder;
    std::vector<TorrentFileEntry> m_files;
    std::vector<std::string> m_contents;
    std::string m_payload;
    std::string m_hashes;
    PieceReportCounters m_report;
};

TEST_F(PieceStorage, VerifiesEveryPieceOfRealDataAndFindsAFlippedByte) {
    WriteAllFiles();
    {
        // Files of the right length under their final names are hashed by Initialize, which
        // completes the download by itself: no piece is delivered here.
        auto download = Start();
        EXPECT_EQ(download->wrapper.GetAmountLeft(), 0);
        EXPECT_EQ(download->session.completions, 1);
        for (uint32_t i = 0; i < Pieces(); ++i) {
            EXPECT_TRUE(download->wrapper.IsVerified(PieceIndex(int32_t(i))));
        }
    }
    std::string b = m_contents[1];
    b[40000] ^= 0x01;  // torrent offset 110000: piece 6
    WriteBytes(m_files[1].path, b);
    auto download = Start();
    // One changed bit fails only the piece that holds it; its neighbours must stay.
    for (uint32_t i = 0; i < Pieces(); ++i) {
        EXPECT_EQ(download->wrapper.HasPiece(PieceIndex(int32_t(i))), i != 6) << i;
    }
    // A piece with one wrong byte is missing as a whole, so 16384 bytes are left and not 1.
    EXPECT_EQ(download->wrapper.GetAmountLeft(), kPieceLength);
    EXPECT_EQ(download->session.completions, 0);
}

TEST_F(PieceStorage, DownloadsPiecesInAnyOrderIntoTheRightPlaces) {
    std::vector<int32_t> order;
    for (uint32_t i = 0; i < Pieces(); ++i) {
        order.push_back(int32_t(i));
    }
    for (uint32_t seed = 1; seed <= 5; ++seed) {
        // Fixed seeds make a failing order repeatable. Each round shuffles the order the previous
        // one left.
        std::shuffle(order.begin(), order.end(), std::mt19937(seed));
        TestSupport::TempFolder folder;
        for (TorrentFileEntry& file : m_files) {
            file.path = folder.Join(file.path.substr(m_folder.Path().size() + 1));
        }
        auto download = Start();
        // A corrupted first delivery is refused and the piece asked for again.
        std::string bad = m_payload;
        // One changed byte is enough to fail the hash of the piece that comes first in this order.
        bad[size_t(order[0]) * kPieceLength] ^= 0x55;
        EXPECT_FALSE(Deliver(*download, PieceIndex(order[0]), bad));
        EXPECT_TRUE(download->wrapper.WasBad(PieceIndex(order[0])));
        for (int32_t piece : order) {
            EXPECT_TRUE(Deliver(*download, PieceIndex(piece), m_payload)) << "seed " << seed << " piece " << piece;
        }
        EXPECT_EQ(download->session.completions, 1) << seed;
        // A piece may first be written to a place that is not its own. By the end each must have
        // moved to its own slot, or the files would hold the right data in the wrong order.
        for (const auto& [piece, slot] : download->wrapper.Slots().ByPiece()) {
            EXPECT_EQ(slot, OwnSlot(piece)) << seed;
        }
        // Ends the storage's hold on the files before they are read directly.
        download.reset();
        for (size_t i = 0; i < m_files.size(); ++i) {
            EXPECT_EQ(ReadBytes(m_files[i].path), m_contents[i]) << seed;
            EXPECT_FALSE(Exists(m_files[i].path + ".part")) << seed;
        }
    }
}

// A piece that waits out of its place is checked as it moves into its own: bytes changed on the
// disk meanwhile are not carried into the place as the piece.
TEST_F(PieceStorage, APieceSpoiltWhereItWaitedIsDroppedWhenItMovesIntoItsPlace) {
    auto download = Start();
    for (int32_t piece : {3, 6, 7}) {  // into places 0, 1 and 2
        ASSERT_TRUE(Deliver(*download, PieceIndex(piece), m_payload)) << piece;
    }
    ASSERT_EQ(download->wrapper.Slots().SlotOf(PieceIndex(3)), SlotIndex(0));
    {
        std::string part = ReadBytes(m_files[0].path + ".part");
        // Place 0 holds piece 3 for now, so byte 100 of the file is a byte of that piece.
        part[100] ^= 0x01;
        WriteBytes(m_files[0].path + ".part", part);
    }
    // The result speaks for piece 4 alone: it is true although moving piece 3 out of its way finds
    // that one spoilt.
    ASSERT_TRUE(Deliver(*download, PieceIndex(4), m_payload));  // place 3 is taken: piece 3 moves there
    EXPECT_FALSE(download->wrapper.HasPiece(PieceIndex(3)));
    EXPECT_TRUE(download->wrapper.HasPiece(PieceIndex(4)));
    EXPECT_EQ(download->session.conditions, std::vector<uint32_t>{StorageWrapper::kConditionBadData});
    ASSERT_TRUE(Deliver(*download, PieceIndex(3), m_payload));  // asked for again, it comes whole
    EXPECT_TRUE(download->wrapper.HasPiece(PieceIndex(3)));
}

TEST_F(PieceStorage, SplitsPiecesIntoBlocksAndRequeuesLostOnes) {
    // The piece length of 10 set below gives pieces of 10, 10 and 5 bytes; with 4-byte blocks,
    // piece 0 splits into 4, 4 and 2.
    m_files = {{m_folder.Join("x"), 25}};
    m_payload = Content(25, 7);
    std::string hashes;
    for (size_t offset : {0, 10, 20}) {
        hashes += Downloader::Sha1OfText(m_payload.substr(offset, 10));
    }
    Download download;
    ASSERT_TRUE(download.storage.InitializeFiles(m_files, false, false));
    StorageWrapper::Options options;
    options.blockSize = 4;
    ASSERT_TRUE(download.wrapper.Initialize(download.session, download.storage, hashes, 10, options));
    EXPECT_EQ(download.wrapper.PieceSize(PieceIndex(2)), 5u);
    // An unsplit piece reports 100 and not its real count, which would be 3 here.
    EXPECT_EQ(download.wrapper.InactiveBlockCount(PieceIndex(0)), 100u);  // never split
    EXPECT_EQ(download.wrapper.NewRequest(PieceIndex(0)), (BlockRequest{0, 4}));
    EXPECT_EQ(download.wrapper.NewRequest(PieceIndex(0)), (BlockRequest{4, 4}));
    // A lost block goes to the back of the queue, so {8, 2}, not yet requested, comes before it.
    download.wrapper.RequestLost(PieceIndex(0), 0, 4);
    EXPECT_EQ(download.wrapper.NewRequest(PieceIndex(0)), (BlockRequest{8, 2}));
    EXPECT_EQ(download.wrapper.NewRequest(PieceIndex(0)), (BlockRequest{0, 4}));
    // The block {4, 4} is still on its way, and a block on its way does not count as inactive.
    EXPECT_FALSE(download.wrapper.HasInactiveBlocks(PieceIndex(0)));
}

// A torrent may give a piece length far above its payload (one piece of a few bytes): the piece
// is gathered block by block in a buffer of its own size, not of the piece length.
TEST_F(PieceStorage, APieceIsGatheredInABufferOfItsOwnSize) {
    m_files = {{m_folder.Join("x"), 25}};
    m_payload = Content(25, 7);
    Download download;
    ASSERT_TRUE(download.storage.InitializeFiles(m_files, false, false));
    StorageWrapper::Options options;
    options.blockSize = 4;
    // A single hash covers the whole payload, and the piece length of nearly 4 GiB is far above
    // its 25 bytes.
    ASSERT_TRUE(download.wrapper.Initialize(download.session, download.storage, Downloader::Sha1OfText(m_payload),
                                            0xFFFFFFFFll, options));
    download.session.state = StorageWrapper::kStateRunning;
    const PieceIndex piece(0);
    std::vector<BlockRequest> blocks;
    while (download.wrapper.HasInactiveBlocks(piece))
        blocks.push_back(download.wrapper.NewRequest(piece));
    // With 4-byte blocks, 25 bytes take 7 requests, so the piece has to be held in memory between
    // deliveries.
    ASSERT_GT(blocks.size(), 1u);
    bool complete = false;
    {
        // Only the deliveries are watched. The limit of 1 MiB leaves room for small allocations
        // but not for a buffer of the piece length.
        TestSupport::PeakMemory watch;
        for (const BlockRequest& block : blocks)
            complete = download.wrapper.PieceReceived(piece, block.begin, m_payload.data() + block.begin,
                                                      block.length, false);
        EXPECT_LE(watch.Peak(), 1u << 20);
    }
    EXPECT_TRUE(complete);
    EXPECT_EQ(ReadBytes(m_files[0].path), m_payload);
}

TEST_F(PieceStorage, SameBadHttpDataBlocksThePieceForHttpLongerEachTime) {
    auto download = Start();
    // Deliveries from here on count as coming from HTTP, which badFromHttp shows below.
    download->wrapper.SetCurrentSource(StorageWrapper::kSourceHttp);
    const PieceIndex piece(3);
    std::string bad(kPieceLength, 'b');
    // The piece comes in one call of its full length, without a request before it.
    EXPECT_FALSE(download->wrapper.PieceReceived(piece, 0, bad.data(), kPieceLength, false));
    EXPECT_TRUE(download->wrapper.MayRequestFromHttp(piece));  // the first only records its digest
    // The same bytes give the same digest, and meeting that digest again is what blocks the piece.
    for (int delivery = 2; delivery <= 5; ++delivery) {
        EXPECT_FALSE(download->wrapper.PieceReceived(piece, 0, bad.data(), kPieceLength, false));
        EXPECT_FALSE(download->wrapper.MayRequestFromHttp(piece)) << delivery;
        // The log only grows, so the equality shows that the line first appears with the fifth
        // delivery.
        EXPECT_EQ(download->session.log.find("three times and more") != std::string::npos, delivery == 5) << delivery;
    }
    EXPECT_EQ(m_report.badFromHttp, 5u);
    // Good data clears the marks.
    std::string good = m_payload.substr(3 * kPieceLength, kPieceLength);
    EXPECT_TRUE(download->wrapper.PieceReceived(piece, 0, good.data(), kPieceLength, false));
    EXPECT_TRUE(download->wrapper.MayRequestFromHttp(piece));
}

TEST_F(PieceStorage, RestoresTheSavedStateWithoutHashing) {
    // Kept outside the block, because the download it is measured on is gone when the carrier's
    // size is compared.
    size_t saved = 0;
    {
        auto download = Start();
        // Half of the pieces, with gaps between them, so the saved state has to describe both
        // pieces and holes.
        for (int32_t piece : {0, 2, 4, 7}) {
            ASSERT_TRUE(Deliver(*download, PieceIndex(piece), m_payload));
        }
        ASSERT_TRUE(download->wrapper.SaveMetaData());
        saved = download->storage.GetMetaData().size();
    }
    std::string carrier = ReadBytes(m_files[0].path + ".part");
    ASSERT_GE(carrier.size(), 8u);
    // The last 8 bytes are the trailer: the 4-byte tag, then a 4-byte length.
    EXPECT_EQ(carrier.substr(carrier.size() - 8, 4), "ATEM");
    auto download = Start();
    for (uint32_t i = 0; i < Pieces(); ++i) {
        const PieceIndex piece{int32_t(i)};
        // Hides the outer saved inside this loop; the size is needed again after it.
        const bool saved = i == 0 || i == 2 || i == 4 || i == 7;
        EXPECT_EQ(download->wrapper.HasPiece(piece), saved) << i;
        EXPECT_FALSE(download->wrapper.IsVerified(piece)) << i;  // restored, not hashed
    }
    // The carrier is cut back to its payload.
    EXPECT_EQ(ReadBytes(m_files[0].path + ".part").size() + saved, carrier.size());
    // The rest downloads and completes.
    for (uint32_t i = 0; i < Pieces(); ++i) {
        if (!download->wrapper.HasPiece(PieceIndex(int32_t(i)))) {
            ASSERT_TRUE(Deliver(*download, PieceIndex(int32_t(i)), m_payload)) << i;
        }
    }
    EXPECT_EQ(download->session.completions, 1);
    download->session.state = StorageWrapper::kStateComplete;
    // A complete download has nothing to resume, so saving is refused and no block is added to the
    // finished file.
    EXPECT_FALSE(download->wrapper.SaveMetaData());
    download.reset();
    EXPECT_EQ(ReadBytes(m_files[0].path), m_contents[0]);  // a completed download leaves no block
}

// A restored piece whose data changed on disk is caught before it is read.
TEST_F(PieceStorage, RestoredPiecesAreVerifiedBeforeTheyAreRead) {
    {
        auto download = Start();
        ASSERT_TRUE(Deliver(*download, PieceIndex(1), m_payload));
        ASSERT_TRUE(Deliver(*download, PieceIndex(2), m_payload));
        ASSERT_TRUE(download->wrapper.SaveMetaData());
        // Damage piece 1 through the storage itself, so the files checksum still matches.
        const int64_t slot = download->wrapper.Slots().SlotOf(PieceIndex(1)).value().Value();
        ASSERT_TRUE(download->storage.Write(slot * kPieceLength + 5, "X", 1));
        // Saved again after the damage, so the block describes the files as they now are and the
        // restore accepts it, with the wrong piece counted as present.
        ASSERT_TRUE(download->wrapper.SaveMetaData());
    }
    auto download = Start();
    ASSERT_TRUE(download->wrapper.HasPiece(PieceIndex(1)));
    std::string data;
    // This first read hashes the restored piece, finds the changed byte and drops the piece, so
    // the upload below is refused as well.
    EXPECT_FALSE(download->wrapper.ReadPiece(data, download->wrapper.Slots().SlotOf(PieceIndex(1)).value(), 0, 0));
    EXPECT_FALSE(download->wrapper.HasPiece(PieceIndex(1)));
    EXPECT_FALSE(download->wrapper.ReadBlockForUpload(PieceIndex(1), 0, 16, data));
    // Piece 2 was not damaged, and reading it for upload verifies it on the way.
    ASSERT_TRUE(download->wrapper.ReadBlockForUpload(PieceIndex(2), 0, kPieceLength, data));
    EXPECT_EQ(data, m_payload.substr(2 * kPieceLength, kPieceLength));
    EXPECT_TRUE(download->wrapper.IsVerified(PieceIndex(2)));
    // A run that ends without saving puts no stale state back on the carrier.
    download->session.state = 5;
    // In this state saving is refused. The old block was cut off when the files were opened, and
    // closing the storage must not put it back.
    EXPECT_FALSE(download->wrapper.SaveMetaData());
    download.reset();
    const std::string carrier = ReadBytes(m_files[0].path + ".part");
    ASSERT_GE(carrier.size(), 8u);
    EXPECT_NE(carrier.substr(carrier.size() - 8, 4), "ATEM");
}

// A damaged or cut block, or one of another torrent, is refused: every piece is hashed again.
TEST_F(PieceStorage, RefusesADamagedOrCutStateAndChecksInstead) {
    // Each row spoils one thing in a block that would otherwise be accepted. A flipAt of 0 or more
    // counts from the block's start; -2 and -3 pick bytes near the file's end, because the
    // compressed part before them varies in length.
    struct Damage {
        const char* what;
        int64_t flipAt;  // from the block's start; -1: none
        size_t cut;      // bytes cut off the end
        bool otherTorrent;
    } damages[] = {
        {"magic", 0, 0, false},           {"info hash", 130, 0, false},
        {"checksum", 149, 0, false},      {"place count", 156, 0, false},
        {"piece count", 168, 0, false},   {"compressed places", 258, 0, false},
        {"have bits", -2, 0, false},      {"trailer length", -3, 0, false},
        {"cut by one", -1, 1, false},     {"cut to the trailer", -1, 8, false},
        {"another torrent", -1, 0, true},
    };
    for (const Damage& damage : damages) {
        TestSupport::TempFolder folder;
        for (TorrentFileEntry& file : m_files) {
            // Keeps the path from game/ on and puts it into this round's folder, whatever folder
            // it was in before.
            file.path = folder.Join(file.path.substr(file.path.find("game/")));
        }
        size_t blockSize = 0;
        {
            auto download = Start();
            for (int32_t piece : {0, 1, 5}) {
                ASSERT_TRUE(Deliver(*download, PieceIndex(piece), m_payload));
            }
            ASSERT_TRUE(download->wrapper.SaveMetaData());
            blockSize = download->storage.GetMetaData().size();
        }
        const std::string carrierPath = m_files[0].path + ".part";
        std::string carrier = ReadBytes(carrierPath);
        // The payload lies before this point and is left as it was, which is why hashing can still
        // find the delivered pieces.
        const size_t blockStart = carrier.size() - blockSize;
        if (damage.flipAt >= 0) {
            carrier[blockStart + size_t(damage.flipAt)] ^= 0x20;
        } else if (damage.flipAt == -2) {
            // 8 pieces take 2 bytes of have bits, and the 8-byte trailer follows, so the first of
            // the two is 10 bytes from the end.
            carrier[carrier.size() - 10] ^= 0x01;  // the have bits sit before the trailer
        } else if (damage.flipAt == -3) {
            // The trailer's length is the last 4 bytes, and this is the first of them.
            carrier[carrier.size() - 4] ^= 0x01;
        }
        carrier.resize(carrier.size() - damage.cut);
        WriteBytes(carrierPath, carrier);
        // Start is not used here, because the info hash has to be changed before Initialize
        // compares it with the block.
        auto download = std::make_unique<Download>();
        if (damage.otherTorrent) {
            download->session.infoHash = std::string(20, 'o');
        }
        ASSERT_TRUE(download->storage.InitializeFiles(m_files, false, false)) << damage.what;
        StorageWrapper::Options options;
        options.blockSize = 4096;
        ASSERT_TRUE(
            download->wrapper.Initialize(download->session, download->storage, m_hashes, kPieceLength, options));
        for (int32_t piece : {0, 1, 5}) {
            // Found by hashing (verified), not taken from the block.
            EXPECT_TRUE(download->wrapper.HasPiece(PieceIndex(piece))) << damage.what << " " << piece;
            EXPECT_TRUE(download->wrapper.IsVerified(PieceIndex(piece))) << damage.what << " " << piece;
        }
        // Piece 3 was not delivered, so neither the block nor the hashing may report it.
        EXPECT_FALSE(download->wrapper.HasPiece(PieceIndex(3))) << damage.what;
    }
}

void Put32(std::string& out, size_t at, uint32_t value) {
    // Writes the lowest byte first whatever the machine's own order: 0x01020304 becomes 04 03 02
    // 01.
    for (size_t i = 0; i < 4; ++i) {
        out[at + i] = char(value >> (8 * i));
    }
}

// A well-formed piece-state block that places no piece, has none and lists these holes.
std::string BlockOfHoles(const std::vector<uint32_t>& holes, uint32_t pieceCount, const std::string& infoHash,
                         uint32_t filesChecksum) {
    // With no piece placed, the list consists of the holes alone, 4 bytes for each.
    std::string raw(holes.size() * 4, '\0');
    for (size_t i = 0; i < holes.size(); ++i) {
        Put32(raw, i * 4, holes[i]);
    }
    // compressBound gives room for the worst case. compress then sets packedLength to the size it
    // used, and the rest is cut off below; otherwise the stored size would be too large.
    uLongf packedLength = compressBound(uLong(raw.size()));
    std::string packed(packedLength, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(&packed[0]), &packedLength, reinterpret_cast<const Bytef*>(raw.data()),
                       uLong(raw.size())),
              Z_OK);
    packed.resize(packedLength);
    // One zero bit per piece, rounded up to bytes, and one byte more: 8 pieces give 2 bytes.
    const std::string have((pieceCount + 7) / 8 + 1, '\0');
    // Fields that are not set below stay zero, among them the place count at 156.
    std::string header(256, '\0');
    std::memcpy(&header[0], Storage::kMetaMagic, sizeof Storage::kMetaMagic);
    std::memcpy(&header[128], infoHash.data(), 20);
    Put32(header, 152, filesChecksum);
    Put32(header, 160, uint32_t(holes.size()));
    Put32(header, 164, uint32_t(have.size()));
    Put32(header, 168, pieceCount);
    Put32(header, 176, uint32_t(packed.size()));
    // A running CRC over the uncompressed list, the have bits and four counts of the header, in
    // exactly this order. Each step starts from the previous result, so another order gives
    // another value and the block would be refused for its checksum.
    uint32_t crc = Hash::CRC32(have.data(), have.size(), Hash::CRC32(raw.data(), raw.size(), 0));
    for (size_t count : {164, 168, 156, 160}) {
        crc = Hash::CRC32(header.data() + count, 4, crc);
    }
    Put32(header, 148, crc);
    std::string block = header + packed + have;
    // Taken before the trailer is appended, because the length counts back from the tag to the
    // start of the header.
    const uint32_t negated = uint32_t(-int32_t(block.size()));
    block += Storage::kMetaTag;
    block.append(4, '\0');
    Put32(block, block.size() - 4, negated);
    return block;
}

// A state whose places and holes leave a slot out could never complete the download: it is
// refused, and the check that runs instead lets every piece find its place.
TEST_F(PieceStorage, RefusesAStateThatLeavesASlotOut) {
    auto download = std::make_unique<Download>();
    ASSERT_TRUE(download->storage.InitializeFiles(m_files, false, false));
    // Only slot 0 is listed, so slots 1 to 7 are neither places nor holes. The info hash,
    // checksums and counts are right, which leaves this gap as the reason to refuse. The block has
    // to be set before Initialize, which decides whether to restore it.
    download->storage.SetMetaData(
        BlockOfHoles({0}, Pieces(), download->session.infoHash, download->storage.FilesChecksum()));
    StorageWrapper::Options options;
    options.blockSize = 4096;
    ASSERT_TRUE(download->wrapper.Initialize(download->session, download->storage, m_hashes, kPieceLength, options));
    download->session.state = StorageWrapper::kStateRunning;
    // Starting with piece 3 makes pieces wait in places that are not their own, where an unknown
    // slot would show as a failed delivery.
    for (int32_t piece : {3, 0, 7, 1, 2, 4, 5, 6}) {
        ASSERT_TRUE(Deliver(*download, PieceIndex(piece), m_payload)) << piece;
    }
    EXPECT_EQ(download->session.completions, 1);
    download.reset();
    for (size_t i = 0; i < m_files.size(); ++i) {
        EXPECT_EQ(ReadBytes(m_files[i].path), m_contents[i]);
    }
}

bool g_failMoves = false;

// While the flag is set, a move fails before it reaches the disk; otherwise it goes on to the
// layer below.
bool FailingMove(File::Layer* layer, File::OpParams* params) {
    return g_failMoves ? false : layer->below->ops[params->op](layer->below, params);
}

TEST_F(PieceStorage, FailedRenameAtCompletionLeavesTheDownloadIncomplete) {
    // Static, so the layer is pushed once per process even if the test is repeated.
    static File::Layer* layer = TestSupport::PushFileLayer({{File::kOpMove, FailingMove}});
    (void)layer;
    auto download = Start();
    // The last piece is held back, because its delivery completes the download and starts the
    // renames.
    for (uint32_t i = 0; i + 1 < Pieces(); ++i) {
        ASSERT_TRUE(Deliver(*download, PieceIndex(int32_t(i)), m_payload));
    }
    g_failMoves = true;
    // The piece's data is good, yet its delivery returns false when the renames fail, and the
    // session must not be told of a completion.
    EXPECT_FALSE(Deliver(*download, PieceIndex(int32_t(Pieces() - 1)), m_payload));
    g_failMoves = false;
    EXPECT_EQ(download->session.completions, 0);
    EXPECT_TRUE(download->wrapper.WriteFailed());
}

int g_failWriteAt = 0;  // the n-th write from now fails; 0: none
// Counts writes only while a failure is set, and is put back to 0 in each round.
int g_writes = 0;

bool CountedWrite(File::Layer* layer, File::OpParams* params) {
    // Exactly the write whose number matches fails and later ones go through, so WriteFailed has
    // to remember the failure by itself.
    if (g_failWriteAt > 0 && ++g_writes == g_failWriteAt) {
        return false;
    }
    return layer->below->ops[params->op](layer->below, params);
}

// Every write of a download failed in turn. The run that meets the failure reports it (the
// session then ends the run); the next run checks what is on disk, finds only whole pieces, and
// completes with the right files.
TEST_F(PieceStorage, EachFailedWriteLosesNoData) {
    static File::Layer* layer = TestSupport::PushFileLayer({{File::kOpWriteToOffset, CountedWrite}});
    (void)layer;
    const std::vector<int32_t> order = {5, 0, 7, 2, 6, 1, 4, 3};
    ASSERT_EQ(order.size(), Pieces());
    // The first round fails the first write, the second round the second, and so on; a round that
    // meets no failure ends the loop.
    for (int failAt = 1;; ++failAt) {
        TestSupport::TempFolder folder;
        for (TorrentFileEntry& file : m_files) {
            file.path = folder.Join(file.path.substr(file.path.find("game/")));
        }
        bool failed = false;
        {
            auto download = Start();
            // Reset after Start, so that writes made while opening the files are not counted.
            g_writes = 0;
            g_failWriteAt = failAt;
            for (int32_t piece : order) {
                if (!Deliver(*download, PieceIndex(piece), m_payload)) {
                    failed = true;
                    EXPECT_TRUE(download->wrapper.WriteFailed()) << failAt;
                    break;
                }
            }
            // Switched off before the download is destroyed, so closing it and the next run meet
            // no failure.
            g_failWriteAt = 0;
            download->session.state = 5;  // the run failed: nothing is saved
        }
        auto download = Start();
        for (int32_t piece : order) {
            // Only what the check did not find on disk is delivered again.
            if (!download->wrapper.HasPiece(PieceIndex(piece))) {
                ASSERT_TRUE(Deliver(*download, PieceIndex(piece), m_payload)) << failAt << " " << piece;
            }
        }
        // In the round without a failure the files are already complete, and the completion comes
        // from Initialize alone.
        EXPECT_EQ(download->session.completions, 1) << failAt;
        download.reset();
        for (size_t i = 0; i < m_files.size(); ++i) {
            EXPECT_EQ(ReadBytes(m_files[i].path), m_contents[i]) << failAt;
        }
        if (!failed) {
            break;  // past the last write of the download
        }
        // Stops a loop that would run on if every round kept failing.
        ASSERT_LT(failAt, 200);
    }
}

}  // namespace
