/*
 * Wraps SDDL text in a tagged heap block and reads it back. The conversion checks the shape of the
 * text, then copies the tag and the text into a single malloc block. GetSecurityDescriptorText
 * compares the tag and returns a pointer into that same block, so the text is valid until
 * LocalFree releases it.
 */
#include "Platform/File/FileSecurity.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/Core/LastError.h"

namespace {

const char kMagic[8] = {'H', 'X', 'S', 'D', 'D', 'L', '1', 0};

struct Descriptor {
    char magic[8];
    WCHAR text[1];  // the SDDL text, terminated
};

// Checks the shape, not the meaning. In "O:BAD:(A;;FA;;;WD)" the owner part ends at index 4, where
// D is followed by a colon; inside parentheses such a pair starts no new part. "D:(A" fails
// because a parenthesis stays open, while a bare "D:" passes.
bool IsWellFormed(const std::u16string& text) {
    if (text.empty())
        return false;
    size_t i = 0;
    while (i < text.size()) {
        if (i + 1 >= text.size() || text[i + 1] != u':' ||
            std::u16string(u"OGDS").find(text[i]) == std::u16string::npos)
            return false;
        i += 2;
        // Flags, a SID or entries up to the next part.
        int depth = 0;
        while (i < text.size() && (depth > 0 || i + 1 >= text.size() || text[i + 1] != u':' ||
                                   std::u16string(u"OGDS").find(text[i]) == std::u16string::npos)) {
            if (text[i] == u'(')
                ++depth;
            else if (text[i] == u')' && --depth < 0)
                return false;
            ++i;
        }
        if (depth != 0)
            return false;
    }
    return true;
}

}  // namespace

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG size) {
    if (!text || !descriptor) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (revision != SDDL_REVISION_1) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    const std::u16string sddl(text);
    if (!IsWellFormed(sddl)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The one-element text array already has room for the terminator: 5 characters take 10 + 5 * 2
    // = 20 bytes, 8 for the tag and 12 for the text.
    const size_t bytes = sizeof(Descriptor) + sddl.size() * sizeof(WCHAR);
    Descriptor* result = static_cast<Descriptor*>(std::malloc(bytes));
    if (!result) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::memcpy(result->magic, kMagic, sizeof(kMagic));
    std::memcpy(result->text, sddl.c_str(), (sddl.size() + 1) * sizeof(WCHAR));
    *descriptor = result;
    if (size)
        *size = static_cast<ULONG>(bytes);
    return TRUE;
}

HLOCAL LocalFree(HLOCAL block) {
    std::free(block);
    return nullptr;
}

const WCHAR* Platform::GetSecurityDescriptorText(PSECURITY_DESCRIPTOR descriptor) {
    const Descriptor* record = static_cast<const Descriptor*>(descriptor);
    if (!record || std::memcmp(record->magic, kMagic, sizeof(kMagic)) != 0)
        return nullptr;
    return record->text;
}
