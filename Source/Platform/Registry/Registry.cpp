/*
 * Keeps a registry as an in-memory key tree backed by one text file, and serves the Reg* calls
 * from it. Reads take the store lock, refresh the tree if the file on disk differs from the one
 * last seen, and look a key up by path. Writes check what they can on that tree, then go through
 * Change, which takes the lock file, reads the file anew, repeats the lookup, applies the edit and
 * saves. Between the begin and end of a batch, changes stay in the tree. The store lock always
 * comes before the lock file.
 */
#include "Platform/Registry/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "Platform/System/CodePage.h"
#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"
#include "Platform/Registry/RegistryText.h"
#include "Platform/Core/Root.h"

using Platform::WideString;
using Platform::RegistryText::Key;
using Platform::RegistryText::Tree;
using Platform::RegistryText::Value;

namespace {

// Counted in UTF-16 units for one name, not for the whole path; a name of exactly 255 passes and
// one of 256 fails.
constexpr size_t kMaxKeyNameLength = 255;
// The rights that count as writing when machine writes are denied. KEY_READ (0x20019) shares no
// bit with this mask, so it still opens a machine key; KEY_WRITE (0x20006) shares 0x2 and 0x4, so
// it does not.
constexpr REGSAM kWriteAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE;

// What an HKEY other than a root points to. It names its key by path instead of holding a Key
// pointer, because Refresh replaces the whole tree and would leave such a pointer dangling. A key
// deleted and created again under the same path is therefore reached by old handles too.
struct KeyHandle {
    int root;
    // The names below the root, outermost first; empty when the handle stands for the root itself.
    std::vector<WideString> path;
    // The rights asked for when the handle was made; OpenedKey compares them with what each call
    // needs.
    REGSAM access;
};

// Holds the lock file that serialises changes between processes.
class FileLock {
public:
    // Blocks until no other holder is left. The lock belongs to this one open of the file, so a
    // second FileLock made in the same process while one is held would wait for itself forever;
    // code that may run inside a batch must look at batchLock first.
    FileLock() {
        const std::string path = std::string(Platform::GetRootFolder()) + "/registry.lock";
        m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // A lock that could not be taken is turned into a closed descriptor, so Held has a single
        // condition to test and the destructor closes nothing twice.
        if (m_fd >= 0 && flock(m_fd, LOCK_EX) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~FileLock() {
        if (m_fd >= 0)
            close(m_fd);  // releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd;
};

// What the process knows of the file: the tree as last read or written, and which file that was.
struct Store {
    std::mutex lock;
    Tree tree;
    // False makes the next Refresh read the file whatever its stamp says; this is how a tree that
    // no longer matches the file is thrown away.
    bool loaded = false;
    // The stamp of the file the tree came from. An inode of 0 stands for "there was no file",
    // which Refresh uses to keep an empty registry from being rebuilt on each call.
    struct stat seen {};
    struct stat flushed {};  // the file this process last made durable
    bool machineWritable = true;
    // The handles now open. A caller's HKEY is looked up here before it is dereferenced, so a
    // closed or made-up one gives ERROR_INVALID_HANDLE instead of a read of freed memory.
    std::set<KeyHandle*> handles;
    // A batch holds the lock file from its start; its changes so far are the tree, unwritten.
    std::unique_ptr<FileLock> batchLock;
    // Counts begins without an end, also when the outermost begin got no lock; whether changes are
    // really held back is told by batchLock, not by this.
    int batchDepth = 0;
    bool batchChanged = false;
    size_t bytesNeeded = 0;  // the size of the file the last save wrote or tried to write
};

Store& TheStore() {
    static Store* store = new Store;  // leaked: keys may be closed by static destructors
    return *store;
}

std::string RegistryFile() {
    return std::string(Platform::GetRootFolder()) + "/registry.reg";
}

// A save puts a new file in place, which normally changes the inode. Inode numbers can be used
// again after a file is gone, so size and modification time to the nanosecond are compared as
// well.
bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char chunk[65536];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof(chunk))) > 0)
        text.append(chunk, static_cast<size_t>(got));
    close(fd);
    // Zero means the end of the file was reached; a read error leaves -1, so a text cut short is
    // never passed on as whole.
    return got == 0;
}

