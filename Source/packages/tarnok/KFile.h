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
    KFILE_FILE_WRITE = 0x04,
    KFILE_FILE_ARCHIVES_ONLY = 0x08,
    KFILE_FILE_CLOSED_ARCHIVES = 0x10,
    KFILE_FILE_LOCKED = 0x20,
    KFILE_FILE_IN_PLACE = 0x200,  // a written member keeps its place in the archive
    KFILE_FILE_READ_STORED = 0x400,
    KFILE_FILE_REPAIR = 0x800,
    KFILE_FILE_ALL_FROM = 0x1000,
};

// Checksum flags of an archive (KFileSetChecksumFlags): the digests its members get as written.
enum : uint32_t {
    KFILE_CHECKSUM_CRC32 = 0x01,
    KFILE_CHECKSUM_MD5 = 0x04,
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

// Conventions of every function below:
// - A bool result is true on success; a failure leaves its code in the last-error word, which
//   nothing clears (read it only right after a failure). Where no code is named, the failure
//   comes from below (a stale handle, the file layer, a member's own layers) and leaves theirs.
// - An ArchiveHandle that names no open archive (0, closed, or stale) fails with
//   KFILE_ERROR_INVALID_HANDLE. A null or empty KFileHandle fails without a code.
// - A handle out-parameter (out) is 0 or null after a failure.
// - Names inside archives are case-insensitive and take '/' or '\'.

// The code of the latest failure of any thread; set only by failures (and KFileSetLastError).
uint32_t KFileGetLastError();
void KFileSetLastError(uint32_t code);

// Name hash of the format (types 0-3) and the table cipher (length in bytes, whole words only).
uint32_t KFileHashName(const char* name, uint32_t type);
void KFileEncryptBlock(uint32_t key, void* data, size_t length);
void KFileDecryptBlock(uint32_t key, void* data, size_t length);

// ---- Registry and settings -------------------------------------------------------------------

// The open archive after handle in the registry's order (0: the first); 0 after the last.
ArchiveHandle KFileGetNextArchive(ArchiveHandle handle);
// The open archive of that name (compared without case), or 0; takes no reference.
ArchiveHandle KFileFindOpenArchive(const char* path);
// The folder that relative disk paths of members are taken from (null or empty: the current
// folder). A path too long for an archive name fails with KFILE_ERROR_BAD_PATHNAME.
[[nodiscard]] bool KFileSetBasePath(const char* path);
[[nodiscard]] bool KFileSetArchiveTag(ArchiveHandle handle, uint32_t value);
uint32_t KFileGetArchiveTag(ArchiveHandle handle);  // 0 for a stale handle
// The compression masks new members are tried with, smallest result kept (count of them).
[[nodiscard]] bool KFileSetArchiveCompression(ArchiveHandle handle, uint32_t count, const uint16_t* masks);
[[nodiscard]] bool KFileSetChecksumFlags(ArchiveHandle handle, uint32_t flags);
[[nodiscard]] bool KFileGetChecksumFlags(ArchiveHandle handle, uint32_t* flags);
// The archive's own file as a handle the caller closes.
[[nodiscard]] bool KFileGetArchiveFileHandle(ArchiveHandle handle, KFileHandle** out);
// Flushes the archive's file (true for an archive without one); writes back nothing.
[[nodiscard]] bool KFileFlushArchive(ArchiveHandle handle);
void KFileReopenArchive(ArchiveHandle handle);
// The whole member in one block of its size plus `extra` zero bytes, freed with
// KFileFreeFileData; flags are KFileOpenFileEx's options. Fails for a member that is not found,
// cannot be read whole, or is larger than 4 GiB with the extra bytes.
[[nodiscard]] bool KFileLoadFileData(ArchiveHandle handle, const char* name, void** buffer, uint64_t* size,
                                     uint32_t extra, uint32_t flags);
void KFileFreeFileData(void* buffer);  // null is fine
void KFileSetCallbackData(void* data);
// Loads the hash and block tables of an archive opened without them.
[[nodiscard]] bool KFileLoadArchiveTables(ArchiveHandle handle);

// ---- Opening archives and locating members ---------------------------------------------------

// Opens the archive file (or folder, as a directory archive) at the path; openFlags are
// KFILE_OPEN_... A change cut short by a crash is undone from its write-cache backup first.
// Codes: KFILE_ERROR_FILE_NOT_FOUND (no such file, or it cannot be opened), KFILE_ERROR_ACCESS
// (the system refused the open), KFILE_ERROR_NOT_ARCHIVE (no archive header found).
[[nodiscard]] bool KFileOpenArchive(const char* path, uint32_t value, uint32_t openFlags, ArchiveHandle* out);
// A disk file as a unit with its own layer stack; fileFlags are KFILE_UNIT_... (unknown bits are
// ignored). The handle holds one reference; KFileCloseFile gives it back.
[[nodiscard]] bool KFileOpenIOUnit(const char* path, uint32_t fileFlags, const char* value3, uint32_t value4,
                                   KFileHandle** out);
[[nodiscard]] bool KFileOpenArchiveIOUnit(const char* path, uint32_t fileFlags, const char* value3, uint32_t value4,
                                          KFileHandle** out);
// An archive on an open unit (a file, a member, memory); the archive takes its own reference
// on the unit, so the caller may close its handle at once. KFILE_ERROR_NOT_ARCHIVE when no
// header is found.
[[nodiscard]] bool KFileOpenArchiveFromIOUnit(KFileHandle* file, const char* name, uint32_t value, uint32_t openFlags,
                                              ArchiveHandle* out);
[[nodiscard]] bool KFileOpenDirectoryArchive(const char* path, uint32_t value, uint32_t openFlags, ArchiveHandle* out);
// The members of parent under subPath, as an archive of their own; it holds the parent open.
[[nodiscard]] bool KFileOpenArchiveView(ArchiveHandle parent, const char* subPath, uint32_t value, ArchiveHandle* out);
// Closes the handle; the last reference (handles, open members, enumerators) writes back the
// changes of an archive opened for writing, and false then says the write-back failed (the
// next open undoes the change). A second close of a handle fails with KFILE_ERROR_INVALID_HANDLE.
[[nodiscard]] bool KFileCloseArchive(ArchiveHandle handle);
// Closes without writing back: the next open undoes every change since the first.
[[nodiscard]] bool KFileCloseArchiveDiscardChanges(ArchiveHandle handle);
// The archive's path, terminated and cut to fit size bytes.
[[nodiscard]] bool KFileGetArchiveName(ArchiveHandle handle, char* buffer, size_t size);
// Where the name would be opened from (KFILE_LOCATE_...), with the archive that holds it; flags
// are the member options (KFILE_FILE_...). KFILE_LOCATE_NOT_FOUND sets no code.
uint32_t KFileLocateFile(ArchiveHandle handle, const char* name, uint32_t flags, ArchiveHandle* outArchive);
// The same, with key: a member whose MD5 is the key's (all zero: by name only).
uint32_t KFileLocateFileEx(ArchiveHandle handle, const char* name, const FileLookupKey* key, uint32_t flags,
                           ArchiveHandle* outArchive);
// Opens a member (1) or a disk file (2) by the lookup of KFileLocateFile; 0 on failure with
// KFILE_ERROR_FILE_NOT_FOUND (none, or a delete marker), KFILE_ERROR_FILE_INVALID (its block
// describes no usable data) or KFILE_ERROR_CANNOT_OPEN.
[[nodiscard]] uint32_t KFileOpenFileEx(ArchiveHandle handle, const char* name, uint32_t options, KFileHandle** out);
[[nodiscard]] uint32_t KFileOpenFileWithKey(ArchiveHandle handle, const char* name, const FileLookupKey* key,
                                            uint32_t options, KFileHandle** out);
// A unit over a caller's Buffer<0, unsigned char>, which must outlive it.
[[nodiscard]] bool KFileOpenMemoryIOUnit(KFileHandle** out, void* buffer);

// ---- File handles ----------------------------------------------------------------------------

// Reads at the handle's pointer and moves it by what was read. A short read is true with
// bytesRead below size and KFILE_ERROR_HANDLE_EOF; damaged stored data fails with the member's
// own code (KFILE_ERROR_FILE_INVALID). Outside streaming a failed read is tried once more.
[[nodiscard]] bool KFileReadFile(KFileHandle* handle, void* buffer, uint32_t size, uint32_t* bytesRead);
// The member's name (or the disk path), terminated and cut to fit size bytes ("" and false for
// an empty handle).
[[nodiscard]] bool KFileGetFileName(KFileHandle* handle, char* buffer, size_t size);
int64_t KFileGetFileSize(KFileHandle* handle);                           // -1 on failure
[[nodiscard]] bool KFileSetFileSize(KFileHandle* handle, int64_t size);  // true for an empty handle
int64_t KFileGetFileCompressedSize(KFileHandle* handle);                 // the stored size; -1 on failure
uint64_t KFileGetFileArchiveOffset(KFileHandle* handle);
uint32_t KFileGetFileCRC32(KFileHandle* handle);
[[nodiscard]] bool KFileIsFileCompressed(KFileHandle* handle);
int64_t KFileGetFilePointer(KFileHandle* handle);
// Moves the pointer from the start (0), the pointer (1) or the end (2), never before the start;
// the new pointer. For an empty handle the distance comes back unchanged.
int64_t KFileSetFilePointer(KFileHandle* handle, int64_t distance, void* unused, uint32_t method);
// Reads at offset; the pointer stays. bytesRead may be short at the end of the data.
[[nodiscard]] bool KFileReadFileAt(KFileHandle* handle, void* buffer, uint64_t offset, uint32_t size,
                                   uint32_t* bytesRead);
// Writes all size bytes at offset (KFileWriteFile: at the pointer, then moves it); the pointer
// does not move on failure.
[[nodiscard]] bool KFileWriteFileAt(KFileHandle* handle, const void* buffer, uint64_t offset, uint32_t size);
[[nodiscard]] bool KFileWriteFile(KFileHandle* handle, const void* buffer, uint32_t size);
void KFileDiscardCache(KFileHandle* handle);
// Writes what the member's layers hold and flushes the file below.
[[nodiscard]] bool KFileFlushFile(KFileHandle* handle);
// One more reference on the same unit, in a handle of its own (an empty one for an empty one).
KFileHandle* KFileDuplicateHandle(KFileHandle* handle);
[[nodiscard]] bool KFileGetFileArchive(KFileHandle* handle, ArchiveHandle* out);
// Drops the reference that a file opened for reading holds on its archive, so that closing the
// archive's handles ends it; the file stays readable through its own reference on the archive
// file. True for a file without an archive (a disk file, or one released before); false for an
// empty handle, a patch member whose patch could not be set up, or when this was the archive's
// last reference and its write-back failed.
[[nodiscard]] bool KFileReleaseFileArchive(KFileHandle* handle);
// Frees the handle and gives back its reference. Closing the last reference completes a member
// being written (its block record is stored) and may write back its archive; false says one of
// those failed. The handle is gone either way.
[[nodiscard]] bool KFileCloseFile(KFileHandle* handle);
[[nodiscard]] bool KFileCloseFileDiscardCache(KFileHandle* handle);
// A member-less unit that compresses what is written into a new block of the archive (flags as
// for KFileCreateFile); KFILE_ERROR_FILE_INVALID for flags it cannot write.
[[nodiscard]] bool KFileOpenTarnokCompressor(ArchiveHandle archive, uint32_t size, uint32_t flags, KFileHandle** out);
void KFileCopyFileInfo(KFileHandle* target, KFileHandle* source);
