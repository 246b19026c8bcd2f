/*
 * Gets component records in two steps: GetPath, which each kind of locator answers in its own way,
 * and Decode, which passes the path to the reader for its type. Paths are only composed here, not
 * tested for existence, so a missing source is left to the reader. The records are not filtered by
 * component either; that is up to the caller.
 */
#include "Shared/Version/ComponentLocator.h"

#include <algorithm>

#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Shared/Version/ComponentReaders.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Version {
namespace {

constexpr size_t kPathCapacity = 261;
constexpr size_t kWorkingDirectoryCapacity = 260;

std::string Join(const std::string& folder, const std::string& relative) {
    char joined[kPathCapacity];
    String::JoinPath(joined, sizeof(joined), folder.c_str(), relative.c_str());
    return joined;
}

}  // namespace

bool ComponentLocator::GetPath(std::string& path) const {
    path.clear();
    return false;
}

// A derived locator needs its own override: cloned through this one it would be cut down to the
// base and lose its path.
ComponentLocator* ComponentLocator::Clone() const {
    return new ComponentLocator(*this);
}

bool ComponentLocator::Decode(ComponentRecords& records) const {
    records.clear();
    std::string path;
    if (!GetPath(path))
        return false;
    switch (m_decodeType) {
    case kDecodeResourceXml:
    case kDecodeResourceXmlLibrary:
        return DecodeResourceXml(path, records);
    case kDecodeGameBuild:
        return DecodeGameBuild(path, records);
    case kDecodeBundleXml:
    case kDecodeBundleXmlAlternate:
        return DecodeBundleXml(path, records);
    case kDecodeUnsupported:
        return DecodeUnsupported(path, records);
    case kDecodeFolderXml:
        return DecodeFolderXml(path, records);
    case kDecodeMachOSection:
        return DecodeMachOSection(path, records);
    case kDecodeBinaryFile:
        return DecodeBinaryFile(path, records);
    default:  // invalid, no source, or a type no reader has
        return false;
    }
}

bool AbsolutePathLocator::GetPath(std::string& path) const {
    path = m_path;
    return true;
}

RegistryPath::RegistryPath(int32_t source_, const std::string& valueName_, const std::string& key_)
    : source(source_), key(key_), valueName(valueName_) {
    // Lets callers write keys with '/', which the registry does not take as a separator.
    std::replace(key.begin(), key.end(), '/', '\\');
}

bool RegistryPath::Read(std::string& out) const {
    // Fixed text wins before the source is looked at, so it works with any source value.
    if (!fixedText.empty()) {
        out = fixedText;
        return true;
    }
    out.clear();
    if (source != kCurrentUser && source != kLocalMachine)
        return false;
    char buffer[kPathCapacity];
    const uint8_t flags = source == kCurrentUser ? KREGCOMPAT_USER_ONLY : KREGCOMPAT_MACHINE_ONLY;
    if (!KRegCompatLoadString(key.c_str(), valueName.c_str(), flags, buffer, sizeof(buffer)))
        return false;
    out = buffer;
    return true;
}

bool RegistryPathLocator::TryRecord(const RegistryPath& record, std::string& path) const {
    path.clear();
    std::string folder;
    if (record.Read(folder))
        path = Join(folder, m_relativePath);
    // path stays empty when the read fails, so the joined text itself tells whether it worked.
    return !path.empty();
}

bool RegistryPathLocator::GetPath(std::string& path) const {
    if (TryRecord(m_record, path))
        return true;
    // The alternate takes over only the value name and key, not the fixed text. A source of 6 or
    // more means there is none.
    if (m_alternateSource < kNoAlternate &&
        TryRecord(RegistryPath(m_alternateSource, m_record.valueName, m_record.key), path))
        return true;
    char workingDirectory[kWorkingDirectoryCapacity];
    // Leaves a terminated, empty folder for Join when the directory cannot be read.
    if (!File::GetWorkingDirectory(workingDirectory, sizeof(workingDirectory)))
        workingDirectory[0] = 0;
    path = Join(workingDirectory, m_relativePath);
    return !path.empty();
}

}  // namespace Version
