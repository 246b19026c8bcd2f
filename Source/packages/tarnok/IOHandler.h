#pragma once
// The IO handlers of archive members: where a member's stored bytes lie, how they are cut into
// sectors, deciphered, checked and decoded on reading, and compressed and placed on writing.
#include <cstdint>
#include <memory>
#include <vector>

#include "packages/tarnok/IOUnit.h"

namespace System_Tarnok {

class IOHandler {
public:
    explicit IOHandler(IOUnit* unit);
    virtual ~IOHandler();
    IOHandler(const IOHandler&) = delete;
    IOHandler& operator=(const IOHandler&) = delete;

    virtual bool Read(void* buffer, uint64_t position, uint32_t* count);
    virtual bool FirstRead(void* buffer, uint64_t position, uint32_t* count);
    virtual bool Write(const void* buffer, uint64_t position, uint32_t count);
    virtual bool Finish();
    virtual uint32_t ClampRead(uint32_t count, IOUnit* unit, uint64_t position);
    virtual void RefreshBase();
    virtual bool Grow();
    virtual bool ReadStored(void* buffer, uint64_t position, uint32_t count);
    virtual bool WriteStored(const void* buffer, uint64_t position, uint32_t count);

    // Reads stored bytes from another archive file from now on.
    void Retarget(IOUnit* archiveFile, uint64_t basePosition);

    // Builds the handler a member's open asks for inside the unit's own allocation.
    static IOHandler* Construct(IOUnit* unit, uint32_t openFlags);
    static size_t LargestSize();

protected:
    bool RawRead(void* buffer, uint64_t absolute, uint32_t count);
    bool RawWrite(const void* buffer, uint64_t absolute, uint32_t count);
    void RewriteEntry();
    bool MustMove() const;
    static void ClearDigests(Halvorix::Tarnok::BlockEntry* entry);

    IOUnit* m_unit;
    IOUnit* m_archiveFile;  // counted reference
    int64_t m_base;         // negative until the member is placed
};

// A stored member, read only.
class TarnokReadHandler : public IOHandler {
public:
    using IOHandler::IOHandler;
    bool Read(void* buffer, uint64_t position, uint32_t* count) override;
    bool Write(const void* buffer, uint64_t position, uint32_t count) override;
    uint32_t ClampRead(uint32_t count, IOUnit* unit, uint64_t position) override;
};

// A stored member written sequentially.
class TarnokReadWriteHandler : public TarnokReadHandler {
public:
    using TarnokReadHandler::TarnokReadHandler;
    bool Write(const void* buffer, uint64_t position, uint32_t count) override;
    bool Finish() override;

protected:
    bool Place(uint64_t bytes);
    uint64_t WrittenLength() const;
    uint32_t m_written = 0;
};

// A stored member rewritten whole, in place.
class TarnokInPlaceReadWriteHandler : public TarnokReadWriteHandler {
public:
    using TarnokReadWriteHandler::TarnokReadWriteHandler;
    bool Write(const void* buffer, uint64_t position, uint32_t count) override;
    bool Finish() override { return true; }
};

// A member stored in compressed sectors, read only.
class SectorReadHandler : public TarnokReadHandler {
public:
    explicit SectorReadHandler(IOUnit* unit);
    ~SectorReadHandler() override;
    bool Read(void* buffer, uint64_t position, uint32_t* count) override;
    bool FirstRead(void* buffer, uint64_t position, uint32_t* count) override;
    bool Write(const void* buffer, uint64_t position, uint32_t count) override;
    uint32_t ClampRead(uint32_t count, IOUnit* unit, uint64_t position) override;

    uint32_t SectorCount() const { return m_sectorCount; }

protected:
    bool LoadTables();
    bool ReadAligned(uint8_t* buffer, uint32_t position, uint32_t count);
    bool LoadSectorBuffer(uint32_t sector);
    bool DecodeSector(uint8_t* destination, uint8_t* stored, uint32_t storedSize, uint32_t expected, uint32_t sector);
    uint32_t ExpectedSize(uint32_t sector) const;

    uint32_t m_sectorSize = 0;
    uint32_t m_fileKey = 0;
    bool m_encrypted = false;
    bool m_explode = false;
    bool m_tablesLoaded = false;
    uint32_t* m_table = nullptr;  // n + 2 entries
    std::unique_ptr<uint32_t[]> m_ownedTable;
    std::unique_ptr<uint32_t[]> m_checksums;
    uint32_t m_sectorCount = 0;
    std::unique_ptr<uint8_t[]> m_sectorBuffer;
    Halvorix::Tarnok::SectorIndex m_bufferedSector;  // none while the buffer holds no sector
    std::vector<uint8_t> m_explodeInput;
};

// A member compressed sector by sector while it is written sequentially.
class SectorReadWriteHandler : public SectorReadHandler {
public:
    explicit SectorReadWriteHandler(IOUnit* unit);
    ~SectorReadWriteHandler() override;
    bool Write(const void* buffer, uint64_t position, uint32_t count) override;
    bool Finish() override;
    bool Grow() override;
    bool WriteStored(const void* buffer, uint64_t position, uint32_t count) override;

protected:
    void Begin(uint64_t fileSize);
    // Takes the archive's append position for the member when it has none yet.
    bool Place();
    // An encrypted member's key depends on where it lies and, when adjusted, on its file size.
    uint32_t KeyFor(uint64_t fileSize) const;
    // Enciphers the stored bytes of `count` sectors from `first` on, laid out from table entry `at`.
    void EncipherSectors(uint8_t* stored, uint32_t first, uint32_t count, uint32_t at) const;
    // Enciphers the sectors already written with the key of the member's final size.
    bool Rekey(uint32_t newKey);
    bool WriteTable(uint32_t n);
    // Compresses `count` sectors from `first` on, filling their table and checksum entries.
    bool CompressSectors(const uint8_t* data, uint32_t first, uint32_t count, uint32_t lastSize,
                         std::vector<uint8_t>* out);
    bool WriteSectors(const uint8_t* data, uint32_t first, uint32_t count, uint32_t lastSize);
    bool Complete();
    static uint32_t UnitSectorSize(uint64_t fileSize);

    const bool m_singleUnit;  // created as a single unit: one sector holds the whole file
    uint32_t m_written = 0;
    std::vector<uint16_t> m_methods;
    bool m_placed = false;
    bool m_completed = false;
    uint32_t m_pending = 0;  // bytes of a partial sector in the sector buffer
};

// A compressed member rewritten whole, in place.
class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
public:
    using SectorReadWriteHandler::SectorReadWriteHandler;
    bool Write(const void* buffer, uint64_t position, uint32_t count) override;
    // A rewrite completes itself; closing without one leaves the member as it was.
    bool Finish() override { return true; }

private:
    bool Rewrite(const uint8_t* data, uint32_t count, bool move);
};

}  // namespace System_Tarnok
