/*
 * Tracks which piece of a torrent lies in which slot of the storage, hands out the blocks still to
 * fetch, stores what arrives and decides by SHA-1 whether a piece counts as present. Initialize
 * must run first; it takes over restored state or hashes the data on disk. After that NewRequest
 * gives out blocks, and PieceReceived finds the piece a slot, gathers and writes its blocks,
 * checks the hash and marks the piece complete. Bad data goes back through BadPiece and ResetPiece
 * to be requested again. When nothing is left, CheckAfterFinish and Finish close the download. The
 * slot map, the present bits and the two byte counters for missing and unrequested data are shared
 * by nearly all of this and must change together.
 */
#include "BitTorrent/StorageWrapper.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Glue/DownloaderLog.h"
#include "Glue/DownloaderUtil.h"
#include "System/Debug/Check.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

namespace {

constexpr uint32_t kSlowWriteMs = 100;
constexpr uint32_t kSlowFillMs = 20;
constexpr uint32_t kSlowCheckMs = 250;
constexpr uint32_t kRecheckPauseMs = 10;
constexpr uint32_t kUploadReadFlags = 0x8002;
constexpr int64_t kHttpRetryMs = 3600000;
constexpr int64_t kHttpLongRetryMs = 10800000;
constexpr uint32_t kNeverSplitCount = 100;

// Indexed by the source of the piece. These live outside the class, so every instance in the
// process adds to the same three totals.
uint32_t g_piecesFromSource[3];

std::string Format(const char* format, int32_t value) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

std::string UpperHex(const std::string& bytes) {
    return Downloader::HexEncode(bytes.data(), static_cast<int64_t>(bytes.size()));
}

}  // namespace

StorageWrapper::~StorageWrapper() {
    m_buffers.clear();
    // The session pointer is set by Initialize, so an object that was never initialised logs
    // nothing. The level test matches the one in CompletePiece, which counts pieces only while
    // logging is on.
    if (m_session && DownloaderLog::Instance().GetLevel() > 0) {
        m_session->Log("\n<Summary about downloading>\nFrom Streaming: " +
                       Downloader::FormatUInt(g_piecesFromSource[kSourceStreaming]) +
                       ", From P2P: " + Downloader::FormatUInt(g_piecesFromSource[kSourcePeers]) +
                       ", From HttpDirect: " + Downloader::FormatUInt(g_piecesFromSource[kSourceHttp]) + "\n");
    }
}

// The last piece holds the remainder: with 2,500,000 bytes in pieces of 1,048,576 there are three,
// and the last has 2,500,000 - 2,097,152 = 402,848 bytes. The 64-bit cast keeps the product from
// wrapping on torrents above 4 GB.
uint32_t StorageWrapper::PieceSize(PieceIndex piece) const {
    if (piece.Value() + 1 == static_cast<int32_t>(m_pieceCount)) {
        return static_cast<uint32_t>(m_totalLength - int64_t(m_pieceLength) * (m_pieceCount - 1));
    }
    return m_pieceLength;
}

void StorageWrapper::Pause(uint32_t milliseconds) const {
    if (milliseconds) {
        (void)Thread::Sleep(milliseconds);  // pacing only
    }
}

// Progress moves by whole pieces, since the amount left falls only when a piece is marked present.
// A torrent without bytes counts as 100 percent, which also avoids dividing by zero.
void StorageWrapper::UpdateProgress() {
    const double done = m_totalLength > 0 ? 1.0 - double(m_amountLeft) / double(m_totalLength) : 1.0;
    m_session->SetProgress(static_cast<float>(done * 100.0));
}

// The slot map's rule is checked in builds with checks once a piece has found its place (the
// moves of an allocation pass through states that break it).
void StorageWrapper::CheckInvariant() const {
    HX_CHECK(m_amountLeft >= 0 && m_amountLeft <= m_totalLength, "the amount left is part of the download");
    // The checks below visit every piece, and this runs often, so large torrents get only the
    // cheap range check above.
    if (m_pieceCount > Debug::kInvariantWalkLimit)
        return;
    HX_CHECK(m_slots.IsPermutation(), "the slot map is a permutation of the pieces placed");
    int64_t missing = 0;
    for (uint32_t i = 0; i < m_pieceCount; ++i)
        missing += m_have.Get(PieceIndex(int32_t(i))) ? 0 : PieceSize(PieceIndex(int32_t(i)));
    HX_CHECK(missing == m_amountLeft, "the amount left is what the missing pieces hold");
}

