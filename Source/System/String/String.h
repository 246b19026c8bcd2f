#pragma once
// UTF-8 text in plain char buffers: bounded copies, comparisons, searches, paths with either
// separator, UTF-16 and code-page conversions, and a printf-style formatter with positional
// arguments (%2$s) so that translated formats can reorder their arguments.
//
// Every writer takes the destination's capacity (terminator included), always terminates what it
// writes and does nothing for a null destination or a capacity below 1. Null texts are accepted
// everywhere: readers treat them as absent.
#include <cstdarg>
#include <cstddef>
#include <string>

#include "Platform/Core/Types.h"

namespace String {

// Pass as the bound of a search that should run to the terminator.
constexpr size_t kUnbounded = static_cast<size_t>(-1);

// ---- Copying, length, case ----------------------------------------------------------------

size_t Length(const char* text);  // 0 for null

// Copies at most capacity - 1 bytes and terminates; returns the bytes copied.
size_t Copy(char* destination, const char* source, size_t capacity);

// Appends what fits before the last byte of the capacity; returns the resulting length. A
// destination without a terminator inside its capacity is left alone and the capacity returned.
size_t Append(char* destination, const char* source, size_t capacity);

// Heap copy through Memory::Allocate (name "String::Duplicate"); release it with Memory::Free.
char* Duplicate(const char* text);
char* Duplicate(const char* text, const char* sourceFile, int line);

void ToLower(char* text);  // ASCII letters only, in place
void ToUpper(char* text);

// ---- Comparisons: null sorts first; the same pointer twice is equal -----------------------

int Compare(const char* a, const char* b);  // -1, 0 or 1 in byte order
int CompareN(const char* a, const char* b, size_t n);
int CompareNoCase(const char* a, const char* b);  // ignoring ASCII case
int CompareNoCaseN(const char* a, const char* b, size_t n);
// CompareNoCase of the two texts (up to a terminator in them, as above), the bytes they share
// passed over a word at a time: keys of a sorted map share long prefixes.
int CompareNoCase(const std::string& a, const std::string& b);

// False when either text is null.
bool Equals(const char* a, const char* b);
bool EqualsN(const char* a, const char* b, size_t n);
bool EqualsNoCase(const char* a, const char* b);
bool EqualsNoCaseN(const char* a, const char* b, size_t n);

struct Less {
    bool operator()(const char* a, const char* b) const { return Compare(a, b) < 0; }
};
struct LessStd {
    bool operator()(const std::string& a, const std::string& b) const { return Compare(a.c_str(), b.c_str()) < 0; }
};
struct LessNoCaseStd {
    bool operator()(const std::string& a, const std::string& b) const {
        return CompareNoCase(a, b) < 0;
    }
};

// ---- Searches: n bounds the search, the terminator also ends it ---------------------------

const char* FindChar(const char* text, char character, size_t n);      // null for character 0
const char* FindLastChar(const char* text, char character, size_t n);  // null for character 0
const char* FindLastBackslash(const char* text);
const char* FindFirstSeparator(const char* text, size_t n);  // '/' or '\'
const char* FindLastSeparator(const char* text, size_t n);
// The whole pattern must lie inside the first min(length, n) bytes of the text.
const char* FindSubstring(const char* text, const char* pattern, size_t n);
const char* FindSubstringNoCase(const char* text, const char* pattern, size_t n);
const char* FindBlank(const char* text, size_t n);  // first tab or blank

// ---- Paths: '/' and '\' both separate; a path's style is its first separator --------------

char GetSeparator(const char* path);  // '\' when there is none

// Copy at most n bytes (n is the destination's capacity) turning every separator into one kind;
// a source that does not end within n bytes loses its last copied byte to the terminator.
void CopyForwardSlashPathN(char* destination, const char* source, size_t n);
void CopyBackslashPathN(char* destination, const char* source, size_t n);
char* MakeForwardSlashPath(const char* source, char* destination, size_t capacity);
char* MakeBackslashPath(const char* source, char* destination, size_t capacity);

// Keeps the path up to its first separator and turns every later separator into that kind.
// Destination and source may be the same buffer. Returns the destination (null for a null
// destination or n < 1).
char* NormalizeSeparators(char* destination, const char* source, size_t n);

// Ensures the path ends in a separator (0: the path's own style). A trailing separator of the
// other kind is replaced; a full path loses its last byte to the separator.
void AddTrailingSeparator(char* path, size_t capacity, char separator);

// These point into the path ("" for null).
const char* FindFilename(const char* path);   // after the last separator; the end for "dir/"
const char* FindExtension(const char* path);  // after the file name's last '.', else the end

// Directory = up to and including the last separator, name = the rest. Outputs may be null.
void SplitPath(const char* path, char* directory, size_t directoryCapacity, char* name, size_t nameCapacity);

// first + separator + second without its leading separators, in the style of the result's first
// separator. Returns the destination.
char* JoinPath(char* destination, size_t capacity, const char* first, const char* second);
std::string JoinPathToString(const std::string& first, const std::string& second);

// ---- Unicode and the active code page -----------------------------------------------------
//
// Utf8ToWide results: 0 the source's terminator was converted (and written); 1 the destination
// is full; -1 the source range is used up; -2 ... -4 a sequence of that many bytes is cut by the
// end of the range. Malformed UTF-8 (stray continuation bytes, overlong forms, surrogates, code
// points above U+10FFFF, bytes F5-FF) becomes one U+FFFD per malformed sequence. sourceLength -1
// means up to the terminator. The out-parameters (may be null) report the UTF-16 units written and
// the bytes consumed, the terminator included. A terminator is written only when the source's own
// is converted.
int Utf8ToWide(WCHAR* destination, size_t capacity, const char* source, ptrdiff_t sourceLength, size_t* outWritten,
               size_t* outConsumed);

// WideToUtf8 results: 0 terminator converted; 1 the terminator did not fit; 2 ... 4 a sequence of
// that length did not fit; -1 the source range is used up (a high surrogate that is the last unit
// of the range is left unconsumed). An unpaired surrogate becomes U+FFFD. sourceLength -1 means up
// to the terminator. The out-parameters report the bytes written and the units consumed, the
// terminator included.
int WideToUtf8(char* destination, size_t capacity, const WCHAR* source, ptrdiff_t sourceLength, size_t* outWritten,
               size_t* outConsumed);

// A terminated UTF-16 text to UTF-8, always terminated (cut at a character boundary when it does
// not fit). Returns the bytes written before the terminator.
size_t WideToUtf8Z(char* destination, size_t capacity, const WCHAR* source);

// A UTF-16 copy of a UTF-8 text, inline up to 300 units (terminator included), else on the heap.
class WideBuffer {
public:
    static constexpr size_t kInlineUnits = 300;
    explicit WideBuffer(const char* text);  // null gives an empty copy
    ~WideBuffer();
    WideBuffer(const WideBuffer&) = delete;
    WideBuffer& operator=(const WideBuffer&) = delete;

