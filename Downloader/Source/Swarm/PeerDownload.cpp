/*
 * Decides which blocks to ask of which peer, and corrects those choices as peers choke, announce
 * pieces, deliver or leave. Peer messages enter through PeerDownloads, which takes the recursive
 * lock and forwards to the PeerDownload concerned; that one updates the picker's counts and its
 * own set of active requests, and queues requests on its link. Blocks come from the storage until
 * it enters the end game; from then on the peers draw on one shared list, and a block may be out
 * with several. Disconnected has to run before RemoveDownload, which only frees the object.
 */
#include "Swarm/PeerDownload.h"

#include <algorithm>

#include "BitTorrent/StorageWrapper.h"
#include "Glue/DownloaderUtil.h"
#include "Swarm/PiecePicker.h"
#include "Swarm/SwarmEngine.h"
#include "System/Debug/Check.h"
#include "System/Time/Time.h"

namespace Downloader {

// The rules of the requests, checked in builds with checks where requests are made (1 to 4) and
// when each change starts and ends (1 and 2):
//  1. A request lies inside its piece: a piece of the torrent, a block of at least one byte that
//     ends within the piece.
//  2. Outside the end game a block is asked of one peer at a time: a request taken from the
//     storage is in no other download's set.
//  3. In the end game every request a download has out is one of the end game's list.
//  4. While the picker's counts follow the peers, a missing piece's availability is the number
//     of connected peers that have it (checked as a peer's bitfield arrives and as it leaves).

namespace {

template <typename T>
void Shuffle(std::vector<T>& items) {
    // Works from the back, swapping each slot with one at or before it. With three items, slot 2
    // trades with one of 0 to 2, then slot 1 with 0 or 1; slot 0 needs no turn.
    for (size_t i = items.size(); i > 1; --i)
        std::swap(items[i - 1], items[size_t(RandomBelow(int32_t(i)))]);
}

PieceIndex Piece(uint32_t index) {
    return PieceIndex(int32_t(index));
}

}  // namespace

PeerDownload::PeerDownload(PeerDownloads& owner, DownloadLink& link, double ratePeriod)
    : m_owner(owner), m_link(link), m_measure(ratePeriod, 1.0), m_have(owner.m_pieceCount) {}

// The extra second means the full snub time has to be exceeded: with a snub time of 60, a gap of
// 60 does not count yet and 61 does. GotPiece restarts the clock.
bool PeerDownload::IsSnubbed() const {
    return Time::GetSeconds() - m_lastBlockTime >= int64_t(m_owner.m_snubTime) + 1;
}

int PeerDownload::GetRate() {
    return int(m_measure.GetRate());
}

// Sends the message even if the state stays the same, so callers that want no repeat on the wire
// test m_interested first.
void PeerDownload::SetInterested(bool interested) {
    m_interested = interested;
    if (interested)
        m_link.SendInterested();
    else
        m_link.SendNotInterested();
}

// Fills this peer's free slots with blocks nobody has been asked for, then repairs what that
// changed for others: interest in pieces now fully handed out, and the switch to the end game.
// Candidates, if given, restrict the choice to those pieces and are consumed from the back, so a
// caller that needs its list again passes a copy.
void PeerDownload::RequestMore(std::vector<uint32_t>* candidates) {
    PeerDownloads& owner = m_owner;
    StorageWrapper& storage = owner.m_storage;
    if (m_link.IsClosed())
        return;
    if (owner.Paused()) {
        SetInterested(false);
        return;
    }
    // With no free slot the interest stays as it is. A backlog lowered below the number of active
    // requests gets past the equality test, but the loop condition below then stops it.
    if (m_active.size() == owner.m_requestBacklog || owner.TotalActiveRequests() >= owner.m_requestLimit)
        return;
    if (storage.IsEndgame()) {
        EndgameFix();
        return;
    }
    // Decided once, before the loop empties the list. Testing the list inside the loop would let a
    // used-up list fall through to the picker and widen the choice beyond the candidates.
    const bool fromCandidates = candidates && !candidates->empty();
    const auto wanted = [this, &storage](PieceIndex piece) {
        return m_have.Get(piece) && storage.HasInactiveBlocks(piece);
    };
    std::vector<uint32_t> lostInterest;
    while (m_active.size() < owner.m_requestBacklog && owner.TotalActiveRequests() < owner.m_requestLimit) {
        std::optional<PieceIndex> piece;
        if (fromCandidates) {
            while (!piece && !candidates->empty()) {
                const uint32_t candidate = candidates->back();
                candidates->pop_back();
                if (wanted(Piece(candidate)))
                    piece = Piece(candidate);
            }
        } else {
            piece = owner.m_picker.Next(wanted, PeerIsSeed());
        }
        if (!piece)
            break;
        if (!m_interested)
            SetInterested(true);
        // Remembers one piece that justifies the interest, so that a later check can often confirm
        // it without asking the picker again.
        m_exampleInterest = piece;
        const uint32_t index = uint32_t(piece->Value());
        const BlockRequest block = storage.NewRequest(*piece);
        const Request request{index, block.begin, block.length};
        HX_CHECK(owner.InsidePiece(request), "rule 1: a request lies inside its piece");
        // Tested before the insert below, so the expected count is 0; CheckInvariant looks at
        // requests already held and expects 1.
        HX_CHECK(owner.HolderCount(request) == 0, "rule 2: outside the end game a block is asked of one peer");
        owner.m_picker.Requested(*piece, PeerIsSeed());
        m_active.insert(request);
        m_link.QueueRequest(index, block.begin, block.length);
        // The last free block of this piece has just been handed out, so idle peers that were
        // interesting only for it may no longer be.
        if (!storage.HasInactiveBlocks(*piece))
            lostInterest.push_back(index);
    }
    // The loop found nothing this peer could supply, so the interest is withdrawn.
    if (m_active.empty() && m_interested)
        SetInterested(false);
    if (!lostInterest.empty()) {
        // Concerns only idle peers we are interested in. One keeps its interest if its example
        // piece still has free blocks or if it has none of the exhausted pieces; otherwise the
        // picker looks for a new example, and failing that the interest ends.
        for (const auto& other : owner.m_downloads) {
            PeerDownload& d = *other;
            if (!d.m_active.empty() || !d.m_interested)
                continue;
            if (d.m_exampleInterest && storage.HasInactiveBlocks(*d.m_exampleInterest))
                continue;
            if (std::none_of(lostInterest.begin(), lostInterest.end(), [&](uint32_t i) { return d.PeerHas(i); }))
                continue;
            const std::optional<PieceIndex> next = owner.m_picker.Next(
                [&](PieceIndex p) { return d.m_have.Get(p) && storage.HasInactiveBlocks(p); }, d.PeerIsSeed());
            if (!next)
                d.SetInterested(false);
            else
                d.m_exampleInterest = next;
        }
    }
    // Taking blocks above can bring the storage into the end game. The list has to be rebuilt
    // before any EndgameFix, which draws its requests from it and checks rule 3 against it.
    if (storage.IsEndgame()) {
        owner.RebuildEndgameList();
        for (const auto& other : owner.m_downloads)
            other->EndgameFix();
    }
}

// Asks this peer for listed blocks it has and is not yet asked for, whoever else is asked for
// them. It also settles the interest both ways, which is why it is called for choked peers too:
// they stop before the requests are made.
void PeerDownload::EndgameFix() {
    PeerDownloads& owner = m_owner;
    std::vector<Request> want;
    for (const Request& request : owner.m_allRequests) {
        if (PeerHas(request.index) && m_active.count(request) == 0)
            want.push_back(request);
    }
    if (m_interested && m_active.empty() && want.empty()) {
        SetInterested(false);
        return;
    }
    if (!m_interested && !want.empty())
        SetInterested(true);
    if (m_choked)
        return;
    // Shuffled before the cut to the free room, so that peers with the same pieces tend to ask for
    // different blocks first.
    Shuffle(want);
    // The tighter of the two limits counts: with a backlog of 5 and 3 active, but 19 of 20
    // requests out in total, the room is min(2, 1) = 1. Signed arithmetic matters, since limits
    // can be lowered below what is out: 2 - 5 gives -3, which the clamp turns into 0 rather than a
    // huge unsigned number.
    const int64_t room = std::min(int64_t(owner.m_requestBacklog) - int64_t(m_active.size()),
                                  int64_t(owner.m_requestLimit) - int64_t(owner.TotalActiveRequests()));
    want.resize(size_t(std::clamp<int64_t>(room, 0, int64_t(want.size()))));
    for (const Request& request : want) {
        HX_CHECK(owner.InsidePiece(request), "rule 1: a request lies inside its piece");
        m_active.insert(request);
        m_link.QueueRequest(request.index, request.begin, request.length);
    }
    HX_CHECK(owner.OnEndgameList(m_active), "rule 3: in the end game every request out is one of the end game's list");
}

// Gives up every request this peer has out, after a choke or a disconnect, and outside the end
// game offers the blocks to the other peers.
void PeerDownload::LetGo() {
    PeerDownloads& owner = m_owner;
    if (m_active.empty())
        return;
    m_link.DropQueuedRequests();
    // In the end game the blocks stay on the shared list, where other peers still find them, so
    // the storage is not told of a loss.
    if (owner.m_storage.IsEndgame()) {
        m_active.clear();
        return;
    }
    std::vector<uint32_t> lost;
    // The storage gets each block back singly, while the list of pieces holds each index once:
    // three lost blocks of piece 7 give three calls but one entry.
    for (const Request& request : m_active) {
        owner.m_storage.RequestLost(Piece(request.index), request.begin, request.length);
        if (std::find(lost.begin(), lost.end(), request.index) == lost.end())
            lost.push_back(request.index);
    }
    // Cleared before the others ask, because they may take these very blocks: a stale entry here
    // would break rule 2 and count against the total request limit.
    m_active.clear();
    for (PeerDownload* other : owner.UnchokingShuffled()) {
        // After a choke this peer is no longer among the unchoking ones, but after a disconnect it
        // still can be and must not be asked again.
        if (other == this)
            continue;
        std::vector<uint32_t> candidates = lost;
        other->RequestMore(&candidates);
    }
    // Choked peers cannot be sent requests, but the returned blocks may make them interesting
    // again.
    for (const auto& other : owner.m_downloads) {
        PeerDownload& d = *other;
        if (&d == this || !d.m_choked || d.m_interested)
            continue;
        if (owner.Paused()) {
            d.SetInterested(false);
        } else if (std::any_of(lost.begin(), lost.end(), [&](uint32_t i) {
                       return d.PeerHas(i) && owner.m_storage.HasInactiveBlocks(Piece(i));
                   })) {
            d.SetInterested(true);
        }
    }
}

// Replaces the whole set of pieces. The old pieces are first taken out of the picker's counts,
// then the new ones added: going from {1, 2} to {2, 3} lowers piece 1, leaves 2 unchanged and
// raises 3. Afterwards only interest is declared; requests wait for the unchoke.
void PeerDownload::GotBitfield(const Bitfield& bits) {
    PeerDownloads& owner = m_owner;
    for (uint32_t i = 0; i < m_have.Count(); ++i) {
        if (PeerHas(i))
            owner.m_picker.LostHave(Piece(i));
    }
    m_have = bits;
    m_haveCount = 0;
    for (uint32_t i = 0; i < m_have.Count(); ++i) {
        if (PeerHas(i)) {
            ++m_haveCount;
            owner.m_picker.GotHave(Piece(i));
        }
    }
    // Two complete sides have nothing to exchange. The count has to be renewed before this test.
    if (owner.m_storage.GetAmountLeft() == 0 && PeerIsSeed()) {
        m_link.Log("closing cuz i'm a seed and so is this guy");
        m_link.Close();
        return;
    }
    if (owner.Paused() || m_interested)
        return;
    // In the end game the shared list, not the storage's free blocks, tells what is still wanted.
    if (owner.m_storage.IsEndgame()) {
        if (std::any_of(owner.m_allRequests.begin(), owner.m_allRequests.end(),
                        [&](const Request& r) { return PeerHas(r.index); }))
            SetInterested(true);
        return;
    }
    for (uint32_t i = 0; i < m_have.Count(); ++i) {
        if (PeerHas(i) && owner.m_storage.HasInactiveBlocks(Piece(i))) {
            SetInterested(true);
            return;
        }
    }
}

// An index out of range or a piece already known is ignored, so a repeated message cannot count
// the peer twice in the picker or in m_haveCount.
void PeerDownload::GotHave(uint32_t index) {
    PeerDownloads& owner = m_owner;
    if (index >= m_have.Count() || PeerHas(index))
        return;
    m_have.Set(Piece(index), true);
    ++m_haveCount;
    owner.m_picker.GotHave(Piece(index));
    if (owner.m_storage.GetAmountLeft() == 0 && PeerIsSeed()) {
        m_link.Close();
        return;
    }
    if (owner.m_storage.IsEndgame()) {
        EndgameFix();
    } else if (owner.m_storage.HasInactiveBlocks(Piece(index)) && !owner.Paused()) {
        // An unchoking peer is asked for the new piece directly, without a search through the
        // picker; a choking one can only be told of our interest.
        if (!m_choked) {
            std::vector<uint32_t> candidates{index};
            RequestMore(&candidates);
        } else if (!m_interested) {
            SetInterested(true);
        }
    }
}

void PeerDownload::GotChoke() {
    if (m_choked)
        return;
    // Set before LetGo, whose search for unchoking peers and whose requests depend on it.
    m_choked = true;
    LetGo();
}

void PeerDownload::GotUnchoke() {
    if (!m_choked)
        return;
    m_choked = false;
    if (m_interested)
        RequestMore(nullptr);
}

// The peer's pieces leave the picker's counts before LetGo, so that the others choose replacements
// by the counts without it. m_have itself keeps its bits; m_gone makes the availability check skip
// them until the object is removed.
void PeerDownload::Disconnected() {
    m_gone = true;
    for (uint32_t i = 0; i < m_have.Count(); ++i) {
        if (PeerHas(i))
            m_owner.m_picker.LostHave(Piece(i));
    }
    LetGo();
}

// Takes in one block and returns true only when it completes its piece. A block that was not
// requested, or was cancelled or given up meanwhile, is dropped with false, though it still resets
// the snub clock. False is also the answer for a stored block of an unfinished piece, so it does
// not by itself mean failure.
bool PeerDownload::GotPiece(PieceIndex piece, uint32_t begin, const uint8_t* data, uint32_t length) {
    PeerDownloads& owner = m_owner;
    StorageWrapper& storage = owner.m_storage;
    m_lastBlockTime = Time::GetSeconds();
    const uint32_t index = uint32_t(piece.Value());
    const Request request{index, begin, length};
    if (m_active.count(request) == 0)
        return false;
    m_measure.Update(length);
    {
        // The meters are shared beyond this class and have their own lock, held only for the
        // updates.
        std::lock_guard<std::mutex> guard(owner.m_meters.lock);
        owner.m_meters.timeLeft.Add(length);
        owner.m_meters.download.Update(length);
        owner.m_meters.peer.Update(length);
        if (m_link.IsLan())
            owner.m_meters.lan.Update(length);
        if (owner.m_engine.IsFastProfile())
            owner.m_meters.fast.Update(length);
    }
    m_active.erase(request);
    // Read before the block is stored, so that the steps below follow the mode in which it
    // arrived.
    const bool endgame = storage.IsEndgame();
    // Off the list before any EndgameFix runs, or another peer would be asked for the block again.
    if (endgame)
        owner.m_allRequests.erase(request);
    storage.SetCurrentSource(StorageWrapper::kSourcePeers);
    if (storage.PieceReceived(piece, begin, data, length, false)) {
        if (storage.RestartNeeded())
            return false;
        const bool complete = storage.HasPiece(piece);
        if (complete)
            owner.m_picker.Complete(piece);
        if (endgame) {
            // Peers asked for the same block are sent a cancel and use the freed slot for another.
            // Choked ones have no requests out, but the shorter list may end our interest in them.
            for (const auto& other : owner.m_downloads) {
                PeerDownload& d = *other;
                if (&d == this || !d.m_interested)
                    continue;
                if (!d.m_choked && d.m_active.erase(request) > 0) {
                    d.m_link.SendCancel(index, begin, length);
                    d.EndgameFix();
                } else if (d.m_choked) {
                    d.EndgameFix();
                }
            }
        }
        RequestMore(nullptr);
        if (storage.GetAmountLeft() == 0)
            owner.CloseSeedsIfDone();
        return complete;
    }
    if (storage.RestartNeeded())
        return false;
    // A failed write is our own disk's doing and is not held against the peer.
    if (!storage.WriteFailed())
        ++m_badBlocks;
    if (endgame) {
        // The rejected piece has free blocks again. End-game requests come from the list alone, so
        // all of them are moved there before the peers are served, this one included.
        while (storage.HasInactiveBlocks(piece)) {
            const BlockRequest block = storage.NewRequest(piece);
            owner.m_allRequests.insert(Request{index, block.begin, block.length});
        }
        for (const auto& other : owner.m_downloads)
            other->EndgameFix();
    } else {
        owner.m_picker.Bump(piece);
        for (PeerDownload* other : owner.UnchokingShuffled()) {
            // A fresh list for each peer, since RequestMore removes what it tries. The sender of
            // the rejected block may be asked again too.
            std::vector<uint32_t> candidates{index};
            other->RequestMore(&candidates);
        }
    }
    return false;
}

PeerDownloads::PeerDownloads(SwarmEngine& engine, StorageWrapper& storage, PiecePicker& picker, uint32_t requestBacklog,
                             uint32_t requestLimit, double ratePeriod, uint32_t pieceCount, SessionMeters& meters,
                             uint32_t snubTime)
    : m_engine(engine),
      m_storage(storage),
      m_picker(picker),
      m_requestBacklog(requestBacklog),
      m_requestLimit(requestLimit),
      m_ratePeriod(ratePeriod),
      m_pieceCount(pieceCount),
      m_meters(meters),
      m_snubTime(snubTime) {}

// The returned pointer stays valid while the list grows, because the list holds owning pointers
// and the object itself does not move. RemoveDownload ends its life.
PeerDownload* PeerDownloads::MakeDownload(DownloadLink& link) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    HX_INVARIANT_CHECK();
    m_downloads.push_back(std::make_unique<PeerDownload>(*this, link, m_ratePeriod));
    return m_downloads.back().get();
}

