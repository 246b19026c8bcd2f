#pragma once
// Texts of the installer application that go through the localization.
#include <cstdint>
#include <string>

// "--" for 0 with the dash flag; otherwise "{%.1fMB}" below 1,000,000,000 bytes and "{%.1fGB}"
// from there, in powers of ten.
std::string FormatSize(uint64_t bytes, bool dash);
// The localized display name of a locale code: the key "Pretty_" followed by the name.
std::string GetPrettyName(const char* name);
// FormatLocalized with a UTF-16 result, for window texts.
std::u16string LocalizeWide(const char* format, ...) __attribute__((format(printf, 1, 2)));
