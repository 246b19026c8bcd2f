#pragma once
// Executables and libraries opened as data files, and their resources. The file's bytes are read
// once and its resources found by the resource-directory reader (PeResources.h); no code of the
// file is loaded or run. Loading a library for its code goes through Library.h.
#include <vector>

#include "Platform/Core/Types.h"

typedef struct HRSRC__* HRSRC;
typedef HANDLE HGLOBAL;

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020u
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040u

#define MAKEINTRESOURCEW(id) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(id))))
#define IS_INTRESOURCE(name) ((reinterpret_cast<ULONG_PTR>(name) >> 16) == 0)
#define RT_VERSION MAKEINTRESOURCEW(16)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define MAKELANGID(primary, sub) (static_cast<WORD>((static_cast<WORD>(sub) << 10) | static_cast<WORD>(primary)))
#define LANG_NEUTRAL 0x00
#define SUBLANG_NEUTRAL 0x00

#define ERROR_RESOURCE_DATA_NOT_FOUND 1812u
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813u

// With LOAD_LIBRARY_AS_DATAFILE (or its exclusive or image-resource forms) the file is opened as
// data: ERROR_FILE_NOT_FOUND when it is missing, ERROR_BAD_EXE_FORMAT when it is no PE image.
// Without those flags the call is LoadLibraryW. file must be null.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);

// type and name are numbers (MAKEINTRESOURCEW) or texts; "#123" is the number 123.
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);
// Has nothing to do in 32-bit Windows and returns FALSE.
BOOL FreeResource(HGLOBAL data);

namespace Platform {

// What FreeLibrary and GetProcAddress ask of a handle before they take it for a code module.
bool IsDataFileModule(HMODULE module);
BOOL FreeDataFileModule(HMODULE module);

// The whole file at a Windows path; ERROR_SUCCESS or the error of the failing step.
DWORD ReadWholeFile(LPCWSTR path, std::vector<BYTE>& bytes);
// Its first count bytes, or all of a shorter file.
DWORD ReadFileStart(LPCWSTR path, size_t count, std::vector<BYTE>& bytes);

}  // namespace Platform