void PeerDownloads::RemoveDownload(PeerDownload* download) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    HX_INVARIANT_CHECK();
    m_downloads.erase(std::remove_if(m_downloads.begin(), m_downloads.end(),
                                     [download](const auto& d) { return d.get() == download; }),
                      m_downloads.end());
}

// Recounted on each call instead of kept as a running total. It is called with the lock already
// held, as in RequestMore by way of GotHave, which is one reason the mutex is recursive.
uint32_t PeerDownloads::TotalActiveRequests() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    uint32_t total = 0;
    for (const auto& download : m_downloads)
        total += uint32_t(download->m_active.size());
    return total;
}

// Lowering the limit cancels nothing: requests already out run their course, and new ones wait
// until the total is below it.
void PeerDownloads::SetRequestLimit(uint32_t limit) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    HX_INVARIANT_CHECK();
    m_requestLimit = limit;
}

void PeerDownloads::SetRequestBacklog(uint32_t backlog) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    HX_INVARIANT_CHECK();
    m_requestBacklog = backlog;
}

void PeerDownloads::RerequestPiece(uint32_t index) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    HX_INVARIANT_CHECK();
    for (const auto& download : m_downloads) {
        PeerDownload& d = *download;
        m_picker.Uncomplete(Piece(index));
        while (m_storage.HasInactiveBlocks(Piece(index))) {
            // Read before NewRequest, because handing out a block can start the end game; the
            // check of rule 2 applies to the mode in which the block was taken.
            const bool endgame = m_storage.IsEndgame();
            const BlockRequest block = m_storage.NewRequest(Piece(index));
            const Request request{index, block.begin, block.length};
            HX_CHECK(InsidePiece(request), "rule 1: a request lies inside its piece");
            HX_CHECK(endgame || HolderCount(request) == 0, "rule 2: outside the end game a block is asked of one peer");
            m_picker.Requested(Piece(index), d.PeerIsSeed());
            if (m_storage.IsEndgame())
                m_allRequests.insert(request);  // every block still missing is on the end game's list
            d.m_active.insert(request);
            d.m_link.QueueRequest(index, block.begin, block.length);
        }
    }
}

