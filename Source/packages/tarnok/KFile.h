#pragma once
// The archive library's C-style API. Every function returns success (or a value) and leaves the
// code of its latest failure in the library's one process-wide last-error word.
#include <cstddef>
#include <cstdint>

// 32-bit identity of an open archive; 0 means none. A handle is an index into the registry's
// table plus a generation, never an address: a stale handle cannot name a newer archive.
typedef uint32_t ArchiveHandle;

namespace System_Tarnok {
struct IOUnit;
}
namespace Halvorix::Tarnok {
struct KArchive;
}

// A heap box holding one counted reference on an IO unit; an empty box is an invalid handle.
class KFileHandle {
public:
    KFileHandle() = default;
    explicit KFileHandle(System_Tarnok::IOUnit* unit);  // takes a reference
    ~KFileHandle();
    KFileHandle(const KFileHandle&) = delete;
    KFileHandle& operator=(const KFileHandle&) = delete;

    System_Tarnok::IOUnit* Unit() const { return m_unit; }
    void Assign(System_Tarnok::IOUnit* unit);  // references the new unit, then releases the old one
    void ReleaseUnit();
    Halvorix::Tarnok::KArchive* GetArchive() const;

private:
    System_Tarnok::IOUnit* m_unit = nullptr;
};

// 16 bytes; all zero asks for a plain lookup by name, otherwise the MD5 the member must have.
struct FileLookupKey {
    uint8_t md5[16];
};

enum : uint32_t {
    KFILE_ERROR_FILE_NOT_FOUND = 2,
    KFILE_ERROR_ACCESS = 5,
    KFILE_ERROR_INVALID_HANDLE = 6,
    KFILE_ERROR_HANDLE_EOF = 38,
    KFILE_ERROR_INVALID_PARAMETER = 87,
    KFILE_ERROR_CANNOT_OPEN = 104,
    KFILE_ERROR_NOT_ARCHIVE = 108,
    KFILE_ERROR_INVALID_PARAMETERS = 110,
    KFILE_ERROR_BAD_PATHNAME = 161,
    KFILE_ERROR_FILE_INVALID = 1006,
    KFILE_ERROR_NOT_AUTHENTICATED = 1244,
    KFILE_ERROR_CANNOT_CREATE_COPY_FILE = 2001,
    KFILE_ERROR_COPY_READ_FAILED = 2002,
    KFILE_ERROR_COPY_WRITE_FAILED = 2003,
    KFILE_ERROR_COPY_CLOSE_FAILED = 2004,
};

// Open flags of an archive.
enum : uint32_t {
    KFILE_OPEN_HEADER_AT_START = 0x08,
    KFILE_OPEN_WRITE = 0x10,
    KFILE_OPEN_LAST_HEADER = 0x20,
    KFILE_OPEN_COMPACT = 0x400,
    KFILE_OPEN_LOAD_TABLES = 0x800,
    KFILE_OPEN_RAW_PATCHES = 0x2000,
};

// Member open options (also lookup flags).
enum : uint32_t {
    KFILE_FILE_DISK_FIRST = 0x01,
    KFILE_FILE_DISK_BASE_FOLDER = 0x02,
    KFILE_FILE_ARCHIVES_ONLY = 0x08,
    KFILE_FILE_CLOSED_ARCHIVES = 0x10,
    KFILE_FILE_LOCKED = 0x20,
    KFILE_FILE_READ_STORED = 0x400,
    KFILE_FILE_REPAIR = 0x800,
    KFILE_FILE_ALL_FROM = 0x1000,
};

// File flags of KFileOpenIOUnit and KFileOpenArchiveIOUnit.
enum : uint32_t {
    KFILE_UNIT_ARCHIVE = 0x09,  // what an archive's own open passes (with KFILE_UNIT_WRITE to write)
    KFILE_UNIT_WRITE = 0x04,
    KFILE_UNIT_LOCKED = 0x20,
    KFILE_UNIT_UNBUFFERED = 0x40,
    KFILE_UNIT_PATCH_ON_DEMAND = 0x80,
};

// Lookup results.
enum : uint32_t {
    KFILE_LOCATE_NOT_FOUND = 0,
    KFILE_LOCATE_ARCHIVE = 1,
    KFILE_LOCATE_DIRECTORY_ARCHIVE = 2,
    KFILE_LOCATE_DISK = 3,
    KFILE_LOCATE_DELETE_MARKER = 4,
};

uint32_t KFileGetLastError();
void KFileSetLastError(uint32_t code);

// Name hash of the format (types 0-3) and the table cipher.
uint32_t KFileHashName(const char* name, uint32_t type);
void KFileEncryptBlock(uint32_t key, void* data, size_t length);
void KFileDecryptBlock(uint32_t key, void* data, size_t length);

