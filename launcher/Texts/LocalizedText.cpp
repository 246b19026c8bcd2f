/*
 * Turns the compiled table into one key-to-text map per column and answers lookups from the column
 * that the product's locale selects. LoadLocalizedText fills the maps and then selects a column;
 * before that, and after UnloadLocalizedText, lookups give empty strings. The functions share one
 * TextMaps, and each that touches it takes its mutex for itself.
 */
#include "Texts/LocalizedText.h"

#include <cstdarg>
#include <map>
#include <mutex>

#include "Product/Product.h"
#include "System/String/String.h"

namespace {

struct TextMaps {
    std::mutex lock;
    std::map<std::string, std::string> columns[kLocalizedColumns];
    bool loaded = false;
    // An index into columns; -1 while none is selected.
    int32_t current = -1;
};

TextMaps& Maps() {
    static TextMaps maps;
    return maps;
}

constexpr size_t kFormattedCapacity = 1024;

}  // namespace

// Columns 13 and 14 each serve two locale indexes: 13 and 15 read column 13, 14 and 16 read column
// 14. An index outside 1 to 16 falls back to column 0.
int32_t LocalizedColumnOfLocale(int32_t localeIndex) {
    if (localeIndex >= 1 && localeIndex <= 12)
        return localeIndex;
    if (localeIndex == 13 || localeIndex == 15)
        return 13;
    if (localeIndex == 14 || localeIndex == 16)
        return 14;
    return 0;
}

void LoadLocalizedText() {
    {
        TextMaps& maps = Maps();
        std::lock_guard<std::mutex> hold(maps.lock);
        for (auto& column : maps.columns)
            column.clear();
        for (size_t record = 0; kLocalizedTable[record][0]; ++record) {
            for (int column = 0; column < kLocalizedColumns; ++column)
                maps.columns[column][kLocalizedTable[record][0]] = kLocalizedTable[record][column + 1];
        }
        maps.loaded = true;
    }
    // The block above has released the lock by now; SelectLocalizedText takes the same mutex,
    // which is not recursive.
    SelectLocalizedText();
}

void SelectLocalizedText() {
    const int32_t column = LocalizedColumnOfLocale(Launcher::GetProduct()->GetLocaleIndex());
    TextMaps& maps = Maps();
    std::lock_guard<std::mutex> hold(maps.lock);
    maps.current = maps.loaded ? column : -1;
}

std::string GetLocalizedText(const char* key) {
    TextMaps& maps = Maps();
    std::lock_guard<std::mutex> hold(maps.lock);
    if (maps.current < 0 || !key)
        return std::string();
    const auto& column = maps.columns[maps.current];
    const auto found = column.find(key);
    return found == column.end() ? std::string() : found->second;
}

std::string FormatLocalizedText(const char* key, ...) {
    const std::string format = GetLocalizedText(key);
    if (format.empty())
        return std::string();
    char buffer[kFormattedCapacity];
    va_list arguments;
    va_start(arguments, key);
    String::VFormatPositional(sizeof(buffer), buffer, format.c_str(), arguments);
    va_end(arguments);
    return buffer;
}

// Once a larger unit shows, the smaller ones down to minutes show too, even at zero: 86405 seconds
// gives 1 day, 0 hours, 0 minutes and 5 seconds. A zero count of hours or minutes takes the
// singular key.
std::string FormatDuration(uint32_t seconds) {
    const uint32_t days = seconds / 86400;
    const uint32_t hours = seconds % 86400 / 3600;
    const uint32_t minutes = seconds % 3600 / 60;
    const uint32_t rest = seconds % 60;
    std::string text;
    auto part = [&text](uint32_t count, const char* unit) {
        text += std::to_string(count) + " " + GetLocalizedText(unit) + " ";
    };
    if (days != 0)
        part(days, days == 1 ? "Day" : "Days");
    if (hours != 0 || days != 0)
        part(hours, hours <= 1 ? "Hour" : "Hours");
    if (hours != 0 || minutes != 0 || days != 0)
        part(minutes, minutes <= 1 ? "Minute" : "Minutes");
    // A patch done within the second still reads as a duration, not as nothing.
    if (rest != 0 || text.empty())
        text += std::to_string(rest) + " " + GetLocalizedText("Seconds");
    return text;
}

void UnloadLocalizedText() {
    TextMaps& maps = Maps();
    std::lock_guard<std::mutex> hold(maps.lock);
    for (auto& column : maps.columns)
        column.clear();
    maps.loaded = false;
    maps.current = -1;
}
