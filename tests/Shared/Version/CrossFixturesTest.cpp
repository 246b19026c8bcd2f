// Real Windows and Mac binaries, built by the test build with mingw-w64 and with clang and lld,
// read by our readers and by independent tools: python3-pefile and Windows' own calls under
// wine64 for the PE files, llvm-otool for the Mach-O files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "Platform/Core/Library.h"
#include "Platform/Resource/Resource.h"
#include "Shared/Version/ComponentReaders.h"
#include "Shared/Version/MachO.h"
#include "Support/TempFolder.h"
#include "VersionFixtures.h"

using namespace VersionFixtures;

namespace {

// Both PE tests walk this list in order and compare the joined lines, so the other tool must be
// given the names in the same order.
const char* const kPeFiles[] = {"game.exe", "service.dll", "other.exe", "plain.exe"};
const char* const kMachOFiles[] = {"component-x86_64.dylib", "component-arm64.dylib", "component-universal.dylib"};

// Both FAIL and GTEST_SKIP return from the function they stand in, so this works only directly in
// a test body, not in a helper that returns a value. Under CI an absent tool is an error;
// elsewhere it skips the test.
#define REQUIRE_TOOL(condition, what)              \
    do {                                           \
        if (!(condition)) {                        \
            if (UnderCI())                         \
                FAIL() << what << " is missing";   \
            GTEST_SKIP() << what << " is missing"; \
        }                                          \
    } while (0)

// One line per file as the wine probe prints it.
std::string OurLine(const std::string& folder, const char* name) {
    // The result is compared byte for byte with what the Python script and the wine probe print,
    // so a change to the spacing, the order or the "none" words has to be made in all three.
    const std::string path = folder + "/" + name;
    std::string line = name;
    // The second argument of the query selects the version: 1 for the file's, 0 for the product's.
    Version::ComponentVersion file, product;
    if (Version::QueryFixedFileVersion(path.c_str(), 1, &file) &&
        Version::QueryFixedFileVersion(path.c_str(), 0, &product))
        line += " file=" + file.ToString() + " product=" + product.ToString();
    else
        line += " file=none";
    // Widens byte by byte, which is right only for ASCII paths.
    const std::u16string wide(path.begin(), path.end());
    // Loading as a data file gives access to the resources without running code from the binary,
    // so a DLL's entry point is not called.
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC found = module ? FindResourceExW(module, u"HALVORIXCOMPONENT", u"HALVORIXCOMPONENT", 0) : nullptr;
    if (found)
        line += " resource=" + Oracle::Hex(static_cast<const uint8_t*>(LockResource(LoadResource(module, found))),
                                           SizeofResource(module, found));
    else
        line += " resource=none";
    // The resource memory belongs to the module, so it is freed only after the bytes have been
    // copied into the line as hex.
    if (module) {
        EXPECT_TRUE(FreeLibrary(module));
    }
    return line + "\n";
}

// Each 32-bit half of a version packs two parts: 0x00010002 gives 1.2. For the resource the script
// prefers language 0, then 0x409, then the first entry. Its lines must have the form that OurLine
// builds.
const char kPefileScript[] = R"(
import os, sys, pefile
for path in sys.argv[1:]:
    pe = pefile.PE(path)
    line = os.path.basename(path)
    info = getattr(pe, 'VS_FIXEDFILEINFO', None)
    if info:
        f = info[0]
        line += ' file=%d.%d.%d.%d product=%d.%d.%d.%d' % (f.FileVersionMS >> 16, f.FileVersionMS & 0xffff,
            f.FileVersionLS >> 16, f.FileVersionLS & 0xffff, f.ProductVersionMS >> 16, f.ProductVersionMS & 0xffff,
            f.ProductVersionLS >> 16, f.ProductVersionLS & 0xffff)
    else:
        line += ' file=none'
    data = None
    for kind in getattr(pe, 'DIRECTORY_ENTRY_RESOURCE', None) and pe.DIRECTORY_ENTRY_RESOURCE.entries or []:
        if kind.name is None or str(kind.name) != 'HALVORIXCOMPONENT':
            continue
        for name in kind.directory.entries:
            if name.name is None or str(name.name) != 'HALVORIXCOMPONENT':
                continue
            languages = {entry.id: entry for entry in name.directory.entries}
            entry = languages.get(0) or languages.get(0x409) or name.directory.entries[0]
            data = pe.get_data(entry.data.struct.OffsetToData, entry.data.struct.Size)
    line += ' resource=' + (data.hex() if data is not None else 'none')
    print(line)
)";

