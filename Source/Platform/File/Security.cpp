/*
 * Answers whether a user may access a file, going by the host's owner, group and permission bits.
 * GetFileSecurityW copies those bits into a flat record in the caller's buffer, and
 * OpenProcessToken and DuplicateToken hand out objects holding a user and its groups. AccessCheck
 * then compares the two without going back to the file, so a later change of mode or owner shows
 * only in a newly fetched record. It refuses generic rights, which MapGenericMask must have turned
 * into file rights beforehand.
 */
#include "Platform/File/Security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"
#include "Platform/Registry/Registry.h"

namespace {

const char kMagic[8] = {'H', 'X', 'F', 'S', 'E', 'C', '1', 0};

// What GetFileSecurityW writes into the caller's buffer.
struct FileDescriptor {
    // AccessCheck compares this with kMagic before it reads the other fields, so it must stay
    // first and be filled in.
    char magic[8];
    uint32_t owner;
    uint32_t group;
    uint32_t mode;
    uint32_t isDirectory;
};

class Token : public Platform::KernelObject {
public:
    // The ids are read once, here; a later change of the process's user or groups does not reach
    // an existing token.
    Token() : user(geteuid()), group(getegid()) {
        // With a size of 0, getgroups only reports how many groups there are.
        const int count = getgroups(0, nullptr);
        groups.resize(count > 0 ? static_cast<size_t>(count) : 0);
        if (count > 0 && getgroups(count, groups.data()) < 0)
            groups.clear();
    }
    // The effective group is tested by itself because getgroups need not list it.
    bool InGroup(gid_t id) const {
        if (id == group)
            return true;
        for (gid_t member : groups) {
            if (member == id)
                return true;
        }
        return false;
    }

    // The base is built afresh rather than copied, so the duplicate is a kernel object of its own.
    // The ids come from the source token, not from the process again.
    Token(const Token& other) : Platform::KernelObject(), user(other.user), group(other.group), groups(other.groups) {}

    uid_t user;
    gid_t group;
    std::vector<gid_t> groups;
};

// Together with kAlwaysGranted these give the file's generic masks: 0x89 | 0x120000 is
// FILE_GENERIC_READ, and 0x116 | 0x120000 is FILE_GENERIC_WRITE.
constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | FILE_READ_EA | FILE_READ_ATTRIBUTES;
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;
constexpr ACCESS_MASK kAlwaysGranted = READ_CONTROL | SYNCHRONIZE;

}  // namespace

