/*
 * Writes the record a later uninstall reads, either new or as an edited copy of the existing one.
 * Unless an update is skipped, ConflictCheck registers the record's file with the conflict manager
 * and Execute then asks for its staged path, so the check has to come first. The entries come from
 * what the conflict manager collected; a new record also takes the localization table and the
 * lines gathered in InstallerState.uninstallLines. For the copy, UninstallXMLUpdater gets parser
 * events and writes them out again, with m_depth and m_skipDepth deciding what is left out.
 */
#include "ScriptEngine/UninstallData.h"

#include <cstring>

#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "ScriptEngine/AttributeParser.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"
#include "System/Memory/Buffer.h"

namespace {

constexpr float kWeight = 262144.0f;
constexpr uint32_t kDiskSpace = 65536;
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

std::string Expanded(const char* value) {
    return ::Symbols.Expand(value ? value : "");
}

InstallerStatus FullPath(const char* element, const std::string& path, std::string& full) {
    return ResolveScriptPath(element, ::InstallerState.targetPath, path, full);
}

InstallerStatus Register(const char* element, const std::string& path) {
    std::string full;
    InstallerStatus contained = FullPath(element, path, full);
    if (contained.IsFailure()) {
        return contained;
    }
    return ::ConflictManager.AddFileOptional(::InstallerState.passNumber, full,
                                             ConflictManager::DeferredUninstallInfo(),
                                             ConflictManager::ReplaceResolution(), false);
}

// The staged file made a copy of the old record again.
InstallerStatus RestoreOld(const std::string& in, const std::string& out) {
    // The old record is read whole before the staged file is created, so a failed read leaves that
    // file as it was. Close runs even after a failed write, and its status is merged in.
    Halvorix::Util::Buffer<0, unsigned char> old;
    InstallerStatus status = ReadInstallerFile(in.c_str(), old);
    if (status.IsFailure()) {
        return status;
    }
    InstallerFile file;
    status = file.Create(out.c_str());
    if (!status.IsFailure()) {
        status.Merge(file.Overwrite(uint32_t(old.Size()), old.Data()));
    }
    return status.Merge(file.Close());
}

}  // namespace

InstallerStatus DumpSymbolTable(const SymbolTable& table, LineWriter& writer) {
    InstallerStatus status;
    table.ForEach([&](const char* name, const std::string& value) {
        // The name is escaped before it is padded, so the 49 columns count escaped characters. The
        // width is a minimum: a name of 60 characters is written whole, and the blank in the
        // format still parts it from the value.
        status.Merge(writer.WriteLine(FormatString("%-49s %s", XmlEscape(name).c_str(), XmlEscape(value).c_str())));
    });
    return status;
}

InstallerStatus WriteUninstallEntries(LineWriter& writer, const UninstallMap& files, const UninstallMap& folders) {
    InstallerStatus status;
    for (const auto& [path, info] : files) {
        if (!info.ShouldUninstall()) {
            continue;
        }
        const std::string attributes = info.GetXmlAttributes();
        // A path with ".lnk" anywhere in it is marked optional, unless the attributes already say
        // so themselves: XML forbids the same attribute twice in one tag.
        const bool optional =
            path.find(".lnk") != std::string::npos && attributes.find("optional=") == std::string::npos;
        status.Merge(writer.WriteLine("<uninstall_file path=\"" + XmlEscape(ToBackslashes(path)) + "\" " + attributes +
                                      (optional ? " optional=\"1\" />" : " />")));
    }
    for (const auto& [path, info] : folders) {
        if (info.ShouldUninstall()) {
            status.Merge(writer.WriteLine("<uninstall_folder path=\"" + XmlEscape(ToBackslashes(path)) + "\" " +
                                          info.GetXmlAttributes() + " />"));
        }
    }
    return status;
}

// ---- create_uninstall_data -------------------------------------------------------------------

const AttributeParser<CreateUninstallData>& CreateUninstallData::Table() {
    static const AttributeParser<CreateUninstallData> table({{"path", &CreateUninstallData::SetPath}});
    return table;
}

InstallerStatus CreateUninstallData::SetPath(const char* value) {
    path = Expanded(value);
    return InstallerStatus();
}

InstallerStatus CreateUninstallData::Validate() {
    if (path.empty()) {
        return InstallerStatus::Error(
            FormatLocalized("Path not specified. {ContactTechSupport} (CreateUninstallData::Validate)"));
    }
    return CheckScriptPathNames("create_uninstall_data", path);
}

InstallerStatus CreateUninstallData::CalculateDiskSpaceAndInstallDuration() {
    installDuration = kWeight;
    diskSpace = kDiskSpace;
    return InstallerStatus();
}

