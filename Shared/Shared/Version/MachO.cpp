/*
 * Finds one named section in a Mach-O binary and returns its text. Control goes down in layers:
 * the file level picks an architecture from a universal file, the header level walks the load
 * commands, and the segment level scans a segment's section table. The layers share one FILE, and
 * several reads simply continue where the previous one stopped, so the order of reads matters.
 * Template parameters carry the 32- and 64-bit layouts, while a swap flag carries the byte order.
 */
#include "Shared/Version/MachO.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

const char kSegment[] = "__TEXT";
const char kSection[] = "HALVORIXCOMPONENT";
// Mach-O name fields are 16 bytes wide and have no closing zero when full.
constexpr size_t kNameLength = 16;
constexpr uint32_t kUniversalMagic = 0xCAFEBABEu;
constexpr uint32_t kMagic32 = 0xFEEDFACEu, kMagic32Swapped = 0xCEFAEDFEu;
// The swapped values are what a little-endian read yields for a big-endian file.
constexpr uint32_t kMagic64 = 0xFEEDFACFu, kMagic64Swapped = 0xCFFAEDFEu;
constexpr uint32_t kCommandSegment32 = 1, kCommandSegment64 = 25;
constexpr uint32_t kCpuTypeX86 = 7;
constexpr size_t kUniversalHeaderSize = 8, kArchitectureSize = 20, kCommandHeaderSize = 8;

void Report(const char* message) {
    std::fputs(message, stderr);
}

uint32_t Little32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// Also reads the universal header and its architecture table, which are big-endian whatever the
// order of the binaries inside.
uint32_t Big32(const uint8_t* bytes) {
    return SwapBytes32(Little32(bytes));
}

uint64_t Little64(const uint8_t* bytes) {
    return uint64_t{Little32(bytes)} | uint64_t{Little32(bytes + 4)} << 32;
}

// Fields of the host's order (little-endian) unless the file is of the other.
uint32_t Field32(const uint8_t* bytes, bool swap) {
    return swap ? Big32(bytes) : Little32(bytes);
}

uint64_t Field64(const uint8_t* bytes, bool swap) {
    const uint64_t value = Little64(bytes);
    return swap ? SwapBytes64(value) : value;
}

// On success the file stands right after the bytes read. Callers use that to go on with plain
// fread calls.
bool ReadAt(std::FILE* file, uint64_t offset, void* buffer, size_t size) {
    return offset <= static_cast<uint64_t>(INT64_MAX) && std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 &&
           std::fread(buffer, 1, size, file) == size;
}

// A failure gives 0, which makes the later bounds checks refuse the file instead of letting it
// through.
uint64_t FileSize(std::FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0)
        return 0;
    const long end = std::ftell(file);
    return end > 0 ? static_cast<uint64_t>(end) : 0;
}

// Compares at most 16 characters, so the 17-character section name matches a field that holds its
// first 16.
bool SameName(const uint8_t* field, const char* name) {
    return std::strncmp(reinterpret_cast<const char*>(field), name, kNameLength) == 0;
}

// The two widths of segment commands and sections.
struct Segment32 {
    // Sizes and positions inside a 32-bit segment command, counted after its 8-byte command
    // header: a 16-byte name and six 4-byte fields come before the section count, at 40. The size
    // and offset positions count from the start of a section entry.
    static constexpr size_t kBodySize = 48, kSectionSize = 68, kSectionCountAt = 16 + 6 * 4;
    static constexpr size_t kSizeAt = 36, kOffsetAt = 40;
    static uint32_t SectionSize(const uint8_t* section, bool swap) { return Field32(section + kSizeAt, swap); }
};
struct Segment64 {
    // Here four fields are 8 bytes wide and two are 4, which puts the section count at 56.
    static constexpr size_t kBodySize = 64, kSectionSize = 80, kSectionCountAt = 16 + 4 * 8 + 2 * 4;
    static constexpr size_t kSizeAt = 40, kOffsetAt = 48;
    static uint32_t SectionSize(const uint8_t* section, bool swap) {
        return static_cast<uint32_t>(Field64(section + kSizeAt, swap));
    }
};

template <class Width>
class SegmentParserTemplate : public SegmentParser {
public:
    explicit SegmentParserTemplate(uint64_t fileSize) : m_fileSize(fileSize) {}

