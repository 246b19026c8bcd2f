/*
 * Maps files into memory on top of mmap. CreateFileMappingW duplicates the file's descriptor,
 * settles the size and hands both to a MappingObject behind a handle. MapViewOfFile turns that
 * handle back into the object, maps a shared range and records it by address in a process-wide
 * table. UnmapViewOfFile needs that record, because munmap must be told the length and its caller
 * passes just the address. The record also holds a reference to the mapping, which is how a view
 * outlasts the mapping's handle.
 */
#include "Platform/File/FileMapping.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "Platform/File/FileHost.h"
#include "Platform/Core/LastError.h"

namespace {

constexpr uint64_t kAllocationGranularity = 0x10000;

class MappingObject : public Platform::KernelObject {
public:
    MappingObject(int descriptor, uint64_t size, bool writable)
        : m_descriptor(descriptor), m_size(size), m_writable(writable) {}
    ~MappingObject() override { close(m_descriptor); }

    int Descriptor() const { return m_descriptor; }
    uint64_t Size() const { return m_size; }
    bool Writable() const { return m_writable; }

private:
    int m_descriptor;  // a duplicate of the file's own, so the mapping outlives the file handle
    uint64_t m_size;
    bool m_writable;
};

struct View {
    size_t length;
    std::shared_ptr<MappingObject> mapping;
};

struct ViewTable {
    std::mutex lock;
    std::map<const void*, View> views;
};

// The table is never destroyed, so views can still be unmapped while static objects are torn down
// at exit.
ViewTable& Views() {
    static ViewTable* table = new ViewTable;
    return *table;
}

HANDLE FailHandle(DWORD error) {
    SetLastError(error);
    return nullptr;
}

}  // namespace

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name) {
    if (name != nullptr)
        return FailHandle(ERROR_NOT_SUPPORTED);
    const DWORD page = protect & 0xFF;
    if (page != PAGE_READONLY && page != PAGE_READWRITE)
        return FailHandle(ERROR_INVALID_PARAMETER);
    const bool writable = page == PAGE_READWRITE;
    DWORD access = 0;
    const int descriptor = Platform::DuplicateFileDescriptor(file, &access);
    if (descriptor < 0)
        return nullptr;
    // Until a MappingObject owns the duplicate, a failure has to close it here. The error argument
    // is evaluated before close runs, so errno still belongs to the call that failed.
    auto fail = [descriptor](DWORD error) {
        close(descriptor);
        return FailHandle(error);
    };
    if ((access & Platform::kAccessRead) == 0 || (writable && (access & Platform::kAccessWrite) == 0))
        return fail(ERROR_ACCESS_DENIED);
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        return fail(Platform::ErrnoToWin32(errno));
    const uint64_t fileSize = uint64_t(status.st_size);
    uint64_t size = uint64_t(maximumSizeHigh) << 32 | maximumSizeLow;
    if (size == 0) {
        if (fileSize == 0)
            return fail(ERROR_FILE_INVALID);
        size = fileSize;
    } else if (size > fileSize) {
        if (!writable)
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        // The file has to grow first: touching a mapped page that lies wholly past the end of the
        // file raises SIGBUS.
        if (ftruncate(descriptor, off_t(size)) != 0)
            return fail(Platform::ErrnoToWin32(errno));
    }
    SetLastError(0);
    return Platform::CreateHandle(std::make_shared<MappingObject>(descriptor, size, writable));
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    std::shared_ptr<MappingObject> object = Platform::ReferenceHandleAs<MappingObject>(mapping);
    if (!object)
        return nullptr;
    const bool writes = (access & FILE_MAP_WRITE) != 0;
    if ((access & (FILE_MAP_READ | FILE_MAP_WRITE | FILE_MAP_COPY)) == 0 || (access & FILE_MAP_COPY) != 0)
        return FailHandle(ERROR_INVALID_PARAMETER);
    if (writes && !object->Writable())
        return FailHandle(ERROR_ACCESS_DENIED);
    const uint64_t offset = uint64_t(offsetHigh) << 32 | offsetLow;
    if (offset % kAllocationGranularity != 0)
        return FailHandle(ERROR_MAPPED_ALIGNMENT);
    // The offset is tested first so that the subtraction cannot wrap, as offset + bytes could. In
    // a mapping of 0x18000 bytes, offset 0x10000 leaves 0x8000, so a request for 0x8001 fails.
    if (offset >= object->Size() || bytes > object->Size() - offset)
        return FailHandle(ERROR_ACCESS_DENIED);
    // The offset is below the size here, so a request for 0 bytes becomes at least 1; mmap refuses
    // a length of 0.
    const size_t length = bytes != 0 ? bytes : size_t(object->Size() - offset);
    void* address = mmap(nullptr, length, writes ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, object->Descriptor(),
                         off_t(offset));
    if (address == MAP_FAILED)
        return FailHandle(Platform::ErrnoToWin32(errno));
    ViewTable& table = Views();
    std::lock_guard<std::mutex> guard(table.lock);
    table.views[address] = View{length, std::move(object)};
    return address;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
    View view;
    {
        ViewTable& table = Views();
        std::lock_guard<std::mutex> guard(table.lock);
        auto found = table.views.find(baseAddress);
        if (found == table.views.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        // The entry leaves the table before munmap, since the host may give the freed address to
        // another thread's new view at once. Moving it out also lets a last reference close the
        // descriptor after the lock is released.
        view = std::move(found->second);
        table.views.erase(found);
    }
    munmap(const_cast<void*>(baseAddress), view.length);
    return TRUE;
}
