/*
 * Stores, loads and deletes registry values under one of two base keys, in the current user's or
 * the machine's hive. The public functions check their arguments and hand over to shared helpers,
 * which join base key and key name into one path. A write goes to a single root, a read stops at
 * the first root that yields the value, and a deletion tries every root the flags allow. Saving,
 * loading and deleting return false on failure and leave the reason in the thread's last error.
 */
#include "Shared/KRegCompat/KRegCompat_Win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/File/FileSecurity.h"
#include "Platform/Core/LastError.h"
#include "Platform/Registry/Registry.h"
#include "System/String/String.h"

const char* const KREGCOMPAT_SECURE_SDDL =
    "D:(A;OICI;KA;;;BU)(A;ID;KA;;;BA)(A;CIIOID;GA;;;BA)(A;ID;KA;;;SY)(A;CIIOID;GA;;;SY)(A;CIIOID;GA;;;CO)";

namespace {

constexpr size_t kBaseKeyCapacity = 260;
constexpr size_t kKeyPathCapacity = 260;  // 259 characters and the terminator
constexpr size_t kNumberBuffer = 256;
constexpr size_t kTextBuffer = 8192;
constexpr REGSAM kWriteAccess = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;  // 0x2001F
constexpr REGSAM kDeleteRootAccess = KEY_READ | DELETE;                         // 0x30019
constexpr REGSAM kDeleteValueAccess = KEY_READ | KEY_SET_VALUE;                 // 0x2001B

// An overlong path is cut to 259 characters, not refused. The Kettlemoor base takes 20 of them, so
// 239 characters of keyName survive there.
std::string KeyPath(uint8_t flags, const char* keyName) {
    char base[kBaseKeyCapacity];
    KRegCompatGetBaseKey(flags, base);
    std::string path = std::string(base) + keyName;
    if (path.size() >= kKeyPathCapacity)
        path.resize(kKeyPathCapacity - 1);
    return path;
}

// Registry functions return their error code instead of setting the last error, so it is copied
// there. The constant false lets callers return the result directly.
bool Fail(LONG error) {
    SetLastError(static_cast<DWORD>(error));
    return false;
}

// An empty value name would address the key's default value and an empty key name the base key
// itself, so both are refused like null.
bool ValidNames(const char* keyName, const char* valueName) {
    if (!keyName || !*keyName || !valueName || !*valueName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

// Creates the key, with missing parents, or opens the existing one. The secure descriptor matters
// only on creation: a key that already exists keeps the security it has.
bool KRegCompatWriteValue(uint8_t flags, const char* keyName, const char* valueName, DWORD type, const BYTE* data,
                          DWORD size, bool secure) {
    const std::string path = KeyPath(flags, keyName);
    SECURITY_ATTRIBUTES attributes{};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (secure) {
        String::WideBuffer sddl(KREGCOMPAT_SECURE_SDDL);
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
            return false;
        attributes = {12, descriptor, FALSE};
    }
    // Only the machine bit picks the root here; without it the write goes to the current user.
    HKEY root = (flags & KREGCOMPAT_MACHINE_ONLY) ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    HKEY key = nullptr;
    LONG error = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, kWriteAccess,
                                 secure ? &attributes : nullptr, &key, nullptr);
    if (descriptor)
        LocalFree(descriptor);  // nothing keeps it once the key exists
    if (error != ERROR_SUCCESS)
        return Fail(error);
    String::WideBuffer wideName(valueName);
    error = RegSetValueExW(key, wideName, 0, type, data, size);
    // The result is already held in error, so closing the key cannot disturb what Fail reports.
    RegCloseKey(key);
    return error == ERROR_SUCCESS ? true : Fail(error);
}

// The current user's value hides the machine's value of the same name. When no root yields it, the
// reported error is that of the last root tried, so normally the machine's.
bool KRegCompatReadValue(const char* keyName, const char* valueName, uint8_t flags, DWORD* type, BYTE* data,
                         DWORD capacity, DWORD* size) {
    *type = REG_DWORD;
    *size = 0;
    const std::string path = KeyPath(flags, keyName);
    // Stays the result when both restricting bits are set, because the loop then skips both roots.
    LONG error = static_cast<LONG>(ERROR_CANTOPEN);
    const HKEY roots[2] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
    const bool allowed[2] = {(flags & KREGCOMPAT_MACHINE_ONLY) == 0, (flags & KREGCOMPAT_USER_ONLY) == 0};
    String::WideBuffer wideName(valueName);
    for (int i = 0; i < 2; ++i) {
        if (!allowed[i])
            continue;
        HKEY key = nullptr;
        error = RegOpenKeyExA(roots[i], path.c_str(), 0, KEY_READ, &key);
        if (error != ERROR_SUCCESS)
            continue;
        // The query overwrites length with the size found, so it starts from the full capacity for
        // each root. A value larger than that counts as a failure, and the next root is tried.
        DWORD length = capacity;
        error = RegQueryValueExW(key, wideName, nullptr, type, data, &length);
        RegCloseKey(key);
        if (error == ERROR_SUCCESS) {
            *size = length;
            return true;
        }
    }
    return Fail(error);
}

// The roots a deletion tries, and the code it reports: the current user's failure first.
template <class Attempt>
bool DeleteFromRoots(uint8_t flags, Attempt attempt) {
    // ERROR_SUCCESS also stands for a root that was not tried, which the checks below rely on.
    LONG userError = ERROR_SUCCESS, machineError = ERROR_SUCCESS;
    bool deleted = false;
    if ((flags & KREGCOMPAT_MACHINE_ONLY) == 0) {
        userError = attempt(HKEY_CURRENT_USER);
        deleted |= userError == ERROR_SUCCESS;
    }
    if ((flags & KREGCOMPAT_USER_ONLY) == 0) {
        machineError = attempt(HKEY_LOCAL_MACHINE);
        deleted |= machineError == ERROR_SUCCESS;
    }
    // One successful root is enough: a user result of 2 (not found) with a machine success returns
    // true. With 2 from the user and 5 (access denied) from the machine, 2 is reported.
    if (deleted)
        return true;
    if (userError == ERROR_SUCCESS && machineError == ERROR_SUCCESS)
        return Fail(static_cast<LONG>(ERROR_CANTOPEN));  // both bits: no root was tried
    return Fail(userError != ERROR_SUCCESS ? userError : machineError);
}

LONG CountContents(HKEY key, DWORD& subKeys, DWORD& values) {
    return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                            nullptr, nullptr);
}

// Deletes the value, then climbs from its key towards the root, removing keys left with neither
// subkeys nor values. For Software\Kettlemoor\App\Sub that is Sub, then App, and so on until a key
// still holds something; the base key gets no exception. An error during the climb is returned
// although the value is already gone. The path is taken by value because it is shortened on the
// way.
LONG DeleteValueAndEmptyKeys(HKEY root, std::string path, const WCHAR* valueName) {
    HKEY key = nullptr;
    LONG error = RegOpenKeyExA(root, path.c_str(), 0, kDeleteValueAccess, &key);
    if (error != ERROR_SUCCESS)
        return error;
    error = RegDeleteValueW(key, valueName);
    DWORD subKeys = 0, values = 0;
    if (error == ERROR_SUCCESS)
        error = CountContents(key, subKeys, values);
    // The handle is closed before the key is deleted, since a deleted key lingers until its last
    // handle is closed.
    RegCloseKey(key);
    while (error == ERROR_SUCCESS && subKeys == 0 && values == 0) {
        if ((error = RegDeleteKeyA(root, path.c_str())) != ERROR_SUCCESS)
            break;
        const size_t cut = path.rfind('\\');
        // No separator left means the topmost component was just deleted, so there is no parent to
        // look at.
        if (cut == std::string::npos)
            break;
        path.resize(cut);
        if ((error = RegOpenKeyExA(root, path.c_str(), 0, kDeleteValueAccess, &key)) != ERROR_SUCCESS)
            break;
        error = CountContents(key, subKeys, values);
        RegCloseKey(key);
    }
    return error;
}

}  // namespace

