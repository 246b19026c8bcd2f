/*
 * Opens the key for reading, queries the value as UTF-16 into a zero-filled buffer and converts
 * the result to UTF-8. A failed step answers an empty string.
 */
#include "Driver/RegistryValue.h"

#include <vector>

#include "System/String/String.h"

namespace Launcher {

std::string ReadRegistryValue(HKEY root, const char* key, const char* value, size_t capacity) {
    HKEY opened = nullptr;
    const String::WideBuffer keyName(key);
    if (RegOpenKeyExW(root, keyName.Get(), 0, KEY_READ, &opened) != ERROR_SUCCESS)
        return std::string();
    const String::WideBuffer valueName(value);
    std::vector<WCHAR> text(capacity + 1, 0);
    // The last WCHAR is left out of the size, so it stays zero and ends a text stored without its
    // terminator: capacity 256 offers 512 bytes of a 514-byte buffer.
    DWORD size = DWORD((text.size() - 1) * sizeof(WCHAR));
    DWORD type = 0;
    const LONG result = RegQueryValueExW(opened, value ? valueName.Get() : nullptr, nullptr, &type,
                                         reinterpret_cast<BYTE*>(text.data()), &size);
    (void)RegCloseKey(opened);
    if (result != ERROR_SUCCESS || type != REG_SZ)
        return std::string();
    std::vector<char> utf8(capacity > 0 ? capacity : 1, 0);
    (void)String::WideToUtf8Z(utf8.data(), utf8.size(), text.data());
    return utf8.data();
}

}  // namespace Launcher
