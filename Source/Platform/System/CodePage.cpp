#include "Platform/System/CodePage.h"

#include <cstring>

#include "Platform/System/CodePageBestFit.h"
#include "Platform/Core/LastError.h"

namespace Platform {

Utf8Sequence DecodeUtf8(const unsigned char* bytes, size_t available) {
    const Utf8Sequence invalidLead = {Utf8Sequence::Invalid, 0xFFFD, 1};
    const unsigned lead = bytes[0];
    if (lead < 0x80)
        return {Utf8Sequence::Valid, lead, 1};

    // The range of the second byte is what rules out overlong forms, surrogates and values
    // above U+10FFFF; later bytes are plain continuation bytes.
    size_t length;
    unsigned low = 0x80, high = 0xBF;
    DWORD codePoint;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return invalidLead;
    }

    for (size_t i = 1; i < length; ++i) {
        if (i >= available)
            return {Utf8Sequence::Truncated, 0xFFFD, length};
        const unsigned byte = bytes[i];
        if (byte < low || byte > high)
            return {Utf8Sequence::Invalid, 0xFFFD, i};
        codePoint = (codePoint << 6) | (byte & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return {Utf8Sequence::Valid, codePoint, length};
}

Utf16Sequence DecodeUtf16(const WCHAR* units, size_t available) {
    const DWORD first = units[0];
    if (first < 0xD800 || first > 0xDFFF)
        return {Utf8Sequence::Valid, first, 1};
    if (first >= 0xDC00)
        return {Utf8Sequence::Invalid, 0xFFFD, 1};
    if (available < 2)
        return {Utf8Sequence::Truncated, 0xFFFD, 1};
    const DWORD second = units[1];
    if (second < 0xDC00 || second > 0xDFFF)
        return {Utf8Sequence::Invalid, 0xFFFD, 1};
    return {Utf8Sequence::Valid, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00), 2};
}

size_t Utf8Length(DWORD codePoint) {
    if (codePoint < 0x80)
        return 1;
    if (codePoint < 0x800)
        return 2;
    if (codePoint < 0x10000)
        return 3;
    return 4;
}

size_t EncodeUtf8(DWORD codePoint, unsigned char* out) {
    static const unsigned char kLeadMark[] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
    const size_t length = Utf8Length(codePoint);
    for (size_t i = length - 1; i > 0; --i) {
        out[i] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
        codePoint >>= 6;
    }
    out[0] = static_cast<unsigned char>(kLeadMark[length] | codePoint);
    return length;
}

}  // namespace Platform

namespace {

using Platform::Utf16Sequence;
using Platform::Utf8Sequence;

// Windows-1252 from 0x80 to 0x9F. The five bytes that the code page leaves undefined map to the
// C1 control of the same value, so every byte survives a round trip.
const char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

DWORD Windows1252ToUnicode(unsigned char byte) {
    if (byte >= 0x80 && byte <= 0x9F)
        return kWindows1252High[byte - 0x80];
    return byte;
}

// The byte for a UTF-16 unit, or -1 when the code page lacks it.
int UnicodeToWindows1252(DWORD codePoint) {
    if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF))
        return static_cast<int>(codePoint);
    for (int i = 0; i < 32; ++i) {
        if (kWindows1252High[i] == codePoint)
            return 0x80 + i;
    }
    return -1;
}

bool IsActiveCodePage(UINT codePage) {
    return codePage == CP_ACP || codePage == 1252;
}

// Writes into the caller's buffer, or only counts when the capacity is 0. A sequence of units
// that does not fit is not written; what came before it stays in the buffer.
template <typename Unit>
class Output {
public:
    Output(Unit* destination, int capacity) : destination_(destination), capacity_(capacity) {}

    bool Put(const Unit* units, size_t count) {
        if (capacity_ == 0) {
            written_ += count;
            return true;
        }
        if (count > static_cast<size_t>(capacity_) - written_)
            return false;
        std::memcpy(destination_ + written_, units, count * sizeof(Unit));
        written_ += count;
        return true;
    }
    bool Put(Unit unit) { return Put(&unit, 1); }
    int Written() const { return static_cast<int>(written_); }
    bool Overflows() const { return written_ > static_cast<size_t>(INT32_MAX); }

private:
    Unit* destination_;
    int capacity_;
    size_t written_ = 0;
};

