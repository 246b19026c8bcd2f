/*
 * Translates between a locale's index, its text and its component code by searching one fixed
 * table, whose order defines the indexes.
 */
#include "App/Locales.h"

#include "Product/Product.h"
#include "Shared/Version/ComponentVersion.h"
#include "System/String/String.h"

namespace Launcher {

namespace {

// The position is the index, "enGB" being 2, so reordering changes what a stored index means. An
// entry too few would leave a null pointer that the searches then use.
const char* const kLocaleCodes[kLocaleCount] = {"enUS", "deDE", "enGB", "esES", "esMX", "enSG", "frFR", "itIT", "jaJP",
                                                "koKR", "plPL", "ptBR", "ruRU", "zhCN", "zhTW", "enCN", "enTW"};

}  // namespace

int32_t LocaleCodeToIndex(const char* code) {
    for (int32_t index = 0; index < kLocaleCount; ++index) {
        if (String::EqualsNoCase(code, kLocaleCodes[index]))
            return index;
    }
    return kNoLocale;
}

const char* LocaleIndexToCode(int32_t index) {
    // The lower bound also catches kNoLocale, so a failed search result can be passed in
    // unchecked.
    if (index < 0 || index >= kLocaleCount)
        return "xxXX";
    return kLocaleCodes[index];
}

int32_t LocaleComponentToIndex(uint32_t componentCode) {
    for (int32_t index = 0; index < kLocaleCount; ++index) {
        // Each text is packed into its integer form, so the comparison is between numbers.
        if (Version::CodeToInt(Version::StringToCode(kLocaleCodes[index])) == componentCode)
            return index;
    }
    return kNoLocale;
}

void ListSupportedLocales(std::vector<int32_t>& out) {
    for (int32_t index = 0; index < kLocaleCount; ++index) {
        // Appends to the list without clearing it first.
        if (GetProduct()->IsSupported(index))
            out.push_back(index);
    }
}

}  // namespace Launcher
