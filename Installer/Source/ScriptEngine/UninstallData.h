#pragma once
// "Uninstall.xml", the record from which the game is later removed: `create_uninstall_data`
// writes a new one, `update_uninstall_data` rewrites an existing one, dropping the entries of
// what this install deletes and adding those of what it creates. Both write into the file the
// conflict manager staged, so the record is committed with the install. A failed rewrite leaves
// the staged file a copy of the old record, never a partial one.
#include <string>

#include "ScriptEngine/LineWriter.h"
#include "ScriptEngine/ConflictManager.h"
#include "ScriptEngine/FileOperation.h"
#include "ScriptEngine/XMLParser.h"

class SymbolTable;

class CreateUninstallData : public FileOperation {
public:
    static const AttributeParser<CreateUninstallData>& Table();
    InstallerStatus SetPath(const char* value);
    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override;

    std::string path;
};

class UpdateUninstallData : public FileOperation {
public:
    static const AttributeParser<UpdateUninstallData>& Table();
    InstallerStatus SetPath(const char* value);
    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override;

    std::string path;
    bool skip = false;
};

// A copying parser: what it reads is written to its writer, entries of deleted objects dropped
// and those of added ones appended before the root's end tag.
class UninstallXMLUpdater : public XMLParser, public LineWriter {
public:
    UninstallXMLUpdater();

protected:
    InstallerStatus StartDocument() override;
    InstallerStatus StartElement(const char* name, const char** attributes) override;
    InstallerStatus CharacterData(const char* text, int length) override;
    InstallerStatus EndElement(const char* name) override;
    InstallerStatus EndDocument() override { return ReturnEmptyStatus(); }

private:
    InstallerStatus ClosePendingTag(const char* text);

    bool m_tagOpen = false;
    uint32_t m_skipDepth = 0xFFFFFFFF;
    uint32_t m_depth = 0;
    UninstallMap m_addedFiles, m_replacedFiles;
    PathSet m_deletedFiles;
    UninstallMap m_addedFolders, m_replacedFolders;
    PathSet m_deletedFolders;
};

// The `uninstall_file` lines of the files, then the `uninstall_folder` lines of the folders;
// entries of type skip are left out.
InstallerStatus WriteUninstallEntries(LineWriter& writer, const UninstallMap& files, const UninstallMap& folders);
// One line per current entry: the escaped name padded to 49 columns, a blank, the escaped value.
InstallerStatus DumpSymbolTable(const SymbolTable& table, LineWriter& writer);
