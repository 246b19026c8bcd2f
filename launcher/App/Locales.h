#pragma once
// The launcher's locale table: 17 codes by index, as texts and as the four-byte codes that name
// the game's locale components.
#include <cstdint>
#include <string>
#include <vector>

namespace Launcher {

constexpr int32_t kLocaleCount = 17;
constexpr int32_t kNoLocale = -1;

// Letter case ignored; kNoLocale for an unknown code.
int32_t LocaleCodeToIndex(const char* code);
// "xxXX" for an unknown index.
const char* LocaleIndexToCode(int32_t index);
// The index of a four-byte component code among the locale codes, or kNoLocale.
int32_t LocaleComponentToIndex(uint32_t componentCode);
// Every index whose locale the product supports, in table order.
void ListSupportedLocales(std::vector<int32_t>& out);

}  // namespace Launcher