// Store lock held. Reads the file again when another process (or an import) changed it.
DWORD Refresh(Store& store) {
    struct stat now {};
    if (stat(RegistryFile().c_str(), &now) != 0) {
        if (errno != ENOENT)
            return ERROR_CANTOPEN;
        // The tree already stands for a missing file. Rebuilding it here would wipe the changes of
        // a batch that began before any file existed.
        if (store.loaded && store.seen.st_ino == 0)
            return ERROR_SUCCESS;
        store.tree = Tree();
        store.seen = {};
        store.loaded = true;
        return ERROR_SUCCESS;
    }
    if (store.loaded && SameFile(now, store.seen))
        return ERROR_SUCCESS;
    std::string text;
    // Parsed into a tree of its own, so a file that cannot be read or parsed leaves the store's
    // tree and stamp as they were, and the next call tries again.
    Tree tree;
    if (!ReadWholeFile(RegistryFile(), text) || !Platform::RegistryText::Parse(text, tree))
        return ERROR_CANTOPEN;
    store.tree = std::move(tree);
    // The stamp was taken before the read. If the file is replaced in between, the stamp is the
    // older one and the next Refresh reads again; a stamp taken afterwards could hide that change.
    store.seen = now;
    store.loaded = true;
    return ERROR_SUCCESS;
}

// A write may take only part of the text, so the loop goes on from what is done: of 100 bytes with
// 60 taken, the next call offers the last 40. On false, errno holds the reason for the caller.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put == 0)
            errno = ENOSPC;  // a write that takes nothing has no room
        if (put <= 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// Store lock and file lock held: the new tree goes to a new file that then replaces the old one.
// The rename is durable only with the folder's flush, which waits for RegFlushKey.
// A full disk is said as such (the caller names the space the file needs); any other failure
// to write the file is the registry's own error.
DWORD WriteError(int error) {
    // A used-up quota counts as a full disk, since making room is the remedy for both.
    return error == ENOSPC || error == EDQUOT ? ERROR_DISK_FULL : ERROR_CANTOPEN;
}

DWORD Save(Store& store) {
    const std::string path = RegistryFile();
    const std::string fresh = path + ".new";
    const std::string text = Platform::RegistryText::Format(store.tree);
    store.bytesNeeded = text.size();
    // The name of the new file is fixed, which works because the lock file admits one writer at a
    // time; O_TRUNC clears what an interrupted save may have left there.
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return WriteError(errno);
    // The file system may make the rename durable on its own at any time: were the bytes not on
    // the disk first, a power loss could leave the name on an empty file, neither old nor new.
    const bool written = WriteAll(fd, text) && fdatasync(fd) == 0;
    // Taken before close, which may overwrite errno. An error from close itself counts only when
    // nothing failed earlier, so the first cause is the one reported.
    int error = written ? 0 : errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(fresh.c_str(), path.c_str()) != 0)
        error = errno;
    if (!written || error != 0) {
        unlink(fresh.c_str());
        return WriteError(error);
    }
    // Records this process's own file as seen, so that the next Refresh does not read back what
    // was just written. Without a stamp the tree cannot be matched to a file and has to be read
    // again.
    if (stat(path.c_str(), &store.seen) != 0)
        store.loaded = false;
    return ERROR_SUCCESS;
}

// Gives the index into the tree's roots for a predefined key, for instance 1 for 0x80000001, and
// -1 for anything else, which is then taken as a KeyHandle pointer or refused.
int RootIndex(HKEY key) {
    const ULONG_PTR value = reinterpret_cast<ULONG_PTR>(key);
    if (value >= 0x80000000u && value <= 0x80000002u)
        return static_cast<int>(value - 0x80000000u);
    return -1;
}

// Store lock held: the handle's root, path and access, or an error.
DWORD Resolve(Store& store, HKEY key, KeyHandle& out) {
    const int root = RootIndex(key);
    if (root >= 0) {
        // Predefined keys are never opened, so they carry every right; writes to the machine root
        // are held back separately by MachineWriteDenied.
        out = {root, {}, KEY_ALL_ACCESS};
        return ERROR_SUCCESS;
    }
    KeyHandle* handle = reinterpret_cast<KeyHandle*>(key);
    if (!key || store.handles.count(handle) == 0)
        return ERROR_INVALID_HANDLE;
    out = *handle;
    return ERROR_SUCCESS;
}