// An empty queue alone means that every block has been handed out. The unsplit flag is what tells
// NewRequest to cut the piece into blocks again.
void StorageWrapper::ResetBlocks(PieceIndex piece) {
    m_inactive[piece.Index()].clear();
    m_unsplit[piece.Index()] = true;
}

bool StorageWrapper::Initialize(StorageSession& session, Storage& storage, const std::string& hashes,
                                int64_t pieceLength, const Options& options) {
    HX_INVARIANT_CHECK();
    m_session = &session;
    m_storage = &storage;
    m_options = options;
    m_hashes = hashes;
    m_pieceLength = static_cast<uint32_t>(pieceLength);
    // Each SHA-1 digest takes 20 bytes, so the length of the hash string sets the piece count: 60
    // bytes make three pieces.
    m_pieceCount = static_cast<uint32_t>(hashes.size() / 20);
    m_totalLength = storage.GetTotalLength();
    // Both counters start at the full length and MarkPresent takes off what is found, so they must
    // be set before LoadMetaData or CheckExisting runs.
    m_amountLeft = m_amountInactive = m_totalLength;
    m_slowWrite = m_slowCheck = options.slow;
    m_saveEnabled = options.saveEnabled;
    m_inactive.assign(m_pieceCount, {});
    m_unsplit.assign(m_pieceCount, true);
    m_activeCounts.assign(m_pieceCount, 0);
    m_records.assign(m_pieceCount, PieceRecord());
    m_badCounts.assign(m_pieceCount, 0);
    m_verified.assign(m_pieceCount, false);
    m_slots.Reset(m_pieceCount);
    m_have = Bitfield(m_pieceCount);
    m_holes.clear();
    session.SetPieceCount(m_pieceCount);
    if (m_pieceCount == 0) {
        return true;
    }
    session.SetState(kStateChecking);
    // The slow pass over the data on disk is needed only when no saved state could be taken over.
    if (!LoadMetaData()) {
        CheckExisting();
    }
    HX_CHECK(m_slots.IsPermutation(), "the slot map is a permutation of the pieces placed");
    // Everything was already there, so no PieceReceived will come to trigger the end of the
    // download; it has to happen here.
    if (m_amountLeft == 0) {
        UpdateProgress();
        return Finish();
    }
    return true;
}

// For pieces found at start-up. No block of them was ever requested, so the bytes come off both
// counters, whereas CompletePiece lowers only the amount left. With hashed false the piece counts
// as present but VerifyPresent still hashes it before its first use.
void StorageWrapper::MarkPresent(PieceIndex piece, bool hashed) {
    const uint32_t size = PieceSize(piece);
    m_have.Set(piece, true);
    m_session->AddPieceChange(piece.Value());
    m_amountLeft -= size;
    m_amountInactive -= size;
    m_inactive[piece.Index()].clear();
    m_unsplit[piece.Index()] = false;
    m_verified[piece.Index()] = hashed;
    m_session->SetAmountLeft(m_amountLeft);
}

// Leaves the slot's bytes in m_readBuffer, overwriting what ReadSlot may have put there. The
// caller must look at readOk, because a failed read gives an empty digest.
std::string StorageWrapper::HashOfSlot(SlotIndex slot, uint32_t length, bool& readOk) {
    m_readBuffer.resize(length);
    readOk = m_storage->Read(SlotOffset(slot), &m_readBuffer[0], length, 0) == static_cast<int32_t>(length);
    return readOk ? Downloader::Sha1OfBuffer(m_readBuffer.data(), length) : std::string();  // matches no hash
}

