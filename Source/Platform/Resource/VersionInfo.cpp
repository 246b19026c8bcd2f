/*
 * Reads the version resource of a file and looks up values in it by path. GetFileVersionInfoSizeW
 * and GetFileVersionInfoW each read the file anew through LoadVersionResource; the second copies
 * the resource into the caller's buffer. VerQueryValueW then works on that buffer alone: it parses
 * the root block and goes down one child for each key of the path. The length word at the start of
 * the buffer is what bounds that search, so it has to fit what was copied.
 */
#include "Platform/Resource/VersionInfo.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Core/LastError.h"
#include "Platform/Resource/PeResources.h"
#include "Platform/Resource/Resource.h"

namespace {

constexpr size_t kBlockHeaderSize = 6;
constexpr uint16_t kVersionInfoName = 1;  // VS_VERSION_INFO
constexpr WORD kTextValue = 1;

WORD Read16(const BYTE* bytes) {
    return static_cast<WORD>(bytes[0] | bytes[1] << 8);
}

// Rounds up to a multiple of four: 38 gives 40, and 40 stays 40.
size_t Align4(size_t offset) {
    return (offset + 3) & ~size_t{3};
}

// One block of the version resource: a length, a value and children, each block's key a text.
struct Block {
    // end, value and children are offsets from the start of the whole resource, not of the block.
    size_t end;
    WORD type;
    WORD valueLength;  // characters for a text value, else bytes
    std::u16string key;
    size_t value;
    size_t valueBytes;
    size_t children;
};

// Parses the block at start, which must end by limit. For a root with the key "VS_VERSION_INFO"
// the key starts at 6 and its terminator at 36, so the value is at 40; with a value of 52 bytes
// the children start at 92. False when the header, the length or the key's terminator does not
// fit.
bool ReadBlock(const BYTE* base, size_t start, size_t limit, Block& block) {
    if (start + kBlockHeaderSize > limit)
        return false;
    const size_t length = Read16(base + start);
    // A length below the header size would also let FindChild stand still on a block of length 0.
    if (length < kBlockHeaderSize || start + length > limit)
        return false;
    block.end = start + length;
    block.valueLength = Read16(base + start + 2);
    block.type = Read16(base + start + 4);
    block.key.clear();
    size_t at = start + kBlockHeaderSize;
    for (;; at += 2) {
        if (at + 2 > block.end)
            return false;
        const char16_t c = static_cast<char16_t>(Read16(base + at));
        if (c == 0)
            break;
        block.key.push_back(c);
    }
    // The padding may reach past a block that ends with its key; the clamp then leaves an empty
    // value at end.
    block.value = std::min(Align4(at + 2), block.end);
    // A text value counts characters: valueLength 10 means 20 bytes.
    const size_t wanted = block.type == kTextValue ? size_t{block.valueLength} * 2 : block.valueLength;
    block.valueBytes = std::min(wanted, block.end - block.value);
    block.children = std::min(Align4(block.value + block.valueBytes), block.end);
    return true;
}

bool SameKey(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char16_t x = a[i] >= u'a' && a[i] <= u'z' ? static_cast<char16_t>(a[i] - 32) : a[i];
        const char16_t y = b[i] >= u'a' && b[i] <= u'z' ? static_cast<char16_t>(b[i] - 32) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// Searches the direct children only. child is overwritten by each block read, so it means
// something only when the result is true. A child that cannot be parsed ends the search.
bool FindChild(const BYTE* base, const Block& parent, const std::u16string& key, Block& child) {
    for (size_t at = parent.children; at < parent.end;) {
        if (!ReadBlock(base, at, parent.end, child))
            return false;
        if (SameKey(child.key, key))
            return true;
        at = Align4(child.end);
    }
    return false;
}

// The version resource of a file, or the error.
DWORD LoadVersionResource(LPCWSTR fileName, std::vector<BYTE>& resource) {
    std::vector<BYTE> bytes;
    if (const DWORD error = Platform::ReadWholeFile(fileName, bytes); error != ERROR_SUCCESS)
        return error;
    Platform::Pe::Image image;
    if (!image.Load(bytes.data(), bytes.size()))
        return ERROR_BAD_EXE_FORMAT;
    Platform::Pe::Resource found{};
    if (!image.Find(Platform::Pe::ResourceName::Id(Platform::Pe::kTypeVersion),
                    Platform::Pe::ResourceName::Id(kVersionInfoName), Platform::Pe::kLanguageNeutral, found))
        return ERROR_RESOURCE_TYPE_NOT_FOUND;
    // Copied out because bytes, which holds the whole file, goes away on return.
    resource.assign(bytes.begin() + static_cast<std::ptrdiff_t>(found.offset),
                    bytes.begin() + static_cast<std::ptrdiff_t>(found.offset + found.size));
    return ERROR_SUCCESS;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
    if (handle)
        *handle = 0;
    std::vector<BYTE> resource;
    if (const DWORD error = LoadVersionResource(fileName, resource); error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    if (resource.empty())
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return static_cast<DWORD>(resource.size());
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD length, LPVOID data) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<BYTE> resource;
    if (const DWORD error = LoadVersionResource(fileName, resource); error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    const size_t copied = std::min<size_t>(length, resource.size());
    std::memcpy(data, resource.data(), copied);
    if (copied >= 2) {
        BYTE* block = static_cast<BYTE*>(data);
        // Lowers the length word to what was copied, never raises it. A resource of 900 bytes
        // copied into 100 gets the length 100, stored as 0x64, 0x00. The cap at 0xFFFF keeps the
        // cast to WORD from wrapping.
        const WORD own = std::min<WORD>(Read16(block), static_cast<WORD>(std::min<size_t>(copied, 0xFFFF)));
        block[0] = static_cast<BYTE>(own);
        block[1] = static_cast<BYTE>(own >> 8);
    }
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID data, LPCWSTR subBlock, LPVOID* buffer, PUINT length) {
    if (!data || !subBlock || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const BYTE* base = static_cast<const BYTE*>(data);
    Block block{};
    // No buffer size is passed in, so the block's own length word serves as the limit.
    if (!ReadBlock(base, 0, Read16(base), block)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return FALSE;
    }
    const std::u16string path(subBlock);
    size_t at = 0;
    // "\VarFileInfo\Translation" splits into an empty key, which is skipped, then two keys to go
    // down by. "\" has only empty keys and so leaves the root block.
    while (at <= path.size()) {
        size_t next = path.find(u'\\', at);
        if (next == std::u16string::npos)
            next = path.size();
        const std::u16string key = path.substr(at, next - at);
        at = next + 1;
        if (key.empty())
            continue;
        Block child{};
        if (!FindChild(base, block, key, child)) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return FALSE;
        }
        block = child;
    }
    // An empty text still counts as a value, with length 0; an empty binary value does not. The
    // pointer given back goes into the caller's data and lives as long as that does.
    if (block.valueBytes == 0 && block.type != kTextValue) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return FALSE;
    }
    *buffer = const_cast<BYTE*>(base + block.value);
    if (length)
        *length = block.type == kTextValue ? static_cast<unsigned>(block.valueBytes / 2)
                                           : static_cast<unsigned>(block.valueBytes);
    return TRUE;
}
