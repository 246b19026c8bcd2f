/*
 * Opens Windows executables as plain data and hands out pointers to the resources in them.
 * LoadLibraryExW reads the bytes into a module object, lists it in a process-wide table and
 * returns its address with the low bit set; the other resource calls that take a handle look it up
 * there again. A resource goes from FindResourceExW, which records its place and size, to
 * LoadResource, which adds that place to the start of the module's bytes. Records and data
 * pointers stay good until FreeDataFileModule.
 */
#include "Platform/Resource/Resource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "Platform/File/FileHost.h"
#include "Platform/Core/LastError.h"
#include "Platform/Core/Library.h"
#include "Platform/File/Path.h"
#include "Platform/Resource/PeResources.h"

namespace {

constexpr ULONG_PTR kDataFileMark = 1;  // the low bit Windows sets in data-file module handles

struct FoundResource {
    size_t offset;
    DWORD size;
};

// The image keeps a pointer into bytes, so bytes must not change once it is loaded. The records
// sit behind unique_ptr so that their addresses, which callers hold, stay the same when the vector
// grows.
struct DataFileModule {
    std::vector<BYTE> bytes;
    Platform::Pe::Image image;
    std::vector<std::unique_ptr<FoundResource>> found;  // handed out as HRSRC, freed with the module
};

// The lock guards the set of open modules and also the found list inside each of them.
struct ModuleTable {
    std::mutex lock;
    std::set<DataFileModule*> modules;
};

ModuleTable& Modules() {
    static ModuleTable* table = new ModuleTable;  // leaked: modules may be freed late
    return *table;
}

// The address is compared with the table before anything is read through it, so a freed handle
// gives null. Handle 0x5001 is looked up as 0x5000. Takes the table lock, which is not recursive,
// so callers must not hold it.
DataFileModule* ToModule(HMODULE module) {
    const ULONG_PTR value = reinterpret_cast<ULONG_PTR>(module);
    if ((value & kDataFileMark) == 0)
        return nullptr;
    DataFileModule* candidate = reinterpret_cast<DataFileModule*>(value & ~kDataFileMark);
    ModuleTable& table = Modules();
    std::lock_guard<std::mutex> hold(table.lock);
    return table.modules.count(candidate) ? candidate : nullptr;
}

bool ToName(LPCWSTR text, Platform::Pe::ResourceName& name) {
    if (!text)
        return false;
    // Has to come before the text is read, since a number such as 16 is no address. Null would
    // pass this test too, hence the check above.
    if (IS_INTRESOURCE(text)) {
        name = Platform::Pe::ResourceName::Id(static_cast<uint16_t>(reinterpret_cast<ULONG_PTR>(text)));
        return true;
    }
    std::u16string value(text);
    if (!value.empty() && value[0] == u'#') {
        uint32_t number = 0;
        for (size_t i = 1; i < value.size(); ++i) {
            // The bound is tested after each digit, so number cannot overflow: "#123" goes 1, 12,
            // 123, and "#65536" fails at its last digit.
            if (value[i] < u'0' || value[i] > u'9' || (number = number * 10 + (value[i] - u'0')) > 0xFFFF)
                return false;
        }
        name = Platform::Pe::ResourceName::Id(static_cast<uint16_t>(number));
        return true;
    }
    name = Platform::Pe::ResourceName::Text(value);
    return true;
}

}  // namespace

DWORD Platform::ReadFileStart(LPCWSTR path, size_t count, std::vector<BYTE>& bytes) {
    if (!path || !*path)
        return ERROR_INVALID_PARAMETER;
    const HostPath resolved = ResolvePath(path);
    if (resolved.error != 0)
        return resolved.error;
    if (!resolved.exists)
        return ERROR_FILE_NOT_FOUND;
    const int fd = open(resolved.host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ErrnoToWin32(errno);
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return ERROR_ACCESS_DENIED;
    }
    // The size is fixed here; what is appended to the file later is not read.
    bytes.resize(std::min(static_cast<size_t>(status.st_size), count));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    close(fd);
    bytes.resize(done);  // a file that shrank while it was read gives what was there
    return ERROR_SUCCESS;
}

DWORD Platform::ReadWholeFile(LPCWSTR path, std::vector<BYTE>& bytes) {
    return ReadFileStart(path, SIZE_MAX, bytes);
}

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
    if (file) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if ((flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) == 0)
        return LoadLibraryW(fileName);
    std::unique_ptr<DataFileModule> module(new DataFileModule);
    if (const DWORD error = Platform::ReadWholeFile(fileName, module->bytes); error != ERROR_SUCCESS) {
        SetLastError(error);
        return nullptr;
    }
    if (!module->image.Load(module->bytes.data(), module->bytes.size())) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    ModuleTable& table = Modules();
    std::lock_guard<std::mutex> hold(table.lock);
    DataFileModule* kept = module.release();
    table.modules.insert(kept);
    // The object is aligned to more than one byte, so the low bit of its address is free for the
    // mark.
    return reinterpret_cast<HMODULE>(reinterpret_cast<ULONG_PTR>(kept) | kDataFileMark);
}

// Looks at the mark alone, so it stays true for a handle already freed.
bool Platform::IsDataFileModule(HMODULE module) {
    return (reinterpret_cast<ULONG_PTR>(module) & kDataFileMark) != 0;
}

BOOL Platform::FreeDataFileModule(HMODULE module) {
    DataFileModule* found = ToModule(module);
    if (!found) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ModuleTable& table = Modules();
    {
        // Taken out of the table first, so that ToModule no longer finds the module once it is
        // deleted.
        std::lock_guard<std::mutex> hold(table.lock);
        table.modules.erase(found);
    }
    delete found;
    return TRUE;
}

HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
    DataFileModule* found = ToModule(module);
    if (!found) {
        SetLastError(module ? ERROR_RESOURCE_DATA_NOT_FOUND : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    Platform::Pe::ResourceName typeName, resourceName;
    if (!ToName(type, typeName) || !ToName(name, resourceName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Platform::Pe::Resource resource{};
    if (!found->image.Find(typeName, resourceName, language, resource)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    ModuleTable& table = Modules();
    std::lock_guard<std::mutex> hold(table.lock);
    // Each call adds a record, even for a resource found before; they go with the module.
    found->found.emplace_back(new FoundResource{resource.offset, resource.size});
    return reinterpret_cast<HRSRC>(found->found.back().get());
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
    DataFileModule* found = ToModule(module);
    if (!found || !resource) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const FoundResource* record = reinterpret_cast<const FoundResource*>(resource);
    // Points into the module's own bytes, without a copy. The record must come from the same
    // module, as its offset counts from the start of that file.
    return found->bytes.data() + record->offset;
}

LPVOID LockResource(HGLOBAL data) {
    return data;
}

DWORD SizeofResource(HMODULE module, HRSRC resource) {
    if (!ToModule(module) || !resource) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return reinterpret_cast<const FoundResource*>(resource)->size;
}

BOOL FreeResource(HGLOBAL) {
    return FALSE;
}
