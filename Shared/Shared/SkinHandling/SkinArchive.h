#pragma once
// The process's one skin archive: the TNK archive that holds the skinned controls' bitmaps. It is
// opened once (from a folder, from inside another archive, or else the archive appended to the
// running executable) and hands out whole files of it.
#include <cstdint>

#include "packages/tarnok/KFile.h"

class SkinArchive {
public:
    static SkinArchive* Instance();
    // Closes the archive when one is open and forgets the object.
    static void Release();

    // A null or empty name is "HXskin.tnk"; at most 259 characters are kept.
    void SetName(const char* name);
    // useFolder: the named file in the folder (null: the executable's folder) when it exists; else,
    // and without useFolder, the archive appended to the running executable.
    [[nodiscard]] bool Open(const char* folder, bool useFolder);
    // The named file inside the container (below the folder when one is given), else as Open
    // without a folder.
    [[nodiscard]] bool OpenFromArchive(ArchiveHandle container, const char* folder);
    // One file of the archive, whole; the caller returns it with FreeFileData.
    [[nodiscard]] bool ReadFile(const char* name, void** data, uint64_t* size) const;
    static void FreeFileData(void* data);

    bool IsOpen() const { return m_open; }
    ArchiveHandle GetHandle() const { return m_handle; }
    const char* GetPath() const { return m_path; }

private:
    SkinArchive();
    ~SkinArchive();

    static constexpr size_t kTextCapacity = 260;
    char m_path[kTextCapacity];
    char m_name[kTextCapacity];
    bool m_open;
    ArchiveHandle m_handle;
};
