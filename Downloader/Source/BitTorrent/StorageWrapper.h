#pragma once
// The piece-level state of one download on top of Storage: which pieces are present and
// verified, where each piece's data lies while pieces arrive out of order, which blocks are still
// to be requested, how often a piece failed its SHA-1 check and from which source, and how much
// is left. It checks the data found at start, or restores it from the piece-state block, whose
// pieces are then verified before their first read.
//
// No lock: the engine session's thread, or callers holding its lock, use it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "BitTorrent/PieceTypes.h"
#include "BitTorrent/SlotMap.h"
#include "BitTorrent/Storage.h"

struct BlockRequest {
    uint32_t begin = 0;
    uint32_t length = 0;
    bool operator==(const BlockRequest& other) const { return begin == other.begin && length == other.length; }
};

// What the wrapper tells the engine session and asks of it. The hooks do nothing by default.
class StorageSession {
public:
    virtual ~StorageSession() = default;
    virtual uint32_t GetState() const { return 0; }
    virtual void SetState(uint32_t) {}
    virtual void SetPieceCount(uint32_t) {}
    // piece, or -piece - 1 when a piece was lost again.
    virtual void AddPieceChange(int32_t) {}
    virtual void SetAmountLeft(int64_t) {}
    virtual void SetProgress(float) {}
    virtual void SetCheckPercent(uint32_t) {}
    virtual void PublishStatus() {}
    virtual void AddCondition(uint32_t) {}
    virtual void RemoveCondition(uint32_t) {}
    virtual void RerequestPiece(PieceIndex) {}
    virtual void AdjustTimeLeft(int64_t) {}
    virtual void MarkComplete() {}
    virtual void MarkCompletedOnce() {}
    virtual void ReportMessage(const char*) {}
    virtual void CheckDiskSpace() {}
    virtual void Log(const std::string&) {}
    virtual bool IsTestMode() const { return false; }
    virtual void TestModeLog(const std::string&) {}
    virtual bool RestartEnabled() const { return false; }
    virtual std::string InfoHash() const { return std::string(20, '\0'); }
    // The piece-state name (ending ".meta") the temporary file is named after.
    virtual std::string PieceStateName() const { return "download.meta"; }
};

// The download report's counters the wrapper raises.
struct PieceReportCounters {
    uint32_t badFromPeers = 0;
    uint32_t badFromHttp = 0;
    uint32_t badFromStreaming = 0;
    uint32_t badPieces = 0;
    uint32_t rechecks = 0;
};

class StorageWrapper {
public:
    enum Source : uint32_t { kSourcePeers = 0, kSourceHttp = 1, kSourceStreaming = 2 };
    // Session states the wrapper sets or reads.
    static constexpr uint32_t kStateChecking = 2;
    static constexpr uint32_t kStateRunning = 3;
    static constexpr uint32_t kStateComplete = 4;
    static constexpr uint32_t kStateRechecking = 6;
    // Conditions it raises: bad HTTP data, and data on disk that failed its check.
    static constexpr uint32_t kConditionBadHttp = 5;
    static constexpr uint32_t kConditionBadData = 10;

    struct Options {
        uint32_t blockSize = 16384;
        uint32_t storageValue = 3;
        bool checkHashes = true;
        const std::atomic<uint8_t>* stopFlag = nullptr;  // the session's, raised on another thread
        bool slow = false;
        bool saveEnabled = true;
        PieceReportCounters* report = nullptr;
        // The start-up check's pause per piece (250 ms with slow), to leave the machine
        // responsive; benchmarks set 0.
        uint32_t checkPauseMs = 1;
    };

    StorageWrapper() = default;
    ~StorageWrapper();
    StorageWrapper(const StorageWrapper&) = delete;
    StorageWrapper& operator=(const StorageWrapper&) = delete;

    // Checks the data on disk (or restores it from the piece-state block). False when the
    // download completed but its files could not take their final names.
    [[nodiscard]] bool Initialize(StorageSession& session, Storage& storage, const std::string& hashes,
                                  int64_t pieceLength, const Options& options);

    void UpdateProgress();
    uint32_t PieceCount() const { return m_pieceCount; }
    uint32_t PieceSize(PieceIndex piece) const;
    int64_t GetAmountLeft() const { return m_amountLeft; }
    int64_t GetTotalLength() const { return m_totalLength; }
    bool HasPiece(PieceIndex piece) const { return m_have.Get(piece); }
    bool IsVerified(PieceIndex piece) const { return m_verified[piece.Index()]; }
    bool HasAnything() const { return m_amountLeft < m_totalLength; }
    bool IsEndgame() const { return m_endgame; }
    bool WriteFailed() const { return m_writeFailed; }
    bool RestartNeeded() const { return m_restartNeeded; }
    void ClearRestartNeeded() { m_restartNeeded = false; }
    std::vector<uint8_t> GetHaveBits() const { return m_have.Bytes(); }
    bool HasInactiveBlocks(PieceIndex piece) const;
    uint32_t InactiveBlockCount(PieceIndex piece) const;
    bool WasBad(PieceIndex piece) const { return m_badCounts[piece.Index()] > 0; }
    bool MayRequestFromHttp(PieceIndex piece) const;
    // Peers have block requests of the piece outstanding.
    bool IsRequested(PieceIndex piece) const { return m_activeCounts[piece.Index()] > 0; }
    void SetSlowWrite(bool slow) { m_slowWrite = slow; }
    void SetSlowCheck(bool slow) { m_slowCheck = slow; }
    void SetCurrentSource(Source source) { m_currentSource = source; }
    const SlotMap& Slots() const { return m_slots; }
    const std::deque<SlotIndex>& Holes() const { return m_holes; }

