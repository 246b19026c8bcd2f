/*
 * Turns the tags of an install script into a list of file operations. StartElement and EndElement
 * look a tag up in one static table and call the handler stored there. Most handlers end in
 * CreateOp, which has a factory build the operation and hands it to the operation list; the rest
 * change the skip state, set a symbol or open an archive at once. Parsing therefore works on
 * global state (Symbols, Conditions, InstallerState), and the place of a tag in the script decides
 * what it sees. The two load functions reset Symbols first, then run a fresh parser over one
 * script.
 */
#include "ScriptEngine/FileListParser.h"

#include <cstdlib>
#include <cstring>

#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "ScriptEngine/Conditions.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"

// ---- DatasetParser ---------------------------------------------------------------------------

const AttributeParser<DatasetParser>& DatasetParser::Table() {
    // Built on the first call and shared by all parsers: the row holds a member function pointer,
    // and ParseAll is given the object to call it on.
    static const AttributeParser<DatasetParser> table({{"name", &DatasetParser::SetName}});
    return table;
}

// Writes to the innermost level, so StartDataset must have pushed that level before the attributes
// are parsed. A null value is stored as "", yet m_nameGiven is still set: the presence of the
// attribute makes the level skip, not its text.
InstallerStatus DatasetParser::SetName(const char* value) {
    m_datasetNames.back() = value ? value : "";
    m_nameGiven = true;
    return ReturnEmptyStatus();
}

InstallerStatus DatasetParser::StartDataset(const char** attributes) {
    // The level is pushed and the flag cleared before ParseAll, because SetName writes to both. A
    // flag left over from an earlier tag would make a `dataset` without a name skip.
    m_datasetNames.emplace_back();
    m_nameGiven = false;
    InstallerStatus status = Table().ParseAll(*this, attributes);
    m_levelSkips.push_back(m_nameGiven || status.IsFailure());
    // Can only turn selection off. A level without a name inside a skipped one leaves
    // m_datasetSelected false.
    m_datasetSelected = m_datasetSelected && !m_levelSkips.back();
    return status;
}

InstallerStatus DatasetParser::EndDataset() {
    // An end tag with no open level pops nothing. Both vectors are pushed and popped together, so
    // testing one of them covers both.
    if (!m_levelSkips.empty()) {
        m_levelSkips.pop_back();
        m_datasetNames.pop_back();
    }
    // Selection is worked out again from the levels still open, since the closed level may not
    // have been the only one that skipped. With levels {skip, no skip}, closing the inner one
    // leaves {skip} and the result stays false; closing the outer one as well leaves no level and
    // gives true.
    m_datasetSelected = true;
    for (bool skips : m_levelSkips) {
        m_datasetSelected = m_datasetSelected && !skips;
    }
    return ReturnEmptyStatus();
}

// ---- The element table -----------------------------------------------------------------------

struct FileListParser::Element {
    // Handlers receive their own table row, which is how the shared StartOperation and
    // EndOperation learn which class to create. Handlers that name their classes themselves have
    // null in both class fields.
    InstallerStatus (FileListParser::*start)(const Element&, const char**);
    InstallerStatus (FileListParser::*end)(const Element&);
    const char* startClass;  // the operation class of StartOperation
    const char* endClass;    // the operation class of EndOperation
};

