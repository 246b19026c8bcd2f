// printf with positional arguments. The format is parsed first so that every argument can be
// fetched at its real width in position order; each conversion is then printed on its own by the
// C library's snprintf with the position removed.
#include <cstdio>
#include <cstring>
#include <memory>

#include "System/String/String.h"

namespace String {
namespace {

// Positions count from 1, so the arrays indexed by position have one element more and element 0
// stays unused.
constexpr int kMaxPositions = FormatScan::kMaxPositions;
// Bounds the conversion texts rebuilt on the stack: ParseConversion refuses a length of 64 or
// more, so with the percent sign and the type taken off at most 61 characters of flags are left to
// copy.
constexpr size_t kMaxConversionLength = 64;

// Holds one fetched argument; the kind recorded for its position tells which member is valid.
union Argument {
    int int32;
    long long int64;
    double real;
    const void* pointer;
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Sorts a conversion by what va_arg must read for it. The 64-bit prefix goes with integers only;
// before any other type it makes the conversion invalid. Types not listed, such as n, are refused
// too.
FormatArgument KindOf(char type, bool wide) {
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
        return wide ? FormatArgument::kInt64 : FormatArgument::kInt32;
    case 'c':
    case 'C':
        return wide ? FormatArgument::kNone : FormatArgument::kInt32;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
        return wide ? FormatArgument::kNone : FormatArgument::kDouble;
    case 's':
        return wide ? FormatArgument::kNone : FormatArgument::kText;
    case 'S':
        return wide ? FormatArgument::kNone : FormatArgument::kWideText;
    case 'p':
    case 'P':
        return wide ? FormatArgument::kNone : FormatArgument::kPointer;
    default:
        return FormatArgument::kNone;
    }
}

// Parses the conversion at text (a '%'). previousPosition is the position of the conversion
// before it. Returns false for a conversion the formatter does not take.
bool ParseConversion(const char* text, int previousPosition, FormatConversion& conversion, FormatArgument& kind) {
    const char* at = text + 1;
    conversion.start = text;
    conversion.position = previousPosition + 1;
    const char* digits = at;
    int number = 0;
    // Stops as soon as the number passes kMaxPositions, so a long run of digits cannot overflow
    // it.
    while (IsDigit(*at) && number <= kMaxPositions)
        number = number * 10 + (*at++ - '0');
    // Digits are a position only if a dollar sign follows. In %2$05d the position is 2 and the
    // flags are 05; in %5d the 5 is a width, so reading starts again at the digits.
    if (at > digits && *at == '$') {
        if (number < 1 || number > kMaxPositions)
            return false;
        conversion.position = number;
        ++at;
    } else {
        at = digits;
    }
    conversion.flags = at;
    // Width and precision are taken along with the flags. A star is not in the set, so it ends up
    // as the type and the conversion is refused. The test of *at comes first because strchr would
    // also find the terminator.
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
    // A lone l is no prefix here, so in %ld it becomes the type and is refused. A format that ends
    // inside a conversion gives the terminator as type and is refused as well.
    conversion.type = *at;
    conversion.length = size_t(at - text) + 1;
    if (conversion.length >= kMaxConversionLength)
        return false;
    // Position 0 marks a percent sign that takes no argument.
    if (*at == '%' && !wide) {
        conversion.position = 0;
        kind = FormatArgument::kNone;
        return true;
    }
    kind = KindOf(*at, wide);
    return kind != FormatArgument::kNone;
}

// Reads the arguments strictly in position order, whatever order the format names them in, because
// va_arg can only step forward and needs the right type at each step. It works on a copy, so the
// caller's list does not move.
void Fetch(const FormatScan& scan, va_list arguments, Argument* values) {
    va_list copy;
    va_copy(copy, arguments);
    for (int position = 1; position <= scan.highestPosition; ++position) {
        switch (scan.kinds[position]) {
        case FormatArgument::kInt32:
            values[position].int32 = va_arg(copy, int);
            break;
        case FormatArgument::kInt64:
            values[position].int64 = va_arg(copy, long long);
            break;
        case FormatArgument::kDouble:
            values[position].real = va_arg(copy, double);
            break;
        case FormatArgument::kText:
        case FormatArgument::kWideText:
        case FormatArgument::kPointer:
            values[position].pointer = va_arg(copy, const void*);
            break;
        case FormatArgument::kNone:
            break;  // ScanFormat leaves no gap
        }
    }
    va_end(copy);
}

// The precision of a conversion's flags, or -1 when it has none.
int Precision(const char* flags, size_t length) {
    const char* dot = static_cast<const char*>(std::memchr(flags, '.', length));
    if (!dot)
        return -1;
    int precision = 0;
    // Growth stops at 100000000: the largest value that can arise is 99999999 * 10 + 9 =
    // 999999999, which still fits an int. A dot without digits gives 0.
    for (const char* at = dot + 1; at < flags + length && IsDigit(*at); ++at)
        precision = precision < 100000000 ? precision * 10 + (*at - '0') : precision;
    return precision;
}

// Prints UTF-16 text (%S, the precision counting UTF-16 units) or one unit (%C) as UTF-8
// through "%s" with the conversion's width and flags.
int PrintWide(char* out, size_t space, const FormatConversion& conversion, const Argument& value) {
    char conversionText[kMaxConversionLength + 2];
    size_t textLength = 0;
    conversionText[textLength++] = '%';
    const char* dot = static_cast<const char*>(std::memchr(conversion.flags, '.', conversion.flagsLength));
    // The precision is dropped from the flags, since snprintf would count it in bytes of UTF-8.
    // For %-10.3S the text becomes %-10s, and the limit of 3 is applied to the UTF-16 units below.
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
    // One unit takes at most three bytes in UTF-8, and a surrogate pair four for its two; the
    // extra byte is for the terminator set below.
    std::unique_ptr<char[]> text(new char[units * 3 + 1]);
    size_t written = 0;
    WideToUtf8(text.get(), units * 3, wide, ptrdiff_t(units), &written, nullptr);
    text[written] = 0;
    return std::snprintf(out, space, conversionText, text.get());
}

// Rebuilds the conversion without its position and prints it alone. Like snprintf, it returns the
// length the full text would have, which may be more than was stored. %3$I64D, for example, is
// printed with %lld.
int PrintConversion(char* out, size_t space, const FormatConversion& conversion, const Argument& value,
                    FormatArgument kind) {
    if (conversion.type == 'S' || conversion.type == 'C')
        return PrintWide(out, space, conversion, value);

    // The C library's own spelling: "ll" for 64 bits, and the old upper-case integer
    // conversions as their lower-case forms with the same argument width.
    char conversionText[kMaxConversionLength + 4];
    size_t textLength = 0;
    conversionText[textLength++] = '%';
    std::memcpy(conversionText + textLength, conversion.flags, conversion.flagsLength);
    textLength += conversion.flagsLength;
    if (kind == FormatArgument::kInt64) {
        conversionText[textLength++] = 'l';
        conversionText[textLength++] = 'l';
    }
    char type = conversion.type;
    if (type == 'D' || type == 'O' || type == 'U' || type == 'P')
        type = static_cast<char>(type - 'A' + 'a');
    conversionText[textLength++] = type;
    conversionText[textLength] = 0;

    // The member passed must have the width that the rebuilt text announces, which holds because
    // both follow from kind.
    switch (kind) {
    case FormatArgument::kInt32:
        return std::snprintf(out, space, conversionText, value.int32);
    case FormatArgument::kInt64:
        return std::snprintf(out, space, conversionText, value.int64);
    case FormatArgument::kDouble:
        return std::snprintf(out, space, conversionText, value.real);
    case FormatArgument::kText:
    case FormatArgument::kPointer:
        return std::snprintf(out, space, conversionText, value.pointer);
    case FormatArgument::kWideText:
    case FormatArgument::kNone:
        break;
    }
    return 0;
}

}  // namespace

// Checks the whole format and records the kind of each position. It fails on an unknown
// conversion, on too many of them, on a position used with two kinds and on a gap in the
// positions. The format must not be null.
bool ScanFormat(const char* format, FormatScan& scan) {
    scan = FormatScan();
    int previous = 0;
    for (const char* at = format; *at; ++at) {
        if (*at != '%')
            continue;
        if (scan.conversionCount == FormatScan::kMaxConversions)
            return false;
        FormatConversion& conversion = scan.conversions[scan.conversionCount++];
        FormatArgument kind;
        if (!ParseConversion(at, previous, conversion, kind))
            return false;
        // Goes to the last character of the conversion; the loop's own step then passes it.
        at += conversion.length - 1;
        if (conversion.position == 0)
            continue;
        // An explicit position was checked while parsing, but one counted on from kMaxPositions is
        // one too high and would fall outside kinds.
        if (conversion.position > kMaxPositions)
            return false;
        FormatArgument& recorded = scan.kinds[conversion.position];
        if (recorded != FormatArgument::kNone && recorded != kind)
            return false;
        recorded = kind;
        // A conversion without a position follows the one before it, not the highest so far: after
        // %2$s a plain %d takes position 3. A %% in between changes nothing.
        previous = conversion.position;
        if (previous > scan.highestPosition)
            scan.highestPosition = previous;
    }
    // An unused position has no known type, so the arguments behind it could not be fetched. A
    // format with %2$s alone is refused for this reason.
    for (int position = 1; position <= scan.highestPosition; ++position)
        if (scan.kinds[position] == FormatArgument::kNone)
            return false;
    return true;
}

// Returns the length stored, without the terminator. A format that ScanFormat refuses gives an
// empty text and 0, before any argument is read.
size_t VFormatPositional(size_t capacity, char* buffer, const char* format, va_list arguments) {
    if (capacity == 0 || !buffer)
        return 0;
    buffer[0] = 0;
    if (!format)
        return 0;
    FormatScan parsed;
    if (!ScanFormat(format, parsed))
        return 0;
    Argument values[kMaxPositions + 1];
    Fetch(parsed, arguments, values);

    const size_t limit = capacity - 1;
    size_t out = 0;
    int next = 0;
    for (const char* at = format; *at && out < limit;) {
        if (*at != '%') {
            buffer[out++] = *at++;
            continue;
        }
        // Both passes step over a conversion by its recorded length, so they meet the conversions
        // in the same order and next stays in step.
        const FormatConversion& conversion = parsed.conversions[next++];
        at += conversion.length;
        if (conversion.position == 0) {
            buffer[out++] = '%';
            continue;
        }
        const size_t remaining = limit - out;
        const int printed = PrintConversion(buffer + out, remaining + 1, conversion, values[conversion.position],
                                            parsed.kinds[conversion.position]);
        // The printed length is cut to what was stored. With a capacity of 8, abc%d and 1234567,
        // limit is 7 and 4 characters remain: 1234 is stored, 7 is returned, and out goes from 3
        // to 7. A negative result adds nothing.
        if (printed > 0)
            out += size_t(printed) > remaining ? remaining : size_t(printed);
    }
    buffer[out] = 0;
    return out;
}

// Takes the buffer before the capacity, the reverse of VFormatPositional; the arguments must be
// swapped when calling through.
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

// Text that exceeds kCapacity - 1 characters is cut, and a refused format leaves the buffer empty;
// neither is reported.
FormatBuffer::FormatBuffer(const char* format, ...) {
    text_[0] = 0;
    va_list arguments;
    va_start(arguments, format);
    VFormatPositional(kCapacity, text_, format, arguments);
    va_end(arguments);
    text_[kCapacity - 1] = 0;
}

}  // namespace String
