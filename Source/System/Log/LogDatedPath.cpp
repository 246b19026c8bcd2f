// Log file paths stamped with the local date and time.
#include <cstdio>
#include <string>

#include "System/Log/Log.h"
#include "System/Time/Time.h"

namespace Log {

// Puts a date and time stamp in front of the last part of a file name and leaves the rest to
// MakeFilePath. Folders stay unstamped: in "runs/a.log" the stamp goes in at index 5, before
// "a.log". A null name fails and empties the destination.
bool MakeDatedPath(int channel, const char* fileName, char* destination, size_t capacity, bool createFolders) {
    if (!fileName) {
        if (destination && capacity) {
            destination[0] = 0;
        }
        return false;
    }
    const SYSTEMTIME now = Time::CoreTimeToSystemTime(Time::Now());
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d%02d%02d-%02d%02d%02d-", now.wYear % 100, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    std::string name = fileName;
    const size_t separator = name.find_last_of("/\\");
    const size_t namePart = separator == std::string::npos ? 0 : separator + 1;
    name.insert(namePart, stamp);
    return MakeFilePath(channel, name.c_str(), destination, capacity, createFolders);
}

}  // namespace Log
