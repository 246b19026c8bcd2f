#pragma once
// Where one source of component information lies and how to read it: a locator finds a path (a
// file, a folder, an archive or "archive#folder") and decodes the component records there with
// the reader its decode type selects.
#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Version/ComponentVersion.h"

namespace Version {

typedef std::vector<ComponentRecord> ComponentRecords;

// Decode types.
enum : int32_t {
    kDecodeInvalid = 0,
    kDecodeNone = 1,
    kDecodeResourceXml = 2,
    kDecodeGameBuild = 3,
    kDecodeBundleXml = 4,
    kDecodeUnsupported = 5,
    kDecodeFolderXml = 6,
    kDecodeResourceXmlLibrary = 7,
    kDecodeBundleXmlAlternate = 8,
    kDecodeMachOSection = 9,
    kDecodeBinaryFile = 10,
};

class ComponentLocator {
public:
    ComponentLocator(int32_t decodeType, uint32_t flags) : m_decodeType(decodeType), m_flags(flags) {}
    virtual bool GetPath(std::string& path) const;  // the base has none: false
    virtual ~ComponentLocator() = default;
    virtual ComponentLocator* Clone() const;
    virtual bool IsDefined() const { return m_decodeType != kDecodeNone; }
    // Empties the output, then reads what the located source holds.
    virtual bool Decode(ComponentRecords& records) const;

    int32_t GetDecodeType() const { return m_decodeType; }
    uint32_t GetFlags() const { return m_flags; }

private:
    int32_t m_decodeType;
    uint32_t m_flags;
};

class AbsolutePathLocator : public ComponentLocator {
public:
    AbsolutePathLocator(const std::string& path, int32_t decodeType, uint32_t flags)
        : ComponentLocator(decodeType, flags), m_path(path) {}
    bool GetPath(std::string& path) const override;
    ComponentLocator* Clone() const override { return new AbsolutePathLocator(*this); }

private:
    std::string m_path;
};

// A folder named by a registry value below the registry layer's default base key.
class RegistryPath {
public:
    enum : int32_t { kCurrentUser = 1, kLocalMachine = 2 };
    RegistryPath(int32_t source, const std::string& valueName, const std::string& key);

    // The fixed text when there is one, else the registry value of the source.
    bool Read(std::string& out) const;

    int32_t source;
    std::string key;  // '\' separated
    std::string valueName;
    std::string fixedText;
};

class RegistryPathLocator : public ComponentLocator {
public:
    static constexpr int32_t kNoAlternate = 6;
    RegistryPathLocator(const RegistryPath& record, int32_t alternateSource, const std::string& relativePath,
                        int32_t decodeType, uint32_t flags)
        : ComponentLocator(decodeType, flags),
          m_record(record),
          m_alternateSource(alternateSource),
          m_relativePath(relativePath) {}
    // The folder read (own record, then the alternate source), else the working directory, joined
    // with the relative path.
    bool GetPath(std::string& path) const override;
    ComponentLocator* Clone() const override { return new RegistryPathLocator(*this); }

private:
    bool TryRecord(const RegistryPath& record, std::string& path) const;

    RegistryPath m_record;
    int32_t m_alternateSource;
    std::string m_relativePath;
};

}  // namespace Version