// Rebuilds the slot map from the bytes on disk. An interrupted download can have pieces lying in
// slots other than their own, so each slot's digest is compared with more than the piece that
// belongs there.
void StorageWrapper::CheckExisting() {
    const PieceIndex last(static_cast<int32_t>(m_pieceCount - 1));
    // Pieces whose own slot is not on disk, by hash: if they exist at all, they lie in another
    // slot. The value is a list because pieces with equal content share one hash.
    std::map<std::string, std::vector<PieceIndex>> targets;
    for (uint32_t i = 0; i < m_pieceCount; ++i) {
        const PieceIndex piece(static_cast<int32_t>(i));
        if (!m_storage->IsRangeOnDisk(SlotOffset(OwnSlot(piece)), PieceSize(piece))) {
            targets[Hash(piece)].push_back(piece);
        }
    }
    // The last piece is usually shorter than the slot it may have been put in, so only the front
    // of a slot can match it. If it has 100,000 bytes, the first 100,000 of each slot are hashed
    // as well.
    const uint32_t prefixLength = PieceSize(last);
    const bool lastOnDisk = m_storage->IsRangeOnDisk(SlotOffset(OwnSlot(last)), prefixLength);
    DownloaderLogFile log;
    log.Open(nullptr, "storageinit.log");
    std::string data;
    for (uint32_t i = 0; i < m_pieceCount && !Stopped(); ++i) {
        const SlotIndex slot(static_cast<int32_t>(i));
        const PieceIndex own = PieceOfOwnSlot(slot);
        const uint32_t size = SlotSize(slot);
        if (!m_storage->IsRangeOnDisk(SlotOffset(slot), size)) {
            // Slots not on disk yet are the free places that Allocate later hands out, lowest
            // first as collected here.
            m_holes.push_back(slot);
            continue;
        }
        if (!m_options.checkHashes && !m_storage->IsStreamingMode()) {
            m_slots.Place(own, slot);
            MarkPresent(own, false);
            continue;
        }
        // The files were newly made, so there is nothing worth hashing. The piece gets its slot
        // but stays missing.
        if (!m_storage->HasExistingData()) {
            m_slots.Place(own, slot);
            continue;
        }
        Pause(m_slowCheck ? kSlowCheckMs : m_options.checkPauseMs);
        data.resize(size);
        if (m_storage->Read(SlotOffset(slot), &data[0], size, 0) != static_cast<int32_t>(size)) {
            data.assign(size, '\0');
        }
        const std::string digest = Downloader::Sha1OfBuffer(data.data(), size);
        const std::string prefixDigest = Downloader::Sha1OfBuffer(data.data(), std::min(prefixLength, size));
        log.Log((std::to_string(i) + "\t" + UpperHex(Hash(own)) + " " + UpperHex(digest) + " " + UpperHex(prefixDigest))
                    .c_str());
        // The slot goes to the first match: its own piece, then a displaced piece of the same
        // size, then the last piece by its prefix. A displaced piece is taken off its list, so two
        // pieces with equal content claim two different slots.
        auto target = targets.find(digest);
        if (digest == Hash(own)) {
            m_slots.Place(own, slot);
            MarkPresent(own, true);
        } else if (target != targets.end() && !target->second.empty() && PieceSize(target->second.back()) == size) {
            const PieceIndex moved = target->second.back();
            target->second.pop_back();
            m_slots.Place(moved, slot);
            MarkPresent(moved, true);
        } else if (!m_have.Get(last) && prefixDigest == Hash(last) && (own == last || !lastOnDisk)) {
            m_slots.Place(last, slot);
            MarkPresent(last, true);
        } else {
            // Nothing matched. The piece still gets its own slot, so its download writes straight
            // there and PieceReceived need not call Allocate.
            m_slots.Place(own, slot);
        }
        UpdateProgress();
        m_session->PublishStatus();
    }
}

bool StorageWrapper::HasInactiveBlocks(PieceIndex piece) const {
    return m_unsplit[piece.Index()] || !m_inactive[piece.Index()].empty();
}

// A piece not cut into blocks yet reports 100 whatever its size, so the result ranks pieces but is
// no block count to add up.
uint32_t StorageWrapper::InactiveBlockCount(PieceIndex piece) const {
    return m_unsplit[piece.Index()] ? kNeverSplitCount : static_cast<uint32_t>(m_inactive[piece.Index()].size());
}

// One mark is enough to hold the piece back from HTTP until the retry time set by MarkBadFromHttp
// has passed.
bool StorageWrapper::MayRequestFromHttp(PieceIndex piece) const {
    const PieceRecord& record = m_records[piece.Index()];
    return record.httpBadCount < 1 || Time::GetMilliseconds() >= record.httpRetryTime;
}

// Cuts the piece into blocks on first use: 40,000 bytes with a block size of 16,384 give 16,384,
// 16,384 and 7,232. The block size must not be zero, or the loop would not end. With nothing left
// to hand out it returns a default BlockRequest and leaves the counters alone.
BlockRequest StorageWrapper::NewRequest(PieceIndex piece) {
    HX_INVARIANT_CHECK();
    std::deque<BlockRequest>& queue = m_inactive[piece.Index()];
    if (m_unsplit[piece.Index()]) {
        m_unsplit[piece.Index()] = false;
        queue.clear();
        const uint32_t size = PieceSize(piece);
        for (uint32_t begin = 0; begin < size; begin += m_options.blockSize) {
            queue.push_back(BlockRequest{begin, std::min(m_options.blockSize, size - begin)});
        }
    }
    if (queue.empty()) {
        return BlockRequest();
    }
    ++m_activeCounts[piece.Index()];
    BlockRequest block = queue.front();
    queue.pop_front();
    m_amountInactive -= block.length;
    // Every missing byte has now been asked for from someone, which starts the endgame.
    if (m_amountInactive == 0) {
        m_endgame = true;
    }
    return block;
}