// Returns null for a null or unknown name; both callers test for that. The result points into
// static rows, so it stays valid for the whole run.
const FileListParser::Element* FileListParser::FindElement(const char* name) {
    using P = FileListParser;
    struct Row {
        const char* name;
        Element element;
    };
    // Elements that append one operation at their start and, for blocks, one at their end.
    static const Row kOperations[] = {
        {"pass", {&P::StartOperation, &P::NothingAtEnd, "OpenPass", nullptr}},
        {"disc", {&P::StartOperation, &P::EndOperation, "RequestCD", "CloseCD"}},
        {"base", {&P::StartOperation, &P::EndOperation, "OpenBasePath", "CloseBasePath"}},
        {"target", {&P::StartOperation, &P::EndOperation, "OpenTargetPath", "CloseTargetPath"}},
        {"source", {&P::StartOperation, &P::EndOperation, "OpenSourcePath", "CloseSourcePath"}},
        {"archive", {&P::StartOperation, &P::EndOperation, "OpenArchive", "CloseArchive"}},
        {"repack_into", {&P::StartOperation, &P::EndOperation, "OpenRepackTarget", "CloseRepackTarget"}},
        {"nonfatal", {&P::StartOperation, &P::EndOperation, "BeginNonfatal", "EndNonfatal"}},
        {"multipass_install", {&P::StartOperation, &P::EndOperation, "BeginInstall", "FinishInstall"}},
        {"repack", {&P::StartOperation, &P::NothingAtEnd, "Repack", nullptr}},
        {"delete", {&P::StartOperation, &P::NothingAtEnd, "DeleteFile", nullptr}},
        {"must_exist", {&P::StartOperation, &P::NothingAtEnd, "MustExist", nullptr}},
        {"create_folder", {&P::StartOperation, &P::NothingAtEnd, "CreateFolder", nullptr}},
        {"flunk", {&P::StartOperation, &P::NothingAtEnd, "Flunk", nullptr}},
        {"warn", {&P::StartOperation, &P::NothingAtEnd, "Warn", nullptr}},
        {"log", {&P::StartOperation, &P::NothingAtEnd, "Installer::Log", nullptr}},
        {"progress", {&P::StartOperation, &P::NothingAtEnd, "ProgressMessage", nullptr}},
        {"launch_on_shutdown", {&P::StartOperation, &P::NothingAtEnd, "LaunchOnShutdown", nullptr}},
        {"pad_install_size", {&P::StartOperation, &P::NothingAtEnd, "PadInstallSize", nullptr}},
        {"create_uninstall_data", {&P::StartOperation, &P::NothingAtEnd, "CreateUninstallData", nullptr}},
        {"update_uninstall_data", {&P::StartOperation, &P::NothingAtEnd, "UpdateUninstallData", nullptr}},
        {"create_shortcut", {&P::StartOperation, &P::NothingAtEnd, "CreateShortcut", nullptr}},
        {"registry_key", {&P::StartOperation, &P::NothingAtEnd, "CreateRegistryKey", nullptr}},
        {"remove_registry_key", {&P::StartOperation, &P::NothingAtEnd, "RemoveRegistryKey", nullptr}},
        {"install_directx", {&P::StartOperation, &P::NothingAtEnd, "InstallDirectX", nullptr}},
        {"add_remove_programs", {&P::StartOperation, &P::NothingAtEnd, "CreateAddRemoveProgramsEntry", nullptr}},
        {"update_add_remove_programs_version",
         {&P::StartOperation, &P::NothingAtEnd, "UpdateAddRemoveProgramsVersion", nullptr}},
        {"register_games_explorer", {&P::StartOperation, &P::NothingAtEnd, "RegisterInGamesExplorer", nullptr}},
        {"play_task", {&P::StartOperation, &P::NothingAtEnd, "GamesExplorerPlayTask", nullptr}},
        {"support_task", {&P::StartOperation, &P::NothingAtEnd, "GamesExplorerSupportTask", nullptr}},
        {"windows_firewall_add_app", {&P::StartOperation, &P::NothingAtEnd, "WindowsFirewallAddApp", nullptr}},
        {"register_file_association", {&P::StartOperation, &P::NothingAtEnd, "RegisterFileAssociation", nullptr}},
    };
    // Elements that act while parsing, and the two with handlers of their own.
    static const Row kParsing[] = {
        {"if", {&P::StartIf, &P::EndIf, nullptr, nullptr}},
        {"then", {&P::Nothing, &P::NothingAtEnd, nullptr, nullptr}},
        {"else", {&P::StartElse, &P::EndElse, nullptr, nullptr}},
        {"dataset", {&P::StartDataset, &P::EndDataset, nullptr, nullptr}},
        {"replace", {&P::CreateSymbol, &P::NothingAtEnd, nullptr, nullptr}},
        {"reuse_archive", {&P::ReuseArchive, &P::NothingAtEnd, nullptr, nullptr}},
        {"copy", {&P::SynthesizeCopyOp, &P::NothingAtEnd, nullptr, nullptr}},
        {"extract", {&P::SynthesizeCopyOp, &P::NothingAtEnd, nullptr, nullptr}},
        {"move", {&P::SynthesizeMoveOp, &P::NothingAtEnd, nullptr, nullptr}},
        {"install", {&P::StartInstall, &P::EndInstall, nullptr, nullptr}},
    };
    // Filled once, on the first lookup. A name maps to a number, and the number is a position in
    // elements. The ten rows of kParsing are added first, so `if` gets 0 and, when no name is
    // refused, `pass` gets 10.
    static const struct Table {
        KeywordTable names;
        std::vector<const Element*> elements;
        Table() {
            Add(kParsing, std::size(kParsing));
            Add(kOperations, std::size(kOperations));
        }
        void Add(const Row* rows, size_t count) {
            for (size_t i = 0; i < count; ++i) {
                // The element is stored only if its name was accepted. Storing it regardless would
                // shift the positions of later elements away from the numbers kept with their
                // names.
                if (names.Add(rows[i].name, int32_t(elements.size()))) {
                    elements.push_back(&rows[i].element);
                }
            }
        }
    } table;
    int32_t index = 0;
    return name && table.names.Lookup(name, index) ? table.elements[size_t(index)] : nullptr;
}