// The requested parts are ignored: the whole record is written each time. *needed is set only once
// the path has been found, so a missing file leaves it as it was.
BOOL GetFileSecurityW(LPCWSTR path, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR descriptor, DWORD length,
                      LPDWORD needed) {
    if (!path || !needed) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const Platform::HostPath resolved = Platform::ResolvePath(path);
    if (resolved.error != 0 || !resolved.exists) {
        SetLastError(resolved.error != 0 ? resolved.error : ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    *needed = sizeof(FileDescriptor);
    if (!descriptor || length < sizeof(FileDescriptor)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    FileDescriptor record{};
    std::memcpy(record.magic, kMagic, sizeof(kMagic));
    record.owner = resolved.status.st_uid;
    record.group = resolved.status.st_gid;
    // Drops the file type and keeps the permission bits: 0100644 becomes 0644. That is why
    // isDirectory is stored separately.
    record.mode = resolved.status.st_mode & 07777;
    record.isDirectory = S_ISDIR(resolved.status.st_mode) ? 1 : 0;
    std::memcpy(descriptor, &record, sizeof(record));
    return TRUE;
}

BOOL OpenThreadToken(HANDLE, DWORD, BOOL, PHANDLE token) {
    if (token)
        *token = nullptr;
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
}

// The process handle and the access asked for are ignored; the token describes the calling
// process.
BOOL OpenProcessToken(HANDLE, DWORD, PHANDLE token) {
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = Platform::CreateHandle(std::make_shared<Token>());
    return TRUE;
}

BOOL DuplicateToken(HANDLE existing, SECURITY_IMPERSONATION_LEVEL, PHANDLE duplicate) {
    std::shared_ptr<Token> token = Platform::ReferenceHandleAs<Token>(existing);
    if (!token || !duplicate) {
        SetLastError(token ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *duplicate = Platform::CreateHandle(std::make_shared<Token>(*token));
    return TRUE;
}

// Swaps each generic bit for its mapped rights and leaves the other bits alone. With GenericRead
// set to FILE_GENERIC_READ, 0x80000000 becomes 0x00120089.
void MapGenericMask(ACCESS_MASK* access, const GENERIC_MAPPING* mapping) {
    if (!access || !mapping)
        return;
    const ACCESS_MASK generic[4] = {GENERIC_READ, GENERIC_WRITE, GENERIC_EXECUTE, GENERIC_ALL};
    const ACCESS_MASK mapped[4] = {mapping->GenericRead, mapping->GenericWrite, mapping->GenericExecute,
                                   mapping->GenericAll};
    for (int i = 0; i < 4; ++i) {
        if (*access & generic[i])
            *access = (*access & ~generic[i]) | mapped[i];
    }
}

// The return value tells whether the check could be made, *status whether access is granted; a
// refusal therefore still returns TRUE. The mapping must be given but is not otherwise used.
BOOL AccessCheck(PSECURITY_DESCRIPTOR descriptor, HANDLE tokenHandle, ACCESS_MASK desired,
                 const GENERIC_MAPPING* mapping, PPRIVILEGE_SET, LPDWORD, ACCESS_MASK* granted, LPBOOL status) {
    const FileDescriptor* record = static_cast<const FileDescriptor*>(descriptor);
    std::shared_ptr<Token> token = Platform::ReferenceHandleAs<Token>(tokenHandle);
    if (!token)
        return FALSE;
    if (!record || std::memcmp(record->magic, kMagic, sizeof(kMagic)) != 0 || !mapping || !granted || !status ||
        (desired & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The permission bits that apply to this user, as the host applies them.
    unsigned bits;
    // Exactly one class of bits counts, the first that matches. With mode 0077 the owner gets
    // nothing, even though group and others have every right.
    if (token->user == 0)
        bits = 06 | ((record->isDirectory || (record->mode & 0111)) ? 01 : 0);
    else if (token->user == record->owner)
        bits = (record->mode >> 6) & 07;
    else if (token->InGroup(record->group))
        bits = (record->mode >> 3) & 07;
    else
        bits = record->mode & 07;
    // Example: a group member and mode 0640 give bits 04, so allowed is 0x120089. Asking for
    // FILE_GENERIC_WRITE (0x120116) leaves 0x116 uncovered and is refused.
    ACCESS_MASK allowed = kAlwaysGranted;
    if (bits & 04)
        allowed |= kReadRights;
    if (bits & 02)
        allowed |= kWriteRights | DELETE;
    if (bits & 01)
        allowed |= FILE_EXECUTE;
    *granted = desired & allowed;
    *status = desired != 0 && (desired & ~allowed) == 0;
    // It is all or nothing: when one desired right is missing, the rights that were allowed are
    // withdrawn too.
    if (!*status) {
        *granted = 0;
        SetLastError(ERROR_ACCESS_DENIED);
    }
    return TRUE;
}

namespace Platform {

bool IsTokenHandle(HANDLE handle) {
    return ReferenceHandleAs<Token>(handle) != nullptr;
}

bool IsOwnedByCallerOrAdministrator(LPCWSTR path) {
    if (!path)
        return false;
    const HostPath resolved = ResolvePath(path);
    // ResolvePath's status follows links, so the entry's own owner has to be read with lstat.
    struct stat own {};
    if (resolved.error != 0 || !resolved.exists || ::lstat(resolved.host.c_str(), &own) != 0)
        return false;
    return own.st_uid == geteuid() || own.st_uid == 0;
}

}  // namespace Platform