void StorageWrapper::RequestLost(PieceIndex piece, uint32_t begin, uint32_t length) {
    HX_INVARIANT_CHECK();
    m_inactive[piece.Index()].push_back(BlockRequest{begin, length});
    m_amountInactive += length;
    // The count can already be zero, because ResetPiece clears it while requests are still out;
    // being unsigned or not, it must not go below.
    if (m_activeCounts[piece.Index()] > 0) {
        --m_activeCounts[piece.Index()];
    }
}

// The length follows the piece lying in the slot, not the slot: a short last piece in a full slot
// reads only its own bytes. The result stays in m_readBuffer for WriteReadBytes.
bool StorageWrapper::ReadSlot(SlotIndex slot) {
    const std::optional<PieceIndex> owner = m_slots.OwnerOf(slot);
    const uint32_t size = owner ? PieceSize(*owner) : SlotSize(slot);
    return m_storage->ReadToText(SlotOffset(slot), size, 0, m_readBuffer);
}

bool StorageWrapper::WriteReadBytes(SlotIndex slot) {
    if (m_slowWrite) {
        Pause(kSlowWriteMs);
    }
    return m_storage->Write(SlotOffset(slot), m_readBuffer.data(), static_cast<uint32_t>(m_readBuffer.size()));
}

bool StorageWrapper::MoveSlot(SlotIndex from, SlotIndex to) {
    (void)ReadSlot(from);  // what does not read moves as zeros
    return WriteReadBytes(to);
}

// Writes the slot in chunks of at most one block, so that the slow mode can pause between them.
bool StorageWrapper::FillSlot(SlotIndex slot) {
    const uint32_t size = SlotSize(slot);
    // 0xFF, not zeros: a slot of zeros would pass the check of a piece of zeros.
    std::string fill(std::min(size, m_options.blockSize), '\xff');
    for (uint32_t done = 0; done < size; done += static_cast<uint32_t>(fill.size())) {
        if (m_slowWrite) {
            Pause(kSlowFillMs);
        }
        if (!m_storage->Write(SlotOffset(slot) + done, fill.data(),
                              std::min<uint32_t>(size - done, static_cast<uint32_t>(fill.size())))) {
            return false;
        }
    }
    return true;
}

// Say piece 5 arrives and slot 2 is free. If slot 5 has no owner, piece 5 goes into slot 2. If
// slot 5 holds piece 9, the bytes of piece 9 move to slot 2 and piece 5 gets slot 5.
bool StorageWrapper::PlaceAtOwnSlot(PieceIndex piece, SlotIndex free) {
    const SlotIndex own = OwnSlot(piece);
    const std::optional<PieceIndex> occupant = m_slots.OwnerOf(own);
    if (!occupant) {
        m_slots.Place(piece, free);
        return true;
    }
    // The bytes move before the map changes, so after a failed write the map still says where the
    // occupant really is.
    if (!MoveSlot(own, free)) {
        return false;
    }
    m_slots.Place(*occupant, free);
    m_slots.Place(piece, own);
    return true;
}