// ---- FileListParser --------------------------------------------------------------------------

namespace {

// The longest value a replace element may give a symbol.
constexpr size_t kMaxSymbolValue = 65536;

// Expat's form of an attribute list, over texts that outlive it.
class AttributeList {
public:
    // Keeps pointers into the strings of pairs, so that vector must stay alive and unchanged while
    // the list is in use. The closing null is what ends the reading of the list.
    explicit AttributeList(const std::vector<std::string>& pairs) {
        for (const std::string& text : pairs) {
            m_pointers.push_back(text.c_str());
        }
        m_pointers.push_back(nullptr);
    }
    const char** Get() { return m_pointers.data(); }

private:
    std::vector<const char*> m_pointers;
};

// Leaves out name and value together, which keeps the list in pairs and lets the factory see a
// missing attribute instead of an empty one.
void AddIfNotEmpty(std::vector<std::string>& pairs, const char* name, const std::string& value) {
    if (!value.empty()) {
        pairs.push_back(name);
        pairs.push_back(value);
    }
}

struct Field {
    const char* name;
    std::string* value;
    bool expand;  // through Symbols, at this moment
};

// The attributes into their fields. An unknown name is an ERROR with the text of unknownFormat
// (null: the attribute table's text); with stopAtFirst the first one ends the reading, otherwise
// every attribute is read and the last unknown name is reported.
InstallerStatus ReadFields(const char** attributes, std::initializer_list<Field> fields, const char* unknownFormat,
                           bool stopAtFirst) {
    InstallerStatus status;
    // Names and values alternate, and a null in a name's place ends the list. A null list leaves
    // the fields as they were and returns the initial status. If two attributes lead to the same
    // field, the later one overwrites the earlier.
    for (size_t i = 0; attributes && attributes[i]; i += 2) {
        const Field* found = nullptr;
        for (const Field& field : fields) {
            if (strcmp(attributes[i], field.name) == 0) {
                found = &field;
            }
        }
        if (found) {
            *found->value = found->expand ? ::Symbols.Expand(attributes[i + 1]) : std::string(attributes[i + 1]);
            continue;
        }
        status.Merge(unknownFormat ? InstallerStatus::Error(FormatLocalized(unknownFormat, attributes[i]))
                                   : UnrecognizedAttribute(attributes[i]));
        if (stopAtFirst) {
            break;
        }
    }
    return status;
}

}  // namespace

// Both arguments are kept as references and must outlive the parser. Comparisons use the same
// global Symbols that `replace` writes to, so an `if` can depend on a `replace` above it.
FileListParser::FileListParser(OperationList& operations, const OperationFactories& factories)
    : ComparisonParser(::Symbols, ::Conditions), m_operations(operations), m_factories(factories) {}

InstallerStatus FileListParser::StartElement(const char* name, const char** attributes) {
    const Element* element = FindElement(name);
    // The lookup comes before any test for skipping, so an unknown tag is reported even inside a
    // skipped part.
    return element ? (this->*element->start)(*element, attributes) : UnrecognizedAttribute(name);
}

InstallerStatus FileListParser::EndElement(const char* name) {
    const Element* element = FindElement(name);
    return element ? (this->*element->end)(*element) : UnrecognizedAttribute(name);
}

