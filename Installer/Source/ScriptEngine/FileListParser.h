#pragma once
// The install script "InstallerFileList.xml": each element, in document order, appends its
// operations to the engine's list, or acts while parsing (`if`, `then`, `else`, `dataset`,
// `replace`, `reuse_archive`). The deprecated `copy`, `extract` and `move` expand into the
// operations that replace them, and the end of a single-pass `install` adds the uninstall data.
// No nesting is checked: every tag is handled on its own, and the parse never stops early; its
// status is the most severe of all handlers.
#include <cstdint>
#include <string>
#include <vector>

#include "Services/InstallerStatus.h"
#include "ScriptEngine/ComparisonParser.h"
#include "ScriptEngine/FileOperation.h"
#include "ScriptEngine/XMLParser.h"

// The `dataset` element. No data set is ever selected: a named one skips what it encloses, one
// without a name changes nothing. A `dataset` whose attributes fail skips like a named one, so
// its end tag closes its own level.
class DatasetParser {
public:
    InstallerStatus StartDataset(const char** attributes);
    InstallerStatus EndDataset();
    bool IsSkipping() const { return !m_datasetSelected; }

private:
    InstallerStatus SetName(const char* value);
    static const AttributeParser<DatasetParser>& Table();

    bool m_datasetSelected = true;
    std::vector<std::string> m_datasetNames;  // innermost last; "" for a level without a name
    std::vector<bool> m_levelSkips;           // one per open `dataset`
    bool m_nameGiven = false;                 // while a start tag's attributes are parsed
};

class FileListParser : public XMLParser, public ComparisonParser, public DatasetParser {
public:
    // Operations are made by the factories and appended to operations, which owns them.
    FileListParser(OperationList& operations, const OperationFactories& factories);

    // Inside a false `if` level or a named `dataset`.
    bool IsSkipping() const { return ComparisonParser::IsSkipping() || DatasetParser::IsSkipping(); }

    struct Element;

protected:
    InstallerStatus StartDocument() override { return ReturnEmptyStatus(); }
    InstallerStatus StartElement(const char* name, const char** attributes) override;
    InstallerStatus CharacterData(const char*, int) override { return ReturnEmptyStatus(); }
    InstallerStatus EndElement(const char* name) override;
    InstallerStatus EndDocument() override { return ReturnEmptyStatus(); }

private:
    // Start handlers take the element's attributes, end handlers nothing.
    InstallerStatus StartOperation(const Element& element, const char** attributes);
    InstallerStatus StartInstall(const Element& element, const char** attributes);
    InstallerStatus StartIf(const Element& element, const char** attributes);
    InstallerStatus StartElse(const Element& element, const char** attributes);
    InstallerStatus StartDataset(const Element& element, const char** attributes);
    InstallerStatus CreateSymbol(const Element& element, const char** attributes);
    InstallerStatus ReuseArchive(const Element& element, const char** attributes);
    InstallerStatus SynthesizeCopyOp(const Element& element, const char** attributes);
    InstallerStatus SynthesizeMoveOp(const Element& element, const char** attributes);
    InstallerStatus EndOperation(const Element& element);
    InstallerStatus EndInstall(const Element& element);
    InstallerStatus EndIf(const Element& element);
    InstallerStatus EndElse(const Element& element);
    InstallerStatus EndDataset(const Element& element);
    InstallerStatus Nothing(const Element& element, const char** attributes);
    InstallerStatus NothingAtEnd(const Element& element);

    // Appends one operation of the class, unless skipping.
    InstallerStatus CreateOp(const char* className, const char** attributes);
    InstallerStatus CreateOp(const char* className, const std::vector<std::string>& attributes);

    static const Element* FindElement(const char* name);

    OperationList& m_operations;
    const OperationFactories& m_factories;
};

// RestoreDefined on Symbols, then the script is parsed into operations.
InstallerStatus LoadInstallScriptFromArchive(ArchiveHandle archive, const char* name, OperationList& operations,
                                             const OperationFactories& factories);
InstallerStatus LoadInstallScriptFromFile(const char* path, OperationList& operations,
                                          const OperationFactories& factories);