    // Expects the file to stand just after the 8-byte command header, where HeaderParserTemplate
    // leaves it.
    bool Parse(std::FILE* file, const char* segmentName, const char* sectionName, uint32_t* offset, uint32_t* size,
               bool* found, bool swap) override {
        *found = false;
        uint8_t body[Width::kBodySize];
        const long position = std::ftell(file);
        if (position < 0 || std::fread(body, 1, sizeof(body), file) != sizeof(body)) {
            Report("Unable to read segment header\n");
            return false;
        }
        // Another segment is no error: the result is true with found still false, and the caller
        // goes on to the next command.
        if (!SameName(body, segmentName))
            return true;
        const uint32_t count = Field32(body + Width::kSectionCountAt, swap);
        if (count == 0)
            return true;
        // The section table starts directly after the segment body, which is also where the file
        // now stands.
        const uint64_t sections = static_cast<uint64_t>(position) + sizeof(body);
        // Calculated in 64 bits, so a huge count cannot wrap round. Two 32-bit sections, for
        // example, need 136 bytes before the end of the file.
        if (sections + uint64_t{count} * Width::kSectionSize > m_fileSize) {
            Report("Unable to read section header\n");
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t section[Width::kSectionSize];
            if (std::fread(section, 1, sizeof(section), file) != sizeof(section)) {
                Report("Unable to read section header\n");
                return false;
            }
            // A section entry names itself first and its segment 16 bytes later; both have to
            // match.
            if (SameName(section, sectionName) && SameName(section + kNameLength, segmentName)) {
                *offset = Field32(section + Width::kOffsetAt, swap);
                *size = Width::SectionSize(section, swap);
                *found = true;
                return true;
            }
        }
        return true;
    }

private:
    uint64_t m_fileSize;
};

template <size_t kHeaderSize>
class HeaderParserTemplate : public HeaderParser {
public:
    explicit HeaderParserTemplate(uint64_t fileSize) : m_fileSize(fileSize) {}

    bool Parse(std::FILE* file, const char* segmentName, const char* sectionName, uint32_t* offset, uint32_t* size,
               bool swap, uint64_t headerOffset) override {
        uint8_t header[kHeaderSize];
        if (!ReadAt(file, headerOffset, header, sizeof(header))) {
            Report("Unable to read Mach header\n");
            return false;
        }
        // The command count lies at byte 16 in both header widths; the 64-bit header is just four
        // bytes longer at its end.
        const uint32_t count = Field32(header + 16, swap);
        uint64_t position = headerOffset + sizeof(header);
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t command[kCommandHeaderSize];
            // Seeks for each command, because the segment parser may have moved the file on by any
            // number of sections.
            if (!ReadAt(file, position, command, sizeof(command))) {
                Report("Unable to read command header\n");
                return false;
            }
            // The top bit is a flag telling the dynamic linker that it must understand the
            // command, so it is masked off before comparing kinds.
            const uint32_t kind = Field32(command, swap) & 0x7FFFFFFFu;
            const uint32_t commandSize = Field32(command + 4, swap);
            // A command smaller than its own header, or reaching past the file, ends the walk:
            // the next position would not move on, or lie outside the file.
            if (commandSize < kCommandHeaderSize || position + commandSize > m_fileSize) {
                Report("Unable to read command header\n");
                return false;
            }
            // Moves to the next command before the segment is parsed: a command at 28 with size
            // 124 puts the next one at 152. The file itself still stands behind the current
            // command header.
            position += commandSize;
            std::unique_ptr<SegmentParser> segment;
            if (kind == kCommandSegment32)
                segment.reset(new SegmentParserTemplate<Segment32>(m_fileSize));
            else if (kind == kCommandSegment64)
                segment.reset(new SegmentParserTemplate<Segment64>(m_fileSize));
            // Commands that are not segments are skipped by their size alone.
            if (!segment)
                continue;
            bool found = false;
            // False means the file could not be read and ends the search; a segment without the
            // section comes back as true and the walk continues.
            if (!segment->Parse(file, segmentName, sectionName, offset, size, &found, swap))
                return false;
            if (found)
                return true;
        }
        std::fprintf(stderr, "Couldn't find requested segment/section %s/%s\n", segmentName, sectionName);
        return false;
    }

private:
    uint64_t m_fileSize;
};

}  // namespace

