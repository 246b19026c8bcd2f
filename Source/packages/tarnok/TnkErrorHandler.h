#pragma once
// What a member does when it meets damaged or unreadable data: the ordinary handler fails the
// operation, the repair handler reads past sectors that cannot be decoded and remembers them.
#include <cstdint>
#include <vector>

namespace System_Tarnok {
struct IOUnit;
}

namespace Halvorix::Tarnok {

class TnkErrorHandler {
public:
    virtual ~TnkErrorHandler() = default;
    // Each returns true to go on, false to fail the operation.
    virtual bool OnSectorTableUnreadable(System_Tarnok::IOUnit* unit);
    virtual bool OnSectorChecksumsUnusable(System_Tarnok::IOUnit* unit);
    virtual bool OnSectorDamaged(uint32_t sector);
    virtual bool OnStoredReadFailed(System_Tarnok::IOUnit* unit, void* buffer, uint64_t position, uint32_t count);
    virtual bool OnEntryReadFailed(System_Tarnok::IOUnit* unit, void* buffer, uint64_t position, uint32_t count);
    virtual bool OnEntryWriteFailed(System_Tarnok::IOUnit* unit, const void* buffer, uint64_t position);
    virtual bool GetDamagedSectors(std::vector<uint32_t>* sectors);
};

class TnkRepairErrorHandler : public TnkErrorHandler {
public:
    bool OnSectorDamaged(uint32_t sector) override;
    bool GetDamagedSectors(std::vector<uint32_t>* sectors) override;

private:
    std::vector<uint32_t> m_sectors;
};

}  // namespace Halvorix::Tarnok
