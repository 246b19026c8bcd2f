#pragma once
// Three small services of the system: the operating system's version and display name, whether
// the current user may read, write or execute a path, and a 16-byte identity of the machine.
#include <cstdint>
#include <string>

struct OSVersionInfo {
    enum : uint32_t { kPlatformWindows9x = 1, kPlatformNT = 2, kPlatformOther = 3 };
    uint32_t major;
    uint32_t minor;
    uint32_t reserved;  // not set by the reader
    uint32_t build;
    uint32_t servicePackMajor;
    uint32_t servicePackMinor;
    uint32_t platform;

    void Clear();  // the first six words; the platform kind is left
};

// The six words stay 0 when the version cannot be read.
void GetOSVersionInfo(OSVersionInfo& info);
std::string GetOSDisplayName(const OSVersionInfo& info);

// Access flags of CheckFileAccess.
constexpr uint32_t kAccessRead = 0x1;
constexpr uint32_t kAccessWrite = 0x2;
constexpr uint32_t kAccessExecute = 0x4;
// True when the current user has every requested access to the file or folder.
bool CheckFileAccess(const char* path, uint32_t flags);

// The record the identity is the SHA-1 of: 296 bytes, every byte not named below zero.
constexpr size_t kMachineRecordSize = 296;
struct MachineRecord {
    uint8_t bytes[kMachineRecordSize];
};
// Computer name (256 bytes), adapter address (6), hardware summary (16 at 264), physical memory
// (8 at 280); the 8 bytes at 288 once held free disk space and stay zero, so the identity does
// not change while the machine runs.
bool BuildMachineRecord(MachineRecord& record);
// The first 16 bytes of the SHA-1 of the record.
bool GetMachineId(uint8_t id[16]);
// The node field of a sequential UUID (a random one when the sequential kind is missing).
void GetMacAddress(uint8_t address[6]);