// The single point where operations enter the list, and where skipping is applied to them. A block
// in a skipped part adds neither its opening nor its closing operation, because both come through
// here.
InstallerStatus FileListParser::CreateOp(const char* className, const char** attributes) {
    if (IsSkipping()) {
        return ReturnEmptyStatus();
    }
    static const char* kNone[] = {nullptr};
    const OperationFactory* factory = m_factories.Find(className);
    std::unique_ptr<FileOperation> operation;
    // End tags pass null for attributes; kNone replaces it, so a factory always gets a list it can
    // walk. A class without a factory continues with a default status and no operation.
    InstallerStatus status = factory ? (*factory)(attributes ? attributes : kNone, operation) : InstallerStatus();
    // An operation that was made is added even if its status reports a problem; the caller gets
    // that status as well.
    if (operation) {
        m_operations.Add(std::move(operation));
        return status;
    }
    // No operation was made. A status no worse than MESSAGE would hide that the tag had no effect,
    // so it is replaced by an error with the script line; a more severe status already says why
    // and is passed on.
    if (status.GetLevel() <= InstallerStatus::MESSAGE) {
        return InstallerStatus::Error(FormatLocalized(
            "Unknown XML parse error on line %u. {ContactTechSupport} (FileListParser::CreateOp)", GetCurrentLine()));
    }
    return status;
}

InstallerStatus FileListParser::CreateOp(const char* className, const std::vector<std::string>& attributes) {
    // The pointer list lives only until this call returns, so the factory gets texts that are
    // valid just for the length of the call.
    AttributeList list(attributes);
    return CreateOp(className, list.Get());
}

InstallerStatus FileListParser::StartOperation(const Element& element, const char** attributes) {
    return CreateOp(element.startClass, attributes);
}

InstallerStatus FileListParser::EndOperation(const Element& element) {
    return CreateOp(element.endClass, nullptr);
}

InstallerStatus FileListParser::Nothing(const Element&, const char**) {
    return ReturnEmptyStatus();
}

InstallerStatus FileListParser::NothingAtEnd(const Element&) {
    return ReturnEmptyStatus();
}

// The same attributes go to both BeginInstall and OpenPass, so an attribute given on `install`
// reaches two factories. The table's `multipass_install` begins the same way but leaves the passes
// to `pass` tags.
InstallerStatus FileListParser::StartInstall(const Element&, const char** attributes) {
    InstallerStatus status = CreateOp("BeginInstall", attributes);
    return status.Merge(CreateOp("OpenPass", attributes));
}

InstallerStatus FileListParser::EndInstall(const Element&) {
    InstallerStatus status;
    // Decided while the end tag is parsed, not when the operations run. The uninstall file is
    // written between OpenTargetPath and CloseTargetPath, and the whole group comes before
    // FinishInstall. Product data that already has BaseUninstallRegistryKey selects the update
    // class, otherwise the create class.
    if (::Conditions.IsSet("Win32")) {
        status.Merge(CreateOp("OpenTargetPath", std::vector<std::string>{"location", "uninstall"}));
        const char* writer =
            ::InstallerProductData.Has("BaseUninstallRegistryKey") ? "UpdateUninstallData" : "CreateUninstallData";
        status.Merge(CreateOp(writer, std::vector<std::string>{"path", "Uninstall.xml"}));
        status.Merge(CreateOp("CloseTargetPath", nullptr));
    }
    return status.Merge(CreateOp("FinishInstall", nullptr));
}

InstallerStatus FileListParser::StartIf(const Element&, const char** attributes) {
    // Called without a test for skipping, as EndIf is, so an `if` inside a skipped part still
    // reaches the base at both its tags. The base name is required: the handler of the same name
    // in this class hides the inherited one.
    return ComparisonParser::StartIf(attributes);
}

InstallerStatus FileListParser::EndIf(const Element&) {
    return ComparisonParser::EndIf();
}

InstallerStatus FileListParser::StartElse(const Element&, const char**) {
    return ComparisonParser::Else();
}

InstallerStatus FileListParser::EndElse(const Element&) {
    // The end tag makes the same call as the start tag, so Else runs twice for each `else`
    // element. A change to Else has to work for both calls.
    return ComparisonParser::Else();
}

InstallerStatus FileListParser::StartDataset(const Element&, const char** attributes) {
    // Also runs while skipping, so that a nested `dataset` pushes its own level and its end tag
    // does not close the outer one.
    return DatasetParser::StartDataset(attributes);
}

InstallerStatus FileListParser::EndDataset(const Element&) {
    return DatasetParser::EndDataset();
}

