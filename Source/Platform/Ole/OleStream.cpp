// Streams and lock bytes over global blocks, and the in-memory storage on lock bytes.
#include "Platform/Ole/OleStream.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

// Implements streams and lock bytes over a global memory block, and a storage that keeps named
// streams in memory. GlobalBytes does the reading, writing and growing for both block-backed
// classes; GlobalStream adds a seek position, while GlobalLockBytes is given the offset with each
// call. MemoryStorage makes its streams through CreateStreamOnHGlobal, each on a block of its own,
// and holds the lock bytes it was created on without reading or writing them. GetHGlobalFromStream
// and StorageClass look behind the interfaces by dynamic_cast, so they work only on objects made
// here.
const IID IID_ISequentialStream = {0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
const IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_ILockBytes = {0x0000000A, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IStorage = {0x0000000B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// Bytes of a global block read and written at an offset; grows the block for writes past its end.
class GlobalBytes {
public:
    // With deleteOnRelease the block is freed along with this object; otherwise the caller remains
    // its owner and must keep it valid for as long as this object is in use.
    GlobalBytes(HGLOBAL block, bool deleteOnRelease) : m_block(block), m_delete(deleteOnRelease) {}
    ~GlobalBytes() {
        if (m_delete)
            GlobalFree(m_block);
    }
    // A copy would free the same block a second time.
    GlobalBytes(const GlobalBytes&) = delete;
    GlobalBytes& operator=(const GlobalBytes&) = delete;

    HGLOBAL Block() const { return m_block; }
    // The block's own size is the only record of the length, so the end of the data is the end of
    // the block.
    SIZE_T Size() const { return GlobalSize(m_block); }

    // Copies what is there and returns the number of bytes: from a block of 10, asking for 4 at
    // offset 8 gives 2, and at offset 10 gives 0. The early return also keeps size - offset from
    // wrapping round.
    ULONG ReadAt(uint64_t offset, void* buffer, ULONG count) const {
        const SIZE_T size = Size();
        if (offset >= size)
            return 0;
        const ULONG n = ULONG(std::min<uint64_t>(count, size - offset));
        const auto* bytes = static_cast<const unsigned char*>(GlobalLock(m_block));
        std::memcpy(buffer, bytes + offset, n);
        GlobalUnlock(m_block);
        return n;
    }

    bool WriteAt(uint64_t offset, const void* buffer, ULONG count) {
        // Grows the block only when the write passes its end, and to exactly that point. Writing 4
        // bytes at offset 12 of a 10-byte block makes it 16 bytes long, with the skipped bytes 10
        // and 11 zero.
        if (offset + count > Size() && !Resize(offset + count))
            return false;
        auto* bytes = static_cast<unsigned char*>(GlobalLock(m_block));
        std::memcpy(bytes + offset, buffer, count);
        GlobalUnlock(m_block);
        return true;
    }

    bool Resize(uint64_t size) {
        // Tested before the cast to SIZE_T, which could otherwise cut a large 64-bit size down to
        // a small one.
        if (size > SIZE_T(~0u))
            return false;
        const HGLOBAL moved = GlobalReAlloc(m_block, SIZE_T(size), GMEM_ZEROINIT);
        if (!moved)
            return false;
        // Reallocation may return another handle, so the new one replaces the old. On failure the
        // old block and its contents are still valid, which is why m_block is assigned only here.
        m_block = moved;
        return true;
    }

private:
    HGLOBAL m_block;
    bool m_delete;
};

// The list holds pointers because an initializer_list cannot hold references; the comparison
// itself is by value.
bool Is(REFIID iid, std::initializer_list<const IID*> iids) {
    for (const IID* known : iids) {
        if (IsEqualGUID(iid, *known))
            return true;
    }
    return false;
}

// A stream whose one position serves reads and writes alike: after writing, a caller has to Seek
// back before it can read the same bytes.
class GlobalStream final : public Platform::ComObject<IStream> {
public:
    GlobalStream(HGLOBAL block, bool deleteOnRelease) : m_bytes(block, deleteOnRelease) {}

    HGLOBAL Block() const { return m_bytes.Block(); }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        if (!Is(iid, {&IID_IUnknown, &IID_ISequentialStream, &IID_IStream})) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *object = static_cast<IStream*>(this);
        return S_OK;
    }
    HRESULT Read(void* buffer, ULONG count, ULONG* read) override {
        if (!buffer)
            return STG_E_INVALIDPOINTER;
        const ULONG n = m_bytes.ReadAt(m_position, buffer, count);
        m_position += n;
        if (read)
            *read = n;
        // Fewer bytes than asked for is S_FALSE, not an error, and at the end of the block the
        // count is 0. Asking for 0 bytes gives S_OK.
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Write(const void* buffer, ULONG count, ULONG* written) override {
        if (!buffer)
            return STG_E_INVALIDPOINTER;
        // The position moves only after a successful write, so a failed one can be repeated at the
        // same place.
        if (!m_bytes.WriteAt(m_position, buffer, count))
            return STG_E_MEDIUMFULL;
        m_position += count;
        if (written)
            *written = count;
        return S_OK;
    }
    // Going past the end is allowed and does not grow the block; a later Write does that, while a
    // Read there returns nothing. In a 10-byte block, -4 from STREAM_SEEK_END gives 6. A target
    // before the start is refused and leaves the position where it was. Moving by 0 from
    // STREAM_SEEK_CUR just reports the position.
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        int64_t base = 0;
        if (origin == STREAM_SEEK_CUR)
            base = int64_t(m_position);
        else if (origin == STREAM_SEEK_END)
            base = int64_t(m_bytes.Size());
        else if (origin != STREAM_SEEK_SET)
            return STG_E_INVALIDFUNCTION;
        const int64_t target = base + move.QuadPart;
        if (target < 0)
            return STG_E_INVALIDFUNCTION;
        m_position = uint64_t(target);
        if (position)
            position->QuadPart = m_position;
        return S_OK;
    }
    // The position is not adjusted: after shrinking below it, reads return nothing and a write
    // grows the block again.
    HRESULT SetSize(ULARGE_INTEGER size) override { return m_bytes.Resize(size.QuadPart) ? S_OK : STG_E_MEDIUMFULL; }
    HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    // Writes go straight into the block, so there is nothing to commit here and nothing that
    // Revert could undo.
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT Stat(void*, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

private:
    GlobalBytes m_bytes;
    uint64_t m_position = 0;
};

class GlobalLockBytes final : public Platform::ComObject<ILockBytes> {
public:
    GlobalLockBytes(HGLOBAL block, bool deleteOnRelease) : m_bytes(block, deleteOnRelease) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        if (!Is(iid, {&IID_IUnknown, &IID_ILockBytes})) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *object = static_cast<ILockBytes*>(this);
        return S_OK;
    }
    // Unlike the stream's Read, a short read is still S_OK, so the caller has to look at the count
    // to notice the end.
    HRESULT ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) override {
        if (!buffer)
            return STG_E_INVALIDPOINTER;
        const ULONG n = m_bytes.ReadAt(offset.QuadPart, buffer, count);
        if (read)
            *read = n;
        return S_OK;
    }
    HRESULT WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG count, ULONG* written) override {
        if (!buffer)
            return STG_E_INVALIDPOINTER;
        if (!m_bytes.WriteAt(offset.QuadPart, buffer, count))
            return STG_E_MEDIUMFULL;
        if (written)
            *written = count;
        return S_OK;
    }
    HRESULT Flush() override { return S_OK; }
    HRESULT SetSize(ULARGE_INTEGER size) override { return m_bytes.Resize(size.QuadPart) ? S_OK : STG_E_MEDIUMFULL; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT Stat(void*, DWORD) override { return E_NOTIMPL; }

private:
    GlobalBytes m_bytes;
};

// Holds one reference on the lock bytes and one on each stream in the map. Streams given to
// callers carry a further reference, so they stay usable after the storage or their entry has
// gone.
class MemoryStorage final : public Platform::ComObject<IStorage> {
public:
    explicit MemoryStorage(ILockBytes* bytes) : m_bytes(bytes) { m_bytes->AddRef(); }
    ~MemoryStorage() override {
        for (auto& [name, stream] : m_streams)
            stream->Release();
        m_bytes->Release();
    }

    const CLSID& Class() const { return m_class; }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        if (!Is(iid, {&IID_IUnknown, &IID_IStorage})) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *object = static_cast<IStorage*>(this);
        return S_OK;
    }
    // An existing name is an error unless mode has STGM_CREATE, which replaces the stream with an
    // empty one. Whoever still holds the replaced stream keeps the old data, no longer connected
    // to the storage.
    HRESULT CreateStream(LPCOLESTR name, DWORD mode, DWORD, DWORD, IStream** stream) override {
        if (!name || !stream)
            return STG_E_INVALIDPOINTER;
        const std::u16string key(name);
        auto found = m_streams.find(key);
        if (found != m_streams.end()) {
            if (!(mode & STGM_CREATE))
                return STG_E_FILEALREADYEXISTS;
            // Released before the erase, which makes the iterator invalid.
            found->second->Release();
            m_streams.erase(found);
        }
        IStream* created = nullptr;
        if (const HRESULT result = CreateStreamOnHGlobal(nullptr, TRUE, &created); FAILED(result))
            return result;
        // The reference from creation stays with the map; the AddRef below is the caller's.
        m_streams[key] = created;
        created->AddRef();
        *stream = created;
        return S_OK;
    }
    // Returns the very stream object in the map, not a view of it, so all who open a name share
    // one seek position and should Seek before reading. The mode is not looked at.
    HRESULT OpenStream(LPCOLESTR name, void*, DWORD, DWORD, IStream** stream) override {
        if (!name || !stream)
            return STG_E_INVALIDPOINTER;
        auto found = m_streams.find(name);
        if (found == m_streams.end())
            return STG_E_FILENOTFOUND;
        found->second->AddRef();
        *stream = found->second;
        return S_OK;
    }
    HRESULT CreateStorage(LPCOLESTR, DWORD, DWORD, DWORD, IStorage**) override { return E_NOTIMPL; }
    HRESULT OpenStorage(LPCOLESTR, IStorage*, DWORD, void*, DWORD, IStorage**) override { return E_NOTIMPL; }
    HRESULT CopyTo(DWORD, const IID*, void*, IStorage*) override { return E_NOTIMPL; }
    HRESULT MoveElementTo(LPCOLESTR, IStorage*, LPCOLESTR, DWORD) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT EnumElements(DWORD, void*, DWORD, IUnknown**) override { return E_NOTIMPL; }
    HRESULT DestroyElement(LPCOLESTR name) override {
        // A null name is treated as not found, since a string key cannot be built from it.
        auto found = name ? m_streams.find(name) : m_streams.end();
        if (found == m_streams.end())
            return STG_E_FILENOTFOUND;
        found->second->Release();
        m_streams.erase(found);
        return S_OK;
    }
    HRESULT RenameElement(LPCOLESTR, LPCOLESTR) override { return E_NOTIMPL; }
    HRESULT SetElementTimes(LPCOLESTR, const FILETIME*, const FILETIME*, const FILETIME*) override { return S_OK; }
    // Only remembers the class, for StorageClass to read back; until the first call it is
    // GUID_NULL.
    HRESULT SetClass(REFCLSID classId) override {
        m_class = classId;
        return S_OK;
    }
    HRESULT SetStateBits(DWORD, DWORD) override { return S_OK; }
    HRESULT Stat(void*, DWORD) override { return E_NOTIMPL; }

private:
    ILockBytes* m_bytes;
    CLSID m_class = GUID_NULL;
    std::map<std::u16string, IStream*> m_streams;
};