void PeerDownloads::GotBitfield(PeerDownload& download, const Bitfield& bits) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    HX_INVARIANT_CHECK();
    download.GotBitfield(bits);
    HX_CHECK(AvailabilityFollowsPeers(), "rule 4: a missing piece's availability counts the peers that have it");
}

void PeerDownloads::GotHave(PeerDownload& download, uint32_t index) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    HX_INVARIANT_CHECK();
    download.GotHave(index);
}

void PeerDownloads::GotChoke(PeerDownload& download) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    HX_INVARIANT_CHECK();
    download.GotChoke();
}

void PeerDownloads::GotUnchoke(PeerDownload& download) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    HX_INVARIANT_CHECK();
    download.GotUnchoke();
}

bool PeerDownloads::GotPiece(PeerDownload& download, PieceIndex piece, uint32_t begin, const uint8_t* data,
                             uint32_t length) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    HX_INVARIANT_CHECK();
    return download.GotPiece(piece, begin, data, length);
}

void PeerDownloads::Disconnected(PeerDownload& download) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    HX_INVARIANT_CHECK();
    download.Disconnected();
    HX_CHECK(AvailabilityFollowsPeers(), "rule 4: a missing piece's availability counts the peers that have it");
}

size_t PeerDownloads::Count() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_downloads.size();
}

