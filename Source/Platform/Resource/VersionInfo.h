#pragma once
// version.dll: a file's version resource, and the values in it.
#include "Platform/Core/Types.h"

typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;  // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

typedef unsigned int* PUINT;

// The size of the file's version resource in bytes; 0 on failure (ERROR_FILE_NOT_FOUND,
// ERROR_BAD_EXE_FORMAT, ERROR_RESOURCE_TYPE_NOT_FOUND). *handle (may be null) is set to 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
// Copies at most length bytes of the resource; a copy cut short is marked with its own length, so
// that VerQueryValueW never reads past it.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data);
// "\" gives the VS_FIXEDFILEINFO; "\StringFileInfo\<language><code page>\<name>" a text (length in
// characters with the terminator), "\VarFileInfo\Translation" the language and code page words.
// Keys compare without ASCII letter case. FALSE when there is no such value.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length);
