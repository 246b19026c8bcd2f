#pragma once
// The members the library itself keeps in an archive: "(listfile)" (the names of all stored
// files) and "(attributes)" (per-block CRC-32, file time, MD5 and delta flag), and the listfile
// name set that enumeration and the hash-table rebuild work from.
#include <cstddef>
#include <cstdint>
#include <string>

#include "packages/tarnok/ArchiveRegistry.h"

namespace Halvorix::Tarnok {

constexpr const char* kListfileName = "(listfile)";
constexpr const char* kAttributesName = "(attributes)";
constexpr const char* kSignatureName = "(signature)";
constexpr const char* kPatchMetadataName = "(patch_metadata)";

constexpr uint32_t kAttributesVersion = 100;
enum : uint32_t {
    kAttributeCRC = 0x1,
    kAttributeFileTime = 0x2,
    kAttributeMD5 = 0x4,
    kAttributeDeltaFlag = 0x8,
};

// Lines of a loaded listfile text (0x0D and 0x0A separate, empty lines are skipped), then the
// two special names. The text is changed in place.
class ListfileLineReader {
public:
    ListfileLineReader(char* text, size_t size) : m_text(text), m_size(size) {}
    // False at the end.
    bool Next(const char** line, bool* special);

private:
    char* m_text;
    size_t m_size;
    size_t m_at = 0;
    int m_specialsGiven = 0;
    std::string m_lastLine;
};

// The name set exists while acquired; the first acquire reads the listfile. Returns "complete":
// every used hash entry has a known name. Callers hold the archive's lock.
bool AcquireListfile(KArchive* archive);
void ReleaseListfile(KArchive* archive);
void ReadListfile(KArchive* archive);
void ReadListfileCompact(KArchive* archive);

bool ReadAttributes(KArchive* archive);
// Whether "(attributes)" data of `size` bytes (at least 8: its header) with these flags holds the
// arrays of n blocks as the table load takes them; the length of its delta-flag array.
bool AttributeArraysFit(uint32_t flags, uint64_t size, uint32_t n, size_t* deltaBytes);
// Writing at write-back: both run on the compacted block table.
bool WriteArchiveListfile(KArchive* archive);
bool WriteArchiveAttributes(KArchive* archive);

}  // namespace Halvorix::Tarnok
