#pragma once
// The engine's side of a streaming request: the pieces that cover the range, wanted ones raised
// in the piece picker, arrived ones read back from the storage files and taken in as complete
// pieces once they pass their hash check. Runs on the bridge's worker.
//
// Arrived data is in the storage files already (streaming stored it): it is checked here and
// taken in as stored, never written again, since a write through the streamed file's handle
// would land in streaming's own storage file.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "BitTorrent/StorageWrapper.h"
#include "Glue/StreamingRequestBridge.h"
#include "Platform/Process/Sync.h"
#include "Swarm/PiecePicker.h"
#include "Swarm/RateMeasure.h"

// The parts of one engine that serving touches; all of them are the engine's, guarded by its
// lock.
struct StreamingServeParts {
    StorageWrapper* wrapper = nullptr;
    Downloader::PiecePicker* picker = nullptr;
    Downloader::TimeLeftEstimator* timeLeft = nullptr;
    std::mutex* timeLeftLock = nullptr;  // the meters' lock, when others feed them too
    CRITICAL_SECTION* engineLock = nullptr;
    // The torrent's piece digests, 20 bytes a piece.
    const std::string* pieceHashes = nullptr;
    // The last piece of each request kind; null: the process-wide pair, which outlives engines
    // so that a restarted engine goes on where the last one left.
    int32_t* lastPieces = nullptr;
};

// The pieces of a request to serve now, walked in order against the last piece of the request's
// kind, which is updated: each piece is served only once a later request of the same kind
// reaches a further one, so a range's last piece waits.
std::vector<PieceIndex> TakePiecesToServe(const std::vector<PieceIndex>& pieces, int32_t& lastPiece);

void ServeStreamingPieces(const StreamingRequest& request, const StreamingServeParts& parts);
void ApplyStreamingPieces(const StreamingServeParts& parts);
