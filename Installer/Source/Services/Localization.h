#pragma once
// Localized messages and the user's language. A message is written in code as a printf format
// of localization keys in braces, plain text and placeholders: "{CouldntOpenFile%s}". The keys
// are expanded through InstallerLocalization first, then the arguments are formatted in.
#include <cstdarg>
#include <cstdint>
#include <string>

// Expands the keys, then formats the arguments into 4096 bytes (cut at 4095). The localized texts
// are outside input: when the expanded format's conversions differ from those of the format as
// written (in count or kind), the written format is used with its keys unexpanded ("<Key%s>")
// and a warning is printed, so a translation never makes a conversion read an argument the call
// did not pass.
std::string FormatLocalized(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VFormatLocalized(const char* format, va_list arguments);

// The arguments a format's conversions read: one kind letter per argument position ('i' 32-bit
// integer, 'l' 64-bit integer, 'd' double, 's' text, 'w' UTF-16 text, 'p' pointer), or false when
// the core formatter would refuse the format (unknown conversion, a gap, one position read as two
// kinds).
bool GetFormatSignature(const char* format, std::string& signature);

// The user's language as an English word and four-letter locale code, for a Windows language
// identifier (primary language in the low 10 bits, sublanguage in the high 6).
std::string GetUserLanguageName(uint16_t languageId);
std::string GetUserLocaleCode(uint16_t languageId);
// The same for the user's default language (GetUserDefaultLangID).
std::string GetUserLanguageName();
std::string GetUserLocaleCode();