// Takes the first hole n into use and finds a place for the piece. Say the hole is slot 2 and
// piece 7 arrives: if piece 2 was parked in slot 0, it moves home to slot 2 and slot 0 becomes the
// free one for piece 7. Otherwise slot 2 itself is the free one. Pieces drift to their own slots
// this way as the files grow.
bool StorageWrapper::Allocate(PieceIndex index) {
    const SlotIndex n = m_holes.front();
    m_holes.pop_front();
    const PieceIndex pieceN = PieceOfOwnSlot(n);
    bool ok = true;
    if (const std::optional<SlotIndex> old = m_slots.SlotOf(pieceN)) {
        // Piece n's data lies elsewhere: read once, checked when n is present, it moves into its
        // own slot.
        const bool readOk = ReadSlot(*old);
        if (m_have.Get(pieceN) &&
            (!readOk || Downloader::Sha1OfBuffer(m_readBuffer.data(), m_readBuffer.size()) != Hash(pieceN))) {
            m_session->AddCondition(kConditionBadData);
            // The piece loses its present mark but keeps a place in the map, so its bytes are
            // still moved below. They sit in m_readBuffer, which nothing may overwrite before
            // WriteReadBytes.
            ResetPiece(pieceN, false, false);
        }
        ok = WriteReadBytes(n);
        if (ok) {
            m_slots.Place(pieceN, n);
            ok = PlaceAtOwnSlot(index, *old);
        }
    } else {
        // Filling is needed only when the new piece itself will lie in slot n, as its data comes
        // later. If its own slot has an occupant, PlaceAtOwnSlot writes that occupant's bytes into
        // n anyway.
        if (!m_slots.OwnerOf(OwnSlot(index)) && !m_storage->IsRangeOnDisk(SlotOffset(n), SlotSize(n))) {
            ok = FillSlot(n);
        }
        ok = ok && PlaceAtOwnSlot(index, n);
    }
    if (!ok) {
        m_writeFailed = true;
        m_holes.push_front(n);
    }
    HX_CHECK(!ok || (m_slots.PlaceAgrees(index) && m_slots.PlaceAgrees(pieceN) && m_slots.SlotAgrees(n) &&
                     m_slots.SlotAgrees(OwnSlot(index))),
             "the slot map is a permutation of the pieces placed");
    return ok;
}

// A pooled buffer still holds bytes of an earlier piece. That does no harm, because WriteBlock
// writes the buffer out only after all blocks have been copied over them.
std::vector<uint8_t>& StorageWrapper::TakeBuffer(PieceIndex piece) {
    auto found = m_buffers.find(piece);
    if (found != m_buffers.end()) {
        return found->second;
    }
    std::vector<uint8_t> buffer;
    if (!m_pool.empty()) {
        buffer = std::move(m_pool.back());
        m_pool.pop_back();
    }
    buffer.resize(PieceSize(piece));  // a piece length far above the payload costs nothing
    return m_buffers[piece] = std::move(buffer);
}

// Does nothing when the piece has no buffer, so callers need not ask first. The memory goes to the
// pool for the next piece, and references from TakeBuffer must not be used afterwards.
void StorageWrapper::ReleaseBuffer(PieceIndex piece) {
    auto found = m_buffers.find(piece);
    if (found != m_buffers.end()) {
        m_pool.push_back(std::move(found->second));
        m_buffers.erase(found);
    }
}

bool StorageWrapper::WriteAtSlot(PieceIndex piece, SlotIndex slot, const void* data, uint32_t length) {
    // In streaming mode the hash is checked before the write, since PieceReceived does not read
    // the piece back in that mode. So data must be the whole piece here. On a mismatch BadPiece
    // has already reset the piece when false is returned.
    if (m_storage->IsStreamingMode() && Downloader::Sha1OfBuffer(data, length) != Hash(piece)) {
        BadPiece(piece, Downloader::Sha1OfBuffer(data, length));
        return false;
    }
    if (!m_storage->Write(SlotOffset(slot), data, length)) {
        m_writeFailed = true;
        return false;
    }
    return true;
}

// The piece must already have a slot. A whole piece is written directly; smaller blocks gather in
// memory until none is waiting or under way, and then the piece goes to disk in one write. Of
// three blocks, the first two only fill the buffer and the third causes the write.
bool StorageWrapper::WriteBlock(PieceIndex piece, uint32_t begin, const void* data, uint32_t length) {
    const SlotIndex slot = m_slots.SlotOf(piece).value();
    const uint32_t size = PieceSize(piece);
    if (length == size && begin == 0) {
        ReleaseBuffer(piece);
        return WriteAtSlot(piece, slot, data, length);
    }
    // The start is tested first, so that the subtraction cannot wrap around.
    if (begin > size || length > size - begin) {
        return false;  // not a block of this piece
    }
    std::vector<uint8_t>& buffer = TakeBuffer(piece);
    std::memcpy(buffer.data() + begin, data, length);
    if (!m_inactive[piece.Index()].empty() || m_unsplit[piece.Index()] || m_activeCounts[piece.Index()] > 0) {
        return true;
    }
    const bool ok = WriteAtSlot(piece, slot, buffer.data(), size);
    ReleaseBuffer(piece);
    return ok;
}