InstallerStatus CreateUninstallData::ConflictCheck() {
    return Register("create_uninstall_data", path);
}

InstallerStatus CreateUninstallData::Execute() {
    std::string full;
    InstallerStatus status = FullPath("create_uninstall_data", path, full);
    if (status.IsFailure()) {
        return status;
    }
    const std::string out = ::ConflictManager.GetObjectPath(::InstallerState.passNumber, full);
    LineWriter writer;
    status = writer.OpenForAppend(out.c_str());
    if (status.IsFailure()) {
        return status;
    }
    // From here on write errors are merged and the writing goes on, so the writer is closed
    // whatever happens.
    status.Merge(writer.WriteLine(kDeclaration));
    status.Merge(writer.WriteLine(FormatString(
        "<uninstall product=\"%s\">", XmlEscape(::InstallerProductData.Expand("{AddRemoveProgramsKey}")).c_str())));
    status.Merge(writer.WriteLine("<localization>"));
    status.Merge(DumpSymbolTable(::InstallerLocalization, writer));
    status.Merge(writer.WriteLine("</localization>"));
    UninstallMap addedFiles, replacedFiles, addedFolders, replacedFolders;
    PathSet deletedFiles, deletedFolders;
    ::ConflictManager.CollectObjects(addedFiles, replacedFiles, deletedFiles, addedFolders, replacedFolders,
                                     deletedFolders);
    // insert keeps what is already there: a path that is both added and replaced keeps its added
    // entry.
    addedFiles.insert(replacedFiles.begin(), replacedFiles.end());
    addedFolders.insert(replacedFolders.begin(), replacedFolders.end());
    status.Merge(WriteUninstallEntries(writer, addedFiles, addedFolders));
    for (const std::string& line : ::InstallerState.uninstallLines) {
        status.Merge(writer.WriteLine(line));
    }
    status.Merge(writer.WriteLine("</uninstall>"));
    return status.Merge(writer.Close());
}

// ---- update_uninstall_data -------------------------------------------------------------------

const AttributeParser<UpdateUninstallData>& UpdateUninstallData::Table() {
    static const AttributeParser<UpdateUninstallData> table({{"path", &UpdateUninstallData::SetPath}});
    return table;
}

InstallerStatus UpdateUninstallData::SetPath(const char* value) {
    path = Expanded(value);
    return InstallerStatus();
}

InstallerStatus UpdateUninstallData::Validate() {
    if (path.empty()) {
        return InstallerStatus::Error(
            FormatLocalized("Path not specified. {ContactTechSupport} (UpdateUninstallData::Validate)"));
    }
    return CheckScriptPathNames("update_uninstall_data", path);
}

InstallerStatus UpdateUninstallData::CalculateDiskSpaceAndInstallDuration() {
    installDuration = kWeight;
    diskSpace = kDiskSpace;
    return InstallerStatus();
}

InstallerStatus UpdateUninstallData::ConflictCheck() {
    // The answer is worked out anew on each check, so a skip from an earlier one does not stay.
    // With no target path, or with an object of a kind other than 1 at the path, nothing is
    // registered, Execute does nothing and the update counts as a success.
    skip = false;
    std::string full;
    if (::InstallerState.targetPath.empty()) {
        skip = true;
        return InstallerStatus();
    }
    InstallerStatus contained = FullPath("update_uninstall_data", path, full);
    if (contained.IsFailure()) {
        return contained;
    }
    if (::ConflictManager.GetObjectKind(::InstallerState.passNumber, full) != 1) {
        skip = true;
        return InstallerStatus();
    }
    return Register("update_uninstall_data", path);
}

InstallerStatus UpdateUninstallData::Execute() {
    if (skip) {
        return InstallerStatus();
    }
    std::string full;
    InstallerStatus status = FullPath("update_uninstall_data", path, full);
    if (status.IsFailure()) {
        return status;
    }
    const uint32_t pass = ::InstallerState.passNumber;
    const std::string in = ::ConflictManager.GetPathBeforePass(pass, full);
    const std::string out = ::ConflictManager.GetObjectPath(pass, full);
    {
        // The inner scope destroys the updater before RestoreOld creates the same output file.
        UninstallXMLUpdater updater;
        status = updater.LoadFromFile(in.c_str());
        if (!status.IsFailure()) {
            status.Merge(updater.Create(out.c_str()));
        }
        if (!status.IsFailure()) {
            status.Merge(updater.LineWriter::Close());
        }
    }
    if (!status.IsFailure()) {
        return status;
    }
    // The old record stays: the staged file becomes its copy again. When even that fails the
    // install cannot keep its record, and stops.
    InstallerStatus restored = RestoreOld(in, out);
    if (restored.IsFailure()) {
        return restored;
    }
    // With the old record back in place, the failed rewrite is reported as a warning that keeps
    // its text.
    return InstallerStatus::Warning(status.Text());
}

