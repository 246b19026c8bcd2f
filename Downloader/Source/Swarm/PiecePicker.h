#pragma once
// Which piece a connection should request next. Missing pieces sit in buckets by how many
// connected peers have them; pieces some connection has started come first, then the first pieces
// of a download in a random order, then pieces a streaming reader waits for, then rarest first.
//
// No lock: used on the engine session's thread or under the session lock. Random choices come
// from the C library's generator.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "BitTorrent/PieceTypes.h"

namespace Downloader {

class PiecePicker {
public:
    using Wanted = std::function<bool(PieceIndex)>;

    PiecePicker(uint32_t pieceCount, uint32_t rarestFirstCutoff);

    // The piece to ask for, none when wanted accepts none.
    std::optional<PieceIndex> Next(const Wanted& wanted, bool seed) const;
    void Requested(PieceIndex piece, bool seed);
    void Complete(PieceIndex piece);
    // A complete piece that failed later: missing again, and one more peer has it.
    void Uncomplete(PieceIndex piece);
    void GotHave(PieceIndex piece);
    void LostHave(PieceIndex piece);
    // To the end of its bucket.
    void Bump(PieceIndex piece);

    // For the streaming bridge: pieces noted here go ahead of rarest first from the next
    // ApplyPriorities on, in the order given.
    void AddPriority(PieceIndex piece);
    void ApplyPriorities();

    bool AllComplete() const { return m_completed == m_pieceCount; }
    const std::vector<PieceIndex>& GetBucket(uint32_t k) const { return m_buckets[k]; }
    uint32_t LastBucket() const { return uint32_t(m_buckets.size() - 1); }
    const std::vector<PieceIndex>& ScrambledOrder() const { return m_scrambled; }
    std::vector<PieceIndex> PriorityList() const;
    // The bucket of a missing piece, -1 for a complete one.
    int32_t Availability(PieceIndex piece) const { return m_availability[piece.Index()]; }
    // Whether each missing piece's availability is the number of peers that have it, as until a
    // complete piece turns missing again (it then counts one more peer than the buckets know of).
    bool CountsFollowPeers() const { return m_countsFollowPeers; }
    // Rules 1 and 2 of PiecePicker.cpp, checked when each change starts and ends.
    void CheckInvariant() const;

private:
    bool InRange(PieceIndex piece) const { return piece.Value() >= 0 && uint32_t(piece.Value()) < m_pieceCount; }
    void TakeOut(PieceIndex piece);
    void PutInto(PieceIndex piece, uint32_t bucket);
    void Move(PieceIndex piece, uint32_t bucket);
    bool IsInItsBucket(PieceIndex piece) const;
    size_t MissingInBuckets() const;

    std::vector<PieceIndex> m_scrambled;
    uint32_t m_pieceCount;
    uint32_t m_rarestFirstCutoff;
    uint32_t m_completed = 0;
    std::vector<std::vector<PieceIndex>> m_buckets;
    std::vector<uint32_t> m_position;
    std::vector<int32_t> m_availability;
    std::vector<PieceIndex> m_started;
    std::vector<PieceIndex> m_seedStarted;
    std::map<uint64_t, PieceIndex> m_priorities;
    std::map<uint64_t, PieceIndex> m_pendingPriorities;
    uint64_t m_priorityNumber = 0;
    mutable bool m_prioritiesExhausted = true;
    bool m_countsFollowPeers = true;
};

}  // namespace Downloader
