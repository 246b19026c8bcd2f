/*
 * Edits text and paths, converts between UTF-8 and UTF-16, formats printf-style, and hands out
 * pseudo-random numbers. The text edits build a new string and leave their input alone, except
 * ReplaceExtension, which changes its path in place. The path helpers turn separators into
 * backslashes first or on return, so their results can be compared and joined. The random
 * functions share one locked generator, which is created on first use.
 */
#include "Services/TextUtils.h"

#include <cctype>
#include <mutex>

#include "System/File/File.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

std::string ReplaceChar(const std::string& text, char from, char to) {
    std::string result = text;
    for (char& c : result) {
        if (c == from) {
            c = to;
        }
    }
    return result;
}

std::string ToBackslashes(const std::string& text) {
    return ReplaceChar(text, '/', '\\');
}

std::string StripTrailingChar(const std::string& text, char character) {
    size_t end = text.size();
    while (end > 0 && text[end - 1] == character) {
        --end;
    }
    return text.substr(0, end);
}

std::string StripTrailingSlashes(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\\' || text[end - 1] == '/')) {
        --end;
    }
    return text.substr(0, end);
}

std::string EnsureTrailingChar(const std::string& text, char character) {
    if (!text.empty() && text.back() == character) {
        return text;
    }
    return text + character;
}

std::string RemoveChar(const std::string& text, char character) {
    if (character == 0) {
        return text;
    }
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (c != character) {
            result += c;
        }
    }
    return result;
}

std::string ToUpper(const std::string& text) {
    std::string result = text;
    for (char& c : result) {
        // toupper is defined only for unsigned char values and EOF, so a negative char from a
        // UTF-8 sequence has to be cast first.
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return result;
}

std::string ReplaceAll(const std::string& text, const std::string& search, const std::string& replacement) {
    if (search.empty()) {
        return text;
    }
    std::string result;
    size_t i = 0;
    while (i < text.size()) {
        // compare shortens its range at the end of the text, so a tail shorter than the search
        // text is unequal and is copied byte by byte.
        if (text.compare(i, search.size(), search) == 0) {
            result += replacement;
            i += search.size();
        } else {
            result += text[i++];
        }
    }
    return result;
}

std::string XmlEscape(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '"':
            result += "&quot;";
            break;
        case '&':
            result += "&amp;";
            break;
        case '<':
            result += "&lt;";
            break;
        case '>':
            result += "&gt;";
            break;
        default:
            result += c;
        }
    }
    return result;
}

std::string GetDelimitedField(const char* text, char delimiter, int n) {
    if (!text) {
        return std::string();
    }
    const char* field = text;
    // Each pass steps over one delimiter. For "a;;b" split at ';', field 1 is empty, field 2 is
    // "b", and field 3 finds no delimiter and returns "".
    for (int skipped = 0; skipped < n; ++skipped) {
        const char* next = String::FindChar(field, delimiter, String::kUnbounded);
        if (!next) {
            return std::string();
        }
        field = next + 1;
    }
    const char* end = String::FindChar(field, delimiter, String::kUnbounded);
    return end ? std::string(field, end) : std::string(field);
}

size_t SplitString(const std::string& text, char delimiter, std::vector<std::string>& list) {
    std::string piece;
    for (char c : text) {
        if (c != delimiter) {
            // Runs of delimiters add nothing: "a,,b," split at ',' appends just "a" and "b".
            piece += c;
        } else if (!piece.empty()) {
            list.push_back(piece);
            piece.clear();
        }
    }
    if (!piece.empty()) {
        list.push_back(piece);
    }
    return list.size();
}

std::string GetFolderPart(const char* path) {
    if (!path) {
        return std::string();
    }
    const char* name = String::FindFilename(path);
    return ToBackslashes(std::string(path, name));
}

std::string GetPathRoot(const std::string& path) {
    std::string backslashed = ToBackslashes(path);
    int rootChars = File::GetRootChars(backslashed.c_str());
    if (rootChars <= 0) {
        return "<unknown>";
    }
    return backslashed.substr(0, static_cast<size_t>(rootChars));
}

