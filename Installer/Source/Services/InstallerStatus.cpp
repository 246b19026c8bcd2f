/*
 * Helpers around the status type: a scan for failures in a list, the recognition of a full disk,
 * and the text that reports one. DiskFullText joins a localized sentence for the player with a
 * bracketed technical account.
 */
#include "Services/InstallerStatus.h"

#include <algorithm>
#include <cctype>

#include "Platform/Core/LastError.h"
#include "Services/Localization.h"
#include "Services/LocalizedTexts.h"
#include "Services/TextUtils.h"

bool ContainsFailure(const StatusList& list) {
    for (const InstallerStatus& status : list) {
        if (status.IsFailure()) {
            return true;
        }
    }
    return false;
}

bool IsDiskFull(uint32_t error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

// For 4096 bytes the room becomes (4096 + 99999) / 100000 * 100000 = 100000, shown as 0.1 MB.
// Unrounded it would read 0.0 MB.
std::string DiskFullText(const char* what, const std::string& name, uint64_t bytesNeeded, uint32_t error) {
    std::string subject = what;
    // The cast matters: toupper is undefined for a negative char, which a non-ASCII byte can be.
    if (!subject.empty())
        subject[0] = char(std::toupper(static_cast<unsigned char>(subject[0])));
    if (!name.empty())
        subject += " " + name;
    const std::string account =
        FormatString("%s could not be written to the disk: the disk is full, and %s needs %llu bytes there, Windows "
                     "error %u",
                     subject.c_str(), what, static_cast<unsigned long long>(bytesNeeded), unsigned(error));
    // The size texts show tenths of a megabyte: the room asked for is rounded up to one.
    const uint64_t room = (std::max<uint64_t>(bytesNeeded, 1) + 99999) / 100000 * 100000;
    const std::string written = name.empty() ? FormatLocalized("{TheRegistry}") : name;
    return FormatLocalized("{DiskIsFullWriting%sNeeds%s}", written.c_str(), FormatSize(room, false).c_str()) + " [" +
           account + "]";
}