bool PeerDownloads::Paused() const {
    return m_engine.IsPeerDownloadPaused();
}

// Takes no lock, so the caller holds it. The result is a snapshot of plain pointers: requests made
// while walking it do not disturb it, but it must not outlive a removal.
std::vector<PeerDownload*> PeerDownloads::UnchokingShuffled() {
    std::vector<PeerDownload*> unchoking;
    for (const auto& download : m_downloads) {
        if (!download->m_choked)
            unchoking.push_back(download.get());
    }
    Shuffle(unchoking);
    return unchoking;
}

void PeerDownloads::CheckInvariant() const {
    size_t requests = 0;
    for (const auto& download : m_downloads)
        requests += download->m_active.size();
    // Counting holders walks all downloads for every request, so large torrents or many requests
    // skip the check.
    if (m_pieceCount > Debug::kInvariantWalkLimit || requests > Debug::kInvariantWalkLimit)
        return;
    const bool endgame = m_storage.IsEndgame();
    for (const auto& download : m_downloads) {
        for (const Request& request : download->m_active) {
            HX_CHECK(InsidePiece(request), "rule 1: a request lies inside its piece");
            HX_CHECK(endgame || HolderCount(request) == 1, "rule 2: outside the end game a block is asked of one peer");
        }
    }
}

