/*
 * Finds resources in the bytes of a Windows program. Load checks the headers and notes where the
 * section table and the resources lie; the lookups then walk three levels, type, name and
 * language, down to a data entry. Offsets within those levels count from the start of the
 * resources, but a data entry holds an image address, which the sections map to a file offset. The
 * bytes are not copied, so they must outlive the object.
 */
#include "Platform/Resource/PeResources.h"

#include <algorithm>
#include <cstring>

namespace Platform::Pe {
namespace {

// In a directory entry this bit marks a name as the offset of a text, and a target as another
// directory.
constexpr uint32_t kHighBit = 0x80000000u;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kDirectoryHeaderSize = 16;
constexpr size_t kDirectoryEntrySize = 8;
constexpr size_t kDataEntrySize = 16;
constexpr uint32_t kResourceDirectoryIndex = 2;
constexpr uint16_t kLanguageUsEnglish = 0x409;

// Built byte by byte, so the result is little-endian on any host and the address needs no
// alignment.
uint16_t Read16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

uint32_t Read32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

char16_t Upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

}  // namespace

// True does not promise resources: when none can be located, Load still succeeds and the lookups
// fail on m_resourcesSize. Resetting first keeps a failed Load from leaving an earlier image
// behind.
bool Image::Load(const uint8_t* bytes, size_t size) {
    *this = Image();
    if (!bytes || size < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z')
        return false;
    const uint64_t header = Read32(bytes + 0x3C);
    // 24 is the 4-byte signature plus the 20-byte file header. The 64-bit sum cannot wrap past the
    // check.
    if (header + 24 > size || std::memcmp(bytes + header, "PE\0\0", 4) != 0)
        return false;
    const uint32_t sectionCount = Read16(bytes + header + 6);
    const uint64_t optionalSize = Read16(bytes + header + 20);
    const uint64_t optional = header + 24;
    if (optional + optionalSize > size || optionalSize < 2)
        return false;
    const uint16_t magic = Read16(bytes + optional);
    uint64_t countField, directories;
    if (magic == 0x10B) {
        countField = 92;
        directories = 96;
    } else if (magic == 0x20B) {
        countField = 108;
        directories = 112;
    } else {
        return false;
    }
    const uint64_t sectionTable = optional + optionalSize;
    if (sectionTable + uint64_t{sectionCount} * kSectionHeaderSize > size)
        return false;
    m_bytes = bytes;
    m_size = size;
    m_sectionTable = static_cast<size_t>(sectionTable);
    m_sectionCount = sectionCount;
    if (countField + 4 > optionalSize || Read32(bytes + optional + countField) <= kResourceDirectoryIndex)
        return true;  // an image without resources
    // Each directory takes 8 bytes, so this is 96 + 16 = 112 or 112 + 16 = 128.
    const uint64_t entry = directories + 8 * kResourceDirectoryIndex;
    if (entry + 8 > optionalSize)
        return true;
    const uint32_t rva = Read32(bytes + optional + entry);
    const uint32_t length = Read32(bytes + optional + entry + 4);
    // The directory may claim more than the file holds: only what lies inside the file counts.
    for (uint32_t i = 0; i < m_sectionCount && length > 0; ++i) {
        const uint8_t* section = bytes + m_sectionTable + i * kSectionHeaderSize;
        const uint64_t address = Read32(section + 12);
        const uint64_t rawSize = Read32(section + 16);
        const uint64_t rawStart = Read32(section + 20);
        if (rva < address || rva - address >= rawSize || rawStart + rawSize > size)
            continue;
        m_resources = static_cast<size_t>(rawStart + (rva - address));
        // With 0x200 raw bytes, a start 0x40 into them and a claimed length of 0x400, 0x1C0 bytes
        // are kept.
        m_resourcesSize = static_cast<uint32_t>(std::min<uint64_t>(length, rawSize - (rva - address)));
        break;
    }
    return true;
}

// A section may be larger in memory than in the file. An address in that extra part belongs to the
// section but has no bytes behind it, so the search ends with false instead of trying further
// sections.
bool Image::MapRva(uint32_t rva, uint32_t size, size_t& offset) const {
    for (uint32_t i = 0; i < m_sectionCount; ++i) {
        const uint8_t* section = m_bytes + m_sectionTable + i * kSectionHeaderSize;
        const uint64_t address = Read32(section + 12);
        const uint64_t rawSize = Read32(section + 16);
        const uint64_t rawStart = Read32(section + 20);
        if (rva < address || rva - address >= std::max<uint64_t>(rawSize, Read32(section + 8)))
            continue;
        const uint64_t delta = rva - address;
        if (delta + size > rawSize || rawStart + delta + size > m_size)
            return false;
        offset = static_cast<size_t>(rawStart + delta);
        return true;
    }
    return false;
}

// count is set before the index test, so the searching callers can start with a count of 1 and let
// the first read replace it. In an empty directory that same read fails.
bool Image::ReadDirectoryEntry(uint32_t directory, uint32_t index, Entry& entry, uint32_t& count) const {
    if (uint64_t{directory} + kDirectoryHeaderSize > m_resourcesSize)
        return false;
    const uint8_t* header = m_bytes + m_resources + directory;
    count = uint32_t{Read16(header + 12)} + Read16(header + 14);
    if (index >= count)
        return false;
    const uint64_t at = uint64_t{directory} + kDirectoryHeaderSize + uint64_t{index} * kDirectoryEntrySize;
    if (at + kDirectoryEntrySize > m_resourcesSize)
        return false;
    entry.name = Read32(m_bytes + m_resources + at);
    entry.target = Read32(m_bytes + m_resources + at + 4);
    return true;
}

// A text name is a 16-bit length followed by its UTF-16 units. Comparing lengths first keeps the
// loop within wanted.text; case is ignored for ASCII letters only.
bool Image::NameMatches(uint32_t name, const ResourceName& wanted) const {
    if ((name & kHighBit) == 0)
        return wanted.isId && (name & 0xFFFF) == wanted.id && name <= 0xFFFF;
    if (wanted.isId)
        return false;
    const uint64_t at = name & ~kHighBit;
    if (at + 2 > m_resourcesSize)
        return false;
    const uint32_t length = Read16(m_bytes + m_resources + at);
    if (length != wanted.text.size() || at + 2 + uint64_t{length} * 2 > m_resourcesSize)
        return false;
    for (uint32_t i = 0; i < length; ++i) {
        const char16_t c = static_cast<char16_t>(Read16(m_bytes + m_resources + at + 2 + i * 2));
        if (Upper(c) != Upper(wanted.text[i]))
            return false;
    }
    return true;
}

bool Image::FindChild(uint32_t directory, const ResourceName& wanted, uint32_t& target) const {
    Entry entry{};
    uint32_t count = 1;
    for (uint32_t i = 0; i < count; ++i) {
        if (!ReadDirectoryEntry(directory, i, entry, count))
            return false;
        if (NameMatches(entry.name, wanted)) {
            if ((entry.target & kHighBit) == 0)
                return false;  // a name must lead to a directory of languages
            target = entry.target & ~kHighBit;
            return true;
        }
    }
    return false;
}

// Makes a full pass for each language in order, so this preference wins over the order of the
// entries. If none matches, the first entry that leads to data is taken, and found tells which
// language it was.
bool Image::PickLanguage(uint32_t directory, uint16_t language, uint32_t& target, uint16_t& found) const {
    const uint16_t order[] = {language, kLanguageNeutral, kLanguageUsEnglish};
    Entry entry{};
    uint32_t count = 1;
    for (uint16_t wanted : order) {
        for (uint32_t i = 0; i < count; ++i) {
            if (!ReadDirectoryEntry(directory, i, entry, count))
                return false;
            if ((entry.name & kHighBit) == 0 && entry.name == wanted && (entry.target & kHighBit) == 0) {
                target = entry.target;
                found = wanted;
                return true;
            }
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!ReadDirectoryEntry(directory, i, entry, count))
            return false;
        if ((entry.target & kHighBit) == 0) {
            target = entry.target;
            found = static_cast<uint16_t>(entry.name);
            return true;
        }
    }
    return false;
}

bool Image::Find(const ResourceName& type, const ResourceName& name, uint16_t language, Resource& out) const {
    if (!m_bytes || m_resourcesSize == 0)
        return false;
    // Each step runs only if the one before succeeded, so names and languages are set before they
    // are read.
    uint32_t names, languages;
    return FindChild(0, type, names) && FindChild(names, name, languages) && ReadData(languages, language, out);
}

bool Image::FindByIndex(const ResourceName& type, uint32_t index, uint16_t language, Resource& out) const {
    if (!m_bytes || m_resourcesSize == 0)
        return false;
    uint32_t names;
    Entry entry{};
    uint32_t count = 0;
    if (!FindChild(0, type, names) || !ReadDirectoryEntry(names, index, entry, count) || (entry.target & kHighBit) == 0)
        return false;
    return ReadData(entry.target & ~kHighBit, language, out);
}

bool Image::ReadData(uint32_t languages, uint16_t language, Resource& out) const {
    uint32_t data;
    uint16_t found = 0;
    if (!PickLanguage(languages, language, data, found))
        return false;
    if (uint64_t{data} + kDataEntrySize > m_resourcesSize)
        return false;
    const uint8_t* entry = m_bytes + m_resources + data;
    const uint32_t size = Read32(entry + 4);
    size_t offset = 0;
    // The entry's size is only a claim until MapRva confirms that the section's raw data holds
    // that many bytes; out is left alone until then.
    if (!MapRva(Read32(entry), size, offset))
        return false;
    out = {offset, size, found};
    return true;
}

}  // namespace Platform::Pe