InstallerStatus FileListParser::CreateSymbol(const Element&, const char** attributes) {
    if (IsSkipping()) {
        return ReturnEmptyStatus();
    }
    std::string symbol, with;
    // Neither text is expanded here: the symbol name is taken literally, and the value goes
    // through the bounded expansion below. A missing `with` is not an error, while a missing
    // symbol is.
    InstallerStatus status =
        ReadFields(attributes, {{"symbol", &symbol, false}, {"with", &with, false}}, nullptr, false);
    if (status.IsFailure()) {
        return status;
    }
    if (symbol.empty()) {
        return InstallerStatus::Error(FormatLocalized(
            "A replace tag is missing its symbol. {ContactTechSupport} (FileListParser::CreateSymbol)\n"));
    }
    // A value that names itself twice doubles with every replace: it is bounded.
    std::string value;
    // For a value that holds its own symbol twice, 1 byte becomes 2, then 4, and 65536 after 16
    // replaces; a 17th would need 131072 and is refused. Set is not reached then, so the symbol
    // keeps its former value. Expanding now also fixes the value: later changes to the symbols
    // used in it have no effect on it.
    if (!::Symbols.ExpandWithin(with.c_str(), kMaxSymbolValue, value)) {
        return InstallerStatus::Error(FormatLocalized(
            "The value of the symbol \"%s\" would be longer than %u bytes. {ContactTechSupport} "
            "(FileListParser::CreateSymbol)\n",
            symbol.c_str(), unsigned(kMaxSymbolValue)));
    }
    ::Symbols.Set(symbol.c_str(), value);
    return status;
}

// Opens the archive during parsing and adds no operation, so the archive is already on the
// InstallerState stack when later tags are read.
InstallerStatus FileListParser::ReuseArchive(const Element&, const char** attributes) {
    if (IsSkipping()) {
        return ReturnEmptyStatus();
    }
    std::string path;
    InstallerStatus status = ReadFields(attributes, {{"path", &path, false}}, nullptr, false);
    if (status.IsFailure()) {
        return status;
    }
    if (path.empty()) {
        return InstallerStatus::Error(FormatLocalized(
            "A reuse archive tag is missing its path. {ContactTechSupport} (FileListParser::ReuseArchive)\n"));
    }
    // The script's path is resolved against the original install folder, and a failure from
    // ResolveScriptPath ends the tag before a sequence number is taken.
    const std::string folder = EnsureTrailingChar(::Symbols.Expand("{OriginalInstallPath}"), '\\');
    std::string full;
    InstallerStatus contained = ResolveScriptPath("reuse_archive", folder, path, full);
    if (contained.IsFailure()) {
        return contained;
    }
    // The number is taken before the open, so a failed open uses one up too. Such an archive is
    // not pushed, and the returned status does not mention it.
    const uint32_t sequence = ::InstallerState.NextArchiveSequence();
    ArchiveHandle archive = 0;
    if (KFileOpenArchive(full.c_str(), sequence + 5, 0, &archive)) {
        ::InstallerState.PushArchive(archive);
    }
    return status;
}

InstallerStatus FileListParser::SynthesizeCopyOp(const Element&, const char** attributes) {
    // Made before the test for skipping, so a deprecated tag is reported even where it adds no
    // operation.
    InstallerStatus status = InstallerStatus::Warning(
        FormatLocalized("The <copy> and <extract> tags are deprecated. (Used on line %d of the installer file list.) "
                        "{ContactTechSupport} (FileListParser::SynthesizeCopyOp)",
                        int(GetCurrentLine())));
    if (IsSkipping()) {
        return status;
    }
    std::string input, to, size, typeAndCreator, conflict, uninstall;
    // Values are expanded as they are read, so the path checks below see the resulting text.
    // `from` and `input0` fill the same string; if both are given, the later one counts.
    InstallerStatus unknown =
        ReadFields(attributes,
                   {{"from", &input, true},
                    {"input0", &input, true},
                    {"to", &to, true},
                    {"size", &size, true},
                    {"type_and_creator", &typeAndCreator, true},
                    {"conflict", &conflict, true},
                    {"uninstall", &uninstall, true}},
                   "Unrecognized attribute \"%s\". {ContactTechSupport} (FileListParser::SynthesizeCopyOp)", true);
    if (unknown.IsFailure()) {
        return unknown;
    }
    // Both paths are checked before the first CreateOp, so a refused tag leaves nothing in the
    // list. The label is "copy" for `extract` as well, since both tags share this handler.
    for (const std::string* path : {&input, &to}) {
        InstallerStatus contained = CheckScriptPathNames("copy", *path);
        if (contained.IsFailure()) {
            return contained;
        }
    }
    std::vector<std::string> target{"type", "file"};
    AddIfNotEmpty(target, "conflict", conflict);
    AddIfNotEmpty(target, "uninstall", uninstall);
    // A value of "ABCD" becomes the option "type_and_creator/ABCD". Without the test for empty,
    // the bare prefix would be passed as an option.
    AddIfNotEmpty(target, "options", typeAndCreator.empty() ? "" : "type_and_creator/" + typeAndCreator);
    std::vector<std::string> repack;
    AddIfNotEmpty(repack, "input0", input);
    AddIfNotEmpty(repack, "to", to);
    AddIfNotEmpty(repack, "size", size);
    // The same three operations that a `repack` inside a `repack_into` yields. A failure does not
    // stop the sequence: each later CreateOp is still called and the statuses are merged.
    status.Merge(CreateOp("OpenRepackTarget", target));
    status.Merge(CreateOp("Repack", repack));
    return status.Merge(CreateOp("CloseRepackTarget", nullptr));
}

