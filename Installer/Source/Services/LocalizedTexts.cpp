#include "Services/LocalizedTexts.h"

#include <cstdarg>

#include "Services/TextUtils.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"

std::string FormatSize(uint64_t bytes, bool dash) {
    if (dash && bytes == 0) {
        return "--";
    }
    if (bytes < 1000000000u) {
        return FormatLocalized("{%.1fMB}", double(bytes) / 1000000.0);
    }
    return FormatLocalized("{%.1fGB}", double(bytes) / 1000000000.0);
}

std::string GetPrettyName(const char* name) {
    // The name comes from the patch's lists: it is looked up, never used as a format, so a '%'
    // in it stays literal. A value without conversions is formatted as the call would ("%%").
    const std::string expanded = InstallerLocalization.Expand(FormatString("{Pretty_%s}", name ? name : ""));
    std::string signature;
    if (GetFormatSignature(expanded.c_str(), signature) && signature.empty()) {
        return ReplaceAll(expanded, "%%", "%");
    }
    return expanded;
}

std::u16string LocalizeWide(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = VFormatLocalized(format, arguments);
    va_end(arguments);
    return Utf8ToWide(text);
}
