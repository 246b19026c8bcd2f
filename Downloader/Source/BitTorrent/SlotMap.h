#pragma once
// Where each piece's data lies while pieces arrive out of order, looked up both ways: the slot a
// piece is placed at, and the piece placed at a slot.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "BitTorrent/PieceTypes.h"

class SlotMap {
public:
    using Places = std::map<PieceIndex, SlotIndex>;

    // Nothing placed, room for the slots of a download of that many pieces.
    void Reset(uint32_t slotCount) {
        m_places.clear();
        m_owners.assign(slotCount, std::nullopt);
    }

    // Moves the piece to the slot. The slot it leaves is freed only while it still names the
    // piece; a piece placed at the slot before keeps its entry until it is placed anew (the
    // moves of an allocation pass through such states).
    void Place(PieceIndex piece, SlotIndex slot) {
        const auto old = m_places.find(piece);
        if (old != m_places.end() && OwnerOf(old->second) == piece) {
            m_owners[old->second.Index()].reset();
        }
        m_places[piece] = slot;
        m_owners[slot.Index()] = piece;
    }

    std::optional<SlotIndex> SlotOf(PieceIndex piece) const {
        const auto placed = m_places.find(piece);
        return placed == m_places.end() ? std::nullopt : std::optional<SlotIndex>(placed->second);
    }
    std::optional<PieceIndex> OwnerOf(SlotIndex slot) const { return m_owners[slot.Index()]; }

    // By piece, as the piece-state block lists them.
    const Places& ByPiece() const { return m_places; }
    size_t PlacedCount() const { return m_places.size(); }

    // A placed piece's slot names that piece back, and a slot that names a piece is where that
    // piece is placed.
    bool PlaceAgrees(PieceIndex piece) const {
        const std::optional<SlotIndex> slot = SlotOf(piece);
        return !slot || OwnerOf(*slot) == piece;
    }
    bool SlotAgrees(SlotIndex slot) const {
        const std::optional<PieceIndex> owner = OwnerOf(slot);
        return !owner || SlotOf(*owner) == slot;
    }
    bool IsPermutation() const {
        const auto owned = std::count_if(m_owners.begin(), m_owners.end(),
                                         [](const std::optional<PieceIndex>& owner) { return owner.has_value(); });
        return size_t(owned) == m_places.size() &&
               std::all_of(m_places.begin(), m_places.end(),
                           [this](const Places::value_type& place) { return PlaceAgrees(place.first); });
    }

private:
    Places m_places;
    std::vector<std::optional<PieceIndex>> m_owners;  // by slot
};
