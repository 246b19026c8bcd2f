/*
 * Serves one streaming request at a time against the engine's storage and picker. The request's
 * byte range becomes pieces, TakePiecesToServe holds back the last one, and pieces not yet held
 * are either given a priority or read back, hashed and taken in. The priorities added are applied
 * separately by ApplyStreamingPieces, under the same engine lock.
 */
#include "Glue/StreamingServe.h"

#include <string>

#include "Glue/DownloaderUtil.h"
#include "System/Thread/Sync.h"

namespace {

int32_t g_lastPieces[2] = {-1, -1};

void ServeArrived(PieceIndex piece, const StreamingServeParts& parts) {
    StorageWrapper& wrapper = *parts.wrapper;
    const uint32_t size = wrapper.PieceSize(piece);
    std::string data(size, '\0');
    if (wrapper.ReadPieceRange(OwnSlot(piece), &data[0], 0, size, 0) != static_cast<int32_t>(size)) {
        return;
    }
    // The source is switched only after the read succeeded, so the early return above has nothing
    // to restore; from here every outcome reaches the reset at the end.
    wrapper.SetCurrentSource(StorageWrapper::kSourceStreaming);
    if (parts.timeLeft && parts.timeLeftLock) {
        std::lock_guard<std::mutex> meters(*parts.timeLeftLock);
        parts.timeLeft->Add(size);
    } else if (parts.timeLeft) {
        parts.timeLeft->Add(size);
    }
    const std::string digest = Downloader::Sha1OfBuffer(data.data(), size);
    // Piece 3 has its digest in bytes 60 to 79 of the joined string.
    if (digest != parts.pieceHashes->substr(size_t(piece.Value()) * 20, 20)) {
        wrapper.BadPiece(piece, digest);  // stays missing, to be fetched from peers
    } else if (!wrapper.HasPiece(piece) && wrapper.PieceReceived(piece, 0, data.data(), size, true)) {
        parts.picker->Complete(piece);
    }
    wrapper.SetCurrentSource(StorageWrapper::kSourcePeers);
}

}  // namespace

std::vector<PieceIndex> TakePiecesToServe(const std::vector<PieceIndex>& pieces, int32_t& lastPiece) {
    std::vector<PieceIndex> serve;
    for (PieceIndex piece : pieces) {
        if (piece.Value() == lastPiece) {
            continue;
        }
        // With lastPiece -1, the pieces {4, 5, 6} serve 4 and 5 and leave 6 waiting; a following
        // {6, 7} skips 6, then serves it on reaching 7.
        if (lastPiece != -1) {
            serve.push_back(PieceIndex(lastPiece));
        }
        lastPiece = piece.Value();
    }
    return serve;
}

void ServeStreamingPieces(const StreamingRequest& request, const StreamingServeParts& parts) {
    // The kind indexes a two-entry array below, so an unknown one must stop here.
    if (request.kind > StreamingRequest::kArrived) {
        return;
    }
    // The wrapper's state belongs to the engine's thread: every look at it is made under the
    // engine lock.
    CriticalSection::ScopeLock hold(parts.engineLock);
    const std::vector<PieceIndex> pieces =
        parts.wrapper->PiecesOfFileRange(request.handle, int64_t(request.offset), int64_t(request.length));
    int32_t* lastPieces = parts.lastPieces ? parts.lastPieces : g_lastPieces;
    for (PieceIndex piece : TakePiecesToServe(pieces, lastPieces[request.kind])) {
        if (parts.wrapper->HasPiece(piece)) {
            continue;
        }
        if (request.kind == StreamingRequest::kWanted) {
            parts.picker->AddPriority(piece);
        } else {
            ServeArrived(piece, parts);
        }
    }
}

void ApplyStreamingPieces(const StreamingServeParts& parts) {
    CriticalSection::ScopeLock hold(parts.engineLock);
    parts.picker->ApplyPriorities();
}
