/*
 * Finds message texts by key in the language of the Windows user. The first call builds one table
 * per locale from the compiled-in entries and selects the user's table; after that, look-ups only
 * read.
 */
#include "Glue/DownloaderMessages.h"

#include <cstring>

#include "Glue/DownloaderMessageData.h"
#include "Platform/System/UserInfo.h"

namespace {

// The tables' order.
constexpr const char* kLocales[DownloaderMessages::kLocaleCount] = {
    "enUS", "deDE", "enGB", "csCZ", "esES", "esMX", "frFR", "itIT",
    "jaJP", "koKR", "ruRU", "plPL", "ptBR", "zhCN", "zhTW",
};

// The order of the texts in each compiled-in entry.
constexpr const char* kColumns[DownloaderMessages::kLocaleCount] = {
    "enUS", "enGB", "deDE", "csCZ", "esES", "esMX", "frFR", "itIT",
    "jaJP", "koKR", "plPL", "ptBR", "ruRU", "zhCN", "zhTW",
};

// The whole Windows language identifier has to match: 2057 finds enGB, but an identifier not
// listed, such as 3081, leaves enUS.
struct LanguageLocale {
    uint16_t language;
    const char* locale;
};

constexpr LanguageLocale kLanguages[] = {
    {1042, "koKR"}, {2052, "zhCN"}, {2057, "enGB"}, {1028, "zhTW"}, {3082, "esES"}, {1049, "ruRU"}, {2058, "esMX"},
    {1029, "csCZ"}, {1036, "frFR"}, {1040, "itIT"}, {1031, "deDE"}, {1041, "jaJP"}, {1045, "plPL"}, {1046, "ptBR"},
};

int TableOf(const char* locale) {
    for (int i = 0; i < DownloaderMessages::kLocaleCount; ++i) {
        if (std::strcmp(kLocales[i], locale) == 0) {
            return i;
        }
    }
    // An unknown name falls back to table 0, which is enUS.
    return 0;
}

}  // namespace

DownloaderMessages& DownloaderMessages::Instance() {
    // A static local is initialised once even when several threads come first together, so no one
    // sees half-built tables.
    static DownloaderMessages* messages = [] {
        DownloaderMessages* built = new DownloaderMessages;
        built->Build();
        return built;
    }();
    return *messages;
}

void DownloaderMessages::Build() {
    for (auto& table : m_tables) {
        table.clear();
    }
    SelectLocale();
    // The empty key that ends the list shows as a zero first character.
    for (const char* const* entry = DownloaderMessageData(); **entry; ++entry) {
        const char* text = *entry;
        const std::string key = text;
        text += key.size() + 1;
        for (const char* column : kColumns) {
            // Entries and tables differ in order, so the name links them: the second text is enGB,
            // which belongs in table 2 and not 1.
            m_tables[TableOf(column)][key] = text;
            // Steps over the text and its zero byte; an empty text still takes up one byte.
            text += std::strlen(text) + 1;
        }
    }
}

void DownloaderMessages::SelectLocale() {
    const uint16_t language = GetUserDefaultLangID();
    m_locale = "enUS";
    for (const LanguageLocale& entry : kLanguages) {
        if (entry.language == language) {
            m_locale = entry.locale;
            break;
        }
    }
    m_selected = TableOf(m_locale.c_str());
}

std::string DownloaderMessages::Lookup(const std::string& key) const {
    const auto& table = m_tables[m_selected];
    auto found = table.find(key);
    // A missing key stays visible: "abc" comes back as "{abc}".
    return found == table.end() ? "{" + key + "}" : found->second;
}

std::string GetDownloaderMessage(const std::string& key) {
    return DownloaderMessages::Instance().Lookup(key);
}
