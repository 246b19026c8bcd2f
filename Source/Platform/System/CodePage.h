#pragma once
// Conversions between UTF-16 and the multi-byte code pages: UTF-8 and the active code page, which
// on this machine is always Windows-1252.
#include "Platform/Core/Types.h"

#define CP_ACP 0u
#define CP_UTF8 65001u

// Accepted for the active code page, whose characters are always precomposed.
#define MB_PRECOMPOSED 0x00000001u
// WideCharToMultiByte: a character the active code page lacks becomes the default character even
// when the page has a "best fit" look-alike for it.
#define WC_NO_BEST_FIT_CHARS 0x00000400u
// MultiByteToWideChar: fail on malformed input instead of putting U+FFFD in its place.
#define MB_ERR_INVALID_CHARS 0x00000008u
// WideCharToMultiByte: fail on an unpaired surrogate (UTF-8 only).
#define WC_ERR_INVALID_CHARS 0x00000080u

// Both return the units (bytes) written, terminator included when the source length is -1. A
// capacity of 0 asks for the size needed. 0 means failure, with the reason in GetLastError:
// ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS or
// ERROR_NO_UNICODE_TRANSLATION. When the buffer is too small, what fitted is in it.

// Each byte of a malformed UTF-8 sequence becomes one U+FFFD (or the call fails with
// MB_ERR_INVALID_CHARS).
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength, LPWSTR destination, int capacity);

// For the active code page, each UTF-16 unit it lacks becomes its best-fit look-alike or, with
// none or WC_NO_BEST_FIT_CHARS, defaultChar's first byte ("?" when null) and sets
// *usedDefaultChar; a surrogate pair so becomes two. For UTF-8 both must be null and an unpaired
// surrogate becomes U+FFFD.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, LPSTR destination, int capacity,
                        LPCSTR defaultChar, BOOL* usedDefaultChar);

UINT GetACP();

namespace Platform {

// One UTF-8 sequence as the conversions read it. Only the shortest form of a scalar value is
// valid: stray continuation bytes, overlong forms, surrogates and values above U+10FFFF are not.
struct Utf8Sequence {
    enum Kind { Valid, Invalid, Truncated };
    Kind kind;
    DWORD codePoint;  // U+FFFD unless valid
    size_t length;    // bytes taken: Valid the sequence, Invalid its longest well-formed start
                      // (at least 1, replaced by one U+FFFD), Truncated the full length that the
                      // end of the input cut short
};

// Reads the sequence at bytes[0]; available must be at least 1.
Utf8Sequence DecodeUtf8(const unsigned char* bytes, size_t available);

// One character of UTF-16: Valid a unit or a surrogate pair, Invalid an unpaired surrogate (one
// unit), Truncated a high surrogate that is the last available unit.
struct Utf16Sequence {
    Utf8Sequence::Kind kind;
    DWORD codePoint;  // U+FFFD unless valid
    size_t length;    // units
};
Utf16Sequence DecodeUtf16(const WCHAR* units, size_t available);

// Writes the UTF-8 form of a scalar value (at most 4 bytes) and returns its length.
size_t EncodeUtf8(DWORD codePoint, unsigned char* out);
size_t Utf8Length(DWORD codePoint);

}  // namespace Platform
