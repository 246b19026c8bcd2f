#pragma once
// Security descriptors from their SDDL text. The stand-in has no access control of its own: a
// descriptor only carries its text, which CreateDirectoryW records beside the folder it makes.
#include "Platform/Core/Types.h"

typedef void* PSECURITY_DESCRIPTOR;
typedef HANDLE HLOCAL;
typedef ULONG* PULONG;

#define SDDL_REVISION_1 1u
#define ERROR_UNKNOWN_REVISION 1305u

// Accepts owner (O:), group (G:), DACL (D:) and SACL (S:) parts whose entries are balanced
// parentheses; anything else fails with ERROR_INVALID_PARAMETER. Free the result with LocalFree.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG size);

// Frees a block that a function of the stand-in returned for it; null on success.
HLOCAL LocalFree(HLOCAL block);

namespace Platform {

// The SDDL text of a descriptor made above; null for anything else.
const WCHAR* GetSecurityDescriptorText(PSECURITY_DESCRIPTOR descriptor);

}  // namespace Platform