WideString NarrowToWide(LPCSTR text) {
    if (!text)
        return WideString();
    // A length of -1 makes the count include the terminating zero: "ab" gives 3 units, and the
    // resize below cuts the string to 2. The size is at least 1 even when the conversion fails, so
    // that resize cannot go below zero and the result is then empty.
    const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    WideString wide(static_cast<size_t>(units > 0 ? units : 1), u'\0');
    if (units > 0)
        MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], units);
    wide.resize(wide.size() - 1);
    return wide;
}

// Splits a sub-key path; empty names between separators are skipped, as a trailing one is.
DWORD SplitPath(LPCWSTR subKey, std::vector<WideString>& names) {
    if (!subKey)
        return ERROR_SUCCESS;
    if (*subKey == u'\\')
        return ERROR_BAD_PATHNAME;
    WideString name;
    for (const WCHAR* c = subKey;; ++c) {
        // The terminating zero is handled like a separator, so the last name gets the same length
        // check and is stored by the same code.
        if (*c == u'\\' || *c == 0) {
            if (name.size() > kMaxKeyNameLength)
                return ERROR_INVALID_PARAMETER;
            if (!name.empty())
                names.push_back(name);
            name.clear();
            if (*c == 0)
                break;
        } else {
            name.push_back(*c);
        }
    }
    return ERROR_SUCCESS;
}

// Walks down one name at a time and gives null at the first that is missing; an empty path gives
// the root. The pointer is good only until the tree is next replaced, which Refresh and Change may
// both do.
Key* Find(Store& store, int root, const std::vector<WideString>& path) {
    Key* key = &store.tree.roots[root];
    for (const WideString& name : path) {
        key = key->Find(name);
        if (!key)
            return nullptr;
    }
    return key;
}

bool MachineWriteDenied(const Store& store, int root) {
    return root == Platform::RegistryText::kLocalMachine && !store.machineWritable;
}

