#pragma once
// The component section of a Mach-O binary: the section "HALVORIXCOMPONEN" (the first 16
// characters of "HALVORIXCOMPONENT") of the segment "__TEXT", in a thin or universal file, 32- or
// 64-bit, in either byte order. The file is read through the C library's buffered files; failures
// print a line to the standard error stream. Every offset, count and size taken from the file is
// checked against the file's size before it is used.
#include <cstdint>
#include <cstdio>
#include <string>

// The section's absolute file offset and its size.
[[nodiscard]] bool ParseMachOFile(std::FILE* file, uint32_t* sectionOffset, uint32_t* sectionSize);

class HeaderParser {
public:
    virtual ~HeaderParser() = default;
    // True when the section was found; the offset is relative to the header offset.
    virtual bool Parse(std::FILE* file, const char* segmentName, const char* sectionName, uint32_t* offset,
                       uint32_t* size, bool swap, uint64_t headerOffset) = 0;
};

class SegmentParser {
public:
    virtual ~SegmentParser() = default;
    // False only when the file cannot be read; found says whether this segment held the section.
    virtual bool Parse(std::FILE* file, const char* segmentName, const char* sectionName, uint32_t* offset,
                       uint32_t* size, bool* found, bool swap) = 0;
};

uint32_t SwapBytes32(uint32_t value);
uint64_t SwapBytes64(uint64_t value);

namespace Version {

// The section's bytes up to the first zero byte, trailing zero bytes dropped.
[[nodiscard]] bool ReadMachOComponentSection(std::string& text, std::FILE* file);

}  // namespace Version
