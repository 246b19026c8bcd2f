/*
 * Opens one archive for the whole process and loads files out of it by name. Instance creates the
 * shared object on first use; a name may be set next, then Open or OpenFromArchive fills m_handle
 * and m_open, on which ReadFile depends. After a successful open, further open calls return true
 * without looking at their arguments until Release deletes the object.
 */
#include "Shared/SkinHandling/SkinArchive.h"

#include <cstdio>

#include "System/File/File.h"
#include "System/Process/Process.h"
#include "System/String/String.h"

namespace {

const char kDefaultName[] = "HXskin.tnk";
SkinArchive* g_instance = nullptr;

void CopyText(char* destination, size_t capacity, const char* text) {
    std::snprintf(destination, capacity, "%s", text);
}

}  // namespace

SkinArchive::SkinArchive() : m_path{}, m_name{}, m_open(false), m_handle(0) {}

SkinArchive::~SkinArchive() {
    if (m_open)
        (void)KFileCloseArchive(m_handle);  // opened for reading: nothing to write back
}

SkinArchive* SkinArchive::Instance() {
    if (!g_instance)
        g_instance = new SkinArchive;
    return g_instance;
}

void SkinArchive::Release() {
    // Deleting null does nothing, so Release may be called without an instance.
    delete g_instance;
    g_instance = nullptr;
}

void SkinArchive::SetName(const char* name) {
    CopyText(m_name, sizeof(m_name), name && *name ? name : kDefaultName);
}

bool SkinArchive::Open(const char* folder, bool useFolder) {
    if (m_open)
        return true;
    if (!m_name[0])
        SetName(nullptr);
    char executable[kTextCapacity] = {};
    const bool haveExecutable = Process::GetExecutablePath(executable, sizeof(executable));
    m_path[0] = 0;
    if (useFolder) {
        char own[kTextCapacity] = {};
        if (!folder && haveExecutable)
            String::SplitPath(executable, own, sizeof(own), nullptr, 0);
        char joined[kTextCapacity];
        String::JoinPath(joined, sizeof(joined), folder ? folder : own, m_name);
        // A missing file leaves m_path empty, which sends the search on to the executable itself.
        if (File::GetKind(joined) != File::kKindNone)
            CopyText(m_path, sizeof(m_path), joined);
    }
    if (!m_path[0])
        CopyText(m_path, sizeof(m_path), executable);
    ArchiveHandle handle = 0;
    // On failure m_path keeps the path that was tried, while m_open stays false.
    if (m_path[0] && KFileOpenArchive(m_path, 0, 0, &handle)) {
        m_handle = handle;
        m_open = true;
    }
    return m_open;
}

bool SkinArchive::OpenFromArchive(ArchiveHandle container, const char* folder) {
    if (m_open)
        return true;
    if (!container)
        return Open(nullptr, false);
    if (!m_name[0])
        SetName(nullptr);
    char path[kTextCapacity];
    if (folder && *folder)
        String::JoinPath(path, sizeof(path), folder, m_name);
    else
        CopyText(path, sizeof(path), m_name);
    KFileHandle* file = nullptr;
    if (KFileOpenFileEx(container, path, 0, &file) != 0 && file) {
        ArchiveHandle handle = 0;
        if (KFileOpenArchiveFromIOUnit(file, path, 0, 0, &handle)) {
            CopyText(m_path, sizeof(m_path), path);
            m_handle = handle;
            m_open = true;
        }
        (void)KFileCloseFile(file);  // the archive keeps its own reference
    }
    // After a success above m_open is already set, so Open returns true at once; otherwise it
    // tries the archive appended to the executable.
    return Open(nullptr, false);
}

bool SkinArchive::ReadFile(const char* name, void** data, uint64_t* size) const {
    // These early failures leave *data and *size untouched, which is why ReadSkinFile clears both
    // before it calls.
    if (!m_open || !name || !data || !size)
        return false;
    return KFileLoadFileData(m_handle, name, data, size, 0, 0);
}

void SkinArchive::FreeFileData(void* data) {
    KFileFreeFileData(data);
}
