#pragma once
// Writing members with the library's own writer and checking what an archive on disk holds.
#include <map>
#include <string>

#include "packages/tarnok/KFile.h"
#include "packages/tarnok/TnkTestWriter.h"

namespace TnkTest {

// Creates the member and writes it in pieces of `piece` bytes (0: one write).
bool AddMember(ArchiveHandle archive, const std::string& name, const Bytes& data, uint32_t flags, uint32_t piece = 0);
// Opens the archive read-only: every member reads back byte for byte and the listfile names
// exactly these members.
void ExpectArchiveHolds(const std::string& path, const std::map<std::string, Bytes>& members);
// The same as a result, for loops that must not stop at the first difference.
bool ArchiveHolds(const std::string& path, const std::map<std::string, Bytes>& members, std::string* why);
bool BackupExists(const std::string& archivePath);
// A backup that could not be used, moved aside beside the archive.
bool KeptBackupExists(const std::string& archivePath);
std::vector<std::string> ListfileNames(ArchiveHandle archive);
Bytes ReadDiskFile(const std::string& path);

}  // namespace TnkTest