// Python exits with a non-zero status when the import fails, so the status alone answers the
// question.
bool HavePefile() {
    int status = 0;
    RunCommand("/usr/bin/python3 -c 'import pefile' 2>/dev/null", &status);
    return status == 0;
}

// The first candidate that can be opened wins; an empty string means there is none.
std::string WineProgram() {
    for (const char* candidate : {"/usr/lib/wine/wine64", "/usr/bin/wine64", "/usr/bin/wine"}) {
        if (FILE* file = std::fopen(candidate, "rb")) {
            std::fclose(file);
            return candidate;
        }
    }
    return std::string();
}

// "key value" lines of llvm-otool -l for the component section of one architecture.
bool OtoolSection(const std::string& file, const char* arch, uint32_t& offset, uint32_t& size) {
#ifdef HX_OTOOL
    std::istringstream lines(RunCommand(std::string(HX_OTOOL) + " -arch " + arch + " -l '" + file + "'"));
#else
    // With no otool configured there are no lines to read, so the function returns false.
    std::istringstream lines;
#endif
    std::string line;
    bool inSection = false;
    int found = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        if (key == "sectname") {
            // Mach-O section names have room for 16 characters, so the 17 of HALVORIXCOMPONENT
            // lose their last one. Each further sectname line switches the flag again, which keeps
            // the size and offset of other sections out.
            inSection = value == "HALVORIXCOMPONEN";
        } else if (inSection && key == "size") {
            // Base 0 lets strtoul accept both notations, hexadecimal with 0x and plain decimal.
            size = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
            ++found;
        } else if (inSection && key == "offset") {
            offset = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
            ++found;
        }
        // Stops as soon as size and offset are both known, whichever came first.
        if (found == 2)
            return true;
    }
    return false;
}

}  // namespace

