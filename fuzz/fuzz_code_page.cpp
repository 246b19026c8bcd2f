// Arbitrary bytes through the code-page conversions: the first byte picks the code page and the
// flags, the rest is converted to UTF-16 and back, and read again as UTF-16 units. The size a
// conversion asks for is the size it writes, and nothing is written past the capacity given.
#include <cstdlib>
#include <vector>

#include "FuzzInput.h"
#include "Platform/System/CodePage.h"

namespace {

void ToWide(UINT codePage, DWORD flags, const std::vector<uint8_t>& bytes) {
    const auto* source = reinterpret_cast<LPCSTR>(bytes.data());
    const int length = int(bytes.size());
    const int needed = MultiByteToWideChar(codePage, flags, source, length, nullptr, 0);
    if (needed <= 0)
        return;
    std::vector<WCHAR> wide(static_cast<size_t>(needed));
    if (MultiByteToWideChar(codePage, flags, source, length, wide.data(), needed) != needed)
        std::abort();
    if (needed > 1 && MultiByteToWideChar(codePage, flags, source, length, wide.data(), needed - 1) != 0)
        std::abort();  // one unit short must fail, not write past the end
}

void ToBytes(UINT codePage, DWORD flags, const WCHAR* units, int length) {
    const bool utf8 = codePage == CP_UTF8;
    BOOL usedDefault = FALSE;
    BOOL* used = utf8 ? nullptr : &usedDefault;
    const int needed = WideCharToMultiByte(codePage, flags, units, length, nullptr, 0, nullptr, used);
    if (needed <= 0)
        return;
    std::vector<char> bytes(static_cast<size_t>(needed));
    if (WideCharToMultiByte(codePage, flags, units, length, bytes.data(), needed, nullptr, used) != needed)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Input input(data, size);
    const uint8_t choice = input.Byte();
    const UINT codePage = (choice & 1) ? CP_UTF8 : CP_ACP;
    const DWORD toWideFlags = (choice & 2) ? MB_ERR_INVALID_CHARS : (choice & 4) ? MB_PRECOMPOSED : 0;
    const DWORD toBytesFlags = (choice & 8) ? (codePage == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS) : 0;
    const std::vector<uint8_t> rest = input.Rest();
    ToWide(codePage, toWideFlags, rest);

    std::vector<WCHAR> units(rest.size() / 2);
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = WCHAR(rest[2 * i] | rest[2 * i + 1] << 8);
    if (!units.empty())
        ToBytes(codePage, toBytesFlags, units.data(), int(units.size()));
    for (size_t at = 0; at < units.size();)
        at += Platform::DecodeUtf16(units.data() + at, units.size() - at).length;
    for (size_t at = 0; at < rest.size();)
        at += Platform::DecodeUtf8(rest.data() + at, rest.size() - at).length;
    return 0;
}
