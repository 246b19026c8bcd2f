#pragma once
// kernel32's process environment, over the host's: the variables this process and the children
// it starts without an environment block of their own see.
#include "Platform/Core/Types.h"

// The value's length without the terminator when it fits buffer (size in characters); otherwise
// the size needed with the terminator, buffer untouched. 0 with ERROR_ENVVAR_NOT_FOUND when the
// variable is not set.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// Sets the variable; a null value removes it. A name that is empty or holds '=' is
// ERROR_INVALID_PARAMETER.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
// The whole environment as one block: "name=value" texts, each with its terminator, and one
// more terminator at the end. FreeEnvironmentStringsW releases it.
LPWSTR GetEnvironmentStringsW();
BOOL FreeEnvironmentStringsW(LPWSTR block);

#ifndef ERROR_ENVVAR_NOT_FOUND
#define ERROR_ENVVAR_NOT_FOUND 203u
#endif
