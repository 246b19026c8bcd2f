// Known folders on drive C: and the change notices of the shell.
#include "Platform/Shell/ShellObjects.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/File/File.h"
#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"
#include "Platform/Shell/Shell.h"
#include "Platform/Window/Window.h"

// Finds and makes the two game task folders, and passes shell change events to registered windows.
// A folder request goes through Locate to a base folder from SHGetFolderPathW and a path below it,
// whose levels are then created. For change notices, registrations keep copies of the watched
// paths, and SHChangeNotify matches each event against them with Hears before sending messages.
// g_lock guards the set of missing folders and the registrations alike, and is not held while
// messages are sent.
const KNOWNFOLDERID FOLDERID_GameTasks = {0x054FAE61, 0x4DD8, 0x4787, {0x80, 0xB6, 0x09, 0x02, 0x20, 0xC4, 0xB7, 0x00}};
const KNOWNFOLDERID FOLDERID_PublicGameTasks = {
    0xDEBF2536, 0xE1A8, 0x4C59, {0xB6, 0xA2, 0x41, 0x45, 0x86, 0x47, 0x6A, 0xEA}};

namespace {

std::mutex g_lock;
// Holds GUIDs as text, because a GUID has no ordering that std::set could use. Entries and lookups
// must both go through GuidToString.
std::set<std::string> g_missing;

bool IsMissing(REFKNOWNFOLDERID id) {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_missing.count(Platform::GuidToString(id)) != 0;
}

// The special folder the known folder lies in, and the path below it.
bool Locate(REFKNOWNFOLDERID id, int& base, const char16_t*& below) {
    if (IsEqualGUID(id, FOLDERID_GameTasks)) {
        base = CSIDL_LOCAL_APPDATA;
    } else if (IsEqualGUID(id, FOLDERID_PublicGameTasks)) {
        base = CSIDL_COMMON_APPDATA;
    } else {
        return false;
    }
    // Begins with a separator because it is appended directly to the base folder's path. On a
    // false return neither output is touched.
    below = u"\\Microsoft\\Windows\\GameExplorer";
    return true;
}

}  // namespace

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD, HANDLE, PWSTR* path) {
    if (!path)
        return E_INVALIDARG;
    *path = nullptr;
    int base = 0;
    const char16_t* below = nullptr;
    // Comes before the missing test, so an unknown folder is E_INVALIDARG even if it was also
    // marked missing.
    if (!Locate(id, base, below))
        return E_INVALIDARG;
    if (IsMissing(id))
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    WCHAR folder[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, base | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK)
        return E_FAIL;
    Platform::WideString full = Platform::WideString(folder) + below;
    // Creates one level per pass, since CreateDirectoryW does not make parents. The search starts
    // at 3 to skip "C:\". For "C:\ProgramData\Microsoft\Windows\GameExplorer" the passes make
    // "C:\ProgramData", then each longer prefix; in the fourth, next is npos, substr gives the
    // whole path, and the loop ends only after creating it.
    for (size_t next = full.find(u'\\', 3);; next = full.find(u'\\', next + 1)) {
        // A level that is already there is no failure, so later calls for the same folder succeed.
        if (!CreateDirectoryW(full.substr(0, next).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return E_FAIL;
        if (next == Platform::WideString::npos)
            break;
    }
    *path = static_cast<PWSTR>(CoTaskMemAlloc((full.size() + 1) * sizeof(WCHAR)));
    if (!*path)
        return E_OUTOFMEMORY;
    std::memcpy(*path, full.c_str(), (full.size() + 1) * sizeof(WCHAR));
    return S_OK;
}

struct _ITEMIDLIST {
    Platform::WideString path;
};

// The list is allocated with new and belongs to the caller, who must release it with ILFree, not
// with CoTaskMemFree.
PIDLIST_ABSOLUTE ILCreateFromPathW(LPCWSTR path) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return new ITEMIDLIST{path};
}

void ILFree(PIDLIST_ABSOLUTE list) {
    delete list;
}

BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE list, LPWSTR path) {
    if (!path)
        return FALSE;
    // The buffer is emptied first, so a FALSE for the desktop or for a path of 260 characters or
    // more leaves an empty string.
    path[0] = 0;
    if (!list || list->path.size() >= MAX_PATH)
        return FALSE;
    std::memcpy(path, list->path.c_str(), (list->path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

namespace {

struct WatchedFolder {
    bool desktop;  // above every folder
    Platform::WideString path;
    bool recursive;
};

struct Registration {
    HWND window;
    LONG events;
    UINT message;
    std::vector<WatchedFolder> folders;
};

std::map<ULONG, Registration> g_registrations;
// Starts at 1 because SHChangeNotifyRegister returns 0 for failure.
ULONG g_nextRegistration = 1;

bool IsSeparator(WCHAR c) {
    return c == u'\\' || c == u'/';
}

WCHAR FoldCase(WCHAR c) {
    // Folds ASCII letters only; other letters must match exactly in Hears.
    return c >= u'A' && c <= u'Z' ? WCHAR(c - u'A' + u'a') : c;
}

// Whether an event on the path is one the folder hears: on the folder itself, on an item in it,
// or below it when recursive.
bool Hears(const WatchedFolder& folder, const Platform::WideString& path) {
    if (folder.desktop)
        return true;
    size_t length = folder.path.size();
    // Trailing separators are left out of the comparison, so "C:\Games\" and "C:\Games" watch the
    // same folder.
    while (length > 0 && IsSeparator(folder.path[length - 1]))
        --length;
    if (path.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (FoldCase(path[i]) != FoldCase(folder.path[i]))
            return false;
    if (path.size() == length)
        return true;
    // The match must end at a whole name: a watch on "C:\Games" does not hear "C:\Games2".
    if (!IsSeparator(path[length]))
        return false;
    // Without recursion a further separator means the item lies too deep: "C:\Games\a.txt" is
    // heard, "C:\Games\x\a.txt" is not.
    return folder.recursive || path.find_first_of(u"\\/", length + 1) == Platform::WideString::npos;
}

}  // namespace

ULONG SHChangeNotifyRegister(HWND window, int, LONG events, UINT message, int entryCount,
                             const SHChangeNotifyEntry* entries) {
    if (!IsWindow(window) || entryCount <= 0 || !entries)
        return 0;
    Registration registration{window, events, message, {}};
    for (int i = 0; i < entryCount; ++i) {
        const PCIDLIST_ABSOLUTE folder = entries[i].pidl;
        // A null item list stands for the desktop. The path is copied, so the caller may free its
        // lists once this returns.
        registration.folders.push_back(
            WatchedFolder{!folder, folder ? folder->path : Platform::WideString(), entries[i].fRecursive != FALSE});
    }
    std::lock_guard<std::mutex> hold(g_lock);
    const ULONG id = g_nextRegistration++;
    g_registrations.emplace(id, std::move(registration));
    return id;
}

BOOL SHChangeNotifyDeregister(ULONG registration) {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_registrations.erase(registration) != 0;
}

void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2) {
    char line[96];
    std::snprintf(line, sizeof(line), "SHChangeNotify 0x%08X 0x%X%s", unsigned(eventId), flags,
                  item1 || item2 ? " with items" : "");
    Platform::LogSystemCall(line);
    ITEMIDLIST first, second;
    PCIDLIST_ABSOLUTE items[2] = {static_cast<PCIDLIST_ABSOLUTE>(item1), static_cast<PCIDLIST_ABSOLUTE>(item2)};
    // The low byte tells the kind of the items. Paths are wrapped in item lists on the stack, so
    // windows get lists either way; these live long enough because SendMessageW returns only after
    // the message is handled.
    if ((flags & 0xFF) == SHCNF_PATHW) {
        first.path = item1 ? static_cast<LPCWSTR>(item1) : u"";
        second.path = item2 ? static_cast<LPCWSTR>(item2) : u"";
        items[0] = item1 ? &first : nullptr;
        items[1] = item2 ? &second : nullptr;
    } else if ((flags & 0xFF) != SHCNF_IDLIST) {
        return;
    }
    // Only the first item decides who hears the event. Without one the path is empty, which
    // reaches desktop entries but not a folder such as "C:\Games".
    const Platform::WideString path = items[0] ? items[0]->path : Platform::WideString();
    std::vector<std::pair<HWND, UINT>> told;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        for (const auto& [id, registration] : g_registrations) {
            if (!(registration.events & eventId))
                continue;
            for (const WatchedFolder& folder : registration.folders)
                if (Hears(folder, path)) {
                    told.emplace_back(registration.window, registration.message);
                    // One message per registration, even when several of its folders match.
                    break;
                }
        }
    }
    // Sent after the lock is released: a window may register or deregister while handling the
    // message, and taking g_lock again on this thread would deadlock.
    for (const auto& [window, message] : told)
        (void)SendMessageW(window, message, reinterpret_cast<WPARAM>(items), LPARAM(eventId));
}

namespace Platform {

void SetKnownFolderMissing(REFKNOWNFOLDERID id, bool missing) {
    std::lock_guard<std::mutex> hold(g_lock);
    // Marks are not counted: one call with false undoes any number with true.
    if (missing)
        g_missing.insert(GuidToString(id));
    else
        g_missing.erase(GuidToString(id));
}

void ResetKnownFolders() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_missing.clear();
}

}  // namespace Platform
