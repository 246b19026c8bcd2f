#pragma once
// The resources of a Windows executable or library, read from its bytes: the headers, the section
// table and the resource directory. Nothing of the file is run or mapped; every offset and size
// taken from the file is checked against the bytes given, so a damaged or hostile file gives a
// failure, never a read outside them.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform::Pe {

// A resource type or name: a number, or a text (compared without ASCII letter case, as the
// resource compiler stores names in upper case).
struct ResourceName {
    bool isId;
    uint16_t id;
    std::u16string text;

    static ResourceName Id(uint16_t id) { return {true, id, std::u16string()}; }
    static ResourceName Text(const std::u16string& text) { return {false, 0, text}; }
};

struct Resource {
    size_t offset;  // in the file
    uint32_t size;
    uint16_t language;
};

constexpr uint16_t kTypeVersion = 16;
constexpr uint16_t kLanguageNeutral = 0;

class Image {
public:
    // False when the bytes are not a PE image with a readable section table.
    bool Load(const uint8_t* bytes, size_t size);

    // The resource of that type and name. The language is taken exactly when there is such an
    // entry; else, as Windows falls back, the neutral language, then US English, then the first.
    // False when the image has no such resource or its directory is damaged.
    bool Find(const ResourceName& type, const ResourceName& name, uint16_t language, Resource& out) const;
    // The same for the resource of that type whose name stands at the index in the directory's
    // order (names before numbers, each sorted, as the resource compiler writes them).
    bool FindByIndex(const ResourceName& type, uint32_t index, uint16_t language, Resource& out) const;

private:
    struct Entry {
        uint32_t name;
        uint32_t target;
    };
    bool MapRva(uint32_t rva, uint32_t size, size_t& offset) const;
    bool ReadDirectoryEntry(uint32_t directory, uint32_t index, Entry& entry, uint32_t& count) const;
    bool NameMatches(uint32_t name, const ResourceName& wanted) const;
    bool FindChild(uint32_t directory, const ResourceName& wanted, uint32_t& target) const;
    bool PickLanguage(uint32_t directory, uint16_t language, uint32_t& target, uint16_t& found) const;
    bool ReadData(uint32_t languages, uint16_t language, Resource& out) const;

    const uint8_t* m_bytes = nullptr;
    size_t m_size = 0;
    size_t m_sectionTable = 0;
    uint32_t m_sectionCount = 0;
    size_t m_resources = 0;        // file offset of the resource directory
    uint32_t m_resourcesSize = 0;  // bytes of it inside the file
};

}  // namespace Platform::Pe
