#pragma once
// The downloader's table of localized message texts: one table per locale, the one of the user's
// Windows language selected. Texts may hold printf placeholders; callers format them.
#include <cstdint>
#include <map>
#include <string>

class DownloaderMessages {
public:
    static constexpr int kLocaleCount = 15;

    // The process-wide table, built on first use.
    static DownloaderMessages& Instance();

    // Fills the fifteen tables from the compiled-in data and selects the user's locale.
    void Build();
    // The locale of GetUserDefaultLangID (enUS for any language without a table of its own).
    void SelectLocale();
    // The text of the key in the selected table, or "{key}".
    std::string Lookup(const std::string& key) const;
    const std::string& SelectedLocale() const { return m_locale; }

private:
    std::map<std::string, std::string> m_tables[kLocaleCount];
    int m_selected = 0;
    std::string m_locale = "enUS";
};

std::string GetDownloaderMessage(const std::string& key);
