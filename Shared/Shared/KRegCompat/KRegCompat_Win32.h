#pragma once
// The programs' settings in the registry, below the base key "Software\Halvorix Entertainment\"
// (or "Software\Kettlemoor\"), for the current user or the whole machine. Every function returns
// false on failure with the registry's error code in the thread's last error (GetLastError).
//
// Flags: bit 0 current user only (reads and deletions skip the local machine), bit 1 the
// Kettlemoor base key, bit 2 local machine only (reads and deletions skip the current user, and
// writes go to the local machine). With neither, reads and deletions try the current user first
// and writes go to it; with both, nothing is tried and reads fail with ERROR_CANTOPEN.
#include <cstddef>
#include <cstdint>

constexpr uint8_t KREGCOMPAT_USER_ONLY = 0x01;
constexpr uint8_t KREGCOMPAT_KETTLEMOOR = 0x02;
constexpr uint8_t KREGCOMPAT_MACHINE_ONLY = 0x04;

// secure: keys the write creates let the Users group change them (recorded as a security
// descriptor; it never widens anything beyond those keys).
[[nodiscard]] bool KRegCompatSaveNumber(const char* keyName, const char* valueName, uint8_t flags, uint32_t value,
                                        bool secure);
[[nodiscard]] bool KRegCompatSaveString(const char* keyName, const char* valueName, uint8_t flags, const char* text,
                                        bool secure);
[[nodiscard]] bool KRegCompatSaveStringEx(const char* keyName, const char* valueName, uint8_t flags, const char* text,
                                          bool secure);
// A REG_DWORD as it is, or a REG_SZ as a number (0x hexadecimal, leading 0 octal, else decimal).
// A value of any other type fails with ERROR_INVALID_DATA and leaves the output unchanged.
[[nodiscard]] bool KRegCompatLoadNumber(const char* keyName, const char* valueName, uint8_t flags, uint32_t* value);
// A REG_SZ as UTF-8 text (cut to the buffer, always terminated), or a REG_DWORD printed with
// "%u". A value of any other type fails with ERROR_INVALID_DATA and leaves the buffer unchanged.
[[nodiscard]] bool KRegCompatLoadString(const char* keyName, const char* valueName, uint8_t flags, char* buffer,
                                        size_t size);
constexpr size_t KREGCOMPAT_SHORT_BUFFER = 261;
[[nodiscard]] bool KRegCompatLoadString(const char* keyName, const char* valueName, uint8_t flags, char* buffer);
// A key that still has subkeys is not deleted.
[[nodiscard]] bool KRegCompatDeleteKey(const char* keyName, uint8_t flags);
// Deletes the value, then every key it leaves empty, walking up (the base key too).
[[nodiscard]] bool KRegCompatDeleteValue(const char* keyName, const char* valueName, uint8_t flags);

// The base key for the flags into a buffer of 260 bytes.
void KRegCompatGetBaseKey(uint8_t flags, char* buffer);

// The security descriptor of keys that secure writes create.
extern const char* const KREGCOMPAT_SECURE_SDDL;