// Leaves the unrequested amount alone, because NewRequest already takes bytes off it as the blocks
// go out.
void StorageWrapper::CompletePiece(PieceIndex piece) {
    ReleaseBuffer(piece);
    m_have.Set(piece, true);
    m_session->AddPieceChange(piece.Value());
    m_inactive[piece.Index()].clear();
    m_unsplit[piece.Index()] = false;
    m_verified[piece.Index()] = true;
    m_amountLeft -= PieceSize(piece);
    m_session->SetAmountLeft(m_amountLeft);
    UpdateProgress();
    ClearBadMarks(piece);
    if (DownloaderLog::Instance().GetLevel() > 0) {
        ++g_piecesFromSource[m_currentSource];
    }
}

bool StorageWrapper::PieceReceived(PieceIndex piece, uint32_t begin, const void* data, uint32_t length,
                                   bool alreadyStored) {
    HX_INVARIANT_CHECK();
    if (piece.Value() < 0 || piece.Index() >= m_pieceCount) {
        return false;
    }
    // A duplicate is a success: in the endgame the same block may arrive more than once.
    if (m_have.Get(piece)) {
        return true;
    }
    if (!alreadyStored && !m_slots.SlotOf(piece)) {
        if (m_holes.empty() || !Allocate(piece)) {
            return false;
        }
    }
    if (m_slowWrite) {
        Pause(kSlowWriteMs);
    }
    const uint32_t size = PieceSize(piece);
    // The count must fall before WriteBlock looks at it. Otherwise the last block would still seem
    // to be under way and the buffered piece would never be written.
    if (m_currentSource == kSourcePeers && m_activeCounts[piece.Index()] > 0) {
        --m_activeCounts[piece.Index()];
    } else if (m_currentSource == kSourceHttp) {
        const std::string digest = Downloader::Sha1OfBuffer(data, length);
        // The server sent the same bad bytes again, so they are refused before anything is
        // written.
        if (digest == m_records[piece.Index()].lastBadHttpDigest) {
            m_session->AddCondition(kConditionBadHttp);
            BadPiece(piece, digest);
            return false;
        }
        if (length != size) {
            BadPiece(piece, digest);
            return false;
        }
    }
    if (!alreadyStored && !WriteBlock(piece, begin, data, length)) {
        return false;
    }
    // A piece is complete when no block is waiting or under way, or when it came in one go, even
    // if peers still owe blocks of it.
    const bool complete =
        (m_inactive[piece.Index()].empty() && !m_unsplit[piece.Index()] && m_activeCounts[piece.Index()] == 0) ||
        length == size;
    if (complete) {
        if (!m_storage->IsStreamingMode()) {
            bool readOk = false;
            // Hashes what the disk gives back, not the bytes received, so a write that went wrong
            // is caught too.
            const std::string digest = HashOfSlot(m_slots.SlotOf(piece).value(), size, readOk);
            if (!readOk || digest != Hash(piece)) {
                BadPiece(piece, digest);
                return false;
            }
        }
        CompletePiece(piece);
        // False here does not mean that this piece failed: the final check may have reset another
        // one, or a file could not be renamed.
        if (m_amountLeft == 0 && !CheckAfterFinish()) {
            return false;
        }
    }
    m_session->CheckDiskSpace();
    return true;
}

void StorageWrapper::BadPiece(PieceIndex piece, const std::string& digest) {
    HX_INVARIANT_CHECK();
    if (++m_badCounts[piece.Index()] > 3) {
        m_session->AddCondition(kConditionBadHttp);
    }
    // The piece never became present, so only its blocks are put back and the amount left stays as
    // it is.
    ResetPiece(piece, true, false);
    if (m_session->IsTestMode()) {
        m_session->TestModeLog(Format("Bad piece %d\n", piece.Value()));
    }
    PieceReportCounters* report = m_options.report;
    switch (m_currentSource) {
    case kSourcePeers:
        if (report)
            ++report->badFromPeers;
        break;
    case kSourceStreaming:
        if (report)
            ++report->badFromStreaming;
        break;
    case kSourceHttp: {
        m_session->Log(Format("Bad piece(%d) was found from HTTP.\n", piece.Value()));
        PieceRecord& record = m_records[piece.Index()];
        // A digest not seen before is only remembered. The third such case suggests the server's
        // whole copy is wrong, so every piece is held back from HTTP for a while. The same digest
        // again holds back just this piece.
        if (digest != record.lastBadHttpDigest) {
            record.lastBadHttpDigest = digest;
            ++m_httpMarked;
            if (++m_newBadHttpData >= 3) {
                m_session->Log("Found many of bad pieces through HttpDirect...\n");
                for (uint32_t i = 0; i < m_pieceCount; ++i) {
                    MarkBadFromHttp(PieceIndex(static_cast<int32_t>(i)));
                }
                m_newBadHttpData = 0;
            }
        } else {
            MarkBadFromHttp(piece);
        }
        if (report)
            ++report->badFromHttp;
        break;
    }
    }
    ReleaseBuffer(piece);
}