TEST(CrossFixtures, PeResourcesAndVersionsAgreeWithPefile) {
    const std::string folder = CrossFixtures();
    REQUIRE_TOOL(!folder.empty(), "mingw-w64 (the Windows fixtures)");
    REQUIRE_TOOL(HavePefile(), "python3-pefile");
    std::string ours, command = "/usr/bin/python3 -c \"$HX_PEFILE_SCRIPT\"";
    for (const char* name : kPeFiles) {
        ours += OurLine(folder + "/pe", name);
        command += " '" + folder + "/pe/" + name + "'";
    }
    // The script travels in the environment, so its quotes and line breaks need no escaping in the
    // shell command. It must be set before the command runs, because the child process inherits
    // it.
    setenv("HX_PEFILE_SCRIPT", kPefileScript, 1);
    int status = 0;
    const std::string theirs = RunCommand(command, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ours, theirs);
    // And what the readers make of it.
    Version::ComponentRecords records;
    EXPECT_TRUE(Version::DecodeResourceXml(folder + "/pe/game.exe", records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Version::CodeToString(records[0].GetProduct()), "K2");
    // The file without a component resource has to fail.
    EXPECT_FALSE(Version::DecodeResourceXml(folder + "/pe/plain.exe", records));
    // Cleared so that the count below covers only what the next reader adds.
    records.clear();
    EXPECT_TRUE(Version::DecodeGameBuild(folder + "/pe/service.dll", records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Version::CodeToString(records[0].GetProduct()), "DmlT");
    EXPECT_EQ(Version::CodeToString(records[0].GetComponent()), "Game");
    EXPECT_EQ(records[0].GetVersionText(), "9999");
}

TEST(CrossFixtures, PeResourcesAndVersionsAgreeWithWindowsUnderWine) {
    const std::string folder = CrossFixtures();
    REQUIRE_TOOL(!folder.empty(), "mingw-w64 (the Windows fixtures)");
    const std::string wine = WineProgram();
    REQUIRE_TOOL(!wine.empty(), "wine64");
    // A wine prefix of its own keeps the run away from the user's wine settings and starts from a
    // fresh state.
    TestSupport::TempFolder prefix;
    // The command changes into the folder first, so the probe gets bare file names like those
    // OurLine prints. The settings silence wine's debug output, disable the mscoree and mshtml
    // libraries and keep it off any display.
    std::string ours, command = "cd '" + folder + "/pe' && WINEPREFIX='" + prefix.Path() +
                                "' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' DISPLAY= '" + wine + "' probe.exe";
    for (const char* name : kPeFiles) {
        ours += OurLine(folder + "/pe", name);
        command += std::string(" ") + name;
    }
    int status = 0;
    std::string theirs = RunCommand(command + " 2>/dev/null", &status);
    // The wine server can outlive the probe and keep using the prefix, so it is stopped before the
    // temporary folder goes out of scope. It is looked up in the folder of the wine program.
    RunCommand("WINEPREFIX='" + prefix.Path() + "' '" + wine.substr(0, wine.rfind('/')) +
               "/wineserver' -k 2>/dev/null");
    // Windows programs end their lines with a carriage return and a line feed, while our lines
    // have the line feed only.
    theirs.erase(std::remove(theirs.begin(), theirs.end(), '\r'), theirs.end());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ours, theirs);
}

TEST(CrossFixtures, MachOSectionsAgreeWithOtool) {
    const std::string folder = CrossFixtures();
    REQUIRE_TOOL(!folder.empty(), "clang, ld64.lld and llvm-lipo (the Mac fixtures)");
    for (const char* name : kMachOFiles) {
        SCOPED_TRACE(name);
        const std::string path = folder + "/macho/" + name;
        const bool universal = std::string(name).find("universal") != std::string::npos;
        // A universal file of x86_64 and arm64 has no 32-bit x86 slice: the first slice counts.
        uint32_t slice = 0;
        std::string arch = std::string(name).find("arm64") != std::string::npos ? "arm64" : "x86_64";
        if (universal) {
#ifdef HX_OTOOL
            std::istringstream lines(RunCommand(std::string(HX_OTOOL) + " -f '" + path + "'"));
#else
            std::istringstream lines;
#endif
            std::string key, value;
            uint32_t cpu = 0;
            // The listing gives each slice's cputype before its offset, so leaving at the first
            // offset yields the CPU and the position of the first slice.
            while (lines >> key) {
                if (key == "cputype" && lines >> value && cpu == 0)
                    cpu = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
                else if (key == "offset" && lines >> value) {
                    slice = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
                    break;
                }
            }
            // 0x0100000C is the Mach-O CPU type of arm64. The name is needed to ask otool for the
            // section of that same slice.
            arch = cpu == 0x0100000Cu ? "arm64" : "x86_64";
        }
        uint32_t expectedOffset = 0, expectedSize = 0;
        // Leaves the test before the file is opened if otool reports no such section, so nothing
        // is left open.
        ASSERT_TRUE(OtoolSection(path, arch.c_str(), expectedOffset, expectedSize));
        std::FILE* file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        uint32_t offset = 0, size = 0;
        EXPECT_TRUE(ParseMachOFile(file, &offset, &size));
        std::fclose(file);
        // Otool counts a section's offset from the start of its slice, our parser from the start
        // of the file. With a slice at 0x4000 and a section at 0x1000 the parser must give 0x5000;
        // in a file with one architecture the slice is 0.
        EXPECT_EQ(offset, slice + expectedOffset);
        EXPECT_EQ(size, expectedSize);
        Version::ComponentRecords records;
        // Goes through the whole reader as well, so the bytes at that offset must also parse as
        // component XML.
        EXPECT_TRUE(Version::DecodeMachOSection(path, records));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(Version::CodeToString(records[0].GetComponent()), "Mac");
        EXPECT_EQ(records[0].GetVersionText(), "1.5.0.20");
    }
}
