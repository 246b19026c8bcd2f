/*
 * Keeps access lists as SDDL text in an extended attribute of the host file. Reading cuts the "D:"
 * part out of that record and converts it to a descriptor, merging appends entries to the text,
 * and writing puts the result back among the record's other parts. A PACL here is therefore a
 * security descriptor under another type, and both directions go through MakeAcl and ReadAcl.
 * Paths are resolved first, so a missing entry is reported before its record is looked at.
 */
#include "Platform/File/Acl.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Platform/File/FileHost.h"
#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"

using namespace Platform;

namespace {

// Linux lets ordinary processes set attributes on their own files in the "user." namespace.
const char kSecurityName[] = "user.hx.security";

struct Trustee {
    const char16_t* name;
    const char* sid;
};
const Trustee kTrustees[] = {
    {u"BUILTIN\\Users", "BU"}, {u"BUILTIN\\Administrators", "BA"}, {u"NT AUTHORITY\\SYSTEM", "SY"}, {u"SYSTEM", "SY"},
    {u"Everyone", "WD"},       {u"CREATOR OWNER", "CO"},
};

// The match is exact, including case. A null or unknown name gives null, which SetEntriesInAclW
// reports as ERROR_NONE_MAPPED.
const char* SidOf(const WCHAR* name) {
    if (!name)
        return nullptr;
    for (const Trustee& trustee : kTrustees) {
        if (std::u16string(trustee.name) == name)
            return trustee.sid;
    }
    return nullptr;
}

// SDDL puts no separator between parts, so a part begins wherever one of the four letters stands
// before a colon. "O:BAD:(A;;FA;;;SY)" splits at index 4 into "O:BA" and "D:(A;;FA;;;SY)".
bool IsPartStart(const std::string& text, size_t at) {
    return at + 1 < text.size() && text[at + 1] == ':' && std::strchr("OGDS", text[at]) != nullptr;
}

// The descriptor's parts ("O:...", "D:...") at parenthesis depth 0, in order.
std::vector<std::string> SplitParts(const std::string& text) {
    std::vector<std::string> parts;
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Inside parentheses a letter and colon belong to an entry and must not start a part.
        if (depth == 0 && IsPartStart(text, i))
            parts.emplace_back();
        if (text[i] == '(')
            ++depth;
        else if (text[i] == ')')
            --depth;
        // Text before the first part is dropped. Each part thus holds at least its letter, which
        // lets callers read part[0] without a check.
        if (!parts.empty())
            parts.back() += text[i];
    }
    return parts;
}

std::string DaclOf(const std::string& sddl) {
    for (const std::string& part : SplitParts(sddl)) {
        if (part[0] == 'D')
            return part;
    }
    // A record without a DACL, or no record, reads as an empty list, so callers have a valid text
    // to convert or extend.
    return "D:";
}

// An ACL is kept as a descriptor of its "D:" text, so LocalFree frees either.
PACL MakeAcl(const std::string& dacl) {
    PSECURITY_DESCRIPTOR made = nullptr;
    const WideString text = ToWide(dacl);
    // Callers report a failed conversion as ERROR_NOT_ENOUGH_MEMORY, whatever its cause.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &made, nullptr))
        return nullptr;
    return static_cast<PACL>(made);
}

bool ReadAcl(PACL acl, std::string& dacl) {
    const WCHAR* text = GetSecurityDescriptorText(acl);
    if (!text)
        return false;
    dacl = ToUtf8(text);
    // Refuses a descriptor whose text starts with another part, such as an owner; dacl has been
    // overwritten by then.
    return dacl.compare(0, 2, "D:") == 0;
}

std::string ReadRecord(const std::string& host) {
    char bytes[4096];
    const ssize_t length = getxattr(host.c_str(), kSecurityName, bytes, sizeof(bytes));
    // A missing attribute, a failed read and an empty value all come back as the empty string.
    return length > 0 ? std::string(bytes, size_t(length)) : std::string();
}

DWORD ResolveEntry(LPCWSTR name, HostPath& resolved) {
    if (!name)
        return ERROR_INVALID_PARAMETER;
    resolved = ResolvePath(name);
    if (resolved.error)
        return resolved.error;
    return resolved.exists ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

}  // namespace

