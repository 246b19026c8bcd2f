#pragma once
// Access lists of files and folders by name: read an entry's DACL, merge explicit entries into
// it, write it back. The stand-in has no access control of its own: an entry's security is the
// SDDL text recorded beside it (FileSecurity.h, as CreateDirectoryW records it), and writing a
// DACL only replaces the "D:" part of that record. Host permissions never change, so a DACL that
// grants every user full control widens nothing on the host.
#include "Platform/File/FileSecurity.h"
#include "Platform/File/Security.h"
#include "Platform/Core/Types.h"

typedef void* PSID;
// Opaque: the stand-in keeps an ACL as its SDDL text.
typedef struct _ACL ACL;
typedef ACL* PACL;

typedef enum _SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1 } SE_OBJECT_TYPE;
typedef enum _ACCESS_MODE {
    NOT_USED_ACCESS = 0,
    GRANT_ACCESS,
    SET_ACCESS,
    DENY_ACCESS,
    REVOKE_ACCESS,
    SET_AUDIT_SUCCESS,
    SET_AUDIT_FAILURE
} ACCESS_MODE;
typedef enum _MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_IMPERSONATE } MULTIPLE_TRUSTEE_OPERATION;
typedef enum _TRUSTEE_FORM { TRUSTEE_IS_SID, TRUSTEE_IS_NAME, TRUSTEE_BAD_FORM } TRUSTEE_FORM;
typedef enum _TRUSTEE_TYPE {
    TRUSTEE_IS_UNKNOWN,
    TRUSTEE_IS_USER,
    TRUSTEE_IS_GROUP,
    TRUSTEE_IS_DOMAIN,
    TRUSTEE_IS_ALIAS,
    TRUSTEE_IS_WELL_KNOWN_GROUP
} TRUSTEE_TYPE;

typedef struct _TRUSTEE_W {
    struct _TRUSTEE_W* pMultipleTrustee;
    MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
    TRUSTEE_FORM TrusteeForm;
    TRUSTEE_TYPE TrusteeType;
    LPWSTR ptstrName;
} TRUSTEE_W;

typedef struct _EXPLICIT_ACCESS_W {
    DWORD grfAccessPermissions;
    ACCESS_MODE grfAccessMode;
    DWORD grfInheritance;
    TRUSTEE_W Trustee;
} EXPLICIT_ACCESS_W;

#define NO_INHERITANCE 0x0u
#define OBJECT_INHERIT_ACE 0x1u
#define CONTAINER_INHERIT_ACE 0x2u
#define SUB_CONTAINERS_AND_OBJECTS_INHERIT 0x3u

#define ERROR_NONE_MAPPED 1332u

// The entry's DACL (only DACL_SECURITY_INFORMATION is known; owner, group and SACL come back
// null). *descriptor, freed with LocalFree, holds it; *dacl points into it. An entry nothing was
// recorded for has the empty DACL "D:". ERROR_FILE_NOT_FOUND (or the path's error) for a missing
// entry, ERROR_INVALID_PARAMETER otherwise.
DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID* owner,
                            PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
// The old ACL (null: none) followed by one entry for each GRANT_ACCESS or SET_ACCESS given to a
// trustee by name ("BUILTIN\Users" BU, "BUILTIN\Administrators" BA, "NT AUTHORITY\SYSTEM" or
// "SYSTEM" SY, "Everyone" WD, "CREATOR OWNER" CO; others ERROR_NONE_MAPPED); an entry already
// there is not repeated. Other modes are ERROR_INVALID_PARAMETER. *result is freed with LocalFree.
DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, PACL oldAcl, PACL* result);
// Records the DACL as the entry's "D:" part, keeping its other parts. ERROR_FILE_NOT_FOUND for a
// missing entry; ERROR_ACCESS_DENIED when the record cannot be written.
DWORD SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID owner, PSID group,
                            PACL dacl, PACL sacl);

#include <string>

namespace Platform {

// The SDDL text recorded beside an entry ("" when none), for tests.
std::string GetRecordedSecurity(const WCHAR* path);

}  // namespace Platform
