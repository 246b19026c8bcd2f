/*
 * Keeps the missing pieces sorted by availability and chooses the next one to request. GotHave and
 * LostHave shift a piece one bucket up or down, and Complete and Uncomplete take it out or bring
 * it back. m_availability names a piece's bucket and m_position its slot there, so a piece is
 * found without searching; whatever reorders a bucket must update both. Next only reads these
 * structures and leaves it to the caller's wanted to say which pieces suit the connection.
 */
#include "Swarm/PiecePicker.h"

#include <algorithm>
#include <utility>

#include "Glue/DownloaderUtil.h"
#include "System/Debug/Check.h"

namespace Downloader {

// The picker's own rules, checked in builds with checks where a piece moves and when each
// change starts and ends:
//  1. A missing piece sits in exactly one bucket, the one its availability names, at the
//     position its entry names; a complete piece sits in none (availability -1).
//  2. The buckets hold every missing piece: their sizes and the completed count add up to the
//     piece count.

namespace {

bool Contains(const std::vector<PieceIndex>& list, PieceIndex piece) {
    return std::find(list.begin(), list.end(), piece) != list.end();
}

void Remove(std::vector<PieceIndex>& list, PieceIndex piece) {
    list.erase(std::remove(list.begin(), list.end(), piece), list.end());
}

bool ContainsValue(const std::map<uint64_t, PieceIndex>& map, PieceIndex piece) {
    return std::any_of(map.begin(), map.end(), [piece](const auto& entry) { return entry.second == piece; });
}

}  // namespace

PiecePicker::PiecePicker(uint32_t pieceCount, uint32_t rarestFirstCutoff)
    : m_pieceCount(pieceCount),
      m_rarestFirstCutoff(rarestFirstCutoff),
      m_buckets(1),
      m_position(pieceCount),
      m_availability(pieceCount, 0) {
    // No haves are known yet, so every piece starts in bucket 0, with its slot equal to its index.
    m_buckets[0].reserve(pieceCount);
    for (uint32_t i = 0; i < pieceCount; ++i) {
        m_buckets[0].push_back(PieceIndex(int32_t(i)));
        m_position[i] = i;
    }
    m_scrambled = m_buckets[0];
    // A Fisher-Yates shuffle from the back: each step swaps slot i - 1 with a random slot at or
    // below it. The order then stays fixed for the picker's lifetime.
    for (uint32_t i = pieceCount; i > 1; --i)
        std::swap(m_scrambled[i - 1], m_scrambled[size_t(RandomBelow(int32_t(i)))]);
}

// Fills the gap with the bucket's last piece, which avoids shifting the rest: taking b from [a, b,
// c, d] leaves [a, d, c]. If the piece is itself the last, it is written onto itself and popped.
// m_availability still names the old bucket afterwards, so the caller must set it.
void PiecePicker::TakeOut(PieceIndex piece) {
    std::vector<PieceIndex>& bucket = m_buckets[size_t(m_availability[piece.Index()])];
    const uint32_t slot = m_position[piece.Index()];
    const PieceIndex last = bucket.back();
    bucket[slot] = last;
    m_position[last.Index()] = slot;
    bucket.pop_back();
}

// Inserts at a random slot, so that pieces of equal availability are not asked for in index order.
// The piece displaced from that slot goes to the end. The target bucket must already exist.
void PiecePicker::PutInto(PieceIndex piece, uint32_t target) {
    std::vector<PieceIndex>& bucket = m_buckets[target];
    const uint32_t n = uint32_t(RandomBelow(int32_t(bucket.size() + 1)));
    if (n == bucket.size()) {
        m_position[piece.Index()] = n;
        bucket.push_back(piece);
    } else {
        const PieceIndex displaced = bucket[n];
        m_position[displaced.Index()] = uint32_t(bucket.size());
        bucket.push_back(displaced);
        bucket[n] = piece;
        m_position[piece.Index()] = n;
    }
    m_availability[piece.Index()] = int32_t(target);
}

void PiecePicker::Move(PieceIndex piece, uint32_t target) {
    TakeOut(piece);
    PutInto(piece, target);
    HX_CHECK(IsInItsBucket(piece), "rule 1: a moved piece is where its entry says");
}

// The bounds are tested before the lookup, so a broken entry makes the check fail instead of
// reading outside a bucket.
bool PiecePicker::IsInItsBucket(PieceIndex piece) const {
    const int32_t bucket = m_availability[piece.Index()];
    const uint32_t slot = m_position[piece.Index()];
    return bucket >= 0 && size_t(bucket) < m_buckets.size() && slot < m_buckets[size_t(bucket)].size() &&
           m_buckets[size_t(bucket)][slot] == piece;
}

size_t PiecePicker::MissingInBuckets() const {
    size_t total = 0;
    for (const auto& bucket : m_buckets)
        total += bucket.size();
    return total;
}

void PiecePicker::CheckInvariant() const {
    HX_CHECK(!m_buckets.empty() && m_completed <= m_pieceCount && m_position.size() == m_pieceCount &&
                 m_availability.size() == m_pieceCount,
             "the picker has a bucket and an entry per piece");
    // The walk below costs time per piece at every checked change, so large torrents get only the
    // size checks above.
    if (m_pieceCount > Debug::kInvariantWalkLimit)
        return;
    HX_CHECK(MissingInBuckets() + m_completed == m_pieceCount, "rule 2: the buckets hold every missing piece");
    for (uint32_t i = 0; i < m_pieceCount; ++i) {
        const PieceIndex piece{int32_t(i)};
        HX_CHECK(m_availability[i] < 0 || IsInItsBucket(piece), "rule 1: a missing piece is where its entry says");
    }
}

void PiecePicker::GotHave(PieceIndex piece) {
    HX_INVARIANT_CHECK();
    if (!InRange(piece) || m_availability[piece.Index()] < 0)
        return;
    const uint32_t current = uint32_t(m_availability[piece.Index()]);
    // The new bucket has to be there before Move, because PutInto indexes it. Haves for complete
    // pieces were turned away above and are not counted.
    if (current == LastBucket())
        m_buckets.emplace_back();
    Move(piece, current + 1);
}

void PiecePicker::LostHave(PieceIndex piece) {
    HX_INVARIANT_CHECK();
    // Below bucket 0 means nothing: a peer lost a have it never sent.
    if (!InRange(piece) || m_availability[piece.Index()] <= 0)
        return;
    Move(piece, uint32_t(m_availability[piece.Index()] - 1));
}

void PiecePicker::Requested(PieceIndex piece, bool seed) {
    HX_INVARIANT_CHECK();
    if (!Contains(m_started, piece))
        m_started.push_back(piece);
    // A piece requested from a seed goes into both lists, so other connections can join in on it,
    // while Next with seed set considers only pieces started by seeds.
    if (seed && !Contains(m_seedStarted, piece))
        m_seedStarted.push_back(piece);
}

void PiecePicker::Complete(PieceIndex piece) {
    HX_INVARIANT_CHECK();
    if (!InRange(piece) || m_availability[piece.Index()] < 0)
        return;
    ++m_completed;
    // TakeOut reads the availability as a bucket number, so it must run before the -1 is written.
    // Entries in m_priorities stay, which leaves it to wanted to refuse the complete piece there.
    TakeOut(piece);
    m_availability[piece.Index()] = -1;
    Remove(m_started, piece);
    Remove(m_seedStarted, piece);
    HX_CHECK(MissingInBuckets() + m_completed == m_pieceCount, "rule 2: the buckets hold every missing piece");
}

void PiecePicker::Uncomplete(PieceIndex piece) {
    HX_INVARIANT_CHECK();
    if (!InRange(piece) || m_availability[piece.Index()] >= 0)
        return;
    // The former availability was overwritten by -1, so the piece enters the last bucket and
    // GotHave then opens one more for it. With buckets 0 to 3 it goes into 3 and ends in a new
    // bucket 4, the last that rarest first looks at.
    std::vector<PieceIndex>& last = m_buckets.back();
    m_position[piece.Index()] = uint32_t(last.size());
    last.push_back(piece);
    m_availability[piece.Index()] = int32_t(LastBucket());
    // Lowered before GotHave, which checks at its start that bucket sizes and completed count add
    // up.
    --m_completed;
    m_countsFollowPeers = false;
    GotHave(piece);
    HX_CHECK(MissingInBuckets() + m_completed == m_pieceCount, "rule 2: the buckets hold every missing piece");
}

void PiecePicker::Bump(PieceIndex piece) {
    HX_INVARIANT_CHECK();
    if (!InRange(piece) || m_availability[piece.Index()] < 0)
        return;
    std::vector<PieceIndex>& bucket = m_buckets[size_t(m_availability[piece.Index()])];
    const uint32_t slot = m_position[piece.Index()];
    // Erases in place, unlike TakeOut, so the others keep their order: bumping b in [a, b, c, d]
    // gives [a, c, d, b]. Each piece behind the gap moves down a slot and needs its position
    // rewritten. Next scans from the front, so the bumped piece is tried last among its equals.
    bucket.erase(bucket.begin() + slot);
    for (uint32_t i = slot; i < bucket.size(); ++i)
        m_position[bucket[i].Index()] = i;
    m_position[piece.Index()] = uint32_t(bucket.size());
    bucket.push_back(piece);
    HX_CHECK(IsInItsBucket(piece), "rule 1: a bumped piece is where its entry says");
}

void PiecePicker::AddPriority(PieceIndex piece) {
    HX_INVARIANT_CHECK();
    // The growing number is the map's key, so iterating yields the pieces in the order they were
    // added.
    if (!ContainsValue(m_pendingPriorities, piece))
        m_pendingPriorities.emplace(m_priorityNumber++, piece);
}

void PiecePicker::ApplyPriorities() {
    HX_INVARIANT_CHECK();
    if (m_pendingPriorities.empty())
        return;
    for (const auto& entry : m_pendingPriorities) {
        // A piece already listed keeps its earlier place; new ones go behind all existing entries.
        if (!ContainsValue(m_priorities, entry.second))
            m_priorities.emplace(m_priorityNumber++, entry.second);
    }
    m_pendingPriorities.clear();
    // Lets Next scan the list again after an earlier scan found nothing wanted in it.
    m_prioritiesExhausted = false;
}

std::vector<PieceIndex> PiecePicker::PriorityList() const {
    std::vector<PieceIndex> list;
    for (const auto& entry : m_priorities)
        list.push_back(entry.second);
    return list;
}

std::optional<PieceIndex> PiecePicker::Next(const Wanted& wanted, bool seed) const {
    int32_t best = 1 << 30;
    std::vector<PieceIndex> candidates;
    // Finishing started pieces comes first, the rarest of them preferred. With wanted pieces of
    // availability 3, 2 and 2, the first is dropped when the second is seen, and one of the last
    // two is picked at random.
    for (PieceIndex piece : seed ? m_seedStarted : m_started) {
        if (!wanted(piece))
            continue;
        const int32_t availability = m_availability[piece.Index()];
        if (availability < best) {
            candidates.assign(1, piece);
            best = availability;
        } else if (availability == best) {
            candidates.push_back(piece);
        }
    }
    if (!candidates.empty())
        return candidates[size_t(RandomBelow(int32_t(candidates.size())))];

    // Until the cutoff is reached, only the scrambled order counts: neither priorities nor rarity
    // are consulted, even when wanted refuses everything here.
    if (m_completed < m_rarestFirstCutoff) {
        for (PieceIndex piece : m_scrambled) {
            if (m_availability[piece.Index()] >= 0 && wanted(piece))
                return piece;
        }
        return std::nullopt;
    }

    if (!m_prioritiesExhausted) {
        for (const auto& entry : m_priorities) {
            if (wanted(entry.second))
                return entry.second;
        }
        m_prioritiesExhausted = true;
    }

    // Starts at 1 because no connected peer is known to have the pieces in bucket 0.
    for (uint32_t k = 1; k < m_buckets.size() && int32_t(k) < best; ++k) {
        for (PieceIndex piece : m_buckets[k]) {
            if (wanted(piece))
                return piece;
        }
    }
    return std::nullopt;
}

}  // namespace Downloader
