// Copying, comparing and searching UTF-8 texts byte by byte.
#include "System/String/String.h"

#include <cstdint>
#include <cstring>

#include "System/Memory/Memory.h"

namespace String {
namespace {

// Bytes from 0x80 up pass through unchanged, so the parts of a multi-byte UTF-8 character are
// never altered.
unsigned char LowerAscii(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

unsigned char UpperAscii(unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// strcmp promises only the sign of its result, while Compare returns exactly -1, 0 or 1.
int Sign(int value) {
    return (value > 0) - (value < 0);
}

// Null sorts before any text; the same pointer twice is equal. Returns true when that decides.
bool OrderNulls(const char* a, const char* b, int& result) {
    if (a == b) {
        result = 0;
        return true;
    }
    if (!a || !b) {
        result = a ? 1 : -1;
        return true;
    }
    return false;
}

// Bytes are compared unsigned, so those of non-ASCII characters sort after ASCII. Folding goes to
// lower case, which also fixes the order against the characters between the two cases: '_' (0x5F)
// sorts before 'A', which is compared as 'a' (0x61). Two non-null texts with n = 0 are equal.
int CompareBytes(const char* a, const char* b, size_t n, bool ignoreCase) {
    int result;
    if (OrderNulls(a, b, result))
        return result;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (ignoreCase) {
            x = LowerAscii(x);
            y = LowerAscii(y);
        }
        if (x != y)
            return x < y ? -1 : 1;
        // Both bytes are equal here, so a zero ends both texts. Without this stop an unbounded
        // comparison would run past their ends.
        if (!x)
            break;
    }
    return 0;
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

template <typename Match>
const char* FindFirst(const char* text, size_t n, Match match) {
    if (!text)
        return nullptr;
    // The bound is tested before the byte is read, so a text without a terminator can be searched
    // as long as n stays within it.
    for (size_t i = 0; i < n && text[i]; ++i) {
        if (match(text[i]))
            return text + i;
    }
    return nullptr;
}

// Runs forward and keeps the latest match, since the end of the text is not known in advance.
template <typename Match>
const char* FindLast(const char* text, size_t n, Match match) {
    if (!text)
        return nullptr;
    const char* found = nullptr;
    for (size_t i = 0; i < n && text[i]; ++i) {
        if (match(text[i]))
            found = text + i;
    }
    return found;
}

// The text's length is capped at n first, so a match must end within the bound: "bc" is not found
// in "abc" with n = 2. An empty pattern matches at the start, even in an empty text.
const char* FindPattern(const char* text, const char* pattern, size_t n, bool ignoreCase) {
    if (!text || !pattern)
        return nullptr;
    const size_t length = strnlen(text, n);
    const size_t patternLength = std::strlen(pattern);
    if (patternLength > length)
        return nullptr;
    for (size_t at = 0; at + patternLength <= length; ++at) {
        if (CompareBytes(text + at, pattern, patternLength, ignoreCase) == 0)
            return text + at;
    }
    return nullptr;
}

}  // namespace

size_t Length(const char* text) {
    return text ? std::strlen(text) : 0;
}

size_t Copy(char* destination, const char* source, size_t capacity) {
    if (!destination || capacity == 0)
        return 0;
    // Looks at no more than capacity - 1 source bytes, so a longer or unterminated source is not
    // read further. The cut is made by bytes and can fall inside a UTF-8 character.
    const size_t count = source ? strnlen(source, capacity - 1) : 0;
    // memmove, so the source may overlap the destination.
    std::memmove(destination, source ? source : "", count);
    destination[count] = 0;
    return count;
}

size_t Append(char* destination, const char* source, size_t capacity) {
    if (!destination || capacity == 0)
        return 0;
    const char* end = static_cast<const char*>(std::memchr(destination, 0, capacity));
    if (!end)
        return capacity;
    const size_t length = size_t(end - destination);
    if (!source)
        return length;
    // Copy gets the room that is left, counted from the old terminator, which it overwrites. With
    // capacity 8, "abc" plus "defghi" leaves 5 bytes, of which 4 take text, and the result is 7.
    return length + Copy(destination + length, source, capacity - length);
}

char* Duplicate(const char* text, const char* sourceFile, int line) {
    if (!text)
        return nullptr;
    const size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(Memory::Allocate(size, 0, sourceFile, line, "String::Duplicate"));
    std::memcpy(copy, text, size);
    return copy;
}

// Passes this line as the place of the allocation. Call the other overload to pass the caller's
// own file and line.
char* Duplicate(const char* text) {
    return Duplicate(text, __FILE__, __LINE__);
}

void ToLower(char* text) {
    for (; text && *text; ++text)
        *text = static_cast<char>(LowerAscii(static_cast<unsigned char>(*text)));
}

void ToUpper(char* text) {
    for (; text && *text; ++text)
        *text = static_cast<char>(UpperAscii(static_cast<unsigned char>(*text)));
}

int Compare(const char* a, const char* b) {
    int result;
    if (OrderNulls(a, b, result))
        return result;
    return Sign(std::strcmp(a, b));
}

int CompareN(const char* a, const char* b, size_t n) {
    return CompareBytes(a, b, n, false);
}

int CompareNoCase(const char* a, const char* b) {
    return CompareBytes(a, b, kUnbounded, true);
}

int CompareNoCaseN(const char* a, const char* b, size_t n) {
    return CompareBytes(a, b, n, true);
}

// The word loop only finds where the byte comparison may start. For "prefix/abcA" and
// "prefix/abcb" the first 8 bytes are equal, the 3 left are too few for a word, and CompareBytes
// decides on "bcA" against "bcb". Words that differ only in case also end the loop and are folded
// there.
int CompareNoCase(const std::string& a, const std::string& b) {
    // Equal bytes compare equal whatever their case; a word with a terminator in it is left to
    // the byte loop, which stops there.
    const size_t shared = a.size() < b.size() ? a.size() : b.size();
    size_t at = 0;
    // Takes only whole words inside the shorter string. memcpy allows these reads at any
    // alignment.
    for (; at + sizeof(uint64_t) <= shared; at += sizeof(uint64_t)) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a.data() + at, sizeof x);
        std::memcpy(&y, b.data() + at, sizeof y);
        // Nonzero exactly when some byte of x is 0: subtracting 1 from a zero byte sets its top
        // bit, and ~x drops the bytes that had that bit already. Testing x alone is enough,
        // because y is equal whenever the loop goes on.
        const bool hasZeroByte = ((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0;
        if (x != y || hasZeroByte)
            break;
    }
    return CompareBytes(a.c_str() + at, b.c_str() + at, kUnbounded, true);
}

bool Equals(const char* a, const char* b) {
    // Nulls are refused first because Compare calls two nulls equal.
    return a && b && Compare(a, b) == 0;
}

bool EqualsN(const char* a, const char* b, size_t n) {
    return a && b && CompareN(a, b, n) == 0;
}

bool EqualsNoCase(const char* a, const char* b) {
    return a && b && CompareNoCase(a, b) == 0;
}

bool EqualsNoCaseN(const char* a, const char* b, size_t n) {
    return a && b && CompareNoCaseN(a, b, n) == 0;
}

const char* FindChar(const char* text, char character, size_t n) {
    // The searches stop before the terminator, so a zero character could never match.
    if (!character)
        return nullptr;
    return FindFirst(text, n, [character](char c) { return c == character; });
}

const char* FindLastChar(const char* text, char character, size_t n) {
    if (!character)
        return nullptr;
    return FindLast(text, n, [character](char c) { return c == character; });
}

const char* FindLastBackslash(const char* text) {
    return FindLastChar(text, '\\', kUnbounded);
}

const char* FindFirstSeparator(const char* text, size_t n) {
    // Both separators are ASCII, and no byte of a multi-byte UTF-8 character is, so a match cannot
    // fall inside a character.
    return FindFirst(text, n, IsSeparator);
}

const char* FindLastSeparator(const char* text, size_t n) {
    return FindLast(text, n, IsSeparator);
}

const char* FindSubstring(const char* text, const char* pattern, size_t n) {
    return FindPattern(text, pattern, n, false);
}

const char* FindSubstringNoCase(const char* text, const char* pattern, size_t n) {
    return FindPattern(text, pattern, n, true);
}

const char* FindBlank(const char* text, size_t n) {
    return FindFirst(text, n, [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace String
