/*
 * The base handler answers false to every kind of damage, so the operation fails; the repair
 * handler overrides only the two damaged-sector methods, so unreadable tables and failed reads or
 * writes still stop it.
 */
#include "packages/tarnok/TnkErrorHandler.h"

namespace Halvorix::Tarnok {

bool TnkErrorHandler::OnSectorTableUnreadable(System_Tarnok::IOUnit*) {
    return false;
}
bool TnkErrorHandler::OnSectorChecksumsUnusable(System_Tarnok::IOUnit*) {
    return false;
}
bool TnkErrorHandler::OnSectorDamaged(uint32_t) {
    return false;
}
bool TnkErrorHandler::OnStoredReadFailed(System_Tarnok::IOUnit*, void*, uint64_t, uint32_t) {
    return false;
}
bool TnkErrorHandler::OnEntryReadFailed(System_Tarnok::IOUnit*, void*, uint64_t, uint32_t) {
    return false;
}
bool TnkErrorHandler::OnEntryWriteFailed(System_Tarnok::IOUnit*, const void*, uint64_t) {
    return false;
}
bool TnkErrorHandler::GetDamagedSectors(std::vector<uint32_t>*) {
    return false;
}

// Sectors stay in the order reported, and one reported twice is listed twice.
bool TnkRepairErrorHandler::OnSectorDamaged(uint32_t sector) {
    m_sectors.push_back(sector);
    return true;
}

bool TnkRepairErrorHandler::GetDamagedSectors(std::vector<uint32_t>* sectors) {
    *sectors = m_sectors;
    return true;
}

}  // namespace Halvorix::Tarnok
