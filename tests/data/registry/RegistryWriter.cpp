// A program for the registry crash tests: counts up the value "Count" under HKEY_CURRENT_USER\Crash,
// one change at a time and each with a text value that names the same number.
//
//   RegistryWriter                 until it is killed
//   RegistryWriter N [flush]       N counts; then, with "flush", RegFlushKey; then the file
//                                  "journal" in the machine root is deleted and "after" made
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/Registry/Registry.h"
#include "Platform/Core/Root.h"

namespace {

bool CountOnce(HKEY key, DWORD& count) {
    ++count;
    const std::string digits = std::to_string(count);
    const std::u16string text = u"number " + std::u16string(digits.begin(), digits.end());
    return RegSetValueExW(key, u"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * 2)) == 0 &&
           RegSetValueExW(key, u"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), sizeof(count)) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Crash", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
        return 1;
    DWORD count = 0, size = sizeof(count);
    if (RegQueryValueExW(key, u"Count", nullptr, nullptr, reinterpret_cast<BYTE*>(&count), &size) != 0)
        count = 0;
    if (argc < 2) {
        for (;;) {
            if (!CountOnce(key, count))
                return 2;
        }
    }
    for (long left = std::strtol(argv[1], nullptr, 10); left > 0; --left) {
        if (!CountOnce(key, count))
            return 2;
    }
    if (argc > 2 && std::strcmp(argv[2], "flush") == 0 && RegFlushKey(key) != 0)
        return 3;
    RegCloseKey(key);
    const std::string root = Platform::GetRootFolder();
    if (unlink((root + "/journal").c_str()) != 0)
        return 4;
    const int after = open((root + "/after").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    return after >= 0 && close(after) == 0 ? 0 : 5;
}
