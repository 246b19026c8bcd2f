// Class creation for the modelled system objects, the task allocator and the call log.
#include "Platform/Core/Com.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "Platform/Net/Firewall.h"
#include "Platform/Shell/GameExplorer.h"
#include "Platform/Shell/Shell.h"
#include "Platform/Shell/ShellLink.h"
#include "Platform/Shell/ShellObjects.h"
#include "Platform/Display/DirectXSetup.h"
#include "Platform/Net/UpnpNat.h"

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// Guards both g_calls and g_creationResults. It is not recursive, so code holding it must not call
// LogSystemCall or any other function here that locks.
std::mutex g_lock;
std::vector<std::string> g_calls;
// Keyed by the GUID's text form, which supplies the ordering a map needs. A class without an entry
// counts as S_OK.
std::map<std::string, HRESULT> g_creationResults;

using Creator = HRESULT (*)(REFIID iid, LPVOID* object);

// Links a class identity to the function that builds its object. A newly modelled class needs a
// branch here, or CoCreateInstance reports it as not registered.
Creator FindCreator(REFCLSID classId) {
    if (IsEqualGUID(classId, CLSID_ShellLink))
        return &Platform::CreateShellLink;
    if (IsEqualGUID(classId, CLSID_GameExplorer))
        return &Platform::CreateGameExplorer;
    if (IsEqualGUID(classId, CLSID_NetFwMgr))
        return &Platform::CreateFirewallManager;
    if (IsEqualGUID(classId, CLSID_NetFwAuthorizedApplication))
        return &Platform::CreateFirewallApplication;
    if (IsEqualGUID(classId, CLSID_NetFwOpenPort))
        return &Platform::CreateFirewallOpenPort;
    if (IsEqualGUID(classId, CLSID_UPnPNAT))
        return &Platform::CreateUpnpNat;
    if (IsEqualGUID(classId, CLSID_UPnPDeviceFinder))
        return &Platform::CreateUpnpDeviceFinder;
    return nullptr;
}

// The lock ends with this call, so CoCreateInstance runs the creator without holding it and the
// creator is free to log.
HRESULT CreationResult(REFCLSID classId) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto found = g_creationResults.find(Platform::GuidToString(classId));
    return found == g_creationResults.end() ? S_OK : found->second;
}

}  // namespace

bool IsEqualGUID(REFGUID a, REFGUID b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 && std::memcmp(a.Data4, b.Data4, 8) == 0;
}

HRESULT CoInitializeEx(LPVOID, DWORD) {
    return S_OK;
}

void CoUninitialize() {}

// The output is cleared before anything can fail, so these early failures leave null in it. An
// unknown class or a non-null outer (aggregation) is refused before the set result is looked up.
// Only a failing set result stops creation: with S_FALSE set, the creator still runs and its own
// result is returned.
HRESULT CoCreateInstance(REFCLSID classId, IUnknown* outer, DWORD, REFIID iid, LPVOID* object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    const Creator creator = FindCreator(classId);
    if (!creator || outer)
        return REGDB_E_CLASSNOTREG;
    if (const HRESULT result = CreationResult(classId); FAILED(result))
        return result;
    return creator(iid, object);
}

LPVOID CoTaskMemAlloc(SIZE_T size) {
    // malloc(0) may return null, which a caller would take for lack of memory, so an empty request
    // gets one byte.
    return std::malloc(size ? size : 1);
}

void CoTaskMemFree(LPVOID block) {
    std::free(block);
}

namespace Platform {

void LogSystemCall(const std::string& line) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls.push_back(line);
}

std::vector<std::string> GetSystemCallLog() {
    std::lock_guard<std::mutex> hold(g_lock);
    // The copy is made under the lock, so the caller can walk it while other threads keep logging.
    return g_calls;
}

void ClearSystemCallLog() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls.clear();
}

HRESULT ClassCreationResult(REFCLSID classId) {
    return CreationResult(classId);
}

void SetClassCreationResult(REFCLSID classId, HRESULT result) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_creationResults[GuidToString(classId)] = result;
}

void ResetSystemModels() {
    {
        // The inner scope releases the lock before the model resets below, which would deadlock if
        // one of them logged a call or set a creation result.
        std::lock_guard<std::mutex> hold(g_lock);
        g_calls.clear();
        g_creationResults.clear();
    }
    SetGameExplorerResults(GameExplorerResults());
    SetFirewallResults(FirewallResults());
    ResetKnownFolders();
    ResetSpecialFolders();
    SetDirectXModel(DirectXModel());
}

std::string GuidToString(REFGUID guid) {
    // The text takes 32 hex digits, 4 hyphens and 2 braces, 38 characters, plus the terminator: 39
    // of the 40 bytes.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

}  // namespace Platform