// The buffer must hold kBaseKeyCapacity (260) bytes, because that constant, not the real size,
// bounds the write.
void KRegCompatGetBaseKey(uint8_t flags, char* buffer) {
    std::snprintf(buffer, kBaseKeyCapacity, "%s",
                  (flags & KREGCOMPAT_KETTLEMOOR) ? "Software\\Kettlemoor\\" : "Software\\Halvorix Entertainment\\");
}

bool KRegCompatSaveNumber(const char* keyName, const char* valueName, uint8_t flags, uint32_t value, bool secure) {
    if (!ValidNames(keyName, valueName))
        return false;
    return KRegCompatWriteValue(flags, keyName, valueName, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                sizeof(value), secure);
}

bool KRegCompatSaveString(const char* keyName, const char* valueName, uint8_t flags, const char* text, bool secure) {
    if (!ValidNames(keyName, valueName))
        return false;
    // Null is refused, but an empty text is stored as an empty string.
    if (!text) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    String::WideBuffer wide(text);
    // The registry counts bytes, so the length in units is multiplied by the unit size.
    return KRegCompatWriteValue(flags, keyName, valueName, REG_SZ, reinterpret_cast<const BYTE*>(wide.Get()),
                                static_cast<DWORD>(wide.Length() * sizeof(WCHAR)), secure);
}