// The index is tested first, so PieceSize is asked only about existing pieces. The sum is 64 bits
// wide: begin 4294967295 with length 1 would wrap to 0 in 32 bits and pass.
bool PeerDownloads::InsidePiece(const Request& request) const {
    return request.index < m_pieceCount && request.length > 0 &&
           uint64_t(request.begin) + request.length <= m_storage.PieceSize(Piece(request.index));
}

size_t PeerDownloads::HolderCount(const Request& request) const {
    return size_t(std::count_if(m_downloads.begin(), m_downloads.end(),
                                [&request](const auto& d) { return d->m_active.count(request) > 0; }));
}

bool PeerDownloads::OnEndgameList(const std::set<Request>& requests) const {
    return std::all_of(requests.begin(), requests.end(),
                       [this](const Request& request) { return m_allRequests.count(request) > 0; });
}

bool PeerDownloads::AvailabilityFollowsPeers() const {
    if (!m_picker.CountsFollowPeers())
        return true;
    std::vector<int32_t> peers(m_pieceCount, 0);
    for (const auto& download : m_downloads) {
        // Recounts from the peers' own sets, leaving out those that have disconnected but are not
        // yet removed, since their pieces have already left the picker's counts.
        for (uint32_t i = 0; !download->m_gone && i < download->m_have.Count() && i < m_pieceCount; ++i)
            peers[i] += download->PeerHas(i) ? 1 : 0;
    }
    for (uint32_t i = 0; i < m_pieceCount; ++i) {
        const int32_t availability = m_picker.Availability(Piece(i));
        // A negative availability marks a piece that is not compared.
        if (availability >= 0 && availability != peers[i])
            return false;
    }
    return true;
}

// Merges what all peers are asked for into one set, where a block appears once however many hold
// it.
void PeerDownloads::RebuildEndgameList() {
    m_allRequests.clear();
    for (const auto& download : m_downloads)
        m_allRequests.insert(download->m_active.begin(), download->m_active.end());
}

// Called once nothing is left to download: a complete peer then needs nothing from us either.
void PeerDownloads::CloseSeedsIfDone() {
    for (const auto& download : m_downloads) {
        if (download->PeerIsSeed())
            download->m_link.Close();
    }
}

}  // namespace Downloader
