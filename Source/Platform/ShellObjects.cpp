// Known folders on drive C: and the change notices of the shell.
#include "Platform/ShellObjects.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "Platform/File.h"
#include "Platform/LastError.h"
#include "Platform/Path.h"
#include "Platform/Shell.h"

// Resolves two known folders to paths below special folders and creates each level on the way,
// while change notices are just formatted and logged. A set of GUIDs guarded by one mutex is the
// shared state: the Platform functions edit it and SHGetKnownFolderPath consults it. That check
// comes before the disk is touched, so a folder marked missing is not created.
const KNOWNFOLDERID FOLDERID_GameTasks = {0x054FAE61, 0x4DD8, 0x4787, {0x80, 0xB6, 0x09, 0x02, 0x20, 0xC4, 0xB7, 0x00}};
const KNOWNFOLDERID FOLDERID_PublicGameTasks = {
    0xDEBF2536, 0xE1A8, 0x4C59, {0xB6, 0xA2, 0x41, 0x45, 0x86, 0x47, 0x6A, 0xEA}};

namespace {

std::mutex g_lock;
// GUIDs are kept as text, which gives std::set the ordering it needs. Hold g_lock for every
// access.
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
    if (!Locate(id, base, below))
        return E_INVALIDARG;
    // Comes after Locate, so an unknown id gives E_INVALIDARG even when it is marked missing.
    if (IsMissing(id))
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    WCHAR folder[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, base | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK)
        return E_FAIL;
    Platform::WideString full = Platform::WideString(folder) + below;
    // Starting at 3 skips the root "C:\". For "C:\ProgramData\Microsoft\Windows\GameExplorer" the
    // passes create "C:\ProgramData", then the Microsoft and Windows levels. The last search
    // yields npos, for which substr returns the whole path, so the exit test must follow the
    // creation.
    for (size_t next = full.find(u'\\', 3);; next = full.find(u'\\', next + 1)) {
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

void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2) {
    char line[96];
    // The item pointers are tested but not followed. Event 0x08000000 with flags 0 and no items
    // logs "SHChangeNotify 0x08000000 0x0".
    std::snprintf(line, sizeof(line), "SHChangeNotify 0x%08X 0x%X%s", unsigned(eventId), flags,
                  item1 || item2 ? " with items" : "");
    Platform::LogSystemCall(line);
}

namespace Platform {

void SetKnownFolderMissing(REFKNOWNFOLDERID id, bool missing) {
    std::lock_guard<std::mutex> hold(g_lock);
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