InstallerStatus FileListParser::SynthesizeMoveOp(const Element&, const char** attributes) {
    InstallerStatus status = InstallerStatus::Warning(FormatLocalized(
        "The <move> tag is deprecated. (Used on line %d of the installer file list.) {ContactTechSupport} "
        "(FileListParser::SynthesizeMoveOp)",
        int(GetCurrentLine())));
    if (IsSkipping()) {
        return status;
    }
    std::string from, to, optionalText;
    InstallerStatus unknown =
        ReadFields(attributes, {{"from", &from, true}, {"to", &to, true}, {"optional", &optionalText, true}},
                   "Unrecognized attribute \"%s\". {ContactTechSupport} (FileListParser::SynthesizeMoveOp)", true);
    if (unknown.IsFailure()) {
        return unknown;
    }
    for (const std::string* path : {&from, &to}) {
        InstallerStatus contained = CheckScriptPathNames("move", *path);
        if (contained.IsFailure()) {
            return contained;
        }
    }
    // Any text that atoi reads as nonzero counts, so "1" and "2" both do, and a missing attribute
    // gives 0. This decides only about the nonfatal pair; DeleteFile gets the text itself.
    const bool optional = atoi(optionalText.c_str()) != 0;
    std::vector<std::string> deletion{"type", "file"};
    AddIfNotEmpty(deletion, "path", from);
    AddIfNotEmpty(deletion, "optional", optionalText);
    // Added without a condition, as is the size below, so these pairs are in the list even when
    // the tag has no attributes.
    deletion.insert(deletion.end(), {"__use_source_path__", "1"});
    std::vector<std::string> repack;
    AddIfNotEmpty(repack, "input0", from);
    AddIfNotEmpty(repack, "to", to);
    repack.insert(repack.end(), {"size", "1?"});
    // The list receives DeleteFile, OpenRepackTarget, Repack and CloseRepackTarget, in that order.
    // With `optional` set there are six, as BeginNonfatal and EndNonfatal enclose Repack alone;
    // opening and closing the target stay outside them.
    status.Merge(CreateOp("DeleteFile", deletion));
    status.Merge(CreateOp("OpenRepackTarget", std::vector<std::string>{"type", "file"}));
    if (optional) {
        status.Merge(CreateOp("BeginNonfatal", nullptr));
    }
    status.Merge(CreateOp("Repack", repack));
    if (optional) {
        status.Merge(CreateOp("EndNonfatal", nullptr));
    }
    return status.Merge(CreateOp("CloseRepackTarget", nullptr));
}

// ---- Loading ---------------------------------------------------------------------------------

InstallerStatus LoadInstallScriptFromArchive(ArchiveHandle archive, const char* name, OperationList& operations,
                                             const OperationFactories& factories) {
    ::Symbols.RestoreDefined();
    // The reset of Symbols has to come before parsing, because attributes are expanded as they are
    // read. What `replace` sets stays in the global Symbols after the return. A new parser for
    // each script also starts with no open `dataset` level.
    FileListParser parser(operations, factories);
    return parser.LoadFromArchive(archive, name);
}

InstallerStatus LoadInstallScriptFromFile(const char* path, OperationList& operations,
                                          const OperationFactories& factories) {
    ::Symbols.RestoreDefined();
    // The parser is gone after the return; the operations remain, since the caller's list holds
    // them.
    FileListParser parser(operations, factories);
    return parser.LoadFromFile(path);
}
