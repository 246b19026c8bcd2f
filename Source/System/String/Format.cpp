// printf with positional arguments. The format is parsed first so that every argument can be
// fetched at its real width in position order; each conversion is then printed on its own by the
// C library's snprintf with the position removed.
#include <cstdio>
#include <cstring>
#include <memory>

#include "System/String/String.h"

namespace String {
namespace {

constexpr int kMaxConversions = 64;
constexpr int kMaxPositions = 64;
constexpr size_t kMaxConversionLength = 64;

enum class Kind : unsigned char { Unused, Int32, Int64, Double, Pointer };

struct Conversion {
    const char* start;   // the '%'
    size_t length;       // through the conversion character
    const char* flags;   // after the '%' and any "N$"
    size_t flagsLength;  // flags, width and precision, without the 64-bit marker
    char type;
    int position;  // 1-based; 0 for "%%"
};

union Argument {
    int int32;
    long long int64;
    double real;
    const void* pointer;
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

Kind KindOf(char type, bool wide) {
    switch (type) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
    case 'D':
    case 'O':
    case 'U':
        return wide ? Kind::Int64 : Kind::Int32;
    case 'c':
    case 'C':
        return wide ? Kind::Unused : Kind::Int32;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
        return wide ? Kind::Unused : Kind::Double;
    case 's':
    case 'S':
    case 'p':
    case 'P':
        return wide ? Kind::Unused : Kind::Pointer;
    default:
        return Kind::Unused;
    }
}

// Parses the conversion at text (a '%'). previousPosition is the position of the conversion
// before it. Returns false for a conversion the formatter does not take.
bool ParseConversion(const char* text, int previousPosition, Conversion& conversion, Kind& kind) {
    const char* at = text + 1;
    conversion.start = text;
    conversion.position = previousPosition + 1;
    const char* digits = at;
    int number = 0;
    while (IsDigit(*at) && number <= kMaxPositions)
        number = number * 10 + (*at++ - '0');
    if (at > digits && *at == '$') {
        if (number < 1 || number > kMaxPositions)
            return false;
        conversion.position = number;
        ++at;
    } else {
        at = digits;
    }
    conversion.flags = at;
    while (*at && (IsDigit(*at) || std::strchr(" #+-.", *at)))
        ++at;
    conversion.flagsLength = size_t(at - conversion.flags);
    bool wide = false;
    if (at[0] == 'I' && at[1] == '6' && at[2] == '4') {
        wide = true;
        at += 3;
    } else if (at[0] == 'l' && at[1] == 'l') {
        wide = true;
        at += 2;
    }
    conversion.type = *at;
    conversion.length = size_t(at - text) + 1;
    if (conversion.length >= kMaxConversionLength)
        return false;
    if (*at == '%' && !wide) {
        conversion.position = 0;
        kind = Kind::Unused;
        return true;
    }
    kind = KindOf(*at, wide);
    return kind != Kind::Unused;
}

struct Parsed {
    Conversion conversions[kMaxConversions];
    int conversionCount = 0;
    Kind kinds[kMaxPositions + 1] = {};
    int highestPosition = 0;
};

bool Parse(const char* format, Parsed& parsed) {
    int previous = 0;
    for (const char* at = format; *at; ++at) {
        if (*at != '%')
            continue;
        if (parsed.conversionCount == kMaxConversions)
            return false;
        Conversion& conversion = parsed.conversions[parsed.conversionCount++];
        Kind kind;
        if (!ParseConversion(at, previous, conversion, kind))
            return false;
        at += conversion.length - 1;
        if (conversion.position == 0)
            continue;
        if (conversion.position > kMaxPositions)
            return false;
        Kind& recorded = parsed.kinds[conversion.position];
        if (recorded != Kind::Unused && recorded != kind)
            return false;
        recorded = kind;
        previous = conversion.position;
        if (previous > parsed.highestPosition)
            parsed.highestPosition = previous;
    }
    return true;
}

bool Fetch(const Parsed& parsed, va_list arguments, Argument* values) {
    va_list copy;
    va_copy(copy, arguments);
    bool complete = true;
    for (int position = 1; position <= parsed.highestPosition && complete; ++position) {
        switch (parsed.kinds[position]) {
        case Kind::Int32:
            values[position].int32 = va_arg(copy, int);
            break;
        case Kind::Int64:
            values[position].int64 = va_arg(copy, long long);
            break;
        case Kind::Double:
            values[position].real = va_arg(copy, double);
            break;
        case Kind::Pointer:
            values[position].pointer = va_arg(copy, const void*);
            break;
        case Kind::Unused:
            complete = false;
            break;
        }
    }
    va_end(copy);
    return complete;
}

// The precision of a conversion's flags, or -1 when it has none.
int Precision(const char* flags, size_t length) {
    const char* dot = static_cast<const char*>(std::memchr(flags, '.', length));
    if (!dot)
        return -1;
    int precision = 0;
    for (const char* at = dot + 1; at < flags + length && IsDigit(*at); ++at)
        precision = precision < 100000000 ? precision * 10 + (*at - '0') : precision;
    return precision;
}

// Prints UTF-16 text (%S, the precision counting UTF-16 units) or one unit (%C) as UTF-8
// through "%s" with the conversion's width and flags.
int PrintWide(char* out, size_t space, const Conversion& conversion, const Argument& value) {
    char conversionText[kMaxConversionLength + 2];
    size_t textLength = 0;
    conversionText[textLength++] = '%';
    const char* dot = static_cast<const char*>(std::memchr(conversion.flags, '.', conversion.flagsLength));
    const size_t kept = dot ? size_t(dot - conversion.flags) : conversion.flagsLength;
    std::memcpy(conversionText + textLength, conversion.flags, kept);
    textLength += kept;
    conversionText[textLength++] = 's';
    conversionText[textLength] = 0;

    if (conversion.type == 'C') {
        const WCHAR unit[2] = {static_cast<WCHAR>(value.int32), 0};
        char text[8];
        WideToUtf8Z(text, sizeof(text), unit);
        return std::snprintf(out, space, conversionText, text);
    }
    const auto* wide = static_cast<const WCHAR*>(value.pointer);
    if (!wide)
        return std::snprintf(out, space, conversionText, "(null)");
    size_t units = 0;
    const int precision = Precision(conversion.flags, conversion.flagsLength);
    while (wide[units] && (precision < 0 || units < size_t(precision)))
        ++units;
    std::unique_ptr<char[]> text(new char[units * 3 + 1]);
    size_t written = 0;
    WideToUtf8(text.get(), units * 3, wide, ptrdiff_t(units), &written, nullptr);
    text[written] = 0;
    return std::snprintf(out, space, conversionText, text.get());
}

int PrintConversion(char* out, size_t space, const Conversion& conversion, const Argument& value, Kind kind) {
    if (conversion.type == 'S' || conversion.type == 'C')
        return PrintWide(out, space, conversion, value);

    // The C library's own spelling: "ll" for 64 bits, and the old upper-case integer
    // conversions as their lower-case forms with the same argument width.
    char conversionText[kMaxConversionLength + 4];
    size_t textLength = 0;
    conversionText[textLength++] = '%';
    std::memcpy(conversionText + textLength, conversion.flags, conversion.flagsLength);
    textLength += conversion.flagsLength;
    if (kind == Kind::Int64) {
        conversionText[textLength++] = 'l';
        conversionText[textLength++] = 'l';
    }
    char type = conversion.type;
    if (type == 'D' || type == 'O' || type == 'U' || type == 'P')
        type = static_cast<char>(type - 'A' + 'a');
    conversionText[textLength++] = type;
    conversionText[textLength] = 0;

    switch (kind) {
    case Kind::Int32:
        return std::snprintf(out, space, conversionText, value.int32);
    case Kind::Int64:
        return std::snprintf(out, space, conversionText, value.int64);
    case Kind::Double:
        return std::snprintf(out, space, conversionText, value.real);
    case Kind::Pointer:
        return std::snprintf(out, space, conversionText, value.pointer);
    case Kind::Unused:
        break;
    }
    return 0;
}

}  // namespace

size_t VFormatPositional(size_t capacity, char* buffer, const char* format, va_list arguments) {
    if (capacity == 0 || !buffer)
        return 0;
    buffer[0] = 0;
    if (!format)
        return 0;
    Parsed parsed;
    Argument values[kMaxPositions + 1];
    if (!Parse(format, parsed) || !Fetch(parsed, arguments, values))
        return 0;

    const size_t limit = capacity - 1;
    size_t out = 0;
    int next = 0;
    for (const char* at = format; *at && out < limit;) {
        if (*at != '%') {
            buffer[out++] = *at++;
            continue;
        }
        const Conversion& conversion = parsed.conversions[next++];
        at += conversion.length;
        if (conversion.position == 0) {
            buffer[out++] = '%';
            continue;
        }
        const size_t remaining = limit - out;
        const int printed = PrintConversion(buffer + out, remaining + 1, conversion, values[conversion.position],
                                            parsed.kinds[conversion.position]);
        if (printed > 0)
            out += size_t(printed) > remaining ? remaining : size_t(printed);
    }
    buffer[out] = 0;
    return out;
}

size_t VFormat(char* buffer, size_t capacity, const char* format, va_list arguments) {
    if (!buffer || capacity == 0)
        return 0;
    const size_t written = VFormatPositional(capacity, buffer, format, arguments);
    buffer[capacity - 1] = 0;
    return written;
}

size_t Format(char* buffer, size_t capacity, const char* format, ...) {
    if (!buffer || capacity == 0)
        return 0;
    va_list arguments;
    va_start(arguments, format);
    const size_t written = VFormat(buffer, capacity, format, arguments);
    va_end(arguments);
    return written;
}

FormatBuffer::FormatBuffer(const char* format, ...) {
    text_[0] = 0;
    va_list arguments;
    va_start(arguments, format);
    VFormatPositional(kCapacity, text_, format, arguments);
    va_end(arguments);
    text_[kCapacity - 1] = 0;
}

}  // namespace String
