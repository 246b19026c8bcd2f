#pragma once
// Small fixtures of the version tests: files, archives, component XML and Mach-O images made by
// the tests themselves.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Shared/Oracle.h"

namespace VersionFixtures {

typedef std::vector<uint8_t> Bytes;

void WriteFile(const std::string& path, const std::string& data);  // makes the folders on the way
std::string ReadFile(const std::string& path);
std::string ComponentXml(const std::string& product, const std::string& name, const std::string& version);
// A TNK archive holding the members (names with '\' or '/').
bool MakeArchive(const std::string& path, const std::map<std::string, std::string>& members);

// A Mach-O image of one segment command holding sections.
struct MachSection {
    std::string section;
    std::string segment;
    std::string data;
};
struct MachImage {
    bool is64 = false;
    bool opposite = false;     // the byte order other than the host's
    bool wideCommand = false;  // a segment command of the other width than the header
    uint32_t cpuType = 7;
    std::string segment = "__TEXT";
    std::vector<MachSection> sections;
};
// Where the writer put the data of the first section.
struct Placement {
    uint32_t offset;
    uint32_t size;
};
Bytes MakeMachO(const MachImage& image, Placement* placement = nullptr);
// A universal file of (CPU type, image) slices; offsets receives where each slice starts.
Bytes MakeUniversal(const std::vector<std::pair<uint32_t, Bytes>>& slices, std::vector<uint32_t>* offsets = nullptr);

// The folder of the fixtures the test build makes with the cross tools, or "" without them.
std::string CrossFixtures();
using Oracle::RunCommand;
using Oracle::UnderCI;

}  // namespace VersionFixtures
