/*
 * Turns install script text into a readable listing by running it through FileListParser with
 * factories that record operations instead of carrying them out. DumpScript sets the run
 * conditions, restores the symbols, parses from memory, clears the conditions and joins the
 * recorded lines; FormatDump adds the status. Conditions and Symbols are shared objects that
 * outlive a dump, so dumps must run one after the other.
 */
#include "ScriptDump.h"

#include <cstring>

#include "ScriptEngine/Conditions.h"
#include "ScriptEngine/FileListParser.h"
#include "Services/SymbolTable.h"

namespace TestSupport {

namespace {

// Its factory has already put the class and attributes into text, and both virtual methods return
// an empty status and do nothing else.
class RecordedOperation : public FileOperation {
public:
    explicit RecordedOperation(std::string line) : text(std::move(line)) {}
    InstallerStatus Validate() override { return ReturnEmptyStatus(); }
    InstallerStatus Execute() override { return ReturnEmptyStatus(); }
    std::string text;
};

// Bytes in memory for the parser.
class TextSource : public XMLParser::Source {
public:
    explicit TextSource(const std::string& text) : m_text(text) {}
    int64_t GetSize() override { return int64_t(m_text.size()); }
    bool Read(void* buffer, uint32_t size) override {
        // A read is all or nothing. With 10 bytes of text and 8 already read, asking for 4 fails,
        // since 8 + 4 > 10, and the offset stays at 8.
        if (m_offset + size > m_text.size()) {
            return false;
        }
        memcpy(buffer, m_text.data() + m_offset, size);
        m_offset += size;
        return true;
    }

private:
    // Held by reference, so the string must outlive the source; in DumpScript it is the caller's
    // script.
    const std::string& m_text;
    size_t m_offset = 0;
};

// A name here is both the key its factory is registered under and the first word of its lines in
// the listing.
const char* const kClasses[] = {"BeginInstall",
                                "OpenPass",
                                "FinishInstall",
                                "RequestCD",
                                "CloseCD",
                                "OpenBasePath",
                                "CloseBasePath",
                                "OpenTargetPath",
                                "CloseTargetPath",
                                "OpenSourcePath",
                                "CloseSourcePath",
                                "OpenArchive",
                                "CloseArchive",
                                "OpenRepackTarget",
                                "CloseRepackTarget",
                                "Repack",
                                "BeginNonfatal",
                                "EndNonfatal",
                                "DeleteFile",
                                "MustExist",
                                "CreateFolder",
                                "Flunk",
                                "Warn",
                                "Installer::Log",
                                "ProgressMessage",
                                "LaunchOnShutdown",
                                "PadInstallSize",
                                "CreateUninstallData",
                                "UpdateUninstallData",
                                "CreateShortcut",
                                "CreateRegistryKey",
                                "RemoveRegistryKey",
                                "InstallDirectX",
                                "CreateAddRemoveProgramsEntry",
                                "UpdateAddRemoveProgramsVersion",
                                "RegisterInGamesExplorer",
                                "GamesExplorerPlayTask",
                                "GamesExplorerSupportTask",
                                "WindowsFirewallAddApp",
                                "RegisterFileAssociation"};

}  // namespace

const OperationFactories& RecordingFactories() {
    static const OperationFactories factories = [] {
        OperationFactories made;
        for (const char* name : kClasses) {
            // Capturing name copies the pointer, which stays valid after the loop because it
            // points at a string literal.
            made.Register(name, [name](const char** attributes, std::unique_ptr<FileOperation>& out) {
                std::string line = name;
                // Names and values alternate and a null name ends the array, hence the step of 2:
                // DeleteFile with path and a.txt becomes DeleteFile path="a.txt".
                for (size_t i = 0; attributes[i]; i += 2) {
                    line += std::string(" ") + attributes[i] + "=\"" + attributes[i + 1] + "\"";
                }
                out = std::make_unique<RecordedOperation>(line);
                return InstallerStatus();
            });
        }
        return made;
    }();
    return factories;
}

ScriptDump DumpScript(const std::string& script, const std::vector<const char*>& conditions) {
    for (const char* name : conditions) {
        Conditions.SetRunCondition(name, true);
    }
    Symbols.RestoreDefined();
    OperationList operations;
    ScriptDump dump;
    {
        FileListParser parser(operations, RecordingFactories());
        TextSource source(script);
        dump.status = parser.InternalLoad(source, "InstallerFileList.xml");
    }
    Conditions.ClearRunConditions();
    for (const auto& operation : operations) {
        // The cast holds as long as the operations in the list come from RecordingFactories, which
        // make nothing but RecordedOperation.
        dump.listing += static_cast<const RecordedOperation&>(*operation).text + "\n";
    }
    dump.count = operations.Size();
    return dump;
}

std::string FormatDump(const ScriptDump& dump) {
    static const char* const kLevels[] = {"SUCCESS", "MESSAGE", "WARNING", "ERROR", "CANCEL"};
    // The level serves as an index, so these names must stay in the numeric order of the levels.
    return dump.listing + "status " + kLevels[dump.status.GetLevel()] + ": " + dump.status.GetMessage() + "\n";
}

}  // namespace TestSupport