// Registry and settings.
ArchiveHandle KFileGetNextArchive(ArchiveHandle handle);
ArchiveHandle KFileFindOpenArchive(const char* path);
[[nodiscard]] bool KFileSetBasePath(const char* path);
[[nodiscard]] bool KFileSetArchiveTag(ArchiveHandle handle, uint32_t value);
uint32_t KFileGetArchiveTag(ArchiveHandle handle);
[[nodiscard]] bool KFileSetArchiveCompression(ArchiveHandle handle, uint32_t count, const uint16_t* masks);
[[nodiscard]] bool KFileSetChecksumFlags(ArchiveHandle handle, uint32_t flags);
[[nodiscard]] bool KFileGetChecksumFlags(ArchiveHandle handle, uint32_t* flags);
[[nodiscard]] bool KFileGetArchiveFileHandle(ArchiveHandle handle, KFileHandle** out);
[[nodiscard]] bool KFileFlushArchive(ArchiveHandle handle);
void KFileReopenArchive(ArchiveHandle handle);
[[nodiscard]] bool KFileLoadFileData(ArchiveHandle handle, const char* name, void** buffer, uint64_t* size, uint32_t extra,
                       uint32_t flags);
void KFileFreeFileData(void* buffer);
void KFileSetCallbackData(void* data);
[[nodiscard]] bool KFileLoadArchiveTables(ArchiveHandle handle);

// Opening archives and locating members.
[[nodiscard]] bool KFileOpenArchive(const char* path, uint32_t value, uint32_t openFlags, ArchiveHandle* out);
[[nodiscard]] bool KFileOpenIOUnit(const char* path, uint32_t fileFlags, const char* value3, uint32_t value4, KFileHandle** out);
[[nodiscard]] bool KFileOpenArchiveIOUnit(const char* path, uint32_t fileFlags, const char* value3, uint32_t value4,
                            KFileHandle** out);
[[nodiscard]] bool KFileOpenArchiveFromIOUnit(KFileHandle* file, const char* name, uint32_t value, uint32_t openFlags,
                                ArchiveHandle* out);
[[nodiscard]] bool KFileOpenDirectoryArchive(const char* path, uint32_t value, uint32_t openFlags, ArchiveHandle* out);
[[nodiscard]] bool KFileOpenArchiveView(ArchiveHandle parent, const char* subPath, uint32_t value, ArchiveHandle* out);
[[nodiscard]] bool KFileCloseArchive(ArchiveHandle handle);
[[nodiscard]] bool KFileCloseArchiveDiscardChanges(ArchiveHandle handle);
[[nodiscard]] bool KFileGetArchiveName(ArchiveHandle handle, char* buffer, size_t size);
uint32_t KFileLocateFile(ArchiveHandle handle, const char* name, uint32_t flags, ArchiveHandle* outArchive);
uint32_t KFileLocateFileEx(ArchiveHandle handle, const char* name, const FileLookupKey* key, uint32_t flags,
                           ArchiveHandle* outArchive);
[[nodiscard]] uint32_t KFileOpenFileEx(ArchiveHandle handle, const char* name, uint32_t options, KFileHandle** out);
[[nodiscard]] uint32_t KFileOpenFileWithKey(ArchiveHandle handle, const char* name, const FileLookupKey* key, uint32_t options,
                              KFileHandle** out);
[[nodiscard]] bool KFileOpenMemoryIOUnit(KFileHandle** out, void* buffer);

// File handles.
[[nodiscard]] bool KFileReadFile(KFileHandle* handle, void* buffer, uint32_t size, uint32_t* bytesRead);
[[nodiscard]] bool KFileGetFileName(KFileHandle* handle, char* buffer, size_t size);
int64_t KFileGetFileSize(KFileHandle* handle);
[[nodiscard]] bool KFileSetFileSize(KFileHandle* handle, int64_t size);
int64_t KFileGetFileCompressedSize(KFileHandle* handle);
uint64_t KFileGetFileArchiveOffset(KFileHandle* handle);
uint32_t KFileGetFileCRC32(KFileHandle* handle);
[[nodiscard]] bool KFileIsFileCompressed(KFileHandle* handle);
int64_t KFileGetFilePointer(KFileHandle* handle);
int64_t KFileSetFilePointer(KFileHandle* handle, int64_t distance, void* unused, uint32_t method);
[[nodiscard]] bool KFileReadFileAt(KFileHandle* handle, void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead);
[[nodiscard]] bool KFileWriteFileAt(KFileHandle* handle, const void* buffer, uint64_t offset, uint32_t size);
[[nodiscard]] bool KFileWriteFile(KFileHandle* handle, const void* buffer, uint32_t size);
void KFileDiscardCache(KFileHandle* handle);
[[nodiscard]] bool KFileFlushFile(KFileHandle* handle);
KFileHandle* KFileDuplicateHandle(KFileHandle* handle);
[[nodiscard]] bool KFileGetFileArchive(KFileHandle* handle, ArchiveHandle* out);
[[nodiscard]] bool KFileCloseFile(KFileHandle* handle);
[[nodiscard]] bool KFileCloseFileDiscardCache(KFileHandle* handle);
[[nodiscard]] bool KFileOpenTarnokCompressor(ArchiveHandle archive, uint32_t size, uint32_t flags, KFileHandle** out);
void KFileCopyFileInfo(KFileHandle* target, KFileHandle* source);