bool KRegCompatSaveStringEx(const char* keyName, const char* valueName, uint8_t flags, const char* text, bool secure) {
    return KRegCompatSaveString(keyName, valueName, flags, text, secure);
}

bool KRegCompatLoadNumber(const char* keyName, const char* valueName, uint8_t flags, uint32_t* value) {
    // value is checked here because ValidNames covers only the names; it is written only on
    // success.
    if (!ValidNames(keyName, valueName) || !value) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Two spare zero bytes: a stored text without its terminator still ends.
    std::vector<WCHAR> units(kNumberBuffer / sizeof(WCHAR) + 1, 0);
    BYTE* data = reinterpret_cast<BYTE*>(units.data());
    DWORD type = 0, size = 0;
    if (!KRegCompatReadValue(keyName, valueName, flags, &type, data, kNumberBuffer, &size))
        return false;
    // The registry does not enforce a size for REG_DWORD, so a shorter one is turned away instead
    // of reading bytes that were never stored.
    if (type == REG_DWORD && size >= sizeof(uint32_t)) {
        std::memcpy(value, data, sizeof(uint32_t));
        return true;
    }
    // Base 0 lets the text choose its notation: "31" and "0x1F" both give 31, while "010" is octal
    // and gives 8. Text that does not start with a number gives 0 and still counts as success.
    if (type == REG_SZ) {
        char narrow[kNumberBuffer];
        String::WideToUtf8Z(narrow, sizeof(narrow), units.data());
        *value = static_cast<uint32_t>(std::strtoul(narrow, nullptr, 0));
        return true;
    }
    // Another type ends the load here. The machine root is not tried after a user value of the
    // wrong type, since the read itself succeeded.
    SetLastError(ERROR_INVALID_DATA);
    return false;
}

// Accepts texts of up to 8192 stored bytes; a longer one fails in the read. The caller's buffer
// may be smaller than that, so its size goes to the conversion.
bool KRegCompatLoadString(const char* keyName, const char* valueName, uint8_t flags, char* buffer, size_t size) {
    if (!ValidNames(keyName, valueName) || !buffer || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // A spare zero unit: a stored text without its terminator still ends.
    std::vector<WCHAR> units(kTextBuffer / sizeof(WCHAR) + 1, 0);
    BYTE* bytes = reinterpret_cast<BYTE*>(units.data());
    DWORD type = 0, length = 0;
    if (!KRegCompatReadValue(keyName, valueName, flags, &type, bytes, kTextBuffer, &length))
        return false;
    if (type == REG_SZ) {
        String::WideToUtf8Z(buffer, size, units.data());
        return true;
    }
    // A number is returned as unsigned decimal text, so 0xFFFFFFFF reads as 4294967295, and is cut
    // if the buffer is too short.
    if (type == REG_DWORD && length >= sizeof(uint32_t)) {
        uint32_t number;
        std::memcpy(&number, bytes, sizeof(number));
        std::snprintf(buffer, size, "%u", number);
        return true;
    }
    SetLastError(ERROR_INVALID_DATA);
    return false;
}

// Without a size argument, the caller's buffer must hold at least KREGCOMPAT_SHORT_BUFFER bytes.
bool KRegCompatLoadString(const char* keyName, const char* valueName, uint8_t flags, char* buffer) {
    return KRegCompatLoadString(keyName, valueName, flags, buffer, KREGCOMPAT_SHORT_BUFFER);
}

bool KRegCompatDeleteKey(const char* keyName, uint8_t flags) {
    if (!keyName || !*keyName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The check above matters here: with an empty name this path would be the base key, and the
    // deletion would aim at that.
    const std::string path = KeyPath(flags, keyName);
    return DeleteFromRoots(flags, [&](HKEY root) {
        HKEY opened = nullptr;
        LONG error = RegOpenKeyExA(root, nullptr, 0, kDeleteRootAccess, &opened);
        if (error != ERROR_SUCCESS)
            return error;
        // RegDeleteKeyA removes a key together with its values but fails when it has subkeys, so
        // only a leaf key can be deleted this way.
        error = RegDeleteKeyA(opened, path.c_str());
        RegCloseKey(opened);
        return error;
    });
}

bool KRegCompatDeleteValue(const char* keyName, const char* valueName, uint8_t flags) {
    if (!ValidNames(keyName, valueName))
        return false;
    const std::string path = KeyPath(flags, keyName);
    String::WideBuffer wideName(valueName);
    // Each root gets its own copy of path, so the climb in the user's hive does not shorten the
    // one for the machine's.
    return DeleteFromRoots(flags, [&](HKEY root) { return DeleteValueAndEmptyKeys(root, path, wideName); });
}
