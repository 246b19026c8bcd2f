/*
 * Turns message formats with localization keys into finished text and maps Windows language
 * identifiers to names and locale codes. Formatting compares the argument signature of the format
 * as written with that of its expansion, and uses the expansion only when both agree. Otherwise it
 * falls back to the unexpanded keys, and as a last resort to text that is not formatted at all.
 */
#include "Services/Localization.h"

#include "Services/TextUtils.h"
#include "Platform/System/UserInfo.h"
#include "Services/SymbolTable.h"
#include "System/Debug/Debug.h"
#include "System/String/String.h"

namespace {

// One letter per argument kind, so two signatures compare as texts.
char LetterOf(String::FormatArgument kind) {
    switch (kind) {
    case String::FormatArgument::kInt32:
        return 'i';
    case String::FormatArgument::kInt64:
        return 'l';
    case String::FormatArgument::kDouble:
        return 'd';
    case String::FormatArgument::kText:
        return 's';
    case String::FormatArgument::kWideText:
        return 'w';
    case String::FormatArgument::kPointer:
        return 'p';
    case String::FormatArgument::kNone:
        break;
    }
    return 0;
}

}  // namespace

// Letters follow argument positions, which count from 1: "%d of %s" gives "is". A null format
// counts as one without conversions: true, with an empty signature. After false the signature is
// empty too.
bool GetFormatSignature(const char* format, std::string& signature) {
    signature.clear();
    if (!format) {
        return true;
    }
    String::FormatScan scan;
    if (!String::ScanFormat(format, scan)) {
        return false;
    }
    for (int position = 1; position <= scan.highestPosition; ++position) {
        signature += LetterOf(scan.kinds[position]);
    }
    return true;
}

// Whichever path is taken, the arguments reach VFormatString at most once, which matters because a
// va_list can't be read a second time without a copy.
std::string VFormatLocalized(const char* format, va_list arguments) {
    if (!format) {
        return std::string();
    }
    std::string written;
    std::string expandedSignature;
    const bool writtenValid = GetFormatSignature(format, written);
    std::string expanded = InstallerLocalization.Expand(format);
    if (writtenValid && GetFormatSignature(expanded.c_str(), expandedSignature) && expandedSignature == written) {
        return VFormatString(expanded.c_str(), arguments);
    }
    Debug::Print(FormatString("FormatLocalized: the localized text of \"%s\" does not take the arguments of "
                              "its call; the built-in text is used.\n",
                              format)
                     .c_str());
    // The keys as written, each in angle brackets: the conversions stay those of the call.
    static const LocalizationTable builtIn;
    std::string fallback = builtIn.Expand(format);
    std::string fallbackSignature;
    if (writtenValid && GetFormatSignature(fallback.c_str(), fallbackSignature) && fallbackSignature == written) {
        return VFormatString(fallback.c_str(), arguments);
    }
    // Neither format matches the call, so the text is returned with its conversions unread, cut to
    // the same 4095 characters as formatted output.
    return fallback.substr(0, 4095);
}

std::string FormatLocalized(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string result = VFormatLocalized(format, arguments);
    va_end(arguments);
    return result;
}

// For 0x0809 the low ten bits give 0x09 and the high six give 2, so the result is "UK"; 0x0409 has
// sublanguage 1 and gives "English". Chinese with a sublanguage other than 1 or 2 also ends as
// "English".
std::string GetUserLanguageName(uint16_t languageId) {
    const uint16_t primary = languageId & 0x3FF;
    const uint16_t sub = languageId >> 10;
    switch (primary) {
    case 0x04:
        return sub == 1 ? "TraditionalChinese" : sub == 2 ? "SimplifiedChinese" : "English";
    case 0x07:
        return "German";
    case 0x09:
        return sub == 2 ? "UK" : "English";
    case 0x0A:
        return "Spanish";
    case 0x0C:
        return "French";
    case 0x10:
        return "Italian";
    case 0x11:
        return "Japanese";
    case 0x12:
        return "Korean";
    default:
        return "English";
    }
}

// Compares the whole identifier, unlike GetUserLanguageName, which mostly goes by the primary
// language. So 0x0C07 is "German" there but has no entry here and gives "enUS".
std::string GetUserLocaleCode(uint16_t languageId) {
    static const struct {
        uint16_t id;
        const char* code;
    } kCodes[] = {{0x0412, "koKR"}, {0x0809, "enGB"}, {0x0C0A, "esES"}, {0x080A, "esMX"},
                  {0x040C, "frFR"}, {0x0407, "deDE"}, {0x0804, "zhCN"}, {0x0404, "zhTW"},
                  {0x0419, "ruRU"}, {0x0410, "itIT"}, {0x0415, "plPL"}, {0x0416, "ptBR"}};
    for (const auto& entry : kCodes) {
        if (entry.id == languageId) {
            return entry.code;
        }
    }
    return "enUS";
}

std::string GetUserLanguageName() {
    return GetUserLanguageName(GetUserDefaultLangID());
}

std::string GetUserLocaleCode() {
    return GetUserLocaleCode(GetUserDefaultLangID());
}