bool CheckArguments(const void* source, int sourceLength, const void* destination, int capacity) {
    if (!source || sourceLength == 0 || sourceLength < -1 || capacity < 0 || (!destination && capacity > 0) ||
        (destination && destination == source)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

template <typename Unit>
int Finish(const Output<Unit>& output, bool fitted) {
    if (!fitted) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (output.Overflows()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return output.Written();
}

// A pair goes in unit by unit: when only its first half fits, that half is in the buffer as the
// conversion fails.
bool PutUtf16(Output<WCHAR>& output, DWORD codePoint) {
    if (codePoint < 0x10000)
        return output.Put(static_cast<WCHAR>(codePoint));
    return output.Put(static_cast<WCHAR>(0xD800 + ((codePoint - 0x10000) >> 10))) &&
           output.Put(static_cast<WCHAR>(0xDC00 + ((codePoint - 0x10000) & 0x3FF)));
}

// A malformed sequence becomes one U+FFFD for each of its bytes, as Windows has it: the lead and
// the continuation bytes that followed it before it broke or the input ended.
bool PutReplacements(Output<WCHAR>& output, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        if (!output.Put(static_cast<WCHAR>(0xFFFD)))
            return false;
    }
    return true;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength, LPWSTR destination, int capacity) {
    if (!CheckArguments(source, sourceLength, destination, capacity))
        return 0;
    const bool utf8 = codePage == CP_UTF8;
    if (!utf8 && !IsActiveCodePage(codePage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const DWORD allowed = utf8 ? MB_ERR_INVALID_CHARS : (MB_ERR_INVALID_CHARS | MB_PRECOMPOSED);
    if (flags & ~allowed) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }

    const size_t length = sourceLength < 0 ? std::strlen(source) + 1 : size_t(sourceLength);
    const auto* bytes = reinterpret_cast<const unsigned char*>(source);
    Output<WCHAR> output(destination, capacity);
    for (size_t at = 0; at < length;) {
        bool fitted;
        if (utf8) {
            const Utf8Sequence sequence = Platform::DecodeUtf8(bytes + at, length - at);
            if (sequence.kind != Utf8Sequence::Valid && (flags & MB_ERR_INVALID_CHARS)) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            // A sequence cut by the end of the input is as malformed as any other.
            const size_t taken = sequence.kind == Utf8Sequence::Truncated ? length - at : sequence.length;
            fitted = sequence.kind == Utf8Sequence::Valid ? PutUtf16(output, sequence.codePoint)
                                                          : PutReplacements(output, taken);
            at += taken;
        } else {
            fitted = PutUtf16(output, Windows1252ToUnicode(bytes[at++]));
        }
        if (!fitted)
            return Finish(output, false);
    }
    return Finish(output, true);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, LPSTR destination, int capacity,
                        LPCSTR defaultChar, BOOL* usedDefaultChar) {
    if (!CheckArguments(source, sourceLength, destination, capacity))
        return 0;
    const bool utf8 = codePage == CP_UTF8;
    if (!utf8 && !IsActiveCodePage(codePage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (utf8 && (defaultChar || usedDefaultChar)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (flags & ~(utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    if (usedDefaultChar)
        *usedDefaultChar = FALSE;
    const char replacement = defaultChar ? defaultChar[0] : '?';

    size_t length = size_t(sourceLength);
    if (sourceLength < 0) {
        length = 0;
        while (source[length])
            ++length;
        ++length;
    }
    Output<char> output(destination, capacity);
    for (size_t at = 0; at < length;) {
        bool fitted;
        if (utf8) {
            const Utf16Sequence sequence = Platform::DecodeUtf16(source + at, length - at);
            at += sequence.length;
            if (sequence.kind != Utf8Sequence::Valid && (flags & WC_ERR_INVALID_CHARS)) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            unsigned char encoded[4];
            const size_t size = Platform::EncodeUtf8(sequence.codePoint, encoded);
            fitted = output.Put(reinterpret_cast<const char*>(encoded), size);
        } else {
            // The code page takes UTF-16 unit by unit: each half of a surrogate pair is a
            // character it lacks.
            const WCHAR unit = source[at++];
            int byte = UnicodeToWindows1252(unit);
            if (byte < 0 && !(flags & WC_NO_BEST_FIT_CHARS))
                byte = Platform::Windows1252BestFit(unit);
            if (byte < 0 && usedDefaultChar)
                *usedDefaultChar = TRUE;
            fitted = output.Put(byte < 0 ? replacement : static_cast<char>(byte));
        }
        if (!fitted)
            return Finish(output, false);
    }
    return Finish(output, true);
}

UINT GetACP() {
    return 1252;
}