// ---- the updater -----------------------------------------------------------------------------

UninstallXMLUpdater::UninstallXMLUpdater() {
    ::ConflictManager.CollectObjects(m_addedFiles, m_replacedFiles, m_deletedFiles, m_addedFolders, m_replacedFolders,
                                     m_deletedFolders);
}

InstallerStatus UninstallXMLUpdater::StartDocument() {
    return WriteLine(kDeclaration);
}

// A start tag is written without its end, because the next event has to tell whether the element
// has content: text or a child ends it with ">", an end tag right after it with " />". m_tagOpen
// marks the wait; when no tag is pending, the call writes nothing.
InstallerStatus UninstallXMLUpdater::ClosePendingTag(const char* text) {
    if (!m_tagOpen) {
        return InstallerStatus();
    }
    m_tagOpen = false;
    return Write(text);
}

InstallerStatus UninstallXMLUpdater::StartElement(const char* name, const char** attributes) {
    static const KeywordTable keywords = [] {
        KeywordTable built;
        built.Init({{"uninstall_file", 1}, {"uninstall_folder", 2}, {"uninstall", 3}});
        return built;
    }();
    // Done before the skip test: a dropped child still closes its parent's tag, so the parent gets
    // a separate end tag even if nothing else is in it.
    InstallerStatus status = ClosePendingTag(">");
    int32_t kind = 0;
    if (keywords.Lookup(name, kind)) {
        std::string key;
        for (size_t i = 0; attributes[i]; i += 2) {
            if (strcmp(attributes[i], "path") == 0) {
                key = ToBackslashes(attributes[i + 1]);
                break;
            }
            if (strcmp(attributes[i], "product") == 0) {
                key = attributes[i + 1];
                break;
            }
        }
        if (!key.empty() && kind == 1) {
            // m_skipDepth holds the depth of the outermost dropped element. For a deleted file
            // directly under the root it becomes 1, and whatever has depth 1 or more is not
            // written until that element ends. The comparison keeps a deleted entry nested in a
            // dropped one from moving the mark.
            if (m_deletedFiles.count(key) != 0 && m_depth < m_skipDepth)
                m_skipDepth = m_depth;
            // An entry copied from the old record must not be appended a second time at the root's
            // end.
            m_addedFiles.erase(key);
        } else if (!key.empty() && kind == 2) {
            if (m_deletedFolders.count(key) != 0 && m_depth < m_skipDepth)
                m_skipDepth = m_depth;
            m_addedFolders.erase(key);
        }
    }
    if (m_depth >= m_skipDepth) {
        ++m_depth;
        return status;
    }
    status.Merge(Write(std::string("<") + name));
    // The record's product stays as the install wrote it: a patch defines no product name, and
    // the name is not the key the record was made under.
    for (size_t i = 0; attributes[i]; i += 2) {
        status.Merge(Write(FormatString(" %s=\"%s\"", attributes[i], XmlEscape(attributes[i + 1]).c_str())));
    }
    ++m_depth;
    m_tagOpen = true;
    return status;
}

InstallerStatus UninstallXMLUpdater::CharacterData(const char* text, int length) {
    if (m_depth >= m_skipDepth) {
        return InstallerStatus();
    }
    InstallerStatus status = ClosePendingTag(">");
    return status.Merge(Write(XmlEscape(std::string(text, size_t(length)))));
}

InstallerStatus UninstallXMLUpdater::EndElement(const char* name) {
    // Counted down first, so m_depth is again what it was at the start tag. A dropped entry at
    // depth 1 had raised it to 2; here it falls to 1, equals m_skipDepth, and the mark goes back
    // to its idle value without an end tag being written.
    --m_depth;
    if (m_depth >= m_skipDepth) {
        if (m_depth == m_skipDepth) {
            m_skipDepth = 0xFFFFFFFF;
        }
        return InstallerStatus();
    }
    if (m_depth == 0) {
        // The root gets its own end tag even when it had no content, because the added entries
        // must go inside it. A root tag still pending is closed with a line break, so the first
        // entry starts on a new line.
        InstallerStatus status = ClosePendingTag(">\r\n");
        status.Merge(WriteUninstallEntries(*this, m_addedFiles, m_addedFolders));
        return status.Merge(Write(FormatString("</%s>", name)));
    }
    if (m_tagOpen) {
        return ClosePendingTag(" />");
    }
    return Write(FormatString("</%s>", name));
}
