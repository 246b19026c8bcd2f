/*
 * Lists the files and folders below one folder of an open archive, one entry per call.
 * KFileOpenArchiveEnumerator turns the handle and mask into a folder prefix, picks one of three
 * enumerators and starts it; KFileEnumeratorNext then pulls entries until an end result, and
 * KFileCloseEnumerator destroys it. The name-order walk reads the archive's live name set under
 * the archive's lock, the block-order walk uses a sorted copy taken at the start, and the disk
 * walk keeps queues of files and folders still to be handed out. Both archive walks share one
 * Next, which sees the names only through Current, Advance and MoveToEnd. The enumerator holds its
 * own reference on the archive, so it can outlive the caller's handle.
 */
#include "packages/tarnok/KFileEnum.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "System/Hash/Hash.h"
#include "System/String/String.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/ArchiveWriteState.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/ReservedMembers.h"

namespace Halvorix::Tarnok {

namespace {

constexpr size_t kMaskCapacity = 1024;

// The mask of a directory archive becomes a disk path below its folder: it must stay inside.
bool RefuseEscapingMask(const char* mask) {
    // An empty mask means the archive's own folder and needs no check. On true the error is
    // already set, so the caller just returns.
    if (mask[0] == 0 || IsContainedMemberPath(mask))
        return false;
    FailWithPath(KFILE_ERROR_BAD_PATHNAME, "KFileOpenArchiveEnumerator - KFILE_ERROR_BAD_PATHNAME", mask);
    return true;
}

// "Units/Human" becomes "Units\Human\", while an empty mask stays empty and so matches every name.
// The result never exceeds 1023 characters including its final separator: a longer mask without
// one is cut to 1022 to make room.
std::string FolderPrefixOf(const char* mask) {
    std::string prefix = mask;
    std::replace(prefix.begin(), prefix.end(), '/', '\\');
    if (prefix.size() > kMaskCapacity - 1)
        prefix.resize(kMaskCapacity - 1);
    if (!prefix.empty() && prefix.back() != '\\') {
        prefix.resize(std::min(prefix.size(), kMaskCapacity - 2));
        prefix += '\\';
    }
    return prefix;
}

void CopyOut(char* buffer, size_t capacity, const char* text) {
    // A null buffer is skipped silently here, so an archive walk still reports the entry; the disk
    // walk's own CopyOut treats null as too small.
    if (buffer != nullptr && capacity > 0)
        String::Copy(buffer, text, capacity);
}

bool HasSeparator(const std::string& text, size_t from) {
    return text.find('\\', from) != std::string::npos;
}

}  // namespace

// ---- Base ---------------------------------------------------------------------------------

Enumerator::Enumerator(KArchive* archive, const char* mask, uint32_t flags)
    : m_archive(archive), m_flags(flags), m_prefix(FolderPrefixOf(mask)) {
    AddArchiveReference(m_archive);
}

// Runs after the derived destructor, which still needs the archive and its lock. Nothing may use
// m_archive after the release, as this may have been the last reference.
Enumerator::~Enumerator() {
    const bool released = ReleaseArchivePtr(m_archive);
    if (m_releaseResult != nullptr)
        *m_releaseResult = released;
}

// ---- Name order ---------------------------------------------------------------------------

size_t TNKEnumerator::FolderHash::operator()(const std::string& text) const {
    // Hashes the exact bytes, case included, to agree with the set's exact comparison of folder
    // names.
    return Hash::FNV1aN(text.size(), text.data());
}

TNKEnumerator::~TNKEnumerator() {
    // Start may never have run, and only a listfile that was acquired may be released.
    if (!m_acquired)
        return;
    std::lock_guard<std::recursive_mutex> guard(m_archive->lock);
    ReleaseListfile(m_archive);
}

bool TNKEnumerator::Start() {
    std::lock_guard<std::recursive_mutex> guard(m_archive->lock);
    // Kept for the end of the walk, where Next uses it to choose between the two end results.
    m_complete = AcquireListfile(m_archive);
    m_acquired = true;
    m_cursor = Cursor::kFirst;
    return true;
}

bool TNKEnumerator::Current(std::string* name) {
    if (m_cursor == Cursor::kEnd)
        return false;
    // Members may be created or removed between two calls: the set is read under the lock and
    // the cursor finds its place again by name.
    std::lock_guard<std::recursive_mutex> guard(m_archive->lock);
    const NameSet& names = WriteState(m_archive).names;
    // With names a, b and c and the cursor at b, kAt finds b again, or c if b has been removed
    // meanwhile; kPast finds c in both cases. A name added behind the cursor's place is still
    // listed, one added before it is not.
    auto it = m_cursor == Cursor::kFirst ? names.begin()
              : m_cursor == Cursor::kAt  ? names.lower_bound(m_cursorName)
                                         : names.upper_bound(m_cursorName);
    while (it != names.end() && it->second == kSpecialName)
        ++it;
    if (it == names.end()) {
        // The end is final: names added afterwards do not revive the walk, since Advance leaves
        // kEnd as it is.
        m_cursor = Cursor::kEnd;
        return false;
    }
    m_cursorName = it->first;
    m_cursor = Cursor::kAt;
    *name = it->first;
    return true;
}

void TNKEnumerator::Advance() {
    if (m_cursor != Cursor::kEnd)
        m_cursor = Cursor::kPast;
}

void TNKEnumerator::MoveToEnd() {
    m_cursor = Cursor::kEnd;
}

// Walks from the deepest folder outwards and keeps the last unknown one. For "a\b\c.txt" with no
// prefix, the first call returns "a", the second "a\b" and the third an empty string, so parents
// are reported before their children.
std::string TNKEnumerator::TakeNewFolder(const std::string& name) {
    size_t cut = name.rfind('\\');
    if (cut == std::string::npos)
        return std::string();
    std::string result;
    // The prefix matches ignoring case but the set compares exactly: the prefix's own folder
    // and everything above it count as known, so the walk stops there at the latest.
    std::string candidate = name.substr(0, cut);
    while (candidate.size() > m_prefix.size() && m_folders.count(candidate) == 0) {
        result = candidate;
        cut = candidate.rfind('\\');
        candidate.resize(cut == std::string::npos ? 0 : cut);
    }
    // The empty result is inserted too, without effect: the loop only looks up candidates longer
    // than the prefix, which are never empty.
    m_folders.insert(result);
    return result;
}

uint32_t TNKEnumerator::Next(char* buffer, size_t capacity) {
    const size_t skip = m_prefix.size();
    const bool recursive = (m_flags & KFILE_ENUM_RECURSIVE) != 0;
    std::string name;
    for (; Current(&name); Advance()) {
        // The prefix ends with a separator, so folder "a" does not match names in "ab". Names are
        // passed over one by one because the set's order need not agree with a comparison that
        // ignores case.
        if (skip != 0 && (name.size() < skip || !String::EqualsNoCaseN(name.c_str(), m_prefix.c_str(), skip)))
            continue;
        if (m_flags & KFILE_ENUM_FOLDERS) {
            const std::string folder = TakeNewFolder(name);
            if (!folder.empty()) {
                // A folder that is not going to be listed cannot end the listing for its length.
                if (!recursive && HasSeparator(folder, skip))
                    continue;
                // The terminator needs room as well: a folder of 5 characters takes a capacity of
                // 6.
                if (folder.size() - skip >= capacity) {
                    MoveToEnd();
                    return KFILE_ENUM_BUFFER_TOO_SMALL;
                }
                // The same name comes again next time, until all its folders are known.
                CopyOut(buffer, capacity, folder.c_str() + skip);
                return KFILE_ENUM_FOLDER;
            }
        }
        // With only folders asked for, the name has served its purpose once all its folders are
        // known.
        if ((m_flags & (KFILE_ENUM_FILES | KFILE_ENUM_DELETE_MARKERS)) == 0)
            continue;
        if (!recursive && HasSeparator(name, skip))
            continue;
        uint32_t result = KFILE_ENUM_FILE;
        // The enumerator outlives the caller's handle, so the test must reach an archive whose
        // handles are all closed: otherwise a marker would be listed as a file.
        if (KFileIsDeleteMarker(m_archive->handle, name.c_str(), KFILE_FILE_CLOSED_ARCHIVES)) {
            // Without the flag a marker is left out altogether, not listed as a file.
            if ((m_flags & KFILE_ENUM_DELETE_MARKERS) == 0)
                continue;
            result = KFILE_ENUM_DELETE_MARKER;
        }
        CopyOut(buffer, capacity, name.c_str() + skip);
        if (name.size() - skip < capacity) {
            // Returning skips the loop's own Advance; without this call the next one would hand
            // out the same name again.
            Advance();
            return result;
        }
        MoveToEnd();
        return KFILE_ENUM_BUFFER_TOO_SMALL;
    }
    return m_complete ? KFILE_ENUM_END : KFILE_ENUM_END_INCOMPLETE;
}

// ---- Block order --------------------------------------------------------------------------

bool TNKEnumeratorBlockOrder::Start() {
    // Held across the base Start and the copy, so that both see the same set; the base locks
    // again, which the recursive mutex allows.
    std::lock_guard<std::recursive_mutex> guard(m_archive->lock);
    TNKEnumerator::Start();
    m_list.clear();
    for (const auto& [name, block] : WriteState(m_archive).names)
        if (block != kSpecialName)
            m_list.emplace_back(uint32_t(block), name);
    // Several names can share a block index; the stable sort keeps those in the order of the name
    // set.
    std::stable_sort(m_list.begin(), m_list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    m_at = 0;
    return true;
}

bool TNKEnumeratorBlockOrder::Current(std::string* name) {
    if (m_at >= m_list.size())
        return false;
    *name = m_list[m_at].second;
    return true;
}

void TNKEnumeratorBlockOrder::Advance() {
    if (m_at < m_list.size())
        ++m_at;
}

void TNKEnumeratorBlockOrder::MoveToEnd() {
    m_at = m_list.size();
}

// ---- On disk ------------------------------------------------------------------------------

bool OnDiskEnumerator::AddEntry(const File::DirectoryEntry* entry) {
    auto* self = static_cast<OnDiskEnumerator*>(entry->context);
    // Directory and name are joined without a separator, which is why the folders to scan are
    // passed with a trailing one.
    std::string path = entry->directory;
    path += entry->name;
    if (entry->isDirectory)
        self->m_folders.push_back({std::move(path), entry->isLink != 0});
    else
        self->m_files.push_back(std::move(path));
    return true;
}

bool OnDiskEnumerator::ScanFolder(const std::string& path, bool* grew) {
    // During Next the folder being walked is still queued, so the count is at least 1 and new
    // folders ask for a sort. The first scan starts from an empty queue and asks for none.
    const size_t before = m_folders.size();
    const bool ok = File::EnumerateDirectory(path.c_str(), this, &OnDiskEnumerator::AddEntry, false);
    *grew = before != 0 && m_folders.size() > before;
    return ok;
}

bool OnDiskEnumerator::Start() {
    if (File::GetKind(m_prefix.c_str()) != File::kKindDirectory)
        return false;
    bool grew = false;
    return ScanFolder(m_prefix, &grew);
}

bool OnDiskEnumerator::CopyOut(const std::string& path, char* buffer, size_t capacity) {
    // With the prefix "C:\maps\" of 8 characters, "C:\maps\x\a.txt" gives length 7 and needs a
    // capacity of 8.
    const size_t length = path.size() - std::min(path.size(), m_prefix.size());
    if (buffer == nullptr || length >= capacity) {
        // Emptying both queues ends the walk: the next call returns KFILE_ENUM_END instead of the
        // entry that did not fit.
        m_files.clear();
        m_folders.clear();
        return false;
    }
    std::string relative = path.substr(path.size() - length);
    std::replace(relative.begin(), relative.end(), '/', '\\');
    std::memcpy(buffer, relative.data(), length);
    buffer[length] = 0;
    return true;
}

uint32_t OnDiskEnumerator::Next(char* buffer, size_t capacity) {
    const bool files = (m_flags & KFILE_ENUM_FILES) != 0;
    const bool folders = (m_flags & KFILE_ENUM_FOLDERS) != 0;
    for (;;) {
        // Queued files go out before the next folder is taken. Unwanted ones are dropped here,
        // since the queue must be empty before the walk can go on.
        while (!m_files.empty()) {
            if (files && !CopyOut(m_files.front(), buffer, capacity))
                return KFILE_ENUM_BUFFER_TOO_SMALL;
            m_files.pop_front();
            if (files)
                return KFILE_ENUM_FILE;
        }
        if (m_folders.empty())
            return KFILE_ENUM_END;
        const Folder folder = m_folders.front();
        bool grew = false;
        // Scanned before the folder itself is reported, so its files follow it in later calls. The
        // result is not checked: a subfolder that fails to scan does not end the listing.
        if ((m_flags & KFILE_ENUM_RECURSIVE) && !folder.link)
            ScanFolder(folder.path + '\\', &grew);
        if (folders && !CopyOut(folder.path, buffer, capacity))
            return KFILE_ENUM_BUFFER_TOO_SMALL;
        m_folders.pop_front();
        // With "a" and "c" queued, walking "a" appends "a\b"; sorting by path puts it ahead of
        // "c", so a folder's contents come before later folders.
        if (grew)
            std::sort(m_folders.begin(), m_folders.end(),
                      [](const Folder& a, const Folder& b) { return a.path < b.path; });
        if (folders)
            return KFILE_ENUM_FOLDER;
    }
}

}  // namespace Halvorix::Tarnok

using namespace Halvorix::Tarnok;

bool KFileOpenArchiveEnumerator(ArchiveHandle handle, const char* mask, uint32_t flags, Enumerator** out) {
    if (out == nullptr) {
        Fail(KFILE_ERROR_INVALID_PARAMETER, "KFileOpenArchiveEnumerator- KFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    *out = nullptr;
    ArchiveRef ref(handle);
    if (!ref)
        return false;
    if (mask == nullptr)
        mask = "";
    // Tested before the mask is joined to the folder's path, because afterwards the two can no
    // longer be told apart.
    if (ref->archiveFile == nullptr && RefuseEscapingMask(mask))
        return false;
    char full[kMaskCapacity];
    String::JoinPath(full, sizeof(full), ref->viewPrefix.c_str(), mask);
    if (ref->IsView()) {
        // The parent's handle is copied out first, as ref cannot be used after its release. The
        // view's prefix is already part of the full mask, so the enumerator works on the parent
        // and holds the parent, not the view.
        const ArchiveHandle parent = ref->parent;
        ref.Release();
        return KFileOpenArchiveEnumerator(parent, full, flags, out);
    }
    if ((flags & (KFILE_ENUM_FILES | KFILE_ENUM_FOLDERS)) == 0) {
        Fail(KFILE_ERROR_INVALID_PARAMETER, "KFileOpenArchiveEnumerator- KFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    Enumerator* enumerator = nullptr;
    // A directory archive is tested first, so the block order flag has no effect on it.
    if (ref->archiveFile == nullptr)
        enumerator = new OnDiskEnumerator(ref.get(), full, flags);
    else if (flags & KFILE_ENUM_BLOCK_ORDER)
        enumerator = new TNKEnumeratorBlockOrder(ref.get(), full, flags);
    else
        enumerator = new TNKEnumerator(ref.get(), full, flags);
    // The enumerator took its own reference in its constructor, so the archive stays alive through
    // Start.
    ref.Release();
    if (!enumerator->Start()) {
        delete enumerator;
        return false;
    }
    *out = enumerator;
    return true;
}

uint32_t KFileEnumeratorNext(Enumerator* enumerator, char* buffer, size_t capacity) {
    if (enumerator == nullptr) {
        // Answering with an end result lets a caller's loop stop even without an enumerator.
        KFileSetLastError(KFILE_ERROR_INVALID_PARAMETER);
        return KFILE_ENUM_END;
    }
    return enumerator->Next(buffer, capacity);
}

bool KFileCloseEnumerator(Enumerator* enumerator) {
    bool released = true;
    if (enumerator != nullptr) {
        // The destructor writes to this local during the delete, before the function returns;
        // without an enumerator it stays true.
        enumerator->ReportReleaseTo(&released);
        delete enumerator;
    }
    return released;
}