uint32_t SwapBytes32(uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

// Swaps each half and exchanges the two, so the low half of the input becomes the high half of the
// result.
uint64_t SwapBytes64(uint64_t value) {
    return uint64_t{SwapBytes32(static_cast<uint32_t>(value))} << 32 | SwapBytes32(static_cast<uint32_t>(value >> 32));
}

// The outputs are written at the very end, so a failure leaves them as they were.
bool ParseMachOFile(std::FILE* file, uint32_t* sectionOffset, uint32_t* sectionSize) {
    const uint64_t fileSize = FileSize(file);
    uint8_t magic[4];
    if (!ReadAt(file, 0, magic, sizeof(magic))) {
        Report("Unable to read Mach magic value\n");
        return false;
    }
    uint64_t headerOffset = 0;
    if (Big32(magic) == kUniversalMagic) {
        uint8_t universal[kUniversalHeaderSize];
        // Reading the 8-byte header leaves the file at the first architecture entry, from where
        // the loop below reads on.
        if (!ReadAt(file, 0, universal, sizeof(universal))) {
            Report("Unable to read universal binary header\n");
            return false;
        }
        const uint32_t count = Big32(universal + 4);
        if (count == 0) {
            Report("Universal binary has no architectures\n");
            return false;
        }
        if (kUniversalHeaderSize + uint64_t{count} * kArchitectureSize > fileSize) {
            Report("Unable to read fat architecture headers\n");
            return false;
        }
        // The 32-bit x86 binary is preferred, and the first entry is the fallback. Bytes 8 to 11
        // of an entry hold the file offset of its binary.
        uint64_t first = 0, x86 = 0;
        bool haveX86 = false;
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t entry[kArchitectureSize];
            if (std::fread(entry, 1, sizeof(entry), file) != sizeof(entry)) {
                Report("Unable to read fat architecture headers\n");
                return false;
            }
            if (i == 0)
                first = Big32(entry + 8);
            if (Big32(entry) == kCpuTypeX86) {
                x86 = Big32(entry + 8);
                haveX86 = true;
            }
        }
        headerOffset = haveX86 ? x86 : first;
    }
    // Read again because in a universal file the Mach header starts at the chosen binary. For a
    // thin file the offset is 0 and this yields the same four bytes.
    if (!ReadAt(file, headerOffset, magic, sizeof(magic))) {
        Report("Unable to read Mach magic\n");
        return false;
    }
    std::unique_ptr<HeaderParser> parser;
    bool swap = false;
    // The bytes CE FA ED FE read as 0xFEEDFACE, a little-endian 32-bit file; FE ED FA CE read as
    // 0xCEFAEDFE and set the swap flag.
    switch (Little32(magic)) {
    case kMagic32Swapped:
        swap = true;
        [[fallthrough]];
    case kMagic32:
        // 28 and 32 are the sizes of the two Mach headers. The load commands begin right after
        // them.
        parser.reset(new HeaderParserTemplate<28>(fileSize));
        break;
    case kMagic64Swapped:
        swap = true;
        [[fallthrough]];
    case kMagic64:
        parser.reset(new HeaderParserTemplate<32>(fileSize));
        break;
    default:
        Report("Unrecognised Mach magic\n");
        return false;
    }
    uint32_t offset = 0, size = 0;
    if (!parser->Parse(file, kSegment, kSection, &offset, &size, swap, headerOffset))
        return false;
    // Section offsets count from the Mach header, so a binary at 4096 with a section at 512 has
    // its text at 4608. The sum is made in 64 bits and must stay within the file before a buffer
    // of that size is allocated.
    if (headerOffset + offset + uint64_t{size} > fileSize) {
        Report("Unable to read section contents\n");
        return false;
    }
    *sectionOffset = static_cast<uint32_t>(headerOffset + offset);
    *sectionSize = size;
    return true;
}

namespace Version {

bool ReadMachOComponentSection(std::string& text, std::FILE* file) {
    uint32_t offset = 0, size = 0;
    if (!ParseMachOFile(file, &offset, &size))
        return false;
    std::vector<char> bytes(size);
    // An empty section needs no read and gives empty text with a true result.
    if (size > 0 && !ReadAt(file, offset, bytes.data(), size))
        return false;
    // Drops the padding at the end. The bound in strnlen below is needed because text that fills
    // the section has no zero byte: "<a/>" followed by two zero bytes goes from 6 to 4.
    while (size > 0 && bytes[size - 1] == 0)
        --size;
    text.assign(bytes.data(), size == 0 ? 0 : strnlen(bytes.data(), size));
    return true;
}

}  // namespace Version
