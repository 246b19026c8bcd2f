#include "packages/tarnok/TnkSystem.h"

#include <cstring>
#include <vector>

#include "Platform/Core/LastError.h"
#include "System/Error/Error.h"
#include "System/String/String.h"

namespace Halvorix::Tarnok {

namespace {
constexpr uint32_t kArchiveLevel = 4;
constexpr uint32_t kFileLayerLevel = 1;
}  // namespace

// The records are kept in thread storage, whose use resets the system's own last error: that is
// kept, so that the caller of a failed write can still tell why (a full disk).
void ReportRecord(const char* text, uint32_t code) {
    const DWORD system = GetLastError();
    Error::Report(text, code, kArchiveLevel);
    SetLastError(system);
}

void ReportFileLayerRecord(const char* text, uint32_t code) {
    Error::SetLastError(code);
    Error::Report(text, code, kFileLayerLevel);
}

bool HasErrorRecord(uint32_t level, uint32_t code) {
    std::vector<const Error::Record*> records;
    if (!Error::CollectRecordsWithLevel(Error::GetRecords(), level, records))
        return false;
    if (code == 0xFFFFFFFF)
        return true;
    for (const Error::Record* r : records)
        if (r->code == code)
            return true;
    return false;
}

std::string JoinPath(const std::string& first, const std::string& second) {
    if (first.empty())
        return second;
    return String::JoinPathToString(first, second);
}

std::string WithTrailingSeparator(const std::string& path) {
    std::vector<char> buffer(path.size() + 2);
    std::memcpy(buffer.data(), path.c_str(), path.size() + 1);
    String::AddTrailingSeparator(buffer.data(), buffer.size(), 0);
    return buffer.data();
}

}  // namespace Halvorix::Tarnok
