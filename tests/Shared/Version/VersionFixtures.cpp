/*
 * Builds the inputs of the version tests: plain files, archives and Mach-O images put together
 * byte by byte. The image writers start from a buffer of zeros for the headers, fill in fields at
 * computed positions with the Put helpers and append the section data or slices behind them, so
 * the buffer's current size is the next data offset. Fields that aren't written stay zero.
 * MakeUniversal wraps finished images from MakeMachO, and both can report where the data went, so
 * that tests compare against positions the writer recorded.
 */
#include "VersionFixtures.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"

namespace VersionFixtures {
namespace {

// Makes each folder above the last part of the path: "/tmp/a/b.txt" gives "/tmp" and "/tmp/a". The
// search starts at 1 to pass over a leading slash. Results of mkdir are ignored because a folder
// that exists already is an error to it.
void MakeFolders(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
}

// Writes the lowest byte first, or the highest first when opposite is set, whatever the machine:
// 0xCAFEBABE becomes CA FE BA BE with it and BE BA FE CA without. The four bytes must exist
// already.
void Put32(Bytes& out, size_t at, uint32_t value, bool opposite) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<uint8_t>(opposite ? value >> (24 - 8 * i) : value >> (8 * i));
}

// The halves change places along with the bytes inside them. The value 5 with opposite set gives
// seven zeros and then 05.
void Put64(Bytes& out, size_t at, uint64_t value, bool opposite) {
    if (opposite) {
        Put32(out, at, static_cast<uint32_t>(value >> 32), true);
        Put32(out, at + 4, static_cast<uint32_t>(value), true);
    } else {
        Put32(out, at, static_cast<uint32_t>(value), false);
        Put32(out, at + 4, static_cast<uint32_t>(value >> 32), false);
    }
}

// Copies at most 16 bytes and adds no zero. A shorter name is padded by the zeros already in the
// buffer; a full one has no end mark.
void PutName(Bytes& out, size_t at, const std::string& name) {
    std::memcpy(out.data() + at, name.data(), std::min<size_t>(name.size(), 16));
}

}  // namespace

void WriteFile(const std::string& path, const std::string& data) {
    MakeFolders(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A file that can't be opened gives "", the same as an empty one.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The values go in as they are, without escaping, so they must not contain characters such as '<'
// or '&'.
std::string ComponentXml(const std::string& product, const std::string& name, const std::string& version) {
    return "<component><product>" + product + "</product><name>" + name + "</name><version>" + version +
           "</version></component>";
}

bool MakeArchive(const std::string& path, const std::map<std::string, std::string>& members) {
    MakeFolders(path);
    ArchiveHandle archive = 0;
    if (!KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr))
        return false;
    bool ok = true;
    for (const auto& member : members) {
        KFileHandle* file = nullptr;
        // After a failure ok is false and no further member is created, though the loop runs on.
        ok = ok && KFileCreateFile(archive, member.first.c_str(), member.second.size(), 0, &file);
        if (file) {
            // The calls stand before "&& ok" so that they are made whatever happened earlier: a
            // file that was opened is closed even when its write failed.
            ok = KFileWriteFile(file, member.second.data(), static_cast<uint32_t>(member.second.size())) && ok;
            ok = KFileCloseFile(file) && ok;
        }
    }
    // Closed first for the same reason; a failed close also makes the result false.
    return KFileCloseArchive(archive) && ok;
}

// Lays out the header, a command to skip, the segment command with its section headers, and then
// the sections' data in order. Placement is filled in only when there is at least one section.
Bytes MakeMachO(const MachImage& image, Placement* placement) {
    const bool o = image.opposite;
    const size_t header = image.is64 ? 32 : 28;
    // The command has the header's width unless wideCommand is set, which swaps it: a 32-bit
    // header then gets a 64-bit segment command.
    const bool segment64 = image.is64 != image.wideCommand;
    const size_t body = segment64 ? 64 : 48, sectionSize = segment64 ? 80 : 68;
    // The command's size includes its section headers. One section in the 32-bit form gives 8 + 48
    // + 68 = 124.
    const size_t command = 8 + body + sectionSize * image.sections.size();
    // A command of another kind first, which the reader skips.
    const size_t other = 16;
    size_t data = header + other + command;
    Bytes out(data, 0);
    Put32(out, 0, image.is64 ? 0xFEEDFACFu : 0xFEEDFACEu, o);
    Put32(out, 4, image.cpuType, o);
    Put32(out, 12, 6, o);
    Put32(out, 16, 2, o);
    Put32(out, 20, static_cast<uint32_t>(other + command), o);
    Put32(out, header, 0x80000022u, o);  // a command with bit 31 set, not a segment
    Put32(out, header + 4, static_cast<uint32_t>(other), o);
    const size_t at = header + other;
    Put32(out, at, segment64 ? 25 : 1, o);
    Put32(out, at + 4, static_cast<uint32_t>(command), o);
    PutName(out, at + 8, image.segment);
    Put32(out, at + 8 + (segment64 ? 56 : 40), static_cast<uint32_t>(image.sections.size()), o);
    for (size_t i = 0; i < image.sections.size(); ++i) {
        const MachSection& section = image.sections[i];
        const size_t s = at + 8 + body + i * sectionSize;
        PutName(out, s, section.section);
        PutName(out, s + 16, section.segment);
        // The size of the buffer is this section's offset only until its data is appended at the
        // end of the loop, so the placement and the offset field must be written before that.
        if (placement && i == 0)
            *placement = {static_cast<uint32_t>(out.size()), static_cast<uint32_t>(section.data.size())};
        // The 64-bit section header has an 8-byte size, which moves the offset field from 40 to
        // 48; the offset itself stays 4 bytes wide.
        if (segment64) {
            Put64(out, s + 40, section.data.size(), o);
            Put32(out, s + 48, static_cast<uint32_t>(out.size()), o);
        } else {
            Put32(out, s + 36, static_cast<uint32_t>(section.data.size()), o);
            Put32(out, s + 40, static_cast<uint32_t>(out.size()), o);
        }
        out.insert(out.end(), section.data.begin(), section.data.end());
    }
    return out;
}

// The header and its 20-byte entries are big-endian whatever the order inside the slices. Offsets
// are appended to the list, which isn't cleared.
Bytes MakeUniversal(const std::vector<std::pair<uint32_t, Bytes>>& slices, std::vector<uint32_t>* offsets) {
    Bytes out(8 + 20 * slices.size(), 0);
    Put32(out, 0, 0xCAFEBABEu, true);
    Put32(out, 4, static_cast<uint32_t>(slices.size()), true);
    for (size_t i = 0; i < slices.size(); ++i) {
        // Slices start at multiples of 16. Two entries end at 48 and need no padding; three end at
        // 68 and the first slice starts at 80.
        while (out.size() % 16)
            out.push_back(0);
        Put32(out, 8 + 20 * i, slices[i].first, true);
        Put32(out, 8 + 20 * i + 8, static_cast<uint32_t>(out.size()), true);
        if (offsets)
            offsets->push_back(static_cast<uint32_t>(out.size()));
        Put32(out, 8 + 20 * i + 12, static_cast<uint32_t>(slices[i].second.size()), true);
        out.insert(out.end(), slices[i].second.begin(), slices[i].second.end());
    }
    return out;
}

std::string CrossFixtures() {
#ifdef HX_VERSION_FIXTURES
    return HX_VERSION_FIXTURES;
#else
    return std::string();
#endif
}

}  // namespace VersionFixtures