// The new block is movable, zero-filled and of size 0; the first write makes it grow.
HGLOBAL BlockOrNew(HGLOBAL block) {
    return block ? block : GlobalAlloc(GHND, 0);
}

}  // namespace

// Starts the stream at position 0 over the block's existing contents, and returns it with one
// reference for the caller.
HRESULT CreateStreamOnHGlobal(HGLOBAL block, BOOL deleteOnRelease, IStream** stream) {
    if (!stream)
        return E_INVALIDARG;
    *stream = nullptr;
    if (block) {
        // Locks the caller's handle once as a trial, so that an unusable one is refused here and
        // not met at the first read or write.
        if (!GlobalLock(block))
            return E_INVALIDARG;
        GlobalUnlock(block);
    }
    // A block allocated here is freed with the stream whatever deleteOnRelease says, because the
    // caller never had a handle to free.
    const HGLOBAL used = BlockOrNew(block);
    if (!used)
        return E_OUTOFMEMORY;
    *stream = new GlobalStream(used, deleteOnRelease || !block);
    return S_OK;
}

// The handle is lent, not given: a stream that owns its block frees it on the last Release. Fetch
// it after the last write, as growing the block can change the handle.
HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* block) {
    auto* global = dynamic_cast<GlobalStream*>(stream);
    if (!global || !block)
        return E_INVALIDARG;
    *block = global->Block();
    return S_OK;
}