void StorageWrapper::MarkBadFromHttp(PieceIndex piece) {
    HX_INVARIANT_CHECK();
    PieceRecord& record = m_records[piece.Index()];
    record.httpRetryTime = Time::GetMilliseconds() + kHttpRetryMs;
    // The count is tested before it rises: marks one to three wait 3,600,000 ms, or one hour, and
    // from the fourth on it is 14,400,000 ms, or four hours.
    if (record.httpBadCount > 2) {
        record.httpRetryTime += kHttpLongRetryMs;
        m_session->Log(
            Format("The bad piece(%d) was found three times and more from the HTTP direct server...\n", piece.Value()));
    }
    ++record.httpBadCount;
}

// The session's conditions stand for all pieces together, so each is removed only when the last
// marked piece is cleared.
void StorageWrapper::ClearBadMarks(PieceIndex piece) {
    HX_INVARIANT_CHECK();
    PieceRecord& record = m_records[piece.Index()];
    if (record.httpBadCount) {
        record.httpBadCount = 0;
        if (m_httpMarked > 0 && --m_httpMarked == 0) {
            m_session->RemoveCondition(kConditionBadHttp);
        }
    }
    if (record.resetCount) {
        record.resetCount = 0;
        if (m_badMarked > 0 && --m_badMarked == 0) {
            m_session->RemoveCondition(kConditionBadData);
        }
    }
}

// With discardOnly the blocks just become requestable again. Otherwise the piece is withdrawn: the
// present and verified marks go, the session is told, and unless quiet the piece is requested
// again or a restart is flagged.
void StorageWrapper::ResetPiece(PieceIndex piece, bool discardOnly, bool quiet) {
    HX_INVARIANT_CHECK();
    const uint32_t size = PieceSize(piece);
    ResetBlocks(piece);
    m_activeCounts[piece.Index()] = 0;
    m_amountInactive += size;
    if (discardOnly) {
        m_session->AdjustTimeLeft(size);
        return;
    }
    // A loss is reported as -piece - 1, so that losing piece 0 (-1) differs from gaining it (0).
    m_session->AddPieceChange(-piece.Value() - 1);
    // Must come before the present bit is cleared. Adding the size for a piece that was already
    // missing would count it twice.
    if (m_have.Get(piece)) {
        m_amountLeft += size;
    }
    m_session->SetAmountLeft(m_amountLeft);
    UpdateProgress();
    m_have.Set(piece, false);
    m_verified[piece.Index()] = false;
    if (!quiet) {
        if (m_session->RestartEnabled()) {
            m_session->Log(Format("A broken piece is found. restarting(%d)...\n", piece.Value()));
            m_restartNeeded = true;
        } else {
            m_session->Log(Format("A broken piece is found(%d)...\n", piece.Value()));
        }
        m_session->RerequestPiece(piece);
    }
    m_saveEnabled = false;
    m_hadBadData = true;
    // Only the first reset counts the piece as marked, to match the single decrement in
    // ClearBadMarks.
    if (++m_records[piece.Index()].resetCount == 1) {
        ++m_badMarked;
    }
    if (m_options.report) {
        ++m_options.report->badPieces;
    }
}

// Hashes a present piece at most once and remembers a good result. A failure is not just reported:
// the piece is reset, so the counters and present bits may have changed when this returns false.
bool StorageWrapper::VerifyPresent(PieceIndex piece, bool discardOnFailure) {
    if (!m_have.Get(piece)) {
        return false;
    }
    if (m_verified[piece.Index()]) {
        return true;
    }
    bool readOk = false;
    const std::string digest = HashOfSlot(m_slots.SlotOf(piece).value(), PieceSize(piece), readOk);
    if (readOk && digest == Hash(piece)) {
        m_verified[piece.Index()] = true;
        return true;
    }
    m_session->AddCondition(kConditionBadData);
    ResetPiece(piece, discardOnFailure, false);
    return false;
}

bool StorageWrapper::ReadBlockForUpload(PieceIndex piece, uint32_t begin, uint32_t length, std::string& out) {
    HX_INVARIANT_CHECK();
    if (piece.Value() < 0 || piece.Index() >= m_pieceCount || !m_have.Get(piece) || begin > PieceSize(piece) ||
        length > PieceSize(piece) - begin) {
        return false;
    }
    if (!VerifyPresent(piece, m_storage->IsStreamingMode())) {
        return false;
    }
    out.resize(length);
    return m_storage->Read(SlotOffset(m_slots.SlotOf(piece).value()) + begin, &out[0], length, kUploadReadFlags) ==
           static_cast<int32_t>(length);
}

