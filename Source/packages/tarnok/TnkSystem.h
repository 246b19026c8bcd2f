#pragma once
// The core services the archive library leans on: error records, paths and the current folder.
#include <cstdint>
#include <string>

namespace Halvorix::Tarnok {

// Adds an error record of the archive library (level 4) to the calling thread's records.
void ReportRecord(const char* text, uint32_t code);
// Sets the calling thread's error code and adds a record of the file layer (level 1).
void ReportFileLayerRecord(const char* text, uint32_t code);
// True when the calling thread's records hold one of the given level and code.
bool HasErrorRecord(uint32_t level, uint32_t code);

bool GetCurrentDirectoryPath(std::string* out);  // with a trailing separator
std::string JoinPath(const std::string& first, const std::string& second);
std::string WithTrailingSeparator(const std::string& path);
bool ResolveFullPath(const char* path, std::string* out);
bool HasRootPart(const char* path);
// 0 none, 1 file, 2 directory.
int GetPathKind(const char* path);

}  // namespace Halvorix::Tarnok