// Store lock held: the key a handle names, or the error for it.
Key* OpenedKey(Store& store, HKEY key, REGSAM needed, DWORD& error, KeyHandle* resolved = nullptr) {
    KeyHandle handle;
    error = Resolve(store, key, handle);
    if (error == ERROR_SUCCESS)
        error = Refresh(store);
    if (error != ERROR_SUCCESS)
        return nullptr;
    // All the needed bits must be there, not just one of them.
    if ((handle.access & needed) != needed) {
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    Key* found = Find(store, handle.root, handle.path);
    if (!found) {
        error = ERROR_KEY_DELETED;
        return nullptr;
    }
    if (resolved)
        *resolved = handle;
    return found;
}

// In a batch the file is this process's, under its lock: a change is made to the tree only. Each
// change checks all it needs before it changes anything, so one that failed left the tree as it was.
DWORD ChangeInBatch(Store& store, const std::function<DWORD(Store&)>& change) {
    // Normally reads nothing, as the file cannot change under the batch's lock; after a failed
    // SaveBatch it brings back the tree from the file.
    DWORD error = Refresh(store);
    if (error == ERROR_SUCCESS)
        error = change(store);
    if (error == ERROR_SUCCESS)
        store.batchChanged = true;
    return error;
}

// Store lock held: writes what a batch changed so far. The changes are lost when that fails, and
// the file is read again.
DWORD SaveBatch(Store& store) {
    if (!store.batchChanged)
        return ERROR_SUCCESS;
    // Cleared before the save, so a failed one is not tried again at the end of the batch with a
    // tree that no longer holds the changes.
    store.batchChanged = false;
    const DWORD error = Save(store);
    if (error != ERROR_SUCCESS)
        store.loaded = false;
    return error;
}

// A change: the lock file, the current tree, the change, and the new file when it succeeded.
DWORD Change(Store& store, const std::function<DWORD(Store&)>& change) {
    // The batch already holds the lock file; taking it again below would block forever.
    if (store.batchLock)
        return ChangeInBatch(store, change);
    FileLock fileLock;
    if (!fileLock.Held())
        return ERROR_CANTOPEN;
    store.loaded = false;  // whatever this process cached, the file under the lock wins
    DWORD error = Refresh(store);
    if (error != ERROR_SUCCESS)
        return error;
    error = change(store);
    if (error != ERROR_SUCCESS) {
        store.loaded = false;  // drop a half-made change
        return error;
    }
    return Save(store);
}

HKEY NewHandle(Store& store, int root, std::vector<WideString> path, REGSAM access) {
    KeyHandle* handle = new KeyHandle{root, std::move(path), access};
    store.handles.insert(handle);
    return reinterpret_cast<HKEY>(handle);
}

// FILETIME counts steps of 100 ns from 1601, and 11644473600 is the number of seconds from then to
// 1970. A clock at 0 s and 250 ns gives 116444736000000000 + 2 steps, split into the low and high
// 32 bits.
FILETIME Now() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t ticks =
        (static_cast<uint64_t>(now.tv_sec) + 11644473600ull) * 10000000ull + static_cast<uint64_t>(now.tv_nsec) / 100u;
    return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

std::string SecurityText(LPSECURITY_ATTRIBUTES security) {
    if (!security || !security->lpSecurityDescriptor)
        return std::string();
    const WCHAR* text = Platform::GetSecurityDescriptorText(security->lpSecurityDescriptor);
    return text ? Platform::ToUtf8(text) : std::string();
}

// Opens the key if the path exists, else creates each missing name on the way. The checks before
// Change spare the lock file when the answer is already known; a plain open writes nothing.
LONG CreateKey(HKEY parent, const std::vector<WideString>& names, REGSAM access, LPSECURITY_ATTRIBUTES security,
               PHKEY result, LPDWORD disposition) {
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    KeyHandle base;
    DWORD error = Resolve(store, parent, base);
    if (error != ERROR_SUCCESS)
        return static_cast<LONG>(error);
    if (error = Refresh(store); error != ERROR_SUCCESS)
        return static_cast<LONG>(error);
    Key* start = Find(store, base.root, base.path);
    if (!start)
        return static_cast<LONG>(ERROR_KEY_DELETED);
    std::vector<WideString> path = base.path;
    path.insert(path.end(), names.begin(), names.end());
    Key* existing = Find(store, base.root, path);
    const bool writes = (access & kWriteAccess) != 0;
    // With machine writes denied, an existing key can still be opened through this call as long as
    // no write right is asked for.
    if (MachineWriteDenied(store, base.root) && (!existing || writes))
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    if (!existing) {
        if ((base.access & KEY_CREATE_SUB_KEY) == 0)
            return static_cast<LONG>(ERROR_ACCESS_DENIED);
        const std::string sddl = SecurityText(security);
        // Looks up the parent again, as another process may have deleted it before the lock file
        // was taken. With A present and A\B\C asked for, A stays untouched while B and C both get
        // the descriptor and the time.
        error = Change(store, [&](Store& current) {
            Key* key = Find(current, base.root, base.path);
            if (!key)
                return ERROR_KEY_DELETED;
            for (const WideString& name : names) {
                Key* next = key->Find(name);
                if (!next) {
                    next = key->Add(name);
                    next->security = sddl;
                    next->lastWrite = Now();
                }
                key = next;
            }
            return ERROR_SUCCESS;
        });
        if (error != ERROR_SUCCESS)
            return static_cast<LONG>(error);
    }
    *result = NewHandle(store, base.root, path, access);
    // Only whether the pointer was null matters here; the key it pointed to may be gone, since
    // Change replaces the tree.
    if (disposition)
        *disposition = existing ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    return ERROR_SUCCESS;
}

// Store lock held: the handle a path starts from, and the whole path below its root.
DWORD ResolveBelow(Store& store, HKEY parent, const std::vector<WideString>& names, KeyHandle& base,
                   std::vector<WideString>& path) {
    DWORD error = Resolve(store, parent, base);
    if (error == ERROR_SUCCESS)
        error = Refresh(store);
    path = base.path;
    path.insert(path.end(), names.begin(), names.end());
    return error;
}

LONG OpenKey(HKEY parent, const std::vector<WideString>& names, REGSAM access, PHKEY result) {
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    KeyHandle base;
    std::vector<WideString> path;
    if (const DWORD error = ResolveBelow(store, parent, names, base, path); error != ERROR_SUCCESS)
        return static_cast<LONG>(error);
    // Tells two cases apart: the parent is still there and the name below it is missing, or the
    // parent's own key has been deleted since its handle was opened.
    if (!Find(store, base.root, path))
        return static_cast<LONG>(Find(store, base.root, base.path) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED);
    if (MachineWriteDenied(store, base.root) && (access & kWriteAccess) != 0)
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    *result = NewHandle(store, base.root, path, access);
    return ERROR_SUCCESS;
}

// Handles open on the deleted key stay valid to close, but their lookups then give
// ERROR_KEY_DELETED. With no names given, the key deleted is the one the handle itself names.
LONG DeleteKey(HKEY parent, const std::vector<WideString>& names) {
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    KeyHandle base;
    std::vector<WideString> path;
    if (const DWORD error = ResolveBelow(store, parent, names, base, path); error != ERROR_SUCCESS)
        return static_cast<LONG>(error);
    if (path.empty())
        return static_cast<LONG>(ERROR_ACCESS_DENIED);  // a root is never deleted
    Key* key = Find(store, base.root, path);
    if (!key)
        return static_cast<LONG>(Find(store, base.root, base.path) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED);
    if (!key->subkeys.empty() || MachineWriteDenied(store, base.root))
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    return static_cast<LONG>(Change(store, [&](Store& current) {
        // The key is removed through its parent, whose write time changes with it. Leaving out the
        // last name needs a path that is not empty, which the root check above ensures.
        std::vector<WideString> parentPath(path.begin(), path.end() - 1);
        Key* owner = Find(current, base.root, parentPath);
        if (!owner || !owner->Remove(path.back()))
            return ERROR_FILE_NOT_FOUND;
        owner->lastWrite = Now();
        return ERROR_SUCCESS;
    }));
}

WideString ValueName(LPCWSTR name) {
    return name ? WideString(name) : WideString();
}

}  // namespace

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM access, LPSECURITY_ATTRIBUTES security,
                     PHKEY result, LPDWORD disposition) {
    // A null sub-key is refused here, while RegOpenKeyExW takes it as the key itself; an empty one
    // opens the key again in both.
    if (!result || !subKey)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    std::vector<WideString> names;
    if (const DWORD error = SplitPath(subKey, names); error != ERROR_SUCCESS)
        return static_cast<LONG>(error);
    return CreateKey(key, names, access, security, result, disposition);
}

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR, DWORD options, REGSAM access,
                     LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
    // Tested before the conversion, because NarrowToWide turns null into an empty string, which
    // the wide call would accept.
    if (!subKey)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    const WideString wide = NarrowToWide(subKey);
    return RegCreateKeyExW(key, wide.c_str(), reserved, nullptr, options, access, security, result, disposition);
}

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
    if (!result)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    std::vector<WideString> names;
    if (const DWORD error = SplitPath(subKey, names); error != ERROR_SUCCESS)
        return static_cast<LONG>(error);
    return OpenKey(key, names, access, result);
}

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    const WideString wide = NarrowToWide(subKey);
    return RegOpenKeyExW(key, subKey ? wide.c_str() : nullptr, options, access, result);
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (data && !size)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    DWORD error;
    Key* found = OpenedKey(store, key, KEY_QUERY_VALUE, error);
    if (!found)
        return static_cast<LONG>(error);
    const Value* value = found->FindValue(ValueName(valueName));
    if (!value)
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    // Set before the size check, so a caller whose buffer is too small still learns the type.
    if (type)
        *type = value->type;
    const DWORD needed = static_cast<DWORD>(value->data.size());
    // For a value of 10 bytes and a buffer of 4, nothing is copied, *size becomes 10 and the
    // result is ERROR_MORE_DATA. With data null the same value gives 10 and ERROR_SUCCESS.
    if (data && *size < needed) {
        *size = needed;
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    if (data && needed)
        std::memcpy(data, value->data.data(), needed);
    if (size)
        *size = needed;
    return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD size) {
    if (!data && size)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    DWORD error;
    KeyHandle handle;
    if (!OpenedKey(store, key, KEY_SET_VALUE, error, &handle))
        return static_cast<LONG>(error);
    if (MachineWriteDenied(store, handle.root))
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    const WideString name = ValueName(valueName);
    // The range is empty when data is null, which the check at the top allows only with a size of
    // 0; the value is then stored without bytes.
    const std::vector<BYTE> bytes(data, data + (data ? size : 0));
    return static_cast<LONG>(Change(store, [&](Store& current) {
        Key* target = Find(current, handle.root, handle.path);
        if (!target)
            return ERROR_KEY_DELETED;
        target->SetValue(name, type, bytes);
        target->lastWrite = Now();
        return ERROR_SUCCESS;
    }));
}

LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    DWORD error;
    KeyHandle handle;
    Key* found = OpenedKey(store, key, KEY_SET_VALUE, error, &handle);
    if (!found)
        return static_cast<LONG>(error);
    const WideString name = ValueName(valueName);
    // A missing value is reported before a denied machine write, and without taking the lock file.
    if (!found->FindValue(name))
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    if (MachineWriteDenied(store, handle.root))
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    return static_cast<LONG>(Change(store, [&](Store& current) {
        Key* target = Find(current, handle.root, handle.path);
        if (!target || !target->RemoveValue(name))
            return ERROR_FILE_NOT_FOUND;
        target->lastWrite = Now();
        return ERROR_SUCCESS;
    }));
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    if (!subKey)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    std::vector<WideString> names;
    if (const DWORD error = SplitPath(subKey, names); error != ERROR_SUCCESS)
        return static_cast<LONG>(error);
    return DeleteKey(key, names);
}

LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    if (!subKey)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    const WideString wide = NarrowToWide(subKey);
    return RegDeleteKeyW(key, wide.c_str());
}

LONG RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD, LPDWORD subKeys, LPDWORD maxSubKeyLength,
                      LPDWORD maxClassLength, LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                      LPDWORD securityDescriptorSize, PFILETIME lastWriteTime) {
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    DWORD error;
    Key* found = OpenedKey(store, key, KEY_QUERY_VALUE, error);
    if (!found)
        return static_cast<LONG>(error);
    // No class is kept for a key, so the caller gets an empty one; the terminator is written only
    // if the buffer has room for it.
    if (keyClass && classLength && *classLength)
        keyClass[0] = 0;
    if (classLength)
        *classLength = 0;
    DWORD longestKey = 0, longestName = 0, longestData = 0;
    for (const auto& entry : found->subkeys)
        longestKey = std::max(longestKey, static_cast<DWORD>(entry.second->name.size()));
    for (const Value& value : found->values) {
        longestName = std::max(longestName, static_cast<DWORD>(value.name.size()));
        longestData = std::max(longestData, static_cast<DWORD>(value.data.size()));
    }
    if (subKeys)
        *subKeys = static_cast<DWORD>(found->subkeys.size());
    if (maxSubKeyLength)
        *maxSubKeyLength = longestKey;
    if (maxClassLength)
        *maxClassLength = 0;
    if (values)
        *values = static_cast<DWORD>(found->values.size());
    if (maxValueNameLength)
        *maxValueNameLength = longestName;
    if (maxValueLength)
        *maxValueLength = longestData;
    // The length in bytes of the recorded UTF-8 text without a terminator, 0 when the key was
    // created without a descriptor.
    if (securityDescriptorSize)
        *securityDescriptorSize = static_cast<DWORD>(found->security.size());
    if (lastWriteTime)
        *lastWriteTime = found->lastWrite;
    return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY key) {
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    KeyHandle handle;
    if (const DWORD error = Resolve(store, key, handle); error != ERROR_SUCCESS)
        return static_cast<LONG>(error);
    // In a batch this writes the changes made so far and leaves the batch open, so a failure at
    // its end no longer undoes them. Outside a batch there is nothing to save, as each change was
    // written at once.
    if (const DWORD error = SaveBatch(store); error != ERROR_SUCCESS)
        return static_cast<LONG>(error);
    struct stat now {};
    if (stat(RegistryFile().c_str(), &now) != 0)
        return static_cast<LONG>(errno == ENOENT ? ERROR_SUCCESS : ERROR_CANTOPEN);  // nothing ever written
    // This very file was already flushed by this process, so the folder need not be synced again.
    if (SameFile(now, store.flushed))
        return ERROR_SUCCESS;
    // Every file's bytes were on the disk before its rename (Save): the folder's flush makes the
    // name durable, whichever process made the change.
    const int folder = open(Platform::GetRootFolder(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return ERROR_CANTOPEN;
    const bool flushed = fsync(folder) == 0;
    // Read before close can overwrite it.
    const int error = errno;
    close(folder);
    if (!flushed)
        return static_cast<LONG>(WriteError(error));
    // The stamp from before the flush: if another process replaced the file meanwhile, the stamps
    // differ and the next call flushes again.
    store.flushed = now;
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    if (RootIndex(key) >= 0)
        return ERROR_SUCCESS;
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    KeyHandle* handle = reinterpret_cast<KeyHandle*>(key);
    // Erasing from the set is also the check: a handle closed before is no longer in it, so it is
    // refused and not deleted twice.
    if (!key || store.handles.erase(handle) == 0)
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    delete handle;
    return ERROR_SUCCESS;
}

namespace Platform {

void SetRegistryMachineWritable(bool writable) {
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    store.machineWritable = writable;
}

bool IsRegistryMachineWritable() {
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    return store.machineWritable;
}

// Inside a batch the text includes the changes not yet written, since they are already in the
// tree.
bool ExportRegistry(std::string& text) {
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    if (const DWORD error = Refresh(store); error != ERROR_SUCCESS) {
        SetLastError(error);
        return false;
    }
    text = RegistryText::Format(store.tree);
    return true;
}

bool ImportRegistry(const std::string& text) {
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    // Going through Change means an import in a batch joins it and reaches the file with the rest.
    const DWORD error = Change(store, [&](Store& current) {
        return RegistryText::Apply(text, current.tree) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
    });
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return false;
    }
    return true;
}

bool GetRegistryKeySecurity(HKEY root, const char* path, std::string& sddl) {
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    std::vector<WideString> names;
    const int index = RootIndex(root);
    const WideString wide = ToWide(path ? path : "");
    // Takes only the predefined roots, not opened handles. On any failure sddl is left alone; a
    // key without a descriptor gives true and an empty text.
    if (index < 0 || SplitPath(wide.c_str(), names) != ERROR_SUCCESS || Refresh(store) != ERROR_SUCCESS)
        return false;
    const Key* key = Find(store, index, names);
    if (!key)
        return false;
    sddl = key->security;
    return true;
}

void BeginRegistryBatch() {
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    // Only the outermost begin tries for the lock. The count goes up even if that fails, so begins
    // and ends still pair up.
    if (store.batchDepth++ > 0)
        return;
    auto fileLock = std::make_unique<FileLock>();
    store.loaded = false;  // whatever this process cached, the file under the lock wins
    // Without the lock or the file there is no batch: each change goes alone and fails alone.
    if (fileLock->Held() && Refresh(store) == ERROR_SUCCESS) {
        store.batchLock = std::move(fileLock);
        store.batchChanged = false;
    }
}

bool EndRegistryBatch() {
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    // An end without a begin does nothing, and an inner end reports true because nothing has been
    // written yet; only the outermost result tells whether the changes were saved.
    if (store.batchDepth == 0 || --store.batchDepth > 0)
        return true;
    // The save must come before the reset below: the lock file has to be held until the new file
    // is in place, or another process could write in between and lose its change.
    const DWORD error = store.batchLock ? SaveBatch(store) : ERROR_SUCCESS;
    store.batchLock.reset();
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return false;
    }
    return true;
}

size_t GetRegistryBytesNeeded() {
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    return store.bytesNeeded;
}

void ClearRegistry() {
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    // The batch owns the lock file, so the empty tree is left for its end to write instead of
    // locking a second time.
    if (store.batchLock) {
        store.tree = Tree();
        store.batchChanged = true;
        return;
    }
    FileLock fileLock;
    store.tree = Tree();
    // Set before Save, which may clear it again when it cannot stamp the new file. The old file is
    // never read here, so one that does not parse cannot stop the clearing.
    store.loaded = true;
    // Whatever was in the file, broken or not, is replaced; a registry that cannot be written
    // is reported by the next call that reads it.
    if (!fileLock.Held() || Save(store) != ERROR_SUCCESS)
        store.loaded = false;
}

}  // namespace Platform
