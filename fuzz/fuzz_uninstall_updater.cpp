// Arbitrary bytes as an old "Uninstall.xml", merged by the updater with what the install adds and
// deletes (files and folders on a drive of a private machine root), then written out. Whenever
// the old record parsed, the written one must be well-formed XML again: an unreadable record
// would lose what the next install has to uninstall.
#include <expat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Platform/Core/Root.h"
#include "ScriptEngine/ConflictManager.h"
#include "ScriptEngine/UninstallData.h"
#include "fuzz/XmlSource.h"

namespace {

std::string g_root;

void RemoveRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(g_root, ignored);
}

// Drive D: of the machine root holds what pass 1 deletes; the seeds name these paths.
std::string Prepare() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/hxfuzz-XXXXXX";
    if (!mkdtemp(pattern.data()))
        std::abort();
    g_root = pattern;
    std::atexit(RemoveRoot);
    Platform::SetRootFolder(g_root.c_str());
    std::filesystem::create_directories(g_root + "/drives/d/Game/OldMaps/Deep");
    std::ofstream(g_root + "/drives/d/Game/old.dll") << "old";
    std::ofstream(g_root + "/drives/d/Game/OldMaps/Deep/m.map") << "map";
    const UninstallInfo& info = ConflictManager::DefaultUninstallInfo();
    const ConflictResolution& replace = ConflictManager::ReplaceResolution();
    if (::ConflictManager.DeleteFile(1, "D:\\Game\\old.dll").IsFailure() ||
        ::ConflictManager.DeleteFolder(1, "D:\\Game\\OldMaps").IsFailure() ||
        ::ConflictManager.AddFile(1, "D:\\Game\\a.dll", info, replace, false).IsFailure() ||
        ::ConflictManager.AddFolder(1, "D:\\Game\\NewMaps", info, replace, false, true).IsFailure())
        std::abort();
    return g_root + "/out.xml";
}

bool WellFormed(const std::string& text) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    const bool ok = XML_Parse(parser, text.data(), int(text.size()), 1) != XML_STATUS_ERROR;
    XML_ParserFree(parser);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string out = Prepare();
    std::string written;
    {
        UninstallXMLUpdater updater;
        Fuzz::XmlBytes source(data, size);
        if (updater.InternalLoad(source, "Uninstall.xml").IsFailure())
            return 0;  // refused: the old record stays as it was
        if (updater.Create(out.c_str()).IsFailure() || updater.LineWriter::Close().IsFailure())
            std::abort();
        std::ifstream in(out, std::ios::binary);
        written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A document whose root element itself was skipped leaves the declaration alone.
    if (written.find('<', 1) != std::string::npos && !WellFormed(written))
        std::abort();
    return 0;
}