bool StorageWrapper::ReadPiece(std::string& out, SlotIndex slot, uint32_t offset, uint32_t length) {
    HX_INVARIANT_CHECK();
    if (slot.Value() < 0 || slot.Index() >= m_pieceCount) {
        return false;
    }
    if (length == 0) {
        length = SlotSize(slot);
    }
    out.resize(length);
    return ReadPieceRange(slot, &out[0], offset, length, 0) == static_cast<int32_t>(length);
}

int32_t StorageWrapper::ReadPieceRange(SlotIndex slot, void* buffer, uint32_t offset, uint32_t length, uint32_t flags) {
    if (slot.Value() < 0 || slot.Index() >= m_pieceCount) {
        return -1;
    }
    if (length == 0) {
        length = SlotSize(slot);
    }
    // Data restored without hashing is checked before anyone reads it.
    const std::optional<PieceIndex> owner = m_slots.OwnerOf(slot);
    // Only a slot whose piece is marked present is checked; any other gives its bytes as they are.
    if (owner && m_have.Get(*owner) && !VerifyPresent(*owner, false)) {
        return -1;
    }
    return m_storage->Read(SlotOffset(slot) + offset, buffer, length, flags);
}

std::vector<PieceIndex> StorageWrapper::PiecesOfFileRange(File::Handle handle, int64_t offset, int64_t length) const {
    std::vector<PieceIndex> pieces;
    int64_t torrentOffset = 0;
    if (length <= 0 || m_pieceLength == 0 || !m_storage->OffsetOfHandle(handle, offset, torrentOffset)) {
        return pieces;
    }
    // The last byte, not the end, picks the last piece. With pieces of 262,144 bytes, 300 bytes
    // from 262,000 end at byte 262,299 and touch pieces 0 and 1, while a range ending exactly at
    // 262,144 stays in piece 0.
    for (int64_t p = torrentOffset / m_pieceLength; p <= (torrentOffset + length - 1) / m_pieceLength; ++p) {
        pieces.push_back(PieceIndex(static_cast<int32_t>(p)));
    }
    return pieces;
}

bool StorageWrapper::CheckAfterFinish() {
    // Once bad data has turned up, the pieces not yet verified are hashed before the download may
    // count as complete.
    if (m_hadBadData && !m_storage->IsStreamingMode()) {
        if (m_options.report) {
            ++m_options.report->rechecks;
        }
        m_session->SetState(kStateRechecking);
        m_session->SetCheckPercent(0);
        // Report and pause about ten times for small torrents and at least every 50 pieces for
        // large ones: 200 pieces give a step of 20, 5 pieces a step of 1.
        const uint32_t step = std::max<uint32_t>(1, std::min<uint32_t>(50, m_pieceCount / 10));
        for (uint32_t i = 0; i < m_pieceCount; ++i) {
            const PieceIndex piece(static_cast<int32_t>(i));
            if (i % step == 0) {
                m_session->SetCheckPercent(i * 100 / m_pieceCount);
                m_session->PublishStatus();
                Pause(m_slowCheck ? kSlowCheckMs : kRecheckPauseMs);
            }
            if (!m_verified[i] && !VerifyPresent(piece, false)) {
                continue;  // reset: it is downloaded again
            }
        }
        // Cleared after the loop, because a reset inside it sets the flag again. The survivors are
        // all verified now, so another pass is not needed when the reset pieces arrive.
        m_hadBadData = false;
        if (m_amountLeft != 0) {
            // Some pieces have unrequested blocks again, so the endgame is over for now.
            m_endgame = false;
            return false;
        }
        m_session->RemoveCondition(kConditionBadData);
        m_session->SetCheckPercent(100);
        m_session->PublishStatus();
    }
    return Finish();
}

bool StorageWrapper::Finish() {
    if (!m_storage->FinishFiles()) {
        // A file that kept its ".part" name is not where the installer will look for it.
        m_writeFailed = true;
        m_session->Log("Could not give the downloaded files their final names.\n");
        return false;
    }
    // The session hears of completion only after the renames, so whoever acts on it finds the
    // files under their final names.
    m_session->MarkComplete();
    m_session->MarkCompletedOnce();
    return true;
}
