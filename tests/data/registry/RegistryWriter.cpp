// A program for the registry crash test: counts up the value "Count" under HKEY_CURRENT_USER\Crash,
// one change at a time and each with a text value that names the same number, until it is killed.
#include <cstdio>
#include <string>

#include "Platform/Registry.h"

int main() {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Crash", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
        return 1;
    DWORD count = 0, size = sizeof(count);
    if (RegQueryValueExW(key, u"Count", nullptr, nullptr, reinterpret_cast<BYTE*>(&count), &size) != 0)
        count = 0;
    for (;;) {
        ++count;
        const std::string digits = std::to_string(count);
        const std::u16string text = u"number " + std::u16string(digits.begin(), digits.end());
        if (RegSetValueExW(key, u"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * 2)) != 0 ||
            RegSetValueExW(key, u"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), sizeof(count)) != 0)
            return 2;
    }
}
