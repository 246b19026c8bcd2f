// The disk file layer and the path services of the archive library.
//
// Interim: the core layered file system is not part of the tree yet, so this unit reaches disk
// files through the C++ standard library. Once File:: lands, these functions forward to it.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "packages/tarnok/IOLayers.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/TnkSystem.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"

namespace fs = std::filesystem;

namespace {
// Both separators separate, as in the platform's paths.
std::string HostPath(const char* path) {
    std::string host = path != nullptr ? path : "";
    for (char& c : host)
        if (c == '\\') c = '/';
    return host;
}
}  // namespace

namespace Halvorix::Tarnok {

bool GetCurrentDirectoryPath(std::string* out) {
    std::error_code error;
    const fs::path cwd = fs::current_path(error);
    if (error) return false;
    *out = WithTrailingSeparator(cwd.string());
    return true;
}

bool ResolveFullPath(const char* path, std::string* out) {
    std::error_code error;
    const fs::path full = fs::absolute(HostPath(path), error);
    if (error) return false;
    *out = full.lexically_normal().string();
    if (out->size() >= 260) return false;
    return true;
}

bool HasRootPart(const char* path) { return path != nullptr && (path[0] == '/' || path[0] == '\\'); }

int GetPathKind(const char* path) {
    if (path == nullptr || *path == 0) return 0;
    std::error_code error;
    const fs::file_status status = fs::status(HostPath(path), error);
    if (error) return 0;
    if (fs::is_regular_file(status)) return 1;
    if (fs::is_directory(status)) return 2;
    return 0;
}

}  // namespace Halvorix::Tarnok

namespace System_Tarnok {

namespace {

std::FILE* FileOf(IOUnit* unit) { return reinterpret_cast<std::FILE*>(unit->file); }

// File-open mode bits: 0x1 read, 0x2 write; 0x100/0x400 create always (0x800: only new);
// 0x800 alone creates new; 0x1000 opens an existing file; otherwise open or create.
std::FILE* OpenWithMode(const char* name, uint32_t mode) {
    const std::string host = HostPath(name);
    const char* path = host.c_str();
    const bool write = (mode & 0x2) != 0;
    const bool exists = Halvorix::Tarnok::GetPathKind(path) == 1;
    if (mode & 0x500) {
        if ((mode & 0x800) && exists) return nullptr;
        return std::fopen(path, "w+b");
    }
    if (mode & 0x800) return exists ? nullptr : std::fopen(path, "w+b");
    if (mode & 0x1000) return exists ? std::fopen(path, write ? "r+b" : "rb") : nullptr;
    if (!write) return exists ? std::fopen(path, "rb") : nullptr;
    return std::fopen(path, exists ? "r+b" : "w+b");
}

uint64_t SizeOf(std::FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0) return 0;
    const long end = std::ftell(file);
    return end < 0 ? 0 : uint64_t(end);
}

bool FileOpen(IOLayer*, IOOpParams* p) {
    const char* path = p->alternatePath != nullptr ? p->alternatePath : p->name;
    if (path == nullptr) return false;
    std::FILE* file = OpenWithMode(path, p->openFlags);
    if (file == nullptr) {
        Halvorix::Tarnok::ReportFileLayerRecord("File::Open - open failed", 4);
        return false;
    }
    IOUnit* unit = p->unit;
    unit->file = static_cast<File::Handle>(file);
    unit->entry.storedSize = unit->entry.fileSize = SizeOf(file);
    unit->name = String::Duplicate(path);
    unit->filePointer = 0;
    return true;
}

bool FileClose(IOLayer*, IOOpParams* p) {
    IOUnit* unit = p->unit;
    Memory::Free(unit->name, 0, __FILE__, __LINE__, "String::Duplicate");
    unit->name = nullptr;
    if (unit->file == nullptr) return true;
    const bool ok = std::fclose(FileOf(unit)) == 0;
    if (ok) unit->file = nullptr;
    return ok;
}

bool FileRead(IOLayer*, IOOpParams* p) {
    std::FILE* file = FileOf(p->unit);
    if (file == nullptr || std::fseek(file, long(p->position), SEEK_SET) != 0) return false;
    p->count = uint32_t(std::fread(p->buffer, 1, p->count, file));
    return !std::ferror(file);
}

bool FileWrite(IOLayer*, IOOpParams* p) {
    std::FILE* file = FileOf(p->unit);
    if (file == nullptr || std::fseek(file, long(p->position), SEEK_SET) != 0) return false;
    return std::fwrite(p->buffer, 1, p->count, file) == p->count;
}

bool FileFlush(IOLayer*, IOOpParams* p) { return FileOf(p->unit) != nullptr && std::fflush(FileOf(p->unit)) == 0; }

bool FileGetSize(IOLayer*, IOOpParams* p) {
    std::FILE* file = FileOf(p->unit);
    if (file == nullptr) return false;
    p->position = SizeOf(file);
    return true;
}

bool FileSetSize(IOLayer*, IOOpParams* p) {
    std::FILE* file = FileOf(p->unit);
    if (file == nullptr || p->unit->name == nullptr || std::fflush(file) != 0) return false;
    std::error_code error;
    fs::resize_file(p->unit->name, p->position, error);
    return !error;
}

bool FileSetPosition(IOLayer*, IOOpParams* p) {
    std::FILE* file = FileOf(p->unit);
    return file != nullptr && std::fseek(file, long(p->position), SEEK_SET) == 0;
}

bool FileReopen(IOLayer*, IOOpParams* p) {
    IOUnit* unit = p->unit;
    if (unit->file == nullptr || unit->name == nullptr) return false;
    std::fclose(FileOf(unit));
    unit->file = static_cast<File::Handle>(std::fopen(unit->name, "r+b"));
    if (unit->file == nullptr) unit->file = static_cast<File::Handle>(std::fopen(unit->name, "rb"));
    return unit->file != nullptr;
}

}  // namespace

bool TrimDiskFile(const char* path, uint64_t size) {
    std::error_code error;
    fs::resize_file(path, size, error);
    return !error;
}

uint32_t VolumeSectorSize(const char*) { return 0; }

const IOLayer kIOFileLayer = {kLayerFile, nullptr, {FileOpen, FileClose, FileRead, FileWrite, FileFlush, FileGetSize,
                                                    FileSetSize, FileSetPosition, FileReopen, nullptr}};

}  // namespace System_Tarnok
