#pragma once
// Enumerators over the names below one folder of an open archive: a TNK archive lists the names
// of its listfile name set, in name order or in block order; an archive on a directory lists the
// disk. Names are handed out one per call, relative to the folder asked for.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "System/File/File.h"
#include "packages/tarnok/KFile.h"

namespace Halvorix::Tarnok {
struct KArchive;
class Enumerator;
}  // namespace Halvorix::Tarnok

// Enumeration flags; at least one of files and folders.
enum : uint32_t {
    KFILE_ENUM_RECURSIVE = 0x01,
    KFILE_ENUM_FILES = 0x02,
    KFILE_ENUM_FOLDERS = 0x04,
    KFILE_ENUM_DELETE_MARKERS = 0x08,  // alone it also lists the files of a TNK archive
    KFILE_ENUM_BLOCK_ORDER = 0x10,     // TNK archives only
};

// Results of KFileEnumeratorNext. After an end every further call returns the same end.
enum : uint32_t {
    KFILE_ENUM_END = 0,
    KFILE_ENUM_END_INCOMPLETE = 1,  // the listfile does not name every used entry
    KFILE_ENUM_FILE = 2,
    KFILE_ENUM_FOLDER = 3,
    KFILE_ENUM_DELETE_MARKER = 4,
    KFILE_ENUM_BUFFER_TOO_SMALL = 6,  // the enumeration is moved to its end
};

// The mask names a folder (no wildcards; null is the root); '/' and '\' both separate.
[[nodiscard]] bool KFileOpenArchiveEnumerator(ArchiveHandle handle, const char* mask, uint32_t flags,
                                              Halvorix::Tarnok::Enumerator** out);
uint32_t KFileEnumeratorNext(Halvorix::Tarnok::Enumerator* enumerator, char* buffer, size_t capacity);
// Accepts null. False only when dropping the enumerator's hold on the archive was the last
// reference and that archive's write-back failed.
[[nodiscard]] bool KFileCloseEnumerator(Halvorix::Tarnok::Enumerator* enumerator);

namespace Halvorix::Tarnok {

class Enumerator {
public:
    // Holds one reference on the archive until destruction.
    Enumerator(KArchive* archive, const char* mask, uint32_t flags);
    virtual ~Enumerator();
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    virtual bool Start() = 0;
    virtual uint32_t Next(char* buffer, size_t capacity) = 0;

    // Where the destructor reports the result of releasing the archive.
    void ReportReleaseTo(bool* result) { m_releaseResult = result; }

protected:
    KArchive* m_archive;
    uint32_t m_flags;
    std::string m_prefix;  // '\' separators and a trailing '\'; empty for the root

private:
    bool* m_releaseResult = nullptr;
};

class TNKEnumerator : public Enumerator {
public:
    using Enumerator::Enumerator;
    ~TNKEnumerator() override;

    bool Start() override;
    uint32_t Next(char* buffer, size_t capacity) override;

    // The outermost folder on the name's path not reported yet (empty when all are known), now
    // marked as known.
    std::string TakeNewFolder(const std::string& name);

protected:
    // The entry at the cursor, skipping the special names; false at the end of the walk.
    virtual bool Current(std::string* name);
    virtual void Advance();
    virtual void MoveToEnd();

    bool m_complete = false;

private:
    struct FolderHash {
        size_t operator()(const std::string& text) const;
    };
    enum class Cursor { kFirst, kAt, kPast, kEnd };

    bool m_acquired = false;
    Cursor m_cursor = Cursor::kFirst;
    std::string m_cursorName;  // the live set may change between calls: the cursor is a name
    std::unordered_set<std::string, FolderHash> m_folders;  // reported folders, compared exactly
};

class TNKEnumeratorBlockOrder : public TNKEnumerator {
public:
    using TNKEnumerator::TNKEnumerator;

    bool Start() override;

protected:
    bool Current(std::string* name) override;
    void Advance() override;
    void MoveToEnd() override;

private:
    std::vector<std::pair<uint32_t, std::string>> m_list;  // (block index, name), a copy from Start
    size_t m_at = 0;
};

class OnDiskEnumerator : public Enumerator {
public:
    using Enumerator::Enumerator;

    bool Start() override;
    uint32_t Next(char* buffer, size_t capacity) override;

    // Queues the entries of the folder (path ends with '\'); grew tells whether folders joined
    // a folder queue that was not empty.
    bool ScanFolder(const std::string& path, bool* grew);

private:
    struct Folder {
        std::string path;
        bool link;  // listed, never walked into: it may lead outside or back up
    };
    static bool AddEntry(const File::DirectoryEntry* entry);
    bool CopyOut(const std::string& path, char* buffer, size_t capacity);

    std::deque<std::string> m_files;
    std::deque<Folder> m_folders;
};

}  // namespace Halvorix::Tarnok
