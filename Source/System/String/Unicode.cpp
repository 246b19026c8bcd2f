// UTF-8 <-> UTF-16 and the active code page.
#include <climits>
#include <cstring>
#include <memory>

#include "Platform/System/CodePage.h"
#include "System/String/String.h"

namespace String {
namespace {

using Platform::Utf16Sequence;
using Platform::Utf8Sequence;

// Leaves the terminator out; WideToUtf8 adds 1 for it.
size_t WideLength(const WCHAR* text) {
    size_t length = 0;
    while (text[length])
        ++length;
    return length;
}

void Report(size_t* outWritten, size_t written, size_t* outConsumed, size_t consumed) {
    if (outWritten)
        *outWritten = written;
    if (outConsumed)
        *outConsumed = consumed;
}

}  // namespace

// Both counts advance by whole characters only, so after a full destination or a cut sequence the
// caller can go on from the consumed count. The loop ends at the first terminator it converts,
// even when the given range is longer.
int Utf8ToWide(WCHAR* destination, size_t capacity, const char* source, ptrdiff_t sourceLength, size_t* outWritten,
               size_t* outConsumed) {
    // A null destination has no room, so the first complete character ends the loop with 1 before
    // anything is written.
    if (!destination)
        capacity = 0;
    size_t written = 0, consumed = 0;
    if (!source) {
        Report(outWritten, 0, outConsumed, 0);
        return -1;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(source);
    // The terminator is included in the length, so the loop can reach it and return 0.
    const size_t length = sourceLength < 0 ? std::strlen(source) + 1 : size_t(sourceLength);
    int result = -1;
    while (consumed < length) {
        // Plain ASCII needs no decoding.
        if (bytes[consumed] - 1u < 0x7Fu) {
            if (written == capacity) {
                result = 1;
                break;
            }
            destination[written++] = bytes[consumed++];
            continue;
        }
        const Utf8Sequence sequence = Platform::DecodeUtf8(bytes + consumed, length - consumed);
        if (sequence.kind == Utf8Sequence::Truncated) {
            result = -static_cast<int>(sequence.length);
            break;
        }
        const DWORD codePoint = sequence.codePoint;
        const size_t units = codePoint >= 0x10000 ? 2 : 1;
        // written never exceeds capacity, so the subtraction cannot wrap. Asking for both units at
        // once keeps a surrogate pair from being split.
        if (capacity - written < units) {
            result = 1;
            break;
        }
        if (units == 2) {
            // U+1F600 less 0x10000 is 0xF600. Its upper bits, 0x3D, give 0xD83D, and its lower ten
            // bits, 0x200, give 0xDE00.
            destination[written++] = static_cast<WCHAR>(0xD800 + ((codePoint - 0x10000) >> 10));
            destination[written++] = static_cast<WCHAR>(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
        } else {
            destination[written++] = static_cast<WCHAR>(codePoint);
        }
        consumed += sequence.length;
        if (codePoint == 0) {
            result = 0;
            break;
        }
    }
    Report(outWritten, written, outConsumed, consumed);
    return result;
}

int WideToUtf8(char* destination, size_t capacity, const WCHAR* source, ptrdiff_t sourceLength, size_t* outWritten,
               size_t* outConsumed) {
    if (!destination)
        capacity = 0;
    size_t written = 0, consumed = 0;
    if (!source) {
        Report(outWritten, 0, outConsumed, 0);
        return -1;
    }
    const size_t length = sourceLength < 0 ? WideLength(source) + 1 : size_t(sourceLength);
    int result = -1;
    while (consumed < length) {
        // True for units 1 to 0x7F. Zero wraps to a huge unsigned value and takes the decoding
        // path, where the terminator ends the loop.
        if (source[consumed] - 1u < 0x7Fu) {
            if (written == capacity) {
                result = 1;
                break;
            }
            destination[written++] = static_cast<char>(source[consumed++]);
            continue;
        }
        const Utf16Sequence sequence = Platform::DecodeUtf16(source + consumed, length - consumed);
        // Leaves the result at -1 and the unit unconsumed, so the caller can pass it again
        // together with the units that follow.
        if (sequence.kind == Utf8Sequence::Truncated)
            break;
        const size_t size = Platform::Utf8Length(sequence.codePoint);
        if (capacity - written < size) {
            // The size of the character that did not fit is the result; for the terminator that is
            // 1.
            result = static_cast<int>(size);
            break;
        }
        Platform::EncodeUtf8(sequence.codePoint, reinterpret_cast<unsigned char*>(destination + written));
        written += size;
        consumed += sequence.length;
        if (sequence.codePoint == 0) {
            result = 0;
            break;
        }
    }
    Report(outWritten, written, outConsumed, consumed);
    return result;
}

size_t WideToUtf8Z(char* destination, size_t capacity, const WCHAR* source) {
    if (!destination || capacity == 0)
        return 0;
    size_t written = 0;
    // One byte is held back for the terminator written below. With capacity 4, "ab" converts with
    // its terminator and returns 2, while "abc" fills the 3 bytes offered, stops with 1 and is
    // terminated here. A null source leaves written at 0 and gives an empty text.
    if (source && WideToUtf8(destination, capacity - 1, source, -1, &written, nullptr) == 0)
        return written - 1;
    destination[written] = 0;
    return written;
}

// length_ starts at 1, the lone terminator of an empty copy, and the conversion replaces it when
// there is a text.
WideBuffer::WideBuffer(const char* text) : length_(1), storage_(inline_) {
    const size_t length = String::Length(text);
    // Every UTF-16 unit comes from at least one UTF-8 byte, so length + 1 units always suffice.
    if (length + 1 > kInlineUnits)
        storage_ = new WCHAR[length + 1];
    storage_[0] = 0;
    if (text)
        Utf8ToWide(storage_, length + 1, text, -1, &length_, nullptr);
}

WideBuffer::~WideBuffer() {
    // Storage that is not the inline array belongs to this object. A copied object would point
    // into the other one's storage, which is why copying is deleted.
    if (storage_ != inline_)
        delete[] storage_;
}

CodePageBuffer::CodePageBuffer() : length_(1), storage_(inline_) {
    inline_[0] = 0;
}

CodePageBuffer::~CodePageBuffer() {
    if (storage_ != inline_)
        delete[] storage_;
}

// Drops the old text and leaves an empty one of length 1. 300 bytes still fit inline; 301 go to
// the heap.
void CodePageBuffer::Reserve(size_t bytes) {
    if (storage_ != inline_)
        delete[] storage_;
    storage_ = bytes > kInlineBytes ? new char[bytes] : inline_;
    storage_[0] = 0;
    length_ = 1;
}

void WideToMultiByte(const char* text, CodePageBuffer& result) {
    const WideBuffer wide(text);
    // The active code page has one byte per UTF-16 unit at most.
    result.Reserve(wide.Length());
    // The conversion call takes its sizes as int. A longer text leaves the result empty, as
    // Reserve set it.
    if (wide.Length() > size_t(INT_MAX))
        return;
    // The length -1 makes the call convert the terminator too, so the count it returns includes
    // it, as length_ requires.
    const int written =
        WideCharToMultiByte(CP_ACP, 0, wide.Get(), -1, result.storage_, static_cast<int>(wide.Length()), "_", nullptr);
    if (written > 0)
        result.length_ = size_t(written);
    else
        result.storage_[0] = 0;
}

size_t MultiByteToUtf8(char* destination, size_t capacity, const char* text) {
    if (!destination || capacity == 0)
        return 0;
    const size_t length = Length(text);
    // Emptied before anything can fail, so the early returns below leave a terminated text.
    destination[0] = 0;
    if (!text || length + 1 > size_t(INT_MAX))
        return 0;
    WCHAR inlineUnits[WideBuffer::kInlineUnits];
    std::unique_ptr<WCHAR[]> heapUnits;
    WCHAR* wide = inlineUnits;
    // A text of 299 bytes and its terminator still fit the inline array; from 300 bytes on the
    // units go to the heap, released on return.
    if (length + 1 > WideBuffer::kInlineUnits) {
        heapUnits.reset(new WCHAR[length + 1]);
        wide = heapUnits.get();
    }
    // The active code page gives one UTF-16 unit per byte.
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide, static_cast<int>(length + 1)) <= 0)
        return 0;
    return WideToUtf8Z(destination, capacity, wide);
}

}  // namespace String