    const WCHAR* Get() const { return storage_; }
    operator const WCHAR*() const { return storage_; }
    size_t Length() const { return length_; }  // units, terminator included

private:
    size_t length_;
    WCHAR* storage_;
    WCHAR inline_[kInlineUnits];
};

// A text in the active code page, inline up to 300 bytes (terminator included), else on the heap.
class CodePageBuffer {
public:
    static constexpr size_t kInlineBytes = 300;
    CodePageBuffer();
    ~CodePageBuffer();
    CodePageBuffer(const CodePageBuffer&) = delete;
    CodePageBuffer& operator=(const CodePageBuffer&) = delete;

    const char* Get() const { return storage_; }
    operator const char*() const { return storage_; }
    size_t Length() const { return length_; }  // bytes, terminator included

private:
    friend void WideToMultiByte(const char* text, CodePageBuffer& result);
    void Reserve(size_t bytes);

    size_t length_;
    char* storage_;
    char inline_[kInlineBytes];
};

// The UTF-8 text in the active code page; characters the code page lacks become "_".
void WideToMultiByte(const char* text, CodePageBuffer& result);

// Active-code-page text to UTF-8, bounded and terminated. Returns the bytes written before the
// terminator.
size_t MultiByteToUtf8(char* destination, size_t capacity, const char* text);

// ---- Formatting -----------------------------------------------------------------------------
//
// printf conversions d i o u x X c C D O U e E f F g G s S p P and %%, with flags, width and
// precision digits (no '*'), "ll" or "I64" for 64-bit integers and "N$" argument positions.
// %S and %C take UTF-16 texts and units and print them as UTF-8. More than 64 conversions, an
// unknown conversion (including %ld, %h.., %n, %*d), a position used with two kinds, a position
// above 64 or a gap among the positions gives an empty text and 0.

// What a position of a format takes.
enum class FormatArgument : unsigned char { kNone, kInt32, kInt64, kDouble, kText, kWideText, kPointer };

// One conversion of a format.
struct FormatConversion {
    const char* start;   // the '%'
    size_t length;       // through the conversion character
    const char* flags;   // after the '%' and any "N$"
    size_t flagsLength;  // flags, width and precision, without the 64-bit marker
    char type;
    int position;  // 1-based; 0 for "%%"
};

struct FormatScan {
    static constexpr int kMaxConversions = 64;
    static constexpr int kMaxPositions = 64;
    FormatConversion conversions[kMaxConversions];
    int conversionCount = 0;
    FormatArgument kinds[kMaxPositions + 1] = {};  // by position
    int highestPosition = 0;
};

// Reads a format as Format does; false for one that Format turns into an empty text.
bool ScanFormat(const char* format, FormatScan& scan);

// Returns the bytes written before the terminator.
size_t Format(char* buffer, size_t capacity, const char* format, ...);
size_t VFormat(char* buffer, size_t capacity, const char* format, va_list arguments);
size_t VFormatPositional(size_t capacity, char* buffer, const char* format, va_list arguments);

// A 1,024-byte text built from a format and arguments.
class FormatBuffer {
public:
    static constexpr size_t kCapacity = 1024;
    explicit FormatBuffer(const char* format, ...);

    const char* Get() const { return text_; }
    operator const char*() const { return text_; }

private:
    char text_[kCapacity];
};

// Formats into a 4,096-byte buffer and returns what the callback returns for that text.
template <typename Callback>
auto FormatToCallback(Callback&& callback, const char* format, ...)
    -> decltype(callback(static_cast<const char*>(nullptr)));

// ---- Implementation of the template above ---------------------------------------------------

template <typename Callback>
auto FormatToCallback(Callback&& callback, const char* format, ...)
    -> decltype(callback(static_cast<const char*>(nullptr))) {
    char text[4096];
    text[0] = 0;
    if (format) {
        va_list arguments;
        va_start(arguments, format);
        VFormat(text, sizeof(text), format, arguments);
        va_end(arguments);
    }
    return callback(static_cast<const char*>(text));
}

}  // namespace String
