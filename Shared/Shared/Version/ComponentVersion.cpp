/*
 * Implements the version, code and record values, and reads versions from a Windows file's version
 * resource. Both kinds of version query end in one function that zeroes its output first; the
 * wrappers around it work on a temporary, so their callers keep the old value on failure. Codes
 * are compared and ordered through their 32-bit integer form, which the record order is built on.
 */
#include "Shared/Version/ComponentVersion.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "Platform/Resource/VersionInfo.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Version {
namespace {

constexpr size_t kFixedInfoSize = 52;  // VS_FIXEDFILEINFO
constexpr int kSelectorProduct = 0;
// ComponentReaders.cpp passes this selector as a plain 1, so the value cannot change here alone.
constexpr int kSelectorFile = 1;

// A temporary takes the version, so the output changes only on success.
bool ReadSelectedVersion(const char* path, int selector, ComponentVersion* out) {
    if (!out || !path || !*path)
        return false;
    ComponentVersion version(*out);
    if (!QueryFixedFileVersion(path, selector, &version))
        return false;
    *out = version;
    return true;
}

}  // namespace

// Reset and Invalid give these same four values, so a version that was reset compares equal to
// Invalid().
ComponentVersion::ComponentVersion() : m_parts{-1, -1, -1, -1} {}

ComponentVersion::ComponentVersion(int32_t major, int32_t minor, int32_t third, int32_t fourth)
    : m_parts{major, minor, third, fourth} {}

void ComponentVersion::Reset() {
    m_parts = {-1, -1, -1, -1};
}

void ComponentVersion::Assign(const ComponentVersion& other) {
    m_parts = other.m_parts;
}

bool ComponentVersion::IsValid() const {
    for (int32_t part : m_parts) {
        if (part < 0)
            return false;
    }
    return true;
}

std::string ComponentVersion::ToString() const {
    // Exactly enough for the longest case: four numbers of 11 characters with sign, three dots and
    // the closing zero make 48.
    char text[48];
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", m_parts[0], m_parts[1], m_parts[2], m_parts[3]);
    return text;
}

ComponentVersion ComponentVersion::Parse(const char* text) {
    if (!text || !*text)
        return Invalid();
    int parts[4];
    if (std::sscanf(text, "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]) != 4)
        return Invalid();
    for (int part : parts) {
        if (part < 0)
            return Invalid();
    }
    return ComponentVersion(parts[0], parts[1], parts[2], parts[3]);
}

// One shared object, built on first use and alive until the program ends, so the reference may be
// kept.
const ComponentVersion& ComponentVersion::Invalid() {
    static const ComponentVersion invalid;
    return invalid;
}

ComponentCode StringToCode(const char* text) {
    ComponentCode code;
    // A null text gives the all-zero code. A text of four characters or more fills every byte and
    // leaves no closing zero, so Bytes() must not be used as a C string.
    for (size_t i = 0; text && i < ComponentCode::kSize && text[i]; ++i)
        code.Bytes()[i] = static_cast<uint8_t>(text[i]);
    return code;
}

std::string CodeToString(const ComponentCode& code) {
    std::string text;
    for (size_t i = 0; i < ComponentCode::kSize; ++i) {
        if (code.Bytes()[i] != 0)
            text.push_back(static_cast<char>(code.Bytes()[i]));
    }
    return text;
}

// The first character lands in the top byte, so for ASCII codes integer order is text order: "K2"
// is 0x4B320000 and sorts before "KM2", 0x4B4D3200.
uint32_t CodeToInt(const ComponentCode& code) {
    uint32_t value = 0;
    for (size_t i = 0; i < ComponentCode::kSize; ++i) {
        // For a byte of 0x80 or more the sign also fills the bits above it: 0x80 in second place
        // contributes 0xFF800000. ASCII bytes are not affected.
        const int32_t widened = static_cast<int8_t>(code.Bytes()[i]);
        value |= static_cast<uint32_t>(widened) << (24 - 8 * i);
    }
    return value;
}

bool CodeEqualsText(const ComponentCode& code, const char* text) {
    if (!text || std::strlen(text) > ComponentCode::kSize)
        return false;
    // The code's first zero byte ends the comparison with a match, so code "K2" equals "K2" and
    // also "K2X". A shorter text differs at its closing zero, so nothing past that is read.
    for (size_t i = 0; i < ComponentCode::kSize; ++i) {
        if (code.Bytes()[i] == 0)
            return true;
        if (code.Bytes()[i] != static_cast<uint8_t>(text[i]))
            return false;
    }
    return true;
}

ComponentRecord::ComponentRecord(const ComponentCode& product, const ComponentCode& component,
                                 const std::string& sourcePath, const std::string& versionText)
    : m_product(product), m_component(component), m_sourcePath(sourcePath), m_versionText(versionText) {}

// Records that differ just in path or version are equivalent under this order, so an ordered set
// using it would keep one of them.
bool ComponentRecord::Less(const ComponentRecord& a, const ComponentRecord& b) {
    const uint32_t productA = CodeToInt(a.m_product), productB = CodeToInt(b.m_product);
    if (productA != productB)
        return productA < productB;
    return CodeToInt(a.m_component) < CodeToInt(b.m_component);
}

bool QueryFixedFileVersion(const char* path, int selector, ComponentVersion* out) {
    if (!out)
        return false;
    *out = ComponentVersion(0, 0, 0, 0);
    if (!path || File::GetKind(path) != File::kKindFile)
        return false;
    String::WideBuffer widePath(path);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(widePath, &handle);
    // The size is tested after this, which is fine: a zero size makes an empty block and the
    // condition below then fails first.
    std::vector<uint8_t> block(size);
    if (size == 0 || !GetFileVersionInfoW(widePath, handle, size, block.data()))
        return false;
    void* value = nullptr;
    unsigned length = 0;
    // The returned pointer lies inside the block, which must stay alive until the copy. The length
    // test keeps that copy within the value.
    if (!VerQueryValueW(block.data(), u"\\", &value, &length) || length < kFixedInfoSize)
        return false;
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, value, sizeof(fixed));
    uint32_t high, low;
    if (selector == kSelectorFile) {
        high = fixed.dwFileVersionMS;
        low = fixed.dwFileVersionLS;
    } else if (selector == kSelectorProduct) {
        high = fixed.dwProductVersionMS;
        low = fixed.dwProductVersionLS;
    } else {
        // An unknown selector still succeeds when the resource exists, with the output left at
        // 0.0.0.0.
        return true;
    }
    *out = ComponentVersion(static_cast<int32_t>(high >> 16), static_cast<int32_t>(high & 0xFFFF),
                            static_cast<int32_t>(low >> 16), static_cast<int32_t>(low & 0xFFFF));
    return true;
}

bool ReadFileVersion(const char* path, ComponentVersion* out) {
    return ReadSelectedVersion(path, kSelectorFile, out);
}

// The local version gives the query a place to write, so a null output still tests whether the
// file has a version.
bool GetFileVersion(const char* path, ComponentVersion* out) {
    ComponentVersion version;
    if (!ReadFileVersion(path, &version))
        return false;
    if (out)
        *out = version;
    return true;
}

bool ReadProductVersion(const char* path, ComponentVersion* out) {
    return ReadSelectedVersion(path, kSelectorProduct, out);
}

}  // namespace Version