HRESULT CreateILockBytesOnHGlobal(HGLOBAL block, BOOL deleteOnRelease, ILockBytes** bytes) {
    if (!bytes)
        return E_INVALIDARG;
    *bytes = nullptr;
    const HGLOBAL used = BlockOrNew(block);
    if (!used)
        return E_OUTOFMEMORY;
    *bytes = new GlobalLockBytes(used, deleteOnRelease || !block);
    return S_OK;
}

HRESULT StgCreateDocfileOnILockBytes(ILockBytes* bytes, DWORD mode, DWORD, IStorage** storage) {
    if (!storage)
        return STG_E_INVALIDPOINTER;
    *storage = nullptr;
    if (!bytes)
        return STG_E_INVALIDPOINTER;
    // STGM_READ is 0 and has no bit to test, so read-only access shows as neither write bit being
    // set. For example 0x1012 (create, exclusive, read and write) passes, while 0x12 lacks
    // STGM_CREATE and is refused.
    if (!(mode & STGM_CREATE) || !(mode & (STGM_WRITE | STGM_READWRITE)))
        return STG_E_INVALIDFUNCTION;
    *storage = new MemoryStorage(bytes);
    return S_OK;
}

// A null storage or another implementation fails the cast and gives false, with classId left as it
// was.
bool Platform::StorageClass(IStorage* storage, CLSID* classId) {
    auto* memory = dynamic_cast<MemoryStorage*>(storage);
    if (!memory || !classId)
        return false;
    *classId = memory->Class();
    return true;
}
