/*
 * Answers module loads and function lookups from a table that maps module names to exported
 * functions. The first use of the table fills in the built-in modules; RegisterLibrary adds or
 * extends modules later and the Unregister functions take them away. LoadLibrary and
 * GetModuleHandle both end in FindModule, and the handle they give is the address of a Module
 * record, whose exports GetProcAddress searches under the table lock. Handles of data-file modules
 * are sorted out first, before a handle is cast to a Module.
 */
#include "Platform/Core/Library.h"

#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Crypto/Crypt.h"
#include "Platform/Net/Dnssd.h"
#include "Platform/Core/LastError.h"
#include "Platform/Resource/Resource.h"
#include "Platform/Core/Rpc.h"
#include "Platform/Process/Sync.h"

namespace {

struct Module {
    std::map<std::string, FARPROC> exports;
};

// Modules are never freed, so a module handle stays a valid pointer for the whole run.
struct LibraryTable {
    // Guards both maps, the exports inside the modules and dnssdAsked.
    std::mutex lock;
    std::map<std::string, Module*> modules;
    // Modules that UnregisterLibrary took out, under the same key. FindOrAddModule moves one back
    // with the exports it had.
    std::map<std::string, Module*> retired;
    // Handed out for a null module name. It is in neither map, so registering a library cannot add
    // exports to it.
    Module executable;
    bool dnssdAsked = false;  // the DNS-SD library is looked for once, at its first load
};

// Reduces a name to the form the maps are keyed by: the path goes, letters become lower case and
// ".dll" is added when there is no dot. "C:\Libs\Kernel32" gives "kernel32.dll", while "Codec.drv"
// gives "codec.drv".
std::string ModuleKey(const std::string& name) {
    size_t start = name.find_last_of("\\/");
    std::string key = name.substr(start == std::string::npos ? 0 : start + 1);
    for (char& c : key) {
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char above 0x7F may have.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (key.find('.') == std::string::npos) {
        key += ".dll";
    }
    return key;
}

std::string Narrow(LPCWSTR text) {
    std::string narrow;
    for (; text && *text; ++text) {
        // Each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair gives two.
        narrow.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    }
    return narrow;
}

// Table lock held.
Module* FindOrAddModule(LibraryTable& table, const std::string& key) {
    // A reference to the map's own slot: operator[] makes it null for a new key, and assigning to
    // module below fills it.
    Module*& module = table.modules[key];
    if (!module) {
        auto retired = table.retired.find(key);
        if (retired != table.retired.end()) {
            module = retired->second;
            table.retired.erase(retired);
        } else {
            module = new Module;
        }
    }
    return module;
}

void AddBuiltInModules(LibraryTable& table) {
    Module* kernel32 = FindOrAddModule(table, "kernel32.dll");
    kernel32->exports["TryEnterCriticalSection"] = Platform::ToFarProc(&TryEnterCriticalSection);
    Module* advapi32 = FindOrAddModule(table, "advapi32.dll");
    size_t count = 0;
    const Platform::LibraryExport* crypto = Platform::CryptoExports(&count);
    for (size_t i = 0; i < count; ++i)
        advapi32->exports[crypto[i].name] = crypto[i].function;
    // The weak function has a null address when no windowing code is linked in, and then
    // "user32.dll" stays absent.
    if (Platform::User32Exports) {
        Module* user32 = FindOrAddModule(table, "user32.dll");
        const Platform::LibraryExport* windowing = Platform::User32Exports(&count);
        for (size_t i = 0; i < count; ++i)
            user32->exports[windowing[i].name] = windowing[i].function;
    }
    Module* rpcrt4 = FindOrAddModule(table, "rpcrt4.dll");
    rpcrt4->exports["UuidCreate"] = Platform::ToFarProc(&UuidCreate);
    rpcrt4->exports["UuidCreateSequential"] = Platform::ToFarProc(&UuidCreateSequential);
}

LibraryTable& Table() {
    static LibraryTable* table = [] {
        LibraryTable* created = new LibraryTable;
        // No lock is taken here: the static initialiser runs once, and other threads wait for it,
        // so nobody sees a half-filled table.
        AddBuiltInModules(*created);
        return created;
    }();
    return *table;
}

HMODULE FindModule(LPCSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    LibraryTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    const std::string key = ModuleKey(name);
    if (key == "dnssd.dll" && !table.dnssdAsked) {
        // Set before asking, so a failed search is not repeated. The module is added only inside
        // the loop; with no exports it stays absent and the load ends in ERROR_MOD_NOT_FOUND.
        table.dnssdAsked = true;
        size_t count = 0;
        const Platform::LibraryExport* exports = Platform::DnssdExports(&count);
        for (size_t i = 0; i < count; ++i)
            FindOrAddModule(table, key)->exports[exports[i].name] = exports[i].function;
    }
    auto found = table.modules.find(key);
    if (found == table.modules.end()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return found->second;
}

}  // namespace

HMODULE LoadLibraryA(LPCSTR fileName) {
    return FindModule(fileName);
}

HMODULE LoadLibraryW(LPCWSTR fileName) {
    // The narrowed temporary lives until FindModule returns, and FindModule keeps no pointer to
    // it.
    return fileName ? FindModule(Narrow(fileName).c_str()) : FindModule(nullptr);
}

// Loads of table modules are not counted, so freeing one changes nothing and its handle goes on
// working.
BOOL FreeLibrary(HMODULE module) {
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (Platform::IsDataFileModule(module))
        return Platform::FreeDataFileModule(module);
    return TRUE;
}

HMODULE GetModuleHandleA(LPCSTR moduleName) {
    return moduleName ? FindModule(moduleName) : &Table().executable;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    return moduleName ? FindModule(Narrow(moduleName).c_str()) : &Table().executable;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    if (!module || !procName) {
        // When both arguments are null the module is the one reported, with ERROR_INVALID_HANDLE.
        SetLastError(module ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (Platform::IsDataFileModule(module)) {
        SetLastError(ERROR_PROC_NOT_FOUND);  // a data file has no code
        return nullptr;
    }
    LibraryTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    const Module* found = static_cast<const Module*>(module);
    // Export names are compared exactly, letter case included, unlike module names.
    auto entry = found->exports.find(procName);
    if (entry == found->exports.end()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return entry->second;
}

void Platform::RegisterLibrary(const char* moduleName, const LibraryExport* exports, size_t count) {
    LibraryTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    Module* module = FindOrAddModule(table, ModuleKey(moduleName));
    for (size_t i = 0; i < count; ++i) {
        module->exports[exports[i].name] = exports[i].function;
    }
}

void Platform::RegisterLibraryExport(const char* moduleName, const char* exportName, FARPROC function) {
    LibraryExport entry{exportName, function};
    RegisterLibrary(moduleName, &entry, 1);
}

void Platform::UnregisterLibrary(const char* moduleName) {
    LibraryTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.modules.find(ModuleKey(moduleName));
    if (found != table.modules.end()) {
        // Kept aside: handles to it stay valid pointers, and registering it again revives it.
        table.retired[found->first] = found->second;
        // Erased last, because the line above still reads the key and the pointer through found.
        table.modules.erase(found);
    }
}

// The module stays even when its last export goes, so loading it still works and only
// GetProcAddress fails. Unknown names are ignored.
void Platform::UnregisterLibraryExport(const char* moduleName, const char* exportName) {
    LibraryTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.modules.find(ModuleKey(moduleName));
    if (found != table.modules.end()) {
        found->second->exports.erase(exportName);
    }
}
