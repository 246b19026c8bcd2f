// Drives from the machine root's drive folders and a table of their types and labels.
#include "Platform/File/Drives.h"

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <mutex>

#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"
#include "Platform/Core/Root.h"

namespace {

// Guards Table(); hold it for every access to the map.
std::mutex g_lock;
std::map<char, Platform::DriveInfo>& Table() {
    static std::map<char, Platform::DriveInfo> table;
    return table;
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// Expects an upper-case letter from A to Z. C and Z exist without a look at the disk; for D the
// folder is "drives/d" under the root.
bool DriveExists(char letter) {
    if (letter == 'C' || letter == 'Z')
        return true;
    const char lower = char(letter - 'A' + 'a');
    const std::string folder = std::string(Platform::GetRootFolder()) + "/drives/" + lower;
    struct stat status {};
    return stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The letter of "X:" or "X:\", 0 for any other text or a drive that does not exist.
char RootLetter(LPCWSTR root) {
    // Each character is read only after the one before it proved not to be the terminator, so a
    // short text is not overrun. "D:" and "D:\" pass, "D:\x" does not.
    if (!root || root[0] == 0 || root[1] != u':' ||
        (root[2] != 0 && !((root[2] == u'\\' || root[2] == u'/') && root[3] == 0)))
        return 0;
    // Wider characters are rejected before the narrowing, which would otherwise turn U+0143 into
    // 'C' (0x43).
    const char letter = root[0] < 128 ? Upper(char(root[0])) : 0;
    return letter >= 'A' && letter <= 'Z' && DriveExists(letter) ? letter : 0;
}

// Returns a copy, so the caller holds nothing of the map once the lock is released.
Platform::DriveInfo InfoOf(char letter) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto found = Table().find(letter);
    if (found != Table().end())
        return found->second;
    Platform::DriveInfo info;
    info.label = letter == 'C' ? "System" : letter == 'Z' ? "Host" : "";
    // Adding the letter gives each drive a different number: C gets 0x1D2C0043.
    info.serialNumber = 0x1D2C0000u + DWORD(letter);
    return info;
}

// Copies text with its terminator; false when capacity is too small.
bool CopyOut(const Platform::WideString& text, LPWSTR buffer, DWORD capacity) {
    // A null buffer means the caller does not want this text, which counts as success.
    if (!buffer)
        return true;
    // The terminator needs room too: "NTFS" takes a capacity of 5.
    if (capacity < text.size() + 1)
        return false;
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return true;
}

}  // namespace

DWORD GetLogicalDrives() {
    DWORD mask = 0;
    // C sets bit 2 and Z bit 25, so a machine with no other drives gives 0x02000004.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if (DriveExists(letter))
            mask |= 1u << (letter - 'A');
    }
    SetLastError(ERROR_SUCCESS);
    return mask;
}

UINT GetDriveTypeW(LPCWSTR root) {
    const char letter = RootLetter(root);
    return letter == 0 ? DRIVE_NO_ROOT_DIR : InfoOf(letter).type;
}

BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serialNumber,
                           LPDWORD maximumComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                           DWORD fileSystemNameSize) {
    const char letter = RootLetter(root);
    if (letter == 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // One copy serves the whole answer, so label, type and serial number belong together even if
    // SetDrive runs meanwhile.
    const Platform::DriveInfo info = InfoOf(letter);
    const char* system = info.type == DRIVE_FIXED ? "NTFS" : info.type == DRIVE_CDROM ? "CDFS" : "FAT32";
    // The label is copied first and may already be in its buffer when the file system name fails
    // to fit; the numeric outputs are untouched then.
    if (!CopyOut(Platform::ToWide(info.label), volumeName, volumeNameSize) ||
        !CopyOut(Platform::ToWide(system), fileSystemName, fileSystemNameSize)) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    if (serialNumber)
        *serialNumber = info.serialNumber;
    if (maximumComponentLength)
        *maximumComponentLength = 255;
    if (fileSystemFlags)
        *fileSystemFlags = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace Platform {

void SetDrive(char letter, const DriveInfo& info) {
    letter = Upper(letter);
    if (letter < 'A' || letter > 'Z')
        return;
    const std::string drives = std::string(GetRootFolder()) + "/drives";
    // mkdir makes one level at a time, so the parent comes first. Results are ignored, as the
    // folders may already exist.
    mkdir(drives.c_str(), 0700);
    // Z needs no folder, since DriveExists accepts it without one.
    if (letter != 'Z')
        mkdir((drives + "/" + char(letter - 'A' + 'a')).c_str(), 0700);
    std::lock_guard<std::mutex> hold(g_lock);
    Table()[letter] = info;
}

void ResetDrives() {
    std::lock_guard<std::mutex> hold(g_lock);
    // A drive whose folder remains still exists afterwards, and InfoOf answers for it with the
    // defaults.
    Table().clear();
}

}  // namespace Platform