bool Platform::RecordSecurity(const std::string& host, const std::string& sddl) {
    // Flags 0 create the attribute or replace the one that is there.
    return setxattr(host.c_str(), kSecurityName, sddl.data(), sddl.size(), 0) == 0;
}

std::string Platform::GetRecordedSecurity(const WCHAR* path) {
    HostPath resolved;
    return ResolveEntry(path, resolved) == ERROR_SUCCESS ? ReadRecord(resolved.host) : std::string();
}

DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID* owner,
                            PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
    // The comparison is for equality, so a request that combines the DACL with other information
    // is refused too.
    if (type != SE_FILE_OBJECT || information != DACL_SECURITY_INFORMATION || !descriptor)
        return ERROR_INVALID_PARAMETER;
    HostPath resolved;
    if (const DWORD error = ResolveEntry(name, resolved))
        return error;
    PACL made = MakeAcl(DaclOf(ReadRecord(resolved.host)));
    if (!made)
        return ERROR_NOT_ENOUGH_MEMORY;
    *descriptor = made;
    // The same pointer as *descriptor, so the caller frees it once.
    if (dacl)
        *dacl = made;
    for (PSID* none : {owner, group})
        if (none)
            *none = nullptr;
    if (sacl)
        *sacl = nullptr;
    return ERROR_SUCCESS;
}

DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, PACL oldAcl, PACL* result) {
    // No entries with a null array is allowed and yields a copy of the old list, or "D:" without
    // one.
    if (!result || (count && !entries))
        return ERROR_INVALID_PARAMETER;
    std::string dacl = "D:";
    if (oldAcl && !ReadAcl(oldAcl, dacl))
        return ERROR_INVALID_PARAMETER;
    // A bad entry returns before *result is assigned, so a partly merged list never reaches the
    // caller.
    for (ULONG i = 0; i < count; ++i) {
        const EXPLICIT_ACCESS_W& entry = entries[i];
        if (entry.grfAccessMode != GRANT_ACCESS && entry.grfAccessMode != SET_ACCESS)
            return ERROR_INVALID_PARAMETER;
        const char* sid = entry.Trustee.TrusteeForm == TRUSTEE_IS_NAME ? SidOf(entry.Trustee.ptstrName) : nullptr;
        if (!sid)
            return ERROR_NONE_MAPPED;
        // Both bits are tested first, since the single-bit tests would also match 3 and lose half
        // of it.
        const char* inheritance = (entry.grfInheritance & SUB_CONTAINERS_AND_OBJECTS_INHERIT) == 3 ? "OICI"
                                  : (entry.grfInheritance & OBJECT_INHERIT_ACE)                    ? "OI"
                                  : (entry.grfInheritance & CONTAINER_INHERIT_ACE)                 ? "CI"
                                                                                                   : "";
        char ace[96];
        // Full access 0x1F01FF for Everyone with inheritance 3 becomes "(A;OICI;0x1f01ff;;;WD)".
        std::snprintf(ace, sizeof(ace), "(A;%s;0x%x;;;%s)", inheritance, unsigned(entry.grfAccessPermissions), sid);
        // Whole entries are compared, so the same trustee with another mask or inheritance gets an
        // entry of its own.
        if (dacl.find(ace) == std::string::npos)
            dacl += ace;
    }
    *result = MakeAcl(dacl);
    return *result ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

DWORD SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID, PSID, PACL dacl,
                            PACL) {
    std::string text;
    if (type != SE_FILE_OBJECT || information != DACL_SECURITY_INFORMATION || !dacl || !ReadAcl(dacl, text))
        return ERROR_INVALID_PARAMETER;
    HostPath resolved;
    if (const DWORD error = ResolveEntry(name, resolved))
        return error;
    // Owner and group stay in front of the new DACL, the SACL after it.
    std::string record, audit;
    // With the new DACL "D:(A;;FA;;;WD)", the record "O:BAG:SYD:(A;;FA;;;BA)S:(AU;SA;FA;;;WD)"
    // becomes "O:BAG:SYD:(A;;FA;;;WD)S:(AU;SA;FA;;;WD)".
    for (const std::string& part : SplitParts(ReadRecord(resolved.host))) {
        if (part[0] == 'S')
            audit = part;
        else if (part[0] != 'D')
            record += part;
    }
    record += text + audit;
    return RecordSecurity(resolved.host, record) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}
