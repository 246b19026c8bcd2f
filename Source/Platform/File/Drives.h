#pragma once
// Drives and volumes. A drive exists when its folder does (Path.h: C: always, Z: the host, any
// other letter once drives/<letter> is made under the machine root); its type, volume label and
// serial number come from a table that tests set. Without an entry C: and Z: are fixed disks
// labelled "System" and "Host" and any other drive is a fixed disk without a label.
#include <string>

#include "Platform/Core/Types.h"

#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

// Bit n for drive 'A' + n.
DWORD GetLogicalDrives();
// root is "X:\" (or "X:"); DRIVE_NO_ROOT_DIR for a drive that does not exist or any other text.
UINT GetDriveTypeW(LPCWSTR root);
// The label and serial number of the drive at root "X:\"; the file system is "NTFS" on fixed
// disks, "CDFS" on CD drives and "FAT32" otherwise. Buffers may be null; sizes are in characters.
// ERROR_PATH_NOT_FOUND for a drive that does not exist, ERROR_MORE_DATA when a text does not fit.
BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serialNumber,
                           LPDWORD maximumComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                           DWORD fileSystemNameSize);

namespace Platform {

struct DriveInfo {
    UINT type = DRIVE_FIXED;
    std::string label;  // UTF-8
    DWORD serialNumber = 0;
};

// Sets the drive's entry and makes its folder, so the drive exists.
void SetDrive(char letter, const DriveInfo& info);
// Forgets every entry (the folders stay).
void ResetDrives();

}  // namespace Platform
