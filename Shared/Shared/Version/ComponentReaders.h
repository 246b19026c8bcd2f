#pragma once
// The component XML ("HalvorixComponent.xml": `component` elements whose `product`, `name` and
// `version` children give product code, component code and version text) and the readers that
// get it out of each kind of source. Each reader appends what it finds to the records and
// returns whether it succeeded; none reports anything else.
#include <cstddef>
#include <string>

#include "Shared/Version/ComponentLocator.h"
#include "packages/tarnok/KFile.h"

namespace Version {

// One record per `component` element; true when the whole text is well-formed XML. Records
// appended before a parse error stay in the output.
[[nodiscard]] bool ParseComponentXml(const std::string& sourcePath, ComponentRecords& records, const char* text,
                                     size_t length);

[[nodiscard]] bool DecodeResourceXml(const std::string& path,
                                     ComponentRecords& records);  // "HALVORIXCOMPONENT" resource
[[nodiscard]] bool DecodeGameBuild(const std::string& path,
                                   ComponentRecords& records);  // file version as a build number
[[nodiscard]] bool DecodeBundleXml(const std::string& path,
                                   ComponentRecords& records);  // Contents/Resources of a Mac bundle
[[nodiscard]] bool DecodeUnsupported(const std::string& path, ComponentRecords& records);  // always false
[[nodiscard]] bool DecodeFolderXml(const std::string& path,
                                   ComponentRecords& records);  // folder, archive or archive#folder
[[nodiscard]] bool DecodeMachOSection(const std::string& path,
                                      ComponentRecords& records);                         // section of a Mach-O binary
[[nodiscard]] bool DecodeBinaryFile(const std::string& path, ComponentRecords& records);  // 4-byte offset header

// "archive#inner": false for an empty path; without "#" the inner path is empty.
[[nodiscard]] bool SplitArchivePath(const std::string& path, std::string& archivePath, std::string& innerPath);
// The text of a member, up to its first zero byte; empty when it is missing or empty.
std::string ReadArchiveText(ArchiveHandle archive, const char* innerName);

}  // namespace Version
