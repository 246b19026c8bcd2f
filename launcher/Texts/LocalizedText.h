#pragma once
// The launcher's translated texts: a table compiled into the program (one record per key, the
// key and its text in 15 columns), turned into one map per column at start-up. The product
// locale chooses the current map; every text the launcher shows is asked of it by key.
#include <cstdint>
#include <string>

// The table: records of 16 strings (the key, then the columns enUS, deDE, enGB, esES, esMX,
// enSG, frFR, itIT, jaJP, koKR, plPL, ptBR, ruRU, zhCN, zhTW), ended by a record of nulls.
constexpr int kLocalizedColumns = 15;
extern const char* const kLocalizedTable[][kLocalizedColumns + 1];

// Builds the maps (a repeated key keeps its last text) and selects the current one.
void LoadLocalizedText();
// The map of the product's locale index.
void SelectLocalizedText();
// The column a locale index reads (0-based, of the 15).
int32_t LocalizedColumnOfLocale(int32_t localeIndex);
// "" when no map is selected or the key is missing.
std::string GetLocalizedText(const char* key);
// The text as a printf format with the arguments, into 1024 bytes ("" for a missing key).
std::string FormatLocalizedText(const char* key, ...);
// "1 day 2 hrs 0 min 5 secs" and the like, from the translated units.
std::string FormatDuration(uint32_t seconds);
// Forgets the maps (tests).
void UnloadLocalizedText();
