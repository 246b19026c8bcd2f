#pragma once
// Small text and path helpers that the installer application, the script engine and the patching
// code share. Texts are UTF-8 in std::string, wide texts UTF-16 in std::u16string; every function
// returns a new text unless it says otherwise. '/' and '\' both count as separators wherever a
// function looks for one.
#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

// Character and text edits, byte-wise and case-sensitive.
std::string ReplaceChar(const std::string& text, char from, char to);
std::string ToBackslashes(const std::string& text);
std::string StripTrailingChar(const std::string& text, char character);
std::string StripTrailingSlashes(const std::string& text);  // any run of '\' and '/'
std::string EnsureTrailingChar(const std::string& text, char character);
std::string RemoveChar(const std::string& text, char character);  // NUL removes nothing
std::string ToUpper(const std::string& text);
// Left to right, never overlapping, replacements not searched again; an empty search text
// leaves the text as it is.
std::string ReplaceAll(const std::string& text, const std::string& search, const std::string& replacement);
// '"', '&', '<' and '>' become entities; the apostrophe stays.
std::string XmlEscape(const std::string& text);
// Field n (from 0) of the text split at the delimiter; empty fields count; "" when there are
// fewer fields.
std::string GetDelimitedField(const char* text, char delimiter, int n);
// Appends the non-empty pieces to the list; returns the list's new size.
size_t SplitString(const std::string& text, char delimiter, std::vector<std::string>& list);

// Paths.
// Everything before the file name, its last separator included, with backslashes.
std::string GetFolderPart(const char* path);
// The script engine's name for it.
inline std::string GetPathFolder(const char* path) {
    return GetFolderPart(path);
}
// The root ("C:", "C:\", "\\server\share\") with backslashes, or "<unknown>" for a relative path.
std::string GetPathRoot(const std::string& path);
// The path before its last separator, with backslashes; "<unknown>" when there is none.
std::string GetParentPath(const std::string& path);
// Replaces the extension (without the dot) when it equals oldExtension ignoring case.
void ReplaceExtension(std::string& path, const char* oldExtension, const char* newExtension);

// Conversions.
std::string WideToUtf8(const std::u16string& text);
std::string WideToUtf8(const char16_t* text);  // NUL-terminated; null gives ""
std::u16string Utf8ToWide(const std::string& text);
std::u16string Utf8ToWide(const char* text);

// printf-style formatting into 4096 bytes (longer output is cut at 4095); no {Token} expansion.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VFormatString(const char* format, va_list arguments);

// Two steps of the linear congruential generator (1103515245, 12345) on one process-wide state:
// the high half of the first step in the high 16 bits, the high half of the second in the low
// ones. The state is seeded from the millisecond clock; calls from several threads are serialised
// so that no two return the same step.
uint32_t NextPseudoRandom();
void SeedPseudoRandom(uint32_t state);