std::string GetParentPath(const std::string& path) {
    std::string backslashed = ToBackslashes(path);
    size_t last = backslashed.rfind('\\');
    if (last == std::string::npos) {
        return "<unknown>";
    }
    // The separator itself is dropped: "C:/Games/Title" gives "C:\Games", and "C:\Games" gives
    // "C:" without a backslash.
    return backslashed.substr(0, last);
}

void ReplaceExtension(std::string& path, const char* oldExtension, const char* newExtension) {
    const char* extension = String::FindExtension(path.c_str());
    if (!String::EqualsNoCase(extension, oldExtension ? oldExtension : "")) {
        return;
    }
    // extension points into path's own buffer, so the offset is taken before path is assigned.
    // Changing "setup.tmp" from "tmp" to "exe" keeps the 6 characters "setup." and adds "exe".
    size_t keep = static_cast<size_t>(extension - path.c_str());
    path = path.substr(0, keep) + (newExtension ? newExtension : "");
}

std::string WideToUtf8(const char16_t* text) {
    if (!text) {
        return std::string();
    }
    size_t units = 0;
    while (text[units]) {
        ++units;
    }
    // Up to 3 bytes per unit (a pair of units makes 4), and the terminator.
    std::string buffer(units * 3 + 1, '\0');
    size_t written = String::WideToUtf8Z(&buffer[0], buffer.size(), text);
    // Cuts the worst-case buffer down to the bytes the converter reports.
    buffer.resize(written);
    return buffer;
}

std::string WideToUtf8(const std::u16string& text) {
    // Only the pointer is passed on, so an embedded NUL ends the converted text.
    return WideToUtf8(text.c_str());
}

std::u16string Utf8ToWide(const char* text) {
    if (!text) {
        return std::u16string();
    }
    size_t length = String::Length(text);
    // A UTF-8 byte never yields more than one UTF-16 unit, so the byte length plus a terminator is
    // enough room.
    std::u16string buffer(length + 1, u'\0');
    size_t written = 0;
    (void)String::Utf8ToWide(&buffer[0], buffer.size(), text, -1, &written, nullptr);
    buffer.resize(written);
    // Cutting at the first NUL keeps a terminator out of the result, whether or not written counts
    // it.
    size_t nul = buffer.find(u'\0');
    if (nul != std::u16string::npos) {
        buffer.resize(nul);
    }
    return buffer;
}

std::u16string Utf8ToWide(const std::string& text) {
    return Utf8ToWide(text.c_str());
}

std::string VFormatString(const char* format, va_list arguments) {
    char buffer[4096];
    // Empties the buffer first and ends it by force afterwards, so the returned text is terminated
    // whatever the formatter leaves there.
    buffer[0] = 0;
    String::VFormat(buffer, sizeof(buffer), format, arguments);
    buffer[sizeof(buffer) - 1] = 0;
    return buffer;
}

std::string FormatString(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string result = VFormatString(format, arguments);
    va_end(arguments);
    return result;
}

namespace {

struct PseudoRandom {
    std::mutex lock;
    uint32_t state = Time::GetMilliseconds();
};

PseudoRandom& Generator() {
    // The static is built once, even when threads race for it. SeedPseudoRandom builds it too
    // before overwriting the state, so the clock value cannot replace a chosen seed later.
    static PseudoRandom generator;
    return generator;
}

}  // namespace

uint32_t NextPseudoRandom() {
    PseudoRandom& generator = Generator();
    std::lock_guard<std::mutex> hold(generator.lock);
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. From state 0, a is
    // 12345 and b is 3554416254; the high half of a is 0 and that of b is 54236, so the call
    // returns 54236.
    uint32_t a = generator.state * 1103515245u + 12345u;
    uint32_t b = a * 1103515245u + 12345u;
    generator.state = b;
    return (b >> 16) | (a & 0xFFFF0000u);
}

void SeedPseudoRandom(uint32_t state) {
    PseudoRandom& generator = Generator();
    std::lock_guard<std::mutex> hold(generator.lock);
    generator.state = state;
}
