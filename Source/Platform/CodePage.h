#pragma once
// Conversions between UTF-16 and the multi-byte code pages: UTF-8 and the active code page, which
// on this machine is always Windows-1252.
#include "Platform/Types.h"

#define CP_ACP 0u
#define CP_UTF8 65001u

// MultiByteToWideChar: fail on malformed input instead of putting U+FFFD in its place.
#define MB_ERR_INVALID_CHARS 0x00000008u
// WideCharToMultiByte: fail on an unpaired surrogate (UTF-8 only).
#define WC_ERR_INVALID_CHARS 0x00000080u

// Both return the units (bytes) written, terminator included when the source length is -1. A
// capacity of 0 asks for the size needed. 0 means failure, with the reason in GetLastError:
// ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS or
// ERROR_NO_UNICODE_TRANSLATION.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength,
                        LPWSTR destination, int capacity);

// For the active code page, characters it lacks become defaultChar's first byte ("?" when null)
// and set *usedDefaultChar. For UTF-8 both must be null and an unpaired surrogate becomes U+FFFD.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength,
                        LPSTR destination, int capacity, LPCSTR defaultChar,
                        BOOL* usedDefaultChar);

UINT GetACP();