    BlockRequest NewRequest(PieceIndex piece);
    void RequestLost(PieceIndex piece, uint32_t begin, uint32_t length);
    // A block (or the whole piece) from the current source. False when it was dropped or the
    // piece failed its check.
    [[nodiscard]] bool PieceReceived(PieceIndex piece, uint32_t begin, const void* data, uint32_t length,
                                     bool alreadyStored);

    // A block of a present piece for a peer; a piece not verified since start is hashed first.
    [[nodiscard]] bool ReadBlockForUpload(PieceIndex piece, uint32_t begin, uint32_t length, std::string& out);
    // Reads at slot × piece length + offset (length 0: the slot's piece size). A present piece
    // placed at the slot is verified first when it was restored unhashed; a piece that fails is
    // reset and the read fails.
    [[nodiscard]] bool ReadPiece(std::string& out, SlotIndex slot, uint32_t offset, uint32_t length);
    int32_t ReadPieceRange(SlotIndex slot, void* buffer, uint32_t offset, uint32_t length, uint32_t flags);
    std::vector<PieceIndex> PiecesOfFileRange(File::Handle handle, int64_t offset, int64_t length) const;

    void BadPiece(PieceIndex piece, const std::string& digest);
    void ResetPiece(PieceIndex piece, bool discardOnly, bool quiet);
    void MarkBadFromHttp(PieceIndex piece);
    void ClearBadMarks(PieceIndex piece);

    // The piece-state block: built and handed to the storage, or restored from it.
    [[nodiscard]] bool SaveMetaData();
    [[nodiscard]] bool LoadMetaData();
    [[nodiscard]] bool MakeTempPath(char* buffer, size_t capacity) const;

    // The slot map is a permutation of the pieces placed, and the amount left is what the missing
    // pieces hold; checked when each change starts and ends.
    void CheckInvariant() const;

private:
    struct PieceRecord {
        std::string lastBadHttpDigest;
        uint32_t httpBadCount = 0;
        uint32_t resetCount = 0;
        int64_t httpRetryTime = 0;  // monotonic milliseconds
    };

    int64_t SlotOffset(SlotIndex slot) const { return int64_t(slot.Value()) * m_pieceLength; }
    uint32_t SlotSize(SlotIndex slot) const { return PieceSize(PieceOfOwnSlot(slot)); }
    void ResetBlocks(PieceIndex piece);
    void MarkPresent(PieceIndex piece, bool hashed);
    void CheckExisting();
    [[nodiscard]] bool Allocate(PieceIndex piece);
    // The piece takes its own slot, and the piece whose data lies there moves to the free slot;
    // with nothing at its own slot the piece takes the free slot.
    [[nodiscard]] bool PlaceAtOwnSlot(PieceIndex piece, SlotIndex free);
    // A slot's bytes (its piece's size) into the read buffer; false when a read failed, whose
    // part reads as zeros.
    bool ReadSlot(SlotIndex slot);
    [[nodiscard]] bool WriteReadBytes(SlotIndex slot);
    [[nodiscard]] bool MoveSlot(SlotIndex from, SlotIndex to);
    [[nodiscard]] bool FillSlot(SlotIndex slot);
    [[nodiscard]] bool VerifyPresent(PieceIndex piece, bool discardOnFailure);
    [[nodiscard]] bool WriteBlock(PieceIndex piece, uint32_t begin, const void* data, uint32_t length);
    [[nodiscard]] bool WriteAtSlot(PieceIndex piece, SlotIndex slot, const void* data, uint32_t length);
    std::string HashOfSlot(SlotIndex slot, uint32_t length, bool& readOk);
    void CompletePiece(PieceIndex piece);
    [[nodiscard]] bool CheckAfterFinish();
    [[nodiscard]] bool Finish();
    std::vector<uint8_t>& TakeBuffer(PieceIndex piece);
    void ReleaseBuffer(PieceIndex piece);
    void UndoLoad();
    void Pause(uint32_t milliseconds) const;
    bool Stopped() const { return m_options.stopFlag && m_options.stopFlag->load() != 0; }
    std::string Hash(PieceIndex piece) const { return m_hashes.substr(piece.Index() * 20, 20); }

    Storage* m_storage = nullptr;
    StorageSession* m_session = nullptr;
    Options m_options;
    uint32_t m_pieceLength = 0;
    uint32_t m_pieceCount = 0;
    int64_t m_totalLength = 0;
    int64_t m_amountInactive = 0;
    int64_t m_amountLeft = 0;
    bool m_endgame = false;
    bool m_writeFailed = false;
    bool m_restartNeeded = false;
    std::vector<uint32_t> m_activeCounts;
    Bitfield m_have;
    std::string m_hashes;
    std::vector<bool> m_verified;
    std::vector<std::deque<BlockRequest>> m_inactive;
    std::vector<bool> m_unsplit;  // never split into blocks: every block still to request
    SlotMap m_slots;
    std::vector<uint32_t> m_badCounts;
    std::deque<SlotIndex> m_holes;
    bool m_slowWrite = false;
    bool m_slowCheck = false;
    bool m_saveEnabled = false;
    uint32_t m_httpMarked = 0;
    uint32_t m_badMarked = 0;
    uint32_t m_newBadHttpData = 0;
    bool m_hadBadData = false;
    std::vector<PieceRecord> m_records;
    Source m_currentSource = kSourcePeers;
    std::map<PieceIndex, std::vector<uint8_t>> m_buffers;
    std::vector<std::vector<uint8_t>> m_pool;
    std::string m_readBuffer;  // a slot's bytes read back or moved
};
