#pragma once
// The value types of the version library: four-part component versions, the four-byte codes that
// name products and components, and one component found on disk. Also the reading of a Windows
// file's version resource. Nothing here keeps state; failures are false or the invalid version.
#include <array>
#include <cstdint>
#include <string>

namespace Version {

class ComponentVersion {
public:
    ComponentVersion();  // the invalid version
    ComponentVersion(int32_t major, int32_t minor, int32_t third, int32_t fourth);

    void Reset();
    void Assign(const ComponentVersion& other);
    bool IsValid() const;  // no part is negative
    int32_t operator[](size_t index) const { return m_parts[index]; }
    std::string ToString() const;  // "%d.%d.%d.%d"
    bool operator==(const ComponentVersion& other) const { return m_parts == other.m_parts; }
    bool operator!=(const ComponentVersion& other) const { return !(*this == other); }

    // Exactly four decimal fields "%d.%d.%d.%d" as the C scanner reads them (anything after the
    // fourth is ignored), none negative; anything else is the invalid version.
    static ComponentVersion Parse(const char* text);
    static const ComponentVersion& Invalid();

private:
    std::array<int32_t, 4> m_parts;
};

// Four bytes: a short ASCII text padded with zero bytes.
class ComponentCode {
public:
    ComponentCode() : m_bytes{} {}
    const uint8_t* Bytes() const { return m_bytes.data(); }
    uint8_t* Bytes() { return m_bytes.data(); }
    static constexpr size_t kSize = 4;

private:
    std::array<uint8_t, kSize> m_bytes;
};

// The first four characters of the text over four zero bytes.
ComponentCode StringToCode(const char* text);
// The bytes in order with every zero byte left out.
std::string CodeToString(const ComponentCode& code);
// The bytes read big-endian, each widened with its sign before it is shifted into place.
uint32_t CodeToInt(const ComponentCode& code);
// Text of at most four characters equal to the code up to the code's first zero byte.
bool CodeEqualsText(const ComponentCode& code, const char* text);

class ComponentRecord {
public:
    ComponentRecord(const ComponentCode& product, const ComponentCode& component, const std::string& sourcePath,
                    const std::string& versionText);

    ComponentCode GetProduct() const { return m_product; }
    ComponentCode GetComponent() const { return m_component; }
    std::string GetSourcePath() const { return m_sourcePath; }
    std::string GetVersionText() const { return m_versionText; }

    // By product code, then component code (CodeToInt); path and version take no part.
    static bool Less(const ComponentRecord& a, const ComponentRecord& b);
    struct Order {
        bool operator()(const ComponentRecord& a, const ComponentRecord& b) const { return Less(a, b); }
    };

private:
    ComponentCode m_product;
    ComponentCode m_component;
    std::string m_sourcePath;
    std::string m_versionText;
};

// Selector 1 the file version, 0 the product version. The output is (0, 0, 0, 0) first, so a
// failure leaves zeros. False for anything but an existing plain file with a version resource.
bool QueryFixedFileVersion(const char* path, int selector, ComponentVersion* out);
// The file version; the output is left unchanged on failure.
bool ReadFileVersion(const char* path, ComponentVersion* out);
// As ReadFileVersion; with a null output it only tests.
bool GetFileVersion(const char* path, ComponentVersion* out);
// The product version; false at once for a null or empty path.
bool ReadProductVersion(const char* path, ComponentVersion* out);

}  // namespace Version
