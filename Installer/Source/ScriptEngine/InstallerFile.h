#pragma once
// The installer's file layer on the archive library: disk files by path (InstallerFile), files
// found by name in an archive or on disk (TNKFile), open archives (TNKArchive) and their file
// names (TNKEnumerator). Every operation returns a status; a failure carries a localized text
// that names the file and ends with its source tag. Sizes are 32-bit: larger files are reported.
// No locks: each object is used by one thread at a time.
#include <cstdint>
#include <string>
#include <vector>

#include "Services/InstallerStatus.h"
#include "System/Memory/Buffer.h"
#include "packages/tarnok/KFile.h"

namespace Halvorix::Tarnok {
class Enumerator;
}
struct ArchiveListEntry;

// One disk file. An empty name means closed. Opening never creates a file: Create makes a new
// one (or empties an existing one), so a file written whole holds only what was written.
class InstallerFile {
public:
    InstallerFile() = default;
    ~InstallerFile();  // Close, its status dropped
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;

    // An existing disk file, read and write when it allows, else read-only; reads shared.
    InstallerStatus Open(const char* path);
    // Resource forks do not exist here: always fails.
    InstallerStatus OpenRF(const char* path);
    // A new, empty file, replacing one of that name.
    InstallerStatus Create(const char* path);
    InstallerStatus Resize(uint32_t size);
    // 4 GiB or more: a WARNING and 0xFFFFFFFF.
    InstallerStatus GetFileSize(uint32_t& size);
    // Exactly size bytes at the file position; fewer is a failure.
    InstallerStatus Read(uint32_t size, void* buffer);
    InstallerStatus Overwrite(uint32_t size, const void* buffer);
    InstallerStatus SetTypeAndCreator(uint32_t type, uint32_t creator);  // Mac only: no effect
    InstallerStatus SetFinderFlags(uint16_t flags);                      // Mac only: no effect
    // Writes what the file's layers hold through to the disk, then closes; either failing is an
    // ERROR. A file under a staging name is only written to the system: the commit that places it
    // flushes it with the rest of its volume first. A closed file closes with SUCCESS.
    InstallerStatus Close();
    // Closes without writing through to the disk: for a file that nothing needs after a crash,
    // as the run's temporary files, which go with their folder. A failed close is an ERROR.
    InstallerStatus CloseUnflushed();
    bool IsOpen() const { return !m_name.empty(); }
    // Drops unwritten data and the handle; the name stays until Close.
    void CloseDiscardingCache();

    const std::string& GetName() const { return m_name; }
    KFileHandle* GetHandle() const { return m_handle; }

private:
    InstallerStatus CloseFlushing(bool flush);

    std::string m_name;
    KFileHandle* m_handle = nullptr;
    bool m_written = false;  // Close flushes only what this object changed
};

// Writes size bytes at the handle's position and moves it; "{ErrorWriting%s}" with the file's
// name on failure.
InstallerStatus WriteToFileHandle(KFileHandle* handle, uint32_t size, const void* buffer);

// One file found by name, and by MD5 when the key is not all zero, in one archive; archive 0
// searches the disk first, then every open archive.
class TNKFile {
public:
    TNKFile() = default;
    ~TNKFile() { (void)Close(); }  // always SUCCESS
    TNKFile(const TNKFile&) = delete;
    TNKFile& operator=(const TNKFile&) = delete;

    static InstallerStatus OpenFromArchive(const char* name, const FileLookupKey& key, ArchiveHandle archive,
                                           uint32_t flags, KFileHandle*& handle);
    InstallerStatus OpenInArchive(const char* name, const FileLookupKey& key, ArchiveHandle archive);
    InstallerStatus Open(const char* name, ArchiveHandle archive);
    InstallerStatus OpenWithMD5(const char* name, const uint8_t md5[16]);
    // OpenFromArchive, then the file lets go of its archive: it stays readable, but no longer
    // keeps the archive open once the archive's own handles are closed.
    static InstallerStatus OpenDetached(const char* name, const FileLookupKey& key, ArchiveHandle archive,
                                        uint32_t flags, KFileHandle*& handle);

    // Unlike InstallerFile, 4 GiB or more is an ERROR; size is then left as it was.
    InstallerStatus GetFileSize(uint32_t& size) const;
    static InstallerStatus GetFileSize(KFileHandle* handle, uint32_t& size);
    // Exactly size bytes at the file position.
    InstallerStatus Read(uint32_t size, void* buffer);

    std::string GetName() const;
    std::string GetArchiveName() const;  // "<unknown>" without one
    KFileHandle* GetHandle() const { return m_handle; }
    InstallerStatus Close();

private:
    ArchiveHandle m_archive = 0;
    KFileHandle* m_handle = nullptr;
};

// The owner of one open archive handle.
class TNKArchive {
public:
    TNKArchive() = default;
    ~TNKArchive() { (void)Close(); }  // a failed write-back was the caller's to see by closing
    TNKArchive(const TNKArchive&) = delete;
    TNKArchive& operator=(const TNKArchive&) = delete;

    InstallerStatus Open(const char* path, uint32_t tag, uint32_t flags);
    // Through an IO unit of its own, read-only, existing files only.
    InstallerStatus OpenUnit(const char* path, uint32_t tag, uint32_t flags);
    std::string GetName() const;
    ArchiveHandle GetHandle() const { return m_handle; }
    InstallerStatus Close();

private:
    InstallerStatus CheckNotHeld(const char* path) const;

    ArchiveHandle m_handle = 0;
};

// Walks the file names of one open archive.
class TNKEnumerator {
public:
    TNKEnumerator() = default;
    ~TNKEnumerator();
    TNKEnumerator(const TNKEnumerator&) = delete;
    TNKEnumerator& operator=(const TNKEnumerator&) = delete;

    InstallerStatus Open(ArchiveHandle archive, const char* mask, uint32_t flags);
    // The next name, or an empty name at the end; isMarker for a delete marker (listed only
    // with the enumeration flag for them).
    InstallerStatus Enumerate(std::string& name, bool& isMarker);
    InstallerStatus Next(std::string& name);

private:
    Halvorix::Tarnok::Enumerator* m_enumerator = nullptr;
    ArchiveHandle m_archive = 0;
};

// A whole file into the buffer. The buffer is emptied when the read fails and left as it was
// when the file cannot be opened or sized; a disk file of 4 GiB or more is an ERROR.
InstallerStatus ReadInstallerFile(const char* path, Halvorix::Util::Buffer<0, unsigned char>& buffer);
InstallerStatus ReadTNKFile(const char* name, ArchiveHandle archive, Halvorix::Util::Buffer<0, unsigned char>& buffer);
InstallerStatus ReadTNKFile(const char* name, Halvorix::Util::Buffer<0, unsigned char>& buffer);

// Where a repack input is read from. With a search list (one channel's archives, then the
// archive stack, whose entries carry the stack sequence), path is the base path followed by the
// input and archive the newest listed archive that holds it with that MD5; stack archives are
// searched only for a non-zero MD5; archive is left as it was when none holds it. Without a
// list, path is where the current pass finds the source root, base path and input joined, and
// archive is left as it was. Always SUCCESS: a missing input shows when it is opened.
InstallerStatus LocateInput(const std::string& inputPath, const FileLookupKey& md5,
                            const std::vector<const ArchiveListEntry*>& searchList, ArchiveHandle& archive,
                            std::string& path);
